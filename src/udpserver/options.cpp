// Placeholder: replaced by the full option parser.
#include "udpserver/options.hpp"

namespace {
OptionValues optionValues;
}

Args args{optionValues.TCPPort, optionValues.UDPPort, optionValues.BandwidthLimit,
          optionValues.ServerIp};

ParseStatus parseOptions(std::span<const std::string>, OptionValues&, std::string&) {
  return ParseStatus::Ok;
}

std::string usageText(std::string_view programName) {
  return "Usage of " + std::string(programName) + ":\n";
}

Args parseArgs(int, char**) { return args; }
