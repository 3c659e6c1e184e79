// The fatal-error rule and the end of tasks, for the top of a task and for main only.
#pragma once

#include <exception>
#include <string_view>
#include <system_error>

class Log;

// Returns at once for an empty error; otherwise writes "Error: " with the error's text to
// standard output and ends the process with status 1, waiting for no task and cleaning up
// nothing. Status 1, not 0, so that a supervisor sees the failure.
void CheckError(const std::error_code& err);
// The same for an error given as text (empty means none).
void CheckError(std::string_view errText);

// Logs an exception that escaped a task as an "Error: " line.
void logEscapedException(Log& log, std::exception_ptr e);
// For a task the server cannot run without (the listener, the sweeper): an exception that
// ends it ends the process through CheckError, so that a supervisor restarts it instead of
// it running on without that task.
void exitOnEscapedException(std::exception_ptr e);
