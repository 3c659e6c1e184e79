// Any argument vector: the input split at zero bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "udpserver/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.emplace_back();
    } else {
      arguments.back().push_back(static_cast<char>(data[i]));
    }
  }
  Result<ParsedArgs> parsed = parseOptions(arguments);
  // A failure always has its one line of text.
  if (!parsed && parsed.error().empty()) __builtin_trap();
  return 0;
}
