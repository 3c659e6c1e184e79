// Command-line options: single-dash long options with typed values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/messages.hpp"
#include "udpserver/limits.hpp"
#include "udpserver/result.hpp"

// The options. Parsed once in main, then owned by the server object and read-only.
struct Args {
  int64_t TCPPort = DEFAULT_TCP_PORT;
  int64_t UDPPort = DEFAULT_UDP_PORT;
  uint64_t BandwidthLimit = 1000000000;
  std::string ServerIp;
  // HOST:PORT of the metrics endpoint; empty for none.
  std::string MetricsAddress;
  // The sum of all streams' egress in bit/s; 0 for none.
  uint64_t EgressLimit = DEFAULT_EGRESS_LIMIT;
  // Print the version and exit.
  bool Version = false;
};

// What a command line asks for: to run with Values, or only the usage text.
struct ParsedArgs {
  Args Values;
  bool Help = false;
};

// Parses the arguments after the program name, from the defaults on. The error is the one
// line (without newline) that goes before the usage text.
Result<ParsedArgs> parseOptions(std::span<const std::string> arguments);

// Returns the usage text for a program invoked as programName, ending in a newline.
std::string usageText(std::string_view programName);
