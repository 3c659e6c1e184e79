// udpserver: a network measurement server. Options, then the server object, which runs the
// tasks in order.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages.hpp"
#include "protocol/version.hpp"
#include "udpserver/fatal.hpp"
#include "udpserver/log.hpp"
#include "udpserver/options.hpp"
#include "udpserver/server.hpp"

namespace {

// Thousands of control connections need more descriptors than the usual soft limit.
void raiseOpenFilesLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  Result<ParsedArgs> parsed = parseOptions(arguments);
  if (!parsed || parsed->Help) {
    // The error line and the usage text go out in one write.
    std::string text = parsed ? "" : parsed.error() + "\n";
    text += usageText(argc > 0 && argv[0] != nullptr ? argv[0] : "");
    writeAll(STDERR_FILENO, text);
    return 2;
  }
  if (parsed->Values.Version) {
    writeAll(STDOUT_FILENO, std::string("udpserver ") + UDPSERVER_VERSION_TEXT + " (protocol " +
                                std::to_string(PROTOCOL_VERSION) + ")\n");
    return 0;
  }
  // SIGPIPE has its default action, even when the parent ignored it, so that a log line to
  // a vanished reader ends the process; sockets never raise it (sends use MSG_NOSIGNAL).
  // SIGINT, SIGHUP and SIGTERM, too, end the server whatever the parent left them at.
  for (int sig : {SIGPIPE, SIGINT, SIGHUP, SIGTERM}) signal(sig, SIG_DFL);
  signal(SIGUSR1, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
  signal(SIGALRM, SIG_IGN);
  raiseOpenFilesLimit();

  Log log;
  Server server(std::move(parsed->Values), log);
  Error failure = server.run();
  CheckError(failure.Text);
  return 0;
}
