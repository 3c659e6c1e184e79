#include "udpclient/report.hpp"

#include <cinttypes>
#include <cmath>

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
  if (!std::isfinite(value)) {
    body_ += "null";
    return;
  }
  char buf[32];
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

bool CsvFile::open(const std::string& path, const char* sendColumn) {
  file_ = std::fopen(path.c_str(), "w");
  if (!file_) return false;
  std::fprintf(file_, "index,%s,arrival_ns\n", sendColumn);
  return true;
}

void CsvFile::row(uint64_t index, int64_t sendNs, int64_t arrivalNs, bool arrived) {
  if (!file_) return;
  if (arrived) {
    std::fprintf(file_, "%" PRIu64 ",%" PRId64 ",%" PRId64 "\n", index, sendNs, arrivalNs);
  } else {
    std::fprintf(file_, "%" PRIu64 ",%" PRId64 ",\n", index, sendNs);
  }
}

bool CsvFile::close() {
  if (!file_) return true;
  bool ok = !std::ferror(file_);
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  return ok;
}
