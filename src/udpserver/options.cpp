// Command-line options. Hand-written because no option library follows these exact rules.
#include "udpserver/options.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace {

// Where an option keeps its value; the alternative also decides the value's type.
using Field = std::variant<std::string Args::*, int64_t Args::*, uint64_t Args::*, bool Args::*>;
// The usage text's name of each kind; a switch (bool) shows none.
constexpr std::string_view kKinds[] = {"string", "int", "uint", ""};

struct Option {
  std::string_view name;
  Field field;
  std::string_view help;
};

// In ascending order of name, the order of the usage text.
constexpr Option kOptions[] = {
    {"4", &Args::ServerIp, "Server IP to use"},
    {"bwlimit", &Args::BandwidthLimit, "Bandwidth limit"},
    {"egresslimit", &Args::EgressLimit,
     "Egress limit of all download streams, bits per second with headers; 0 for none"},
    {"metrics", &Args::MetricsAddress,
     "HOST:PORT to serve Prometheus metrics on at /metrics (off when empty)"},
    {"tcpport", &Args::TCPPort, "TCP port for upload results transmission back to client"},
    {"udpport", &Args::UDPPort, "UDP port for measurement traffic"},
    {"version", &Args::Version, "Print the version and exit"},
};

Error parseError() { return Error{"parse error"}; }
Error rangeError() { return Error{"value out of range"}; }

// Reads an unsigned integer literal: decimal, 0x hex, 0b binary, 0o or a leading 0 octal (any
// prefix letter in either case), with single underscores between digits and after a prefix.
// The scan reports the first bad digit or the overflow it meets; misplaced underscores count
// only once the digits are good.
Result<uint64_t> parseUnsigned(std::string_view s) {
  if (s.empty()) return parseError();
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
    if (digit >= base) return parseError();
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / base) return rangeError();
    n = n * base + digit;
    afterDigit = true;
  }
  if (!underscoresOk || !afterDigit) return parseError();
  return n;
}

// The same with an optional leading + or -, for a signed 64-bit value.
Result<int64_t> parseSigned(std::string_view s) {
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  Result<uint64_t> magnitude = parseUnsigned(s);
  if (!magnitude) return Error{magnitude.error()};
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (*magnitude > kMinMagnitude - (negative ? 0 : 1)) return rangeError();
  return negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
}

// A switch takes the usual spellings of true and false.
Result<bool> parseSwitch(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return parseError();
}

// Stores the value that s spells in out.
template <typename T>
Outcome store(Result<T> parsed, T& out) {
  if (!parsed) return Error{parsed.error()};
  out = std::move(*parsed);
  return success();
}
Outcome parseValue(std::string_view s, int64_t& out) { return store(parseSigned(s), out); }
Outcome parseValue(std::string_view s, uint64_t& out) { return store(parseUnsigned(s), out); }
Outcome parseValue(std::string_view s, bool& out) { return store(parseSwitch(s), out); }
Outcome parseValue(std::string_view s, std::string& out) {
  out = s;
  return success();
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
  const Args defaults;
  return std::visit(
      [&defaults](auto field) -> std::string {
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

}  // namespace

Result<ParsedArgs> parseOptions(std::span<const std::string> arguments) {
  ParsedArgs parsed;
  Args& values = parsed.Values;
  for (size_t i = 0; i < arguments.size();) {
    const std::string& argument = arguments[i++];
    // A lone "-" or a word ends the options and stays unread; "--" ends them too.
    if (argument.size() < 2 || argument[0] != '-' || argument == "--") break;
    std::string_view name = std::string_view(argument).substr(argument[1] == '-' ? 2 : 1);
    if (name[0] == '-' || name[0] == '=') {
      return Error{"bad flag syntax: " + argument};
    }
    std::optional<std::string_view> value;
    if (size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const Option* option = findOption(name);
    if (option == nullptr) {
      // Help is asked for by any name not taken by an option.
      if (name == "h" || name == "help") {
        parsed.Help = true;
        return parsed;
      }
      return Error{"flag provided but not defined: -" + std::string(name)};
    }
    const bool isSwitch = std::holds_alternative<bool Args::*>(option->field);
    // A switch alone is set; it takes a value only after an equals sign.
    if (!value && isSwitch) value = "true";
    if (!value) {
      if (i == arguments.size()) {
        return Error{"flag needs an argument: -" + std::string(name)};
      }
      value = arguments[i++];
    }
    Outcome stored =
        std::visit([&](auto field) { return parseValue(*value, values.*field); }, option->field);
    if (!stored) {
      const std::string& error = stored.error();
      std::string what = isSwitch ? "invalid boolean value " : "invalid value ";
      std::string flag = isSwitch ? " for -" : " for flag -";
      return Error{what + quote(*value) + flag + std::string(name) + ": " + error};
    }
  }
  return parsed;
}

std::string usageText(std::string_view programName) {
  std::string text = "Usage of ";
  text.append(programName).append(":\n");
  for (const Option& option : kOptions) {
    text.append("  -").append(option.name);
    if (std::string_view kind = kKinds[option.field.index()]; !kind.empty()) {
      text.append(" ").append(kind);
    }
    text.append("\n    \t").append(option.help);
    if (std::string shown = defaultText(option); !shown.empty()) {
      text.append(" (default ").append(shown).append(")");
    }
    text.append("\n");
  }
  return text;
}
