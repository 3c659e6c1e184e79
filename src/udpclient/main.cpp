// udpclient: upload, download, echo, loaded, capacity and version tests against a udpserver.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "protocol/protocol.hpp"
#include "udpclient/measure.hpp"
#include "udpclient/options.hpp"
#include "udpclient/plot.hpp"
#include "udpclient/report.hpp"
#include "udpclient/run.hpp"

namespace {

// Which options a subcommand's help lists. Every subcommand accepts every option, so that
// one alias or script drives them all (one that does not concern it changes nothing), but
// its help shows only those that do.
enum Uses : unsigned {
  // One bit each, so a subcommand's set is an OR of them and a new entry must take the next free
  // power of two. Options without a bit, such as --timeout, appear in the help of every
  // subcommand.
  RATE = 1,
  SIZE = 2,
  COUNT = 4,
  DURATION = 8,
  SPACING = 16,
  LIVE = 32,   // --interval
  FILES = 64,  // --csv, --plot
  UDP = 128,   // --udp-port
};

// Registers the options on one subcommand. CLI11 keeps references to the variables bound here and
// writes to them during the parse, so o, json and jsonLines must outlive app.parse. All
// subcommands share these same variables.
void addOptions(CLI::App* cmd, Options& o, bool& json, bool& jsonLines, unsigned uses) {
  auto shown = [&](CLI::Option* opt, unsigned use) {
    // An empty group name is how CLI11 hides an option from the help; the option is still parsed.
    if (!(uses & use)) opt->group("");
  };
  cmd->add_option("host", o.Host, "Server name or address, optionally with :port ([v6]:port)")
      ->required();
  cmd->add_option("-p,--tcp-port", o.TcpPort, "Control port (default 6800)");
  shown(cmd->add_option("-u,--udp-port", o.UdpPort,
                        "Measurement port (default: the control port + 1, 6801)"),
        UDP);
  // The rate stays text here: settle parses the suffix, and an empty text tells it to pick the
  // subcommand's own default.
  shown(cmd->add_option("-r,--rate", o.RateText,
                        "Rate in bit/s, with k, M or G (0: full speed; default 1M, loaded 100M)"),
        RATE);
  shown(cmd->add_option("-s,--size", o.Size, "Datagram size in bytes (default 1200, echo 64)"),
        SIZE);
  shown(cmd->add_option("-c,--count", o.Count, "Datagrams to send (default: from --duration)"),
        COUNT);
  shown(cmd->add_option("-d,--duration", o.Duration,
                        "Seconds the test lasts (default 3; loaded: each of 4 phases, 4)"),
        DURATION);
  // capture_default_str copies the value o.Spacing holds now into the help, so a default has to be
  // in Options before this call. Size and duration do without it because their defaults depend on
  // the subcommand.
  shown(cmd->add_option("--spacing", o.Spacing, "Seconds between echoes (echo, loaded)")
            ->capture_default_str(),
        SPACING);
  shown(cmd->add_option("-i,--interval", o.Interval, "Seconds between live reports (0: none)")
            ->capture_default_str(),
        LIVE);
  cmd->add_option("-w,--timeout", o.Timeout, "Seconds to wait for a connection, a reply or data")
      ->capture_default_str();
  cmd->add_flag("-j,--json", json, "Print one JSON document at the end instead of text");
  cmd->add_flag("--json-lines", jsonLines,
                "Print each interval and then the summary as one JSON object per line");
  shown(cmd->add_option("--csv", o.Csv, "Write one row per datagram to this file"), FILES);
  shown(cmd->add_option("--plot", o.Plot, "Draw the run into this SVG file"), FILES);
}

// The usage line names the host, which CLI11's own line leaves out for the program.
class Usage : public CLI::Formatter {
 public:
  // CLI11 asks this formatter for the program and for its subcommands alike; only the program has
  // no parent.
  std::string make_usage(const CLI::App* app, std::string) const override {
    if (app->get_parent() == nullptr) {
      return "Usage: udpclient SUBCOMMAND [OPTIONS] HOST[:PORT]\n";
    }
    return "Usage: udpclient " + app->get_name() + " [OPTIONS] HOST[:PORT]\n";
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool json = false, jsonLines = false;
  CLI::App app{"Measures a network path against a udpserver."};
  // Exactly one subcommand must be given, which is what lets the loop after the parse stop at the
  // first one it finds.
  app.require_subcommand(1);
  app.formatter(std::make_shared<Usage>());
  app.set_version_flag("-V,--version", std::string("udpclient ") + CLIENT_VERSION + " (protocol " +
                                           std::to_string(PROTOCOL_VERSION) + ")");
  app.footer(
      "Exit status: 0 done, 1 server unreachable or no answer, 2 bad usage, 3 server too busy, "
      "4 session gone, 5 upload results tampered with.");
  struct Command {
    const char* Name;
    const char* Help;
    int (*Run)(Options&, Reporter&);
    unsigned Uses;
  };
  // Everything but SPACING, which concerns only the subcommands that send echoes.
  constexpr unsigned stream = UDP | RATE | SIZE | COUNT | DURATION | LIVE | FILES;
  const Command commands[] = {
      {"upload", "Send a paced stream; the server records it", runUpload, stream},
      {"download", "Receive a paced stream from the server", runDownload, stream},
      {"echo", "Round-trip times of echoed datagrams", runEchoTest,
       UDP | SIZE | COUNT | DURATION | SPACING | LIVE | FILES},
      {"loaded", "Round-trip times while idle, beside a download, an upload and both", runLoaded,
       UDP | RATE | SIZE | DURATION | SPACING | LIVE | FILES},
      {"capacity", "Search for the highest rate the path delivers, up and down", runCapacity,
       UDP | SIZE | DURATION | LIVE | FILES},
      {"version", "Ask the server for its protocol version", runVersion, 0},
  };
  // subs[k] must stay the subcommand of commands[k]: the loop after the parse uses one index for
  // both. The app owns the objects behind these pointers.
  std::vector<CLI::App*> subs;
  for (const Command& c : commands) {
    subs.push_back(app.add_subcommand(c.Name, c.Help));
    addOptions(subs.back(), o, json, jsonLines, c.Uses);
    if (std::string(c.Name) == "capacity") {
      subs.back()
          ->add_option("--direction", o.Direction, "up, down or both (capacity)")
          ->capture_default_str();
    }
  }
  // A script that asked for JSON gets its error document even for a command line that could
  // not be read.
  auto usageFailure = [&](const std::string& message, bool writeLine = true) {
    std::string test;
    Format format = Format::Text;
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "-j" || a == "--json") format = Format::Json;
      if (a == "--json-lines") format = Format::JsonLines;
      for (const Command& c : commands) {
        if (test.empty() && a == c.Name) test = a;
      }
    }
    return Reporter(format, test, nowNanos()).failure(CLIENT_EXIT_USAGE, message, writeLine);
  };
  // A word in the subcommand's place that names none is a typing slip, not a missing
  // subcommand.
  if (argc > 1 && argv[1][0] != '-') {
    std::string first = argv[1];
    bool known = false;
    for (const Command& c : commands) known = known || first == c.Name;
    if (!known) {
      return usageFailure("unknown subcommand " + first +
                          ": use upload, download, echo, loaded or version (udpclient --help)");
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help and --version, with exit code 0. For those, exit prints the
    // text asked for and the program ends well. For a real error it has already printed the
    // message, hence the false for writeLine.
    int rc = app.exit(e);
    if (rc == 0) return 0;
    return usageFailure(e.what(), false);
  }
  for (size_t k = 0; k < subs.size(); ++k) {
    CLI::App* sub = subs[k];
    if (!sub->parsed()) continue;
    // The value alone cannot tell a given option from an untouched default, so the number of times
    // it appeared is recorded. settle replaces only what was not given.
    o.CountGiven = sub->get_option("--count")->count() > 0;
    o.SizeGiven = sub->get_option("--size")->count() > 0;
    o.DurationGiven = sub->get_option("--duration")->count() > 0;
    o.TcpPortGiven = sub->get_option("--tcp-port")->count() > 0;
    o.UdpPortGiven = sub->get_option("--udp-port")->count() > 0;
    // With both flags set JSON Lines wins, and the reporter is built before the conflict is
    // checked, so that this error too comes out in a format the script asked for.
    o.Output = jsonLines ? Format::JsonLines : json ? Format::Json : Format::Text;
    Reporter reporter(o.Output, commands[k].Name, nowNanos());
    std::string error;
    if (json && jsonLines) {
      return reporter.failure(CLIENT_EXIT_USAGE, "--json and --json-lines exclude each other");
    }
    // Must come before the run: it fills in the ports, the rate and the defaults the tests read
    // from o.
    if (!settle(commands[k].Name, o, error)) return reporter.failure(CLIENT_EXIT_USAGE, error);
    // Checked before the test, so that a run is not spent on a file that cannot be written.
    if (!o.Plot.empty() && !writableFile(o.Plot, error)) {
      return reporter.failure(CLIENT_EXIT_USAGE, error);
    }
    // What the test returns becomes the exit status of the process.
    return commands[k].Run(o, reporter);
  }
  // Reached only if no subcommand was parsed, which require_subcommand turns into a parse error
  // earlier.
  return CLIENT_EXIT_USAGE;
}
