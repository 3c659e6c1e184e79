// udpclient: upload, download, echo, loaded and version tests against a udpserver.
#include <CLI/CLI.hpp>
#include <string>

#include "protocol/protocol.hpp"
#include "udpclient/measure.hpp"
#include "udpclient/options.hpp"
#include "udpclient/report.hpp"
#include "udpclient/run.hpp"

namespace {

// The same options for every subcommand, so that one alias or script drives them all; a
// subcommand ignores those that do not concern it.
void addOptions(CLI::App* cmd, Options& o, bool& json, bool& jsonLines) {
  cmd->add_option("host", o.Host, "Server name or address, optionally with :port ([v6]:port)")
      ->required();
  cmd->add_option("-p,--tcp-port", o.TcpPort, "Control port (default 6800)");
  cmd->add_option("-u,--udp-port", o.UdpPort,
                  "Measurement port (default 6801, or the control port + 1)");
  cmd->add_option("-r,--rate", o.RateText,
                  "Rate in bit/s, with k, M or G (0: full speed; default 1M, loaded 100M)");
  cmd->add_option("-s,--size", o.Size, "Datagram size in bytes (default 1200, echo 64)");
  cmd->add_option("-c,--count", o.Count, "Datagrams to send (default: from --duration)");
  cmd->add_option("-d,--duration", o.Duration,
                  "Seconds the test lasts (default 3; loaded: each of 4 phases, 4)");
  cmd->add_option("--spacing", o.Spacing, "Seconds between echoes (echo, loaded)")
      ->capture_default_str();
  cmd->add_option("-i,--interval", o.Interval, "Seconds between live reports (0: none)")
      ->capture_default_str();
  cmd->add_option("-w,--timeout", o.Timeout, "Seconds to wait for a connection, a reply or data")
      ->capture_default_str();
  cmd->add_flag("-j,--json", json, "Print one JSON document at the end instead of text");
  cmd->add_flag("--json-lines", jsonLines,
                "Print each interval and then the summary as one JSON object per line");
  cmd->add_option("--csv", o.Csv, "Write one row per datagram to this file");
  cmd->add_option("--plot", o.Plot, "Draw the run into this SVG file");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool json = false, jsonLines = false;
  CLI::App app{"Measures a network path against a udpserver."};
  app.require_subcommand(1);
  app.set_version_flag("-V,--version", std::string("udpclient ") + CLIENT_VERSION + " (protocol " +
                                           std::to_string(PROTOCOL_VERSION) + ")");
  app.footer(
      "Exit status: 0 done, 1 server unreachable or no answer, 2 bad usage, 3 server too busy, "
      "4 session gone.");
  struct Command {
    const char* Name;
    const char* Help;
    int (*Run)(Options&, Reporter&);
  };
  const Command commands[] = {
      {"upload", "Send a paced stream; the server records it", runUpload},
      {"download", "Receive a paced stream from the server", runDownload},
      {"echo", "Round-trip times of echoed datagrams", runEchoTest},
      {"loaded", "Round-trip times while idle, beside a download, an upload and both", runLoaded},
      {"version", "Ask the server for its protocol version", runVersion},
  };
  std::vector<CLI::App*> subs;
  for (const Command& c : commands) {
    subs.push_back(app.add_subcommand(c.Name, c.Help));
    addOptions(subs.back(), o, json, jsonLines);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    if (rc == 0) return 0;
    // A script that asked for JSON gets its error document even for a command line that
    // could not be read.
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
    if (format != Format::Text) {
      Reporter(format, test, nowNanos()).failure(EXIT_USAGE, e.what(), false);
    }
    return EXIT_USAGE;
  }
  for (size_t k = 0; k < subs.size(); ++k) {
    CLI::App* sub = subs[k];
    if (!sub->parsed()) continue;
    o.CountGiven = sub->get_option("--count")->count() > 0;
    o.TcpPortGiven = sub->get_option("--tcp-port")->count() > 0;
    o.UdpPortGiven = sub->get_option("--udp-port")->count() > 0;
    o.Output = jsonLines ? Format::JsonLines : json ? Format::Json : Format::Text;
    Reporter reporter(o.Output, commands[k].Name, nowNanos());
    std::string error;
    if (json && jsonLines) {
      return reporter.failure(EXIT_USAGE, "--json and --json-lines exclude each other");
    }
    if (!settle(commands[k].Name, o, error)) return reporter.failure(EXIT_USAGE, error);
    return commands[k].Run(o, reporter);
  }
  return EXIT_USAGE;
}
