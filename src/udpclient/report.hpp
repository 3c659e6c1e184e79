// Output of the client: one JSON object per run, and CSV rows per datagram.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// Builds one flat JSON object, members in the order added.
class JsonObject {
 public:
  void add(std::string_view key, std::string_view text);
  void add(std::string_view key, const char* text) { add(key, std::string_view(text)); }
  void add(std::string_view key, double value);
  void add(std::string_view key, uint64_t value);
  void add(std::string_view key, int64_t value);
  void add(std::string_view key, uint32_t value) { add(key, uint64_t{value}); }
  void add(std::string_view key, bool value);
  // The finished object, without a trailing newline.
  std::string text() const { return body_.empty() ? "{}" : body_ + "}"; }

 private:
  void key(std::string_view k);
  std::string body_;
};

// Writes a JSON string literal with the escapes it needs.
std::string jsonQuote(std::string_view text);

// A CSV file of one row per datagram: index, send (or scheduled) time, arrival time, in ns
// since the Unix epoch; an empty arrival time for a datagram that never arrived.
class CsvFile {
 public:
  CsvFile() = default;
  ~CsvFile();
  CsvFile(const CsvFile&) = delete;
  CsvFile& operator=(const CsvFile&) = delete;
  // Opens path for writing and writes the header row; false (with errno set) on failure.
  bool open(const std::string& path, const char* sendColumn);
  bool isOpen() const { return file_ != nullptr; }
  void row(uint64_t index, int64_t sendNs, int64_t arrivalNs, bool arrived);
  // Closes the file; false if anything could not be written.
  bool close();

 private:
  std::FILE* file_ = nullptr;
};
