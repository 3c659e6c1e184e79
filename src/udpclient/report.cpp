/*
 * Builds JSON text by appending to a string, prints a run's output in one of three formats, and
 * writes CSV rows through stdio. In the Json format a Reporter holds the intervals back until
 * results() or failure() joins them to the common head from document(); in the other two, output
 * goes out as it comes. The parameters must be filled before either call, since the head is put
 * together at that moment. A CsvFile drops rows until open() succeeds, and reports write errors in
 * close().
 */
#include "udpclient/report.hpp"

#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <ctime>

// The body is kept without its closing brace, which text() adds to a copy, so members can still be
// added after the text was read. Two adds leave {"a":1,"b":2 in it. A key is never looked up, so
// adding one twice writes it twice.
void JsonObject::key(std::string_view k) {
  body_ += body_.empty() ? "{" : ",";
  body_ += jsonQuote(k);
  body_ += ':';
}

void JsonObject::add(std::string_view k, std::string_view text) {
  key(k);
  body_ += jsonQuote(text);
}

void JsonObject::add(std::string_view k, double value) {
  key(k);
  // JSON has no literal for NaN or infinity; callers pass NAN to mean an unknown figure.
  if (!std::isfinite(value)) {
    body_ += "null";
    return;
  }
  char buf[32];
  // Ten significant digits: 1234567.891234 is written as 1234567.891.
  std::snprintf(buf, sizeof buf, "%.10g", value);
  body_ += buf;
}

void JsonObject::add(std::string_view k, uint64_t value) {
  key(k);
  body_ += std::to_string(value);
}

void JsonObject::add(std::string_view k, int64_t value) {
  key(k);
  body_ += std::to_string(value);
}

void JsonObject::add(std::string_view k, bool value) {
  key(k);
  body_ += value ? "true" : "false";
}

void JsonObject::add(std::string_view k, const JsonObject& value) {
  key(k);
  body_ += value.text();
}

void JsonObject::add(std::string_view k, const std::vector<JsonObject>& values) {
  key(k);
  body_ += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) body_ += ',';
    body_ += values[i].text();
  }
  body_ += ']';
}

// Joins two unclosed bodies: {"a":1 and {"b":2 give {"a":1,"b":2. An empty other must return
// early, or a comma would be left with nothing after it.
void JsonObject::merge(const JsonObject& other) {
  if (other.body_.empty()) return;
  if (body_.empty()) {
    body_ = other.body_;
  } else {
    body_ += ',';
    body_ += other.body_.substr(1);
  }
}

std::string isoTime(int64_t unixNanos) {
  time_t seconds = static_cast<time_t>(unixNanos / 1'000'000'000);
  tm t{};
  // Fills the caller's own tm, in UTC whatever the local time zone.
  gmtime_r(&seconds, &t);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0. The milliseconds are cut, not rounded:
  // 1,999,999,999 ns ends in 01.999Z.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<int>(unixNanos / 1'000'000 % 1000));
  return buf;
}

namespace {

// One line to a stream, flushed, so that a reader at the other end of a pipe sees it now.
void emit(std::FILE* to, const std::string& text) {
  std::fputs(text.c_str(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

}  // namespace

Reporter::Reporter(Format format, std::string test, int64_t startUnixNanos)
    : format_(format), test_(std::move(test)), start_(startUnixNanos) {}

JsonObject Reporter::document() const {
  JsonObject d;
  d.add("version", CLIENT_VERSION);
  d.add("time", isoTime(start_));
  d.add("test", test_);
  d.add("parameters", parameters_);
  return d;
}

void Reporter::interval(const std::string& text, JsonObject values) {
  switch (format_) {
    case Format::Text:
      emit(stdout, text);
      break;
    case Format::JsonLines: {
      JsonObject j;
      // Type and test lead every line, so that a script can sort the lines without knowing the
      // ones before.
      j.add("type", "interval");
      j.add("test", test_);
      j.merge(values);
      emit(stdout, j.text());
      break;
    }
    case Format::Json:
      // Held in memory until the end, because the single document can only be printed whole.
      intervals_.push_back(std::move(values));
      break;
  }
}

void Reporter::line(const std::string& text) {
  if (format_ == Format::Text) emit(stdout, text);
}

void Reporter::results(const JsonObject& values) {
  // In Text the summary has already gone out through line().
  if (format_ == Format::Text) return;
  JsonObject d;
  // Added before the merge so that it is the first member, as on the interval lines.
  if (format_ == Format::JsonLines) d.add("type", "summary");
  d.merge(document());
  if (format_ == Format::Json) d.add("intervals", intervals_);
  d.add("results", values);
  emit(stdout, d.text());
}

// Status comes back unchanged in every format. Unlike results(), this leaves out "intervals" when
// there are none instead of writing an empty array.
int Reporter::failure(int status, const std::string& message, bool writeLine) {
  if (writeLine) std::fprintf(stderr, "udpclient: %s\n", message.c_str());
  if (format_ != Format::Text) {
    JsonObject e;
    e.add("status", status);
    e.add("message", message);
    JsonObject d;
    if (format_ == Format::JsonLines) d.add("type", "error");
    d.merge(document());
    // What was measured before the failure is kept; JSON lines printed it already.
    if (format_ == Format::Json && !intervals_.empty()) d.add("intervals", intervals_);
    d.add("error", e);
    emit(stdout, d.text());
  }
  return status;
}

void Reporter::notice(const std::string& message) { emit(stderr, "udpclient: " + message); }

std::string jsonQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
        // control characters. They are copied as they are, which keeps UTF-8 intact.
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

CsvFile::~CsvFile() { close(); }

bool CsvFile::open(const std::string& path, const char* sendColumn, const char* leadColumn) {
  file_ = std::fopen(path.c_str(), "w");
  if (!file_) return false;
  hasLead_ = leadColumn != nullptr;
  if (hasLead_) std::fprintf(file_, "%s,", leadColumn);
  std::fprintf(file_, "index,%s,arrival_ns\n", sendColumn);
  return true;
}

void CsvFile::row(uint64_t index, int64_t sendNs, int64_t arrivalNs, bool arrived) {
  if (!file_) return;
  if (hasLead_) std::fprintf(file_, "%s,", lead_.c_str());
  if (arrived) {
    std::fprintf(file_, "%" PRIu64 ",%" PRId64 ",%" PRId64 "\n", index, sendNs, arrivalNs);
  } else {
    // The trailing comma keeps the number of columns the same and the arrival empty, which a
    // reader can tell from a time of 0.
    std::fprintf(file_, "%" PRIu64 ",%" PRId64 ",\n", index, sendNs);
  }
}

// The error flag has to be read before fclose() ends the stream, and fclose() can fail too when it
// flushes the last rows. Clearing file_ makes a second call harmless, such as the destructor's,
// which discards the result; to learn of a failure, call this directly.
bool CsvFile::close() {
  if (!file_) return true;
  bool ok = !std::ferror(file_);
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  return ok;
}
