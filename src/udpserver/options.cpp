// Command-line options. Hand-written because no option library follows these exact rules.
#include "udpserver/options.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace {

OptionValues optionValues;

// Where an option keeps its value; the alternative also decides the value's type.
using Field =
    std::variant<std::string OptionValues::*, int64_t OptionValues::*, uint64_t OptionValues::*>;
constexpr std::string_view kKinds[] = {"string", "int", "uint"};

struct Option {
  std::string_view name;
  Field field;
  std::string_view help;
};

// In ascending order of name, the order of the usage text.
constexpr Option kOptions[] = {
    {"4", &OptionValues::ServerIp, "Server IP to use"},
    {"bwlimit", &OptionValues::BandwidthLimit, "Bandwidth limit"},
    {"metrics", &OptionValues::MetricsAddress,
     "HOST:PORT to serve Prometheus metrics on at /metrics (off when empty)"},
    {"tcpport", &OptionValues::TCPPort, "TCP port for upload results transmission back to client"},
    {"udpport", &OptionValues::UDPPort, "UDP port for measurement traffic"},
};

constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

// Reads an unsigned integer literal: decimal, 0x hex, 0b binary, 0o or a leading 0 octal (any
// prefix letter in either case), with single underscores between digits and after a prefix.
// Returns nullptr, or the error text. The scan reports the first bad digit or the overflow it
// meets; misplaced underscores count only once the digits are good.
const char* parseUnsigned(std::string_view s, uint64_t& out) {
  if (s.empty()) return kParseError;
  uint64_t base = 10;
  size_t start = 0;
  if (s[0] == '0') {
    char letter = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    base = letter == 'x' ? 16 : letter == 'b' ? 2 : 8;
    start = letter == 'x' || letter == 'b' || letter == 'o' ? 2 : 1;
  }
  // A prefix, and the leading 0 of an octal number, may be followed by an underscore.
  bool afterDigit = start > 0;
  bool underscoresOk = true;
  uint64_t n = 0;
  for (char c : s.substr(start)) {
    if (c == '_') {
      underscoresOk = underscoresOk && afterDigit;
      afterDigit = false;
      continue;
    }
    char lower = static_cast<char>(c | 0x20);
    uint64_t digit = c >= '0' && c <= '9'           ? uint64_t(c - '0')
                     : lower >= 'a' && lower <= 'z' ? uint64_t(lower - 'a' + 10)
                                                    : base;
    if (digit >= base) return kParseError;
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / base) return kRangeError;
    n = n * base + digit;
    afterDigit = true;
  }
  if (!underscoresOk || !afterDigit) return kParseError;
  out = n;
  return nullptr;
}

// The same with an optional leading + or -, for a signed 64-bit value.
const char* parseSigned(std::string_view s, int64_t& out) {
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  uint64_t magnitude = 0;
  if (const char* error = parseUnsigned(s, magnitude)) return error;
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (magnitude > kMinMagnitude - (negative ? 0 : 1)) return kRangeError;
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return nullptr;
}

const char* parseValue(std::string_view s, int64_t& out) { return parseSigned(s, out); }
const char* parseValue(std::string_view s, uint64_t& out) { return parseUnsigned(s, out); }
const char* parseValue(std::string_view s, std::string& out) {
  out = s;
  return nullptr;
}

void appendHex(std::string& out, unsigned value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back("0123456789abcdef"[(value >> shift) & 0xf]);
  }
}

// Returns the length of the well-formed UTF-8 sequence at the start of s and its code point,
// or 0 for a byte that begins none (overlong forms, surrogates and values past U+10FFFF
// included).
size_t decodeUtf8(std::string_view s, char32_t& rune) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  size_t length = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc0 ? 2 : 0;
  if (b0 > 0xf4 || length == 0 || s.size() < length) return 0;
  rune = b0 & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    rune = rune << 6 | (byte(i) & 0x3f);
  }
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kSmallest[length] || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
  return length;
}

// Returns true iff the code point is printable: a letter, mark, number, punctuation,
// symbol or the ASCII space. No standard facility classifies code points this way
// (iswprint counts format characters and other spaces as printable), so the table is
// generated from the Unicode database by scripts/gen-unprintable.
bool printable(char32_t rune) {
  static constexpr std::pair<char32_t, char32_t> kUnprintable[] = {
#include "udpserver/unprintable.inc"
  };
  auto after = std::upper_bound(std::begin(kUnprintable), std::end(kUnprintable), rune,
                                [](char32_t r, const auto& range) { return r < range.first; });
  return after == std::begin(kUnprintable) || rune > std::prev(after)->second;
}

// Returns s in double quotes, escaped like a string literal so that any bytes read safely.
std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    size_t used = 1;
    if (c == '"' || c == '\\') {
      out += {'\\', static_cast<char>(c)};
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x80) {
      constexpr std::string_view kNamed = "\a\b\f\n\r\t\v";
      constexpr std::string_view kLetters = "abfnrtv";
      size_t named = kNamed.find(static_cast<char>(c));
      if (named != std::string_view::npos) {
        out += {'\\', kLetters[named]};
      } else {
        out += "\\x";
        appendHex(out, c, 2);
      }
    } else {
      char32_t rune = 0;
      used = decodeUtf8(s, rune);
      if (used == 0) {
        used = 1;
        out += "\\x";
        appendHex(out, c, 2);
      } else if (!printable(rune)) {
        // Valid UTF-8 that would not show (controls, invisible spaces and separators, format
        // characters, unassigned code points) goes out as its code point.
        out += rune < 0x10000 ? "\\u" : "\\U";
        appendHex(out, rune, rune < 0x10000 ? 4 : 8);
      } else {
        out.append(s.substr(0, used));
      }
    }
    s.remove_prefix(used);
  }
  out.push_back('"');
  return out;
}

// Returns an option's default as the usage text shows it, or "" when it shows none.
std::string defaultText(const Option& option) {
  static const OptionValues defaults;
  return std::visit(
      [](auto field) -> std::string {
        const auto& value = defaults.*field;
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
          return value.empty() ? "" : quote(value);
        } else {
          return value == 0 ? "" : std::to_string(value);
        }
      },
      option.field);
}

const Option* findOption(std::string_view name) {
  for (const Option& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Args args{optionValues.TCPPort, optionValues.UDPPort, optionValues.BandwidthLimit,
          optionValues.ServerIp, optionValues.MetricsAddress};

ParseStatus parseOptions(std::span<const std::string> arguments, OptionValues& values,
                         std::string& message) {
  message.clear();
  for (size_t i = 0; i < arguments.size();) {
    const std::string& argument = arguments[i++];
    // A lone "-" or a word ends the options and stays unread; "--" ends them too.
    if (argument.size() < 2 || argument[0] != '-' || argument == "--") break;
    std::string_view name = std::string_view(argument).substr(argument[1] == '-' ? 2 : 1);
    if (name[0] == '-' || name[0] == '=') {
      message = "bad flag syntax: " + argument;
      return ParseStatus::Error;
    }
    std::optional<std::string_view> value;
    if (size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const Option* option = findOption(name);
    if (option == nullptr) {
      // Help is asked for by any name not taken by an option.
      if (name == "h" || name == "help") return ParseStatus::Help;
      message = "flag provided but not defined: -" + std::string(name);
      return ParseStatus::Error;
    }
    if (!value) {
      if (i == arguments.size()) {
        message = "flag needs an argument: -" + std::string(name);
        return ParseStatus::Error;
      }
      value = arguments[i++];
    }
    const char* error =
        std::visit([&](auto field) { return parseValue(*value, values.*field); }, option->field);
    if (error != nullptr) {
      message = "invalid value " + quote(*value) + " for flag -" + std::string(name) + ": " + error;
      return ParseStatus::Error;
    }
  }
  return ParseStatus::Ok;
}

std::string usageText(std::string_view programName) {
  std::string text = "Usage of " + std::string(programName) + ":\n";
  for (const Option& option : kOptions) {
    text += "  -" + std::string(option.name) + " " + std::string(kKinds[option.field.index()]);
    text += "\n    \t" + std::string(option.help);
    if (std::string shown = defaultText(option); !shown.empty()) {
      text += " (default " + shown + ")";
    }
    text += "\n";
  }
  return text;
}

Args parseArgs(int argc, char** argv) {
  optionValues = OptionValues{};
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  std::string message;
  ParseStatus status = parseOptions(arguments, optionValues, message);
  if (status == ParseStatus::Ok) return args;
  // The error line and the usage text go out in one write.
  std::string text = status == ParseStatus::Error ? message + "\n" : "";
  text += usageText(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  writeAll(STDERR_FILENO, text);
  std::exit(2);
}
