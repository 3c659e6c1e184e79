// Output of the client: one JSON document (or JSON lines) per run, CSV rows per datagram,
// and the lines a person reads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/version.hpp"

// Builds one JSON object, members in the order added.
class JsonObject {
 public:
  void add(std::string_view key, std::string_view text);
  void add(std::string_view key, const char* text) { add(key, std::string_view(text)); }
  void add(std::string_view key, const std::string& text) { add(key, std::string_view(text)); }
  void add(std::string_view key, double value);
  void add(std::string_view key, uint64_t value);
  void add(std::string_view key, int64_t value);
  void add(std::string_view key, uint32_t value) { add(key, uint64_t{value}); }
  void add(std::string_view key, int value) { add(key, int64_t{value}); }
  void add(std::string_view key, bool value);
  void add(std::string_view key, const JsonObject& value);
  void add(std::string_view key, const std::vector<JsonObject>& values);
  // Appends the members of another object.
  void merge(const JsonObject& other);
  bool empty() const { return body_.empty(); }
  // The finished object, without a trailing newline.
  std::string text() const { return body_.empty() ? "{}" : body_ + "}"; }

 private:
  void key(std::string_view k);
  std::string body_;
};

// Writes a JSON string literal with the escapes it needs.
std::string jsonQuote(std::string_view text);

// The wall clock in ns as UTC in ISO 8601 with milliseconds: "2026-12-15T10:30:00.123Z".
std::string isoTime(int64_t unixNanos);

// How a run reports.
enum class Format { Text, Json, JsonLines };

// The one schema of every run: {"version", "time", "test", "parameters", then "intervals"
// and "results", or "error"}. Text prints lines as they come; Json prints one document at
// the end; JsonLines prints each interval as it ends and then the document, one per line.
// Every line is flushed at once, so that a pipe follows the test as it runs.
class Reporter {
 public:
  Reporter(Format format, std::string test, int64_t startUnixNanos);
  JsonObject& parameters() { return parameters_; }
  // One interval: the line for a person and the object for a script.
  void interval(const std::string& line, JsonObject values);
  // A line of the summary (Text only).
  void line(const std::string& text);
  // The results; prints the document in the JSON formats.
  void results(const JsonObject& values);
  // A failure: one line on standard error, and the document with an "error" object in the
  // JSON formats (only the document if the line was written already). Returns status, for
  // the caller to exit with.
  int failure(int status, const std::string& message, bool writeLine = true);
  // A notice on standard error that does not stop the run.
  static void notice(const std::string& message);
  bool text() const { return format_ == Format::Text; }

 private:
  JsonObject document() const;
  Format format_;
  std::string test_;
  int64_t start_;
  JsonObject parameters_;
  std::vector<JsonObject> intervals_;
};

// The client's own version, for --version and every JSON document.
inline constexpr const char* CLIENT_VERSION = UDPSERVER_VERSION_TEXT;

// A CSV file of one row per datagram: index, send (or scheduled) time, arrival time, in ns
// since the Unix epoch; an empty arrival time for a datagram that never arrived.
class CsvFile {
 public:
  CsvFile() = default;
  ~CsvFile();
  CsvFile(const CsvFile&) = delete;
  CsvFile& operator=(const CsvFile&) = delete;
  // Opens path for writing and writes the header row; false (with errno set) on failure.
  // With a lead column, every row begins with the value last given to lead().
  bool open(const std::string& path, const char* sendColumn, const char* leadColumn = nullptr);
  bool isOpen() const { return file_ != nullptr; }
  void lead(std::string value) { lead_ = std::move(value); }
  void row(uint64_t index, int64_t sendNs, int64_t arrivalNs, bool arrived);
  // Closes the file; false if anything could not be written.
  bool close();

 private:
  std::FILE* file_ = nullptr;
  bool hasLead_ = false;
  std::string lead_;
};
