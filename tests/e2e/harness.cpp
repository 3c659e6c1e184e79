/*
 * Runs programs and a server under test as child processes, and talks to that server over loopback
 * TCP and UDP. A RunningServer picks two ports and starts a Server, whose constructor forks, keeps
 * the read ends of the child's output pipes and probes both ports with the clients defined here.
 * Tests then send little-endian 32-bit words through TcpClient or UdpClient and match what the
 * server prints through nextLine and the methods built on it. Waits on sockets and on the server's
 * pipes go through waitReadable, which turns a deadline into a poll timeout.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace e2e {

// Shifts out the lowest byte first, whatever the host's byte order: 300 (0x12c) becomes 2c 01 00
// 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

std::string le32s(std::initializer_list<uint32_t> values) {
  std::string s;
  for (uint32_t v : values) s += le32(v);
  return s;
}

// Starts at the highest byte, off + 3, and shifts down to off. The cast to unsigned char keeps
// bytes of 0x80 and above from sign-extending over the rest, and at() throws when fewer than off +
// 4 bytes are there.
uint32_t getLe32(std::string_view s, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s.at(off + i));
  return v;
}

ProgramRun runProgram(const std::vector<std::string>& args, Clock::duration limit,
                      void (*inChild)()) {
  int out[2], err[2];
  // Close-on-exec drops the original pipe ends in the child at execv; the copies dup2 makes on 1
  // and 2 do not carry the flag and survive.
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  // execv wants mutable char pointers, so argv points into this copy, which must stay alive and
  // unchanged until the child has called execv.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (inChild) inChild();
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(argv[0], argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and stdio buffers the child
    // inherited from the test process.
    _exit(127);
  }
  // While the parent held a write end open, the reads below would never see end of file.
  close(out[1]);
  close(err[1]);
  ProgramRun r;
  auto deadline = Clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && Clock::now() < deadline) {
    // The 100 ms limit makes the loop look at the deadline again even if the program prints
    // nothing. Entries whose fd was set to -1 are ignored by poll.
    if (poll(fds, 2, 100) <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      } else {
        if (k == 0 && r.Out.empty()) r.FirstOut = Clock::now();
        (k == 0 ? r.Out : r.Err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  r.End = Clock::now();
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // A pipe still open here means the deadline passed. The kill must come before waitpid, which
  // would otherwise block for as long as the program runs.
  if (open > 0) {
    r.TimedOut = true;
    kill(pid, SIGKILL);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Exit is set only for a program that ended by itself; after a timeout or a fatal signal it
  // keeps its initial value.
  if (!r.TimedOut && WIFEXITED(status)) r.Exit = WEXITSTATUS(status);
  return r;
}

// Returns an empty string on success, else the reason. The caller itself moves into the new
// namespace, so programs it starts afterwards inherit it; it also stays there if the script fails.
std::string enterPrivateNetwork(const std::vector<std::string>& v6Addresses) {
  if (unshare(CLONE_NEWNET) != 0) {
    return std::string("a private network namespace is not allowed here (unshare: ") +
           std::strerror(errno) + ")";
  }
  // A new namespace starts with its loopback interface down. nodad skips duplicate address
  // detection, so the added addresses can be bound at once.
  std::string script = "ip link set lo up";
  for (const std::string& a : v6Addresses) script += " && ip -6 addr add " + a + "/64 dev lo nodad";
  ProgramRun r = runProgram({"/bin/sh", "-c", script}, std::chrono::seconds(20));
  if (r.Exit != 0) return "cannot set up the private network (" + script + "): " + r.Err;
  return "";
}

namespace {

int waitReadable(int fd, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // poll takes a negative timeout as "wait forever". With 0, a deadline already past still reports
  // data that is waiting.
  if (left.count() < 0) left = 0ms;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(left.count()));
}

// A colon in host selects IPv6. Only numeric addresses work, as inet_pton resolves no names; len
// receives the size of the family's own structure, for bind, connect and sendto.
sockaddr_storage makeAddr(const std::string& host, uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  return ss;
}

// Asks the kernel which port it chose, as the sockets here are bound to port 0.
uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

uint16_t freePort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int t = socket(AF_INET6, SOCK_STREAM, 0);
    socklen_t len;
    sockaddr_storage any = makeAddr("::", 0, len);
    if (bind(t, reinterpret_cast<sockaddr*>(&any), len) != 0) {
      ::close(t);
      continue;
    }
    uint16_t port = boundPort(t);
    int u = socket(AF_INET6, SOCK_DGRAM, 0);
    // The TCP socket still holds the port while UDP tries the same number, so a returned port was
    // free for both at once. Both are closed before the return, so the number is not reserved.
    sockaddr_storage same = makeAddr("::", port, len);
    bool ok = bind(u, reinterpret_cast<sockaddr*>(&same), len) == 0;
    ::close(u);
    ::close(t);
    if (ok) return port;
  }
  ADD_FAILURE() << "no free port";
  return 0;
}

std::vector<std::string> Server::portArgs(uint16_t tcpPort, uint16_t udpPort) {
  return {"-tcpport", std::to_string(tcpPort), "-udpport", std::to_string(udpPort)};
}

Server::Server(std::vector<std::string> arguments, bool waitReady,
               std::vector<std::string> prefix) {
  // Learns the ports from the arguments themselves, for the probes below. If an option is
  // repeated, the last one counts.
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "-tcpport") tcpPort_ = static_cast<uint16_t>(std::stoi(arguments[i + 1]));
    if (arguments[i] == "-udpport") udpPort_ = static_cast<uint16_t>(std::stoi(arguments[i + 1]));
  }
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  // The prefix goes in front of the server binary, so a wrapper command can start it; execvp looks
  // that command up in PATH.
  std::vector<std::string> argvText = prefix;
  argvText.push_back(UDPSERVER_BIN);
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  out_ = outPipe[0];
  err_ = errPipe[0];
  if (!waitReady) return;
  auto deadline = Clock::now() + 20s;
  bool tcpReady = false;
  while (!tcpReady && Clock::now() < deadline) {
    TcpClient c("127.0.0.1", tcpPort_);
    if (c.connected()) {
      c.send(le32(90));
      // readAll returns at end of stream or after 2 s, so ready means exactly these four bytes
      // came back. Refused connections are retried every 20 ms.
      tcpReady = c.readAll(2s) == le32(2);
    }
    if (!tcpReady) std::this_thread::sleep_for(20ms);
  }
  bool udpReady = false;
  UdpClient probe;
  while (tcpReady && !udpReady && Clock::now() < deadline) {
    // Sent anew each round, because a datagram that arrives before the server has bound its port
    // is lost. Both probes share the 20 s deadline.
    probe.sendTo("127.0.0.1", udpPort_, le32s({53, 0}));
    udpReady = probe.receive(100ms).has_value();
  }
  EXPECT_TRUE(tcpReady && udpReady) << "server did not come up";
}

Server::~Server() {
  // Once waitExit has reaped the child, its pid may belong to another process and must not be
  // signalled.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

std::optional<std::string> Server::nextLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Looks in pending_ before reading, since one read can bring several lines: after "a\nb" the
    // call returns "a" and keeps "b" until its newline arrives, even across a timeout.
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0 || waitReadable(out_, deadline) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// Lines read before the match are dropped, so a test must wait for lines in the order they are
// printed.
bool Server::waitForLine(std::string_view line, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto got =
        nextLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!got) return false;
    if (*got == line) return true;
  }
  return false;
}

// quiet limits the gap before each line, not the whole call, which goes on as long as lines keep
// coming faster than that.
std::vector<std::string> Server::linesWithin(std::chrono::milliseconds quiet) {
  std::vector<std::string> lines;
  while (auto l = nextLine(quiet)) lines.push_back(*l);
  return lines;
}

std::string Server::stderrText() {
  std::string text;
  char buf[4096];
  // Reads until end of file or until 2 s pass with nothing new, so on a server that is still
  // running it costs at least that wait.
  while (err_ >= 0 && waitReadable(err_, Clock::now() + 2s) > 0) {
    ssize_t n = read(err_, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

std::optional<int> Server::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // This is the raw wait status, to be taken apart with WIFEXITED, WTERMSIG and the like, not
      // an exit code.
      return status;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// With the read end gone, the server's next write to stdout raises SIGPIPE, or fails with EPIPE if
// it ignores that signal. The -1 makes nextLine return nothing and keeps the destructor from
// closing the descriptor twice.
void Server::closeStdout() {
  ::close(out_);
  out_ = -1;
}

void Server::signal(int sig) { kill(pid_, sig); }

// The lambda reads both ports, so they must be declared before server in the class: members are
// initialised in declaration order.
RunningServer::RunningServer(std::vector<std::string> extra)
    : tcpPort(freePort()), udpPort(freePort()), server([&] {
        auto a = Server::portArgs(tcpPort, udpPort);
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
      }()) {}

TcpClient::TcpClient(const std::string& host, uint16_t port, const std::string& localIp) {
  socklen_t len;
  sockaddr_storage to = makeAddr(host, port, len);
  fd_ = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!localIp.empty()) {
    socklen_t llen;
    sockaddr_storage local = makeAddr(localIp, 0, llen);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), llen);
  }
  // A failed connect leaves fd_ at -1, which turns the later sends and reads into no-ops.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&to), len) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TcpClient::~TcpClient() { close(); }

void TcpClient::send(std::string_view bytes) {
  size_t off = 0;
  while (fd_ >= 0 && off < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would kill the test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string TcpClient::readN(size_t want, std::chrono::milliseconds timeout) {
  std::string got;
  auto deadline = Clock::now() + timeout;
  eof_ = false;
  while (fd_ >= 0 && got.size() < want) {
    if (waitReadable(fd_, deadline) <= 0) break;
    char buf[65536];
    ssize_t n = recv(fd_, buf, std::min(sizeof buf, want - got.size()), 0);
    if (n <= 0) {
      // Tells a stream that ended, by close or by error, from a timeout or a full count, which
      // leave eof_ false.
      eof_ = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string TcpClient::readAll(std::chrono::milliseconds timeout) {
  return readN(SIZE_MAX, timeout);
}

void TcpClient::abort() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close reset the connection instead of ending it in the normal
  // way.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void TcpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string request(uint16_t port, std::string_view bytes, const std::string& host,
                    const std::string& localIp) {
  TcpClient c(host, port, localIp);
  EXPECT_TRUE(c.connected());
  c.send(bytes);
  // Reads until the server closes the connection; a reply without a close runs into the timeout
  // and fails the check below.
  std::string reply = c.readAll();
  EXPECT_TRUE(c.sawEof()) << "no end of stream after the reply";
  return reply;
}

UdpClient::UdpClient(const std::string& localIp, bool v6) {
  socklen_t len;
  sockaddr_storage local = makeAddr(v6 && localIp == "127.0.0.1" ? "::1" : localIp, 0, len);
  fd_ = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 8 << 20;
  // Asks for 8 MiB so that bursts wait in the socket until the test reads them. The forced form
  // needs CAP_NET_ADMIN; without it the default size stays, as the result is ignored.
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  bind(fd_, reinterpret_cast<sockaddr*>(&local), len);
  port_ = boundPort(fd_);
}

UdpClient::~UdpClient() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpClient::sendTo(const std::string& host, uint16_t port, std::string_view bytes) {
  socklen_t len;
  sockaddr_storage to = makeAddr(host, port, len);
  sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
}

// An empty string is a datagram without payload; nullopt means that none came.
std::optional<std::string> UdpClient::receive(std::chrono::milliseconds timeout) {
  auto r = receiveStamped(timeout);
  if (!r) return std::nullopt;
  return std::move(r->first);
}

std::optional<std::pair<std::string, int64_t>> UdpClient::receiveStamped(
    std::chrono::milliseconds timeout) {
  if (waitReadable(fd_, Clock::now() + timeout) <= 0) return std::nullopt;
  // Larger than any UDP payload, so no datagram is cut short, and reused by later calls on the
  // same thread.
  static thread_local std::vector<char> buf(70000);
  char control[256];
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd_, &msg, 0);
  if (n < 0) return std::nullopt;
  int64_t stamp = 0;
  // The stamp is the kernel's receive time in wall-clock nanoseconds, so a late read by the test
  // does not shift it. It stays 0 if no timestamp came with the datagram.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      stamp = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
    }
  }
  return std::make_pair(std::string(buf.data(), static_cast<size_t>(n)), stamp);
}

uint32_t openSession(uint16_t tcpPort, uint32_t type, uint32_t count, uint32_t size, uint32_t rate,
                     const std::string& localIp) {
  std::string reply = request(tcpPort, le32s({type, count, size, rate}), "127.0.0.1", localIp);
  EXPECT_EQ(reply.size(), 12u);
  // getLe32 would throw on a short reply; the failure is already recorded above, so 0 is returned
  // instead.
  if (reply.size() < 12) return 0;
  EXPECT_EQ(getLe32(reply, 0), type == 50 ? 54u : 55u);
  EXPECT_EQ(getLe32(reply, 4), 200u);
  return getLe32(reply, 8);
}

}  // namespace e2e
