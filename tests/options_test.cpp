/*
 * Checks the command-line parser through tables of argument lists, each with the exact outcome it
 * must give. Most tests go through parse(), which turns the result of parseOptions() into a
 * status, a set of values and an error line; the usage test compares the text of usageText()
 * directly. Accepted command lines are compared field by field against values built by small
 * helpers, and rejected ones by their whole error line, so a change of wording fails here too. The
 * rows share no state: each parse starts from a new Args and a new message.
 */
#include "udpserver/options.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// Ok does not mean that all arguments were read: parsing that stops at a plain word or after "--"
// also ends in Ok. Help is kept apart from Error because it comes with an empty message.
enum class ParseStatus { Ok, Error, Help };

// The parser's answer as a status, the values and the error line.
ParseStatus parse(const Strings& arguments, Args& values, std::string& message) {
  Result<ParsedArgs> parsed = parseOptions(arguments);
  // Read before the success check, so the message is overwritten on every path. The tables rely on
  // error() being empty after a successful parse, help included.
  message = parsed.error();
  if (!parsed) return ParseStatus::Error;
  // Reached for Ok and Help alike. On an error the caller's values stay as they were, so a test
  // must not read them as a parse result.
  values = parsed->Values;
  return parsed->Help ? ParseStatus::Help : ParseStatus::Ok;
}

// The tuple holds references into v, not copies, so v must outlive the comparison. Version is not
// among the fields; a wrong value there goes unnoticed by the tests that compare through this
// helper and is checked by the test of the switch.
auto fields(const Args& v) {
  return std::tie(v.TCPPort, v.UDPPort, v.BandwidthLimit, v.ServerIp, v.MetricsAddress);
}

// The default arguments repeat the parser's own defaults, so a row names just what its options
// change: with(1) expects port 1 for TCP and still 6801 and 1000000000 for the rest. If a default
// changes in the parser, it must change here and in the usage text below.
Args with(int64_t tcp, int64_t udp = 6801, uint64_t limit = 1000000000, std::string host = "") {
  // The values are matched by position, so their order must follow that of the members of Args.
  return {tcp, udp, limit, std::move(host), ""};
}

// Takes its values from Args itself rather than from with(), so the rows that expect it check that
// the parser leaves untouched whatever no option sets.
const Args kDefaults;

Args withMetrics(std::string address) {
  Args v;
  v.MetricsAddress = std::move(address);
  return v;
}

TEST(Options, AcceptedForms) {
  struct Case {
    // The program name is not part of the list: the first element is already an option, and an
    // empty list stands for a command line without arguments.
    Strings arguments;
    Args want;
  } cases[] = {
      {{}, kDefaults},
      // Both spellings, one or two dashes.
      {{"-tcpport", "1"}, with(1)},
      {{"-tcpport=2"}, with(2)},
      {{"--tcpport", "3"}, with(3)},
      {{"--tcpport=4"}, with(4)},
      {{"-udpport", "7", "-bwlimit", "0", "-4", "h"}, with(6800, 7, 0, "h")},
      // The metrics address is kept as given; it is resolved when the endpoint binds.
      {{"-metrics", "127.0.0.1:9100"}, withMetrics("127.0.0.1:9100")},
      {{"--metrics=[::1]:0"}, withMetrics("[::1]:0")},
      {{"-metrics", "-4"}, withMetrics("-4")},
      {{"-metrics", "x", "-metrics="}, kDefaults},
      // The next argument is the value whatever it holds.
      {{"-tcpport", "-5"}, with(-5)},
      {{"-4", "-tcpport"}, with(6800, 6801, 1000000000, "-tcpport")},
      {{"-4", "--"}, with(6800, 6801, 1000000000, "--")},
      {{"-4", "-h"}, with(6800, 6801, 1000000000, "-h")},
      {{"-4", ""}, kDefaults},
      // The name ends at the first equals sign; the value may be empty or hold more.
      {{"-4", "x", "-4="}, kDefaults},
      {{"-4==x"}, with(6800, 6801, 1000000000, "=x")},
      {{"--4=[::1]"}, with(6800, 6801, 1000000000, "[::1]")},
      // Later settings win.
      {{"-tcpport", "1", "-tcpport=2", "--tcpport", "9"}, with(9)},
      // Parsing stops before a word, an empty argument or a lone dash, and after "--".
      {{"word", "-tcpport", "1"}, kDefaults},
      {{"-udpport", "1", "x", "-tcpport", "2"}, with(6800, 1)},
      {{"", "-tcpport", "1"}, kDefaults},
      {{"-", "-tcpport", "1"}, kDefaults},
      {{"-udpport=1", "--", "-tcpport", "1"}, with(6800, 1)},
      {{"--", "-nosuch", "---"}, kDefaults},
      // Integer literals of the ports.
      {{"-tcpport", "+7"}, with(7)},
      {{"-tcpport", "0"}, with(0)},
      {{"-tcpport", "-0"}, with(0)},
      {{"-tcpport", "00"}, with(0)},
      {{"-tcpport", "1_000"}, with(1000)},
      {{"-tcpport", "0x_ff"}, with(255)},
      {{"-tcpport", "0XfF"}, with(255)},
      {{"-tcpport", "-0x10"}, with(-16)},
      {{"-tcpport", "0b101"}, with(5)},
      {{"-tcpport", "0B_1_1"}, with(3)},
      {{"-tcpport", "0o17"}, with(15)},
      {{"-tcpport", "0O_17"}, with(15)},
      {{"-tcpport", "017"}, with(15)},
      {{"-tcpport", "0_17"}, with(15)},
      {{"-tcpport", "+0x1F"}, with(31)},
      {{"-tcpport", "9223372036854775807"}, with(INT64_MAX)},
      {{"-tcpport", "-9223372036854775808"}, with(INT64_MIN)},
      {{"-tcpport", "-0x8000_0000_0000_0000"}, with(INT64_MIN)},
      {{"-udpport", "0o777_777_777_777_777_777_777"}, with(6800, INT64_MAX)},
      // The limit, unsigned, up to its largest value.
      {{"-bwlimit", "18446744073709551615"}, with(6800, 6801, UINT64_MAX)},
      {{"-bwlimit=0xffff_ffff_ffff_ffff"}, with(6800, 6801, UINT64_MAX)},
      {{"-bwlimit", "1_000_000"}, with(6800, 6801, 1000000)},
  };
  for (const Case& c : cases) {
    // The expectations below do not stop the loop, so this names the row that a failure belongs
    // to.
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    Args values;
    // Starts non-empty so that the check for an empty message proves that parse() wrote it.
    std::string message = "stale";
    EXPECT_EQ(parse(c.arguments, values, message), ParseStatus::Ok) << message;
    EXPECT_EQ(message, "");
    EXPECT_EQ(fields(values), fields(c.want));
  }
}

TEST(Options, ErrorsAndHelp) {
  // The expected lines show how a name is reported: one dash whatever was typed, and nothing from
  // the equals sign on, so "--x=1" gives "-x". Bad syntax is the exception and repeats the whole
  // argument. The first error or help request ends the parse: with "-x", "-y" just -x is reported,
  // and "-help" before "-x" is still help.
  struct Case {
    Strings arguments;
    ParseStatus status;
    std::string message;
  } cases[] = {
      {{"-x"}, ParseStatus::Error, "flag provided but not defined: -x"},
      {{"--x=1"}, ParseStatus::Error, "flag provided but not defined: -x"},
      {{"-x=1=2"}, ParseStatus::Error, "flag provided but not defined: -x"},
      {{"-TCPPORT", "1"}, ParseStatus::Error, "flag provided but not defined: -TCPPORT"},
      {{"-H"}, ParseStatus::Error, "flag provided but not defined: -H"},
      {{"-tcpport", "1", "-x", "-y"}, ParseStatus::Error, "flag provided but not defined: -x"},
      {{"-tcpport"}, ParseStatus::Error, "flag needs an argument: -tcpport"},
      {{"-4", "a", "--4"}, ParseStatus::Error, "flag needs an argument: -4"},
      {{"-metrics"}, ParseStatus::Error, "flag needs an argument: -metrics"},
      {{"---tcpport", "1"}, ParseStatus::Error, "bad flag syntax: ---tcpport"},
      {{"---"}, ParseStatus::Error, "bad flag syntax: ---"},
      {{"---h"}, ParseStatus::Error, "bad flag syntax: ---h"},
      {{"-="}, ParseStatus::Error, "bad flag syntax: -="},
      {{"-=x"}, ParseStatus::Error, "bad flag syntax: -=x"},
      {{"--=x"}, ParseStatus::Error, "bad flag syntax: --=x"},
      // Help, with no error line, wherever it stands among good options.
      {{"-h"}, ParseStatus::Help, ""},
      {{"-help"}, ParseStatus::Help, ""},
      {{"--h"}, ParseStatus::Help, ""},
      {{"--help"}, ParseStatus::Help, ""},
      {{"-h=1"}, ParseStatus::Help, ""},
      {{"-tcpport", "1", "-help", "-x"}, ParseStatus::Help, ""},
      // Numbers: malformed.
      {{"-tcpport", "-h"},
       ParseStatus::Error,
       "invalid value \"-h\" for flag -tcpport: parse error"},
      {{"-tcpport="}, ParseStatus::Error, "invalid value \"\" for flag -tcpport: parse error"},
      {{"--udpport=x"}, ParseStatus::Error, "invalid value \"x\" for flag -udpport: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    Args values;
    std::string message = "stale";
    EXPECT_EQ(parse(c.arguments, values, message), c.status);
    EXPECT_EQ(message, c.message);
  }
}

TEST(Options, BadNumbers) {
  // Malformed text and numbers too large are told apart. The range rows sit just past the limits:
  // 0x8000000000000000 is 2^63, one above INT64_MAX, though its negative is accepted; "0o2" with
  // 21 zeros is 2 * 8^21 = 2^64, one above UINT64_MAX. The ports take a sign, while bwlimit
  // refuses even "+1" and "-0".
  struct Case {
    const char* option;
    // A std::string, unlike its neighbours, because some rows append a long run of zeros.
    std::string value;
    const char* error;
  } cases[] = {
      {"tcpport", "", "parse error"},
      {"tcpport", "-", "parse error"},
      {"tcpport", "+", "parse error"},
      {"tcpport", "+-1", "parse error"},
      {"tcpport", "--1", "parse error"},
      {"tcpport", " 1", "parse error"},
      {"tcpport", "1 ", "parse error"},
      {"tcpport", "1.5", "parse error"},
      {"tcpport", "1e3", "parse error"},
      {"tcpport", "1__0", "parse error"},
      {"tcpport", "_1", "parse error"},
      {"tcpport", "1_", "parse error"},
      {"tcpport", "-_1", "parse error"},
      {"tcpport", "0_", "parse error"},
      {"tcpport", "0x", "parse error"},
      {"tcpport", "0x_", "parse error"},
      {"tcpport", "0x__1", "parse error"},
      {"tcpport", "_0x1", "parse error"},
      {"tcpport", "0_x1", "parse error"},
      {"tcpport", "0x1g", "parse error"},
      {"tcpport", "0b", "parse error"},
      {"tcpport", "0b2", "parse error"},
      {"tcpport", "0o8", "parse error"},
      {"tcpport", "08", "parse error"},
      {"tcpport", "x1", "parse error"},
      {"tcpport", "9223372036854775808", "value out of range"},
      {"tcpport", "-9223372036854775809", "value out of range"},
      {"tcpport", "0x8000000000000000", "value out of range"},
      {"udpport", "99999999999999999999999", "value out of range"},
      {"udpport", "-0b1" + std::string(64, '0'), "value out of range"},
      {"bwlimit", "+1", "parse error"},
      {"bwlimit", "-1", "parse error"},
      {"bwlimit", "-0", "parse error"},
      {"bwlimit", "", "parse error"},
      {"bwlimit", "18446744073709551616", "value out of range"},
      {"bwlimit", "0x1_0000_0000_0000_0000", "value out of range"},
      {"bwlimit", "0o2" + std::string(21, '0'), "value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.value);
    Args values;
    std::string message;
    // The value goes in as an argument of its own, so "--1" or an empty string reaches the number
    // parser instead of being read as an option or ending the parse.
    EXPECT_EQ(parse(Strings{std::string("-") + c.option, c.value}, values, message),
              ParseStatus::Error);
    // The value is pasted in unescaped, which holds as long as no row contains a character that
    // quoting would change; such values belong in the next test.
    EXPECT_EQ(message, "invalid value \"" + c.value + "\" for flag -" + c.option + ": " + c.error);
  }
}

TEST(Options, ValuesInMessagesAreQuoted) {
  struct Case {
    // Rows with a NUL need an explicit length, since a plain literal would end at it.
    std::string value;
    // Includes the surrounding quotes. Raw literals keep the backslashes as text, so R"("\xff")"
    // expects four visible characters between the quotes, not one byte. In "\xc3(" the first byte
    // announces a two-byte sequence that "(" does not continue, so the byte is escaped and "("
    // stays.
    std::string quoted;
  } cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"1 ~", R"("1 ~")"},
      // Valid multi-byte UTF-8 stays; C1 controls are escaped as code points.
      {"\u00e9\u20ac\U0001f600\ufffd", "\"\u00e9\u20ac\U0001f600\ufffd\""},
      {"\u0085\u009f", R"("\u0085\u009f")"},
      // So are code points that would not show: other spaces, separators, format
      // characters, private use and unassigned ones, beyond the Basic Plane too.
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad\u200b\u2028\u2029\ufeff", R"("\u00ad\u200b\u2028\u2029\ufeff")"},
      {"\u3000\ue000\u0378", R"("\u3000\ue000\u0378")"},
      {"\U000e0001\U0010ffff", R"("\U000e0001\U0010ffff")"},
      {"a\u00a0b\u00e9", "\"a\\u00a0b\u00e9\""},
      {"\u0301\u4e2d\U0001d400", "\"\u0301\u4e2d\U0001d400\""},
      // Bytes that are not UTF-8 go out one by one, and decoding resumes after them.
      {"\xff", R"("\xff")"},
      {"\x80", R"("\x80")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xf8\x88\x80\x80\x80", R"("\xf8\x88\x80\x80\x80")"},
      {"\xff\u00e9", "\"\\xff\u00e9\""},
  };
  for (const Case& c : cases) {
    // Traces the escaped form, because the value itself may hold control characters or invalid
    // UTF-8.
    SCOPED_TRACE(c.quoted);
    Args values;
    std::string message;
    // A port option serves as the carrier: no value in the table is an integer, so each one comes
    // back quoted in a parse error.
    EXPECT_EQ(parse(Strings{"-tcpport", c.value}, values, message), ParseStatus::Error);
    EXPECT_EQ(message, "invalid value " + c.quoted + " for flag -tcpport: parse error");
  }
}

TEST(Options, UsageText) {
  // The argument is printed as given in the first line. Options stand in order of name, with a tab
  // after the four spaces of each description; a new option or a changed default has to be entered
  // here.
  EXPECT_EQ(usageText("./bin/udpserver"),
            "Usage of ./bin/udpserver:\n"
            "  -4 string\n"
            "    \tServer IP to use\n"
            "  -bwlimit uint\n"
            "    \tBandwidth limit (default 1000000000)\n"
            "  -egresslimit uint\n"
            "    \tEgress limit of all download streams, bits per second with headers; 0 for "
            "none (default 10000000000)\n"
            "  -metrics string\n"
            "    \tHOST:PORT to serve Prometheus metrics on at /metrics (off when empty)\n"
            "  -tcpport int\n"
            "    \tTCP port for upload results transmission back to client (default 6800)\n"
            "  -udpport int\n"
            "    \tUDP port for measurement traffic (default 6801)\n"
            "  -version\n"
            "    \tPrint the version and exit\n");
}

// -version is a switch: alone it is set, with a value only after an equals sign, and it
// leaves the next argument unread.
TEST(Options, VersionSwitch) {
  struct Case {
    Strings arguments;
    bool version;
    // Shows whether parsing went on after the switch. In "--version -tcpport 5" the port becomes
    // 5, because the switch takes no value; in "-version 5" the 5 is a plain word that ends the
    // parse, so the port stays 6800.
    int64_t tcpPort;
  } cases[] = {
      {{}, false, 6800},
      {{"-version"}, true, 6800},
      {{"--version", "-tcpport", "5"}, true, 5},
      {{"-version", "5"}, true, 6800},
      {{"-version=false"}, false, 6800},
      {{"-version=0", "-version=T"}, true, 6800},
  };
  for (const Case& c : cases) {
    Args values;
    std::string message;
    EXPECT_EQ(parse(c.arguments, values, message), ParseStatus::Ok) << message;
    EXPECT_EQ(values.Version, c.version) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(values.TCPPort, c.tcpPort);
  }
  Args values;
  std::string message;
  EXPECT_EQ(parse({"-version=yes"}, values, message), ParseStatus::Error);
  // A bad boolean has its own wording: "invalid boolean value", and no "flag" before the option's
  // name, unlike the number errors.
  EXPECT_EQ(message, "invalid boolean value \"yes\" for -version: parse error");
}

}  // namespace
