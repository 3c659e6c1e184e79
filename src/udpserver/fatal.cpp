#include "udpserver/fatal.hpp"

#include <unistd.h>

#include <atomic>
#include <string>

#include "udpserver/log.hpp"

void CheckError(const std::error_code& err) {
  if (!err) return;
  CheckError(err.message());
}

void CheckError(std::string_view errText) {
  if (errText.empty()) return;
  // Two tasks may fail at the same moment: the first writes its line and ends the process.
  // The flag is the one piece of process-wide state: it guards the process's end itself.
  static std::atomic_flag ending;
  if (ending.test_and_set()) {
    for (;;) pause();
  }
  Log stdoutLog;
  stdoutLog.line("Error: ", errText);
  _exit(1);
}

namespace {
std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

void logEscapedException(Log& log, std::exception_ptr e) {
  if (!e) return;
  log.line("Error: ", exceptionText(e));
}

void exitOnEscapedException(std::exception_ptr e) {
  if (!e) return;
  std::string text = exceptionText(e);
  // An exception with an empty text still ends the process.
  CheckError(text.empty() ? std::string_view("unknown exception") : std::string_view(text));
}
