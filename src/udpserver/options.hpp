// Command-line options: single-dash long options with typed values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The option parser's value variables, preset to the defaults.
struct OptionValues {
  int64_t TCPPort = 6800;
  int64_t UDPPort = 6801;
  uint64_t BandwidthLimit = 1000000000;
  std::string ServerIp;
  // HOST:PORT of the metrics endpoint; empty for none.
  std::string MetricsAddress;
};

// The parsed options: references to the variables in which the parser keeps them.
struct Args {
  int64_t& TCPPort;
  int64_t& UDPPort;
  uint64_t& BandwidthLimit;
  std::string& ServerIp;
  std::string& MetricsAddress;
};

// The process-wide options. Written once by parseArgs before any task starts, read-only
// afterwards; until then it holds the defaults.
extern Args args;

enum class ParseStatus { Ok, Error, Help };

// Parses the arguments after the program name into values (which the caller presets).
// On Error, message holds the one error line (without newline); on Help it is empty.
ParseStatus parseOptions(std::span<const std::string> arguments, OptionValues& values,
                         std::string& message);

// Returns the usage text for a program invoked as programName, ending in a newline.
std::string usageText(std::string_view programName);

// Parses the process's arguments into the variables behind args and returns args. On an
// option error or a help request it writes the error line and the usage text to standard
// error and ends the process with status 2.
Args parseArgs(int argc, char** argv);
