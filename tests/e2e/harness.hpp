// Test harness: starts the real udpserver on free loopback ports and speaks to it through
// plain sockets, byte for byte.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns the four little-endian bytes of v.
std::string le32(uint32_t v);
// Concatenates the little-endian encodings of the values.
std::string le32s(std::initializer_list<uint32_t> values);
// Decodes the little-endian field at offset off of s.
uint32_t getLe32(std::string_view s, size_t off);

// Returns a port on 127.0.0.1 that is free for both TCP and UDP right now.
uint16_t freePort();

// What a program run by runProgram did.
struct ProgramRun {
  int Exit = -1;          // exit status; -1 if it ended by a signal or was killed
  bool TimedOut = false;  // still running at the limit, and killed
  std::string Out, Err;
  // When its first standard output came, and when its output ended.
  Clock::time_point FirstOut{}, End{};
};

// Runs argv[0] with the arguments, collecting its standard output and error; kills it (by
// its PID) if it outlives the limit. inChild, when given, runs in the child before exec.
ProgramRun runProgram(const std::vector<std::string>& argv, Clock::duration limit,
                      void (*inChild)() = nullptr);

// Moves this process into a private network namespace whose loopback is up and also
// carries the given IPv6 addresses (each as a /64, without duplicate address detection), so
// that a test can speak from many addresses of one /64, or of several. Returns "" once
// there, or why it cannot be (no privilege, no ip command): the caller skips with that text.
// Call it first in a test, before any socket or server exists; ctest runs each test in its
// own process, so the namespace ends with the test.
std::string enterPrivateNetwork(const std::vector<std::string>& v6Addresses = {});

// A running udpserver whose standard output and error are read through pipes.
class Server {
 public:
  // Starts the server with these arguments (after the program name). With waitReady, waits
  // until the control port answers a VERSION request (which logs nothing) and the
  // measurement port echoes.
  explicit Server(std::vector<std::string> arguments, bool waitReady = true,
                  std::vector<std::string> prefix = {});
  // Starts it on fresh free ports, with extra arguments appended.
  static std::vector<std::string> portArgs(uint16_t tcpPort, uint16_t udpPort);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Returns the next log line (without its newline), or nothing after the timeout.
  std::optional<std::string> nextLine(std::chrono::milliseconds timeout = 5s);
  // Reads log lines until one equals `line`; returns whether it came in time.
  bool waitForLine(std::string_view line, std::chrono::milliseconds timeout = 5s);
  // Returns the lines that arrive within the quiet period.
  std::vector<std::string> linesWithin(std::chrono::milliseconds quiet);
  // Returns everything written to standard error so far, after the process ended.
  std::string stderrText();
  // Waits for the process to end; returns its wait status, or nothing after the timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 5s);
  // Closes the reading end of standard output (the next log line meets a broken pipe).
  void closeStdout();
  void signal(int sig);

  pid_t pid() const { return pid_; }
  uint16_t tcpPort() const { return tcpPort_; }
  uint16_t udpPort() const { return udpPort_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;
  bool exited_ = false;
  uint16_t tcpPort_ = 0;
  uint16_t udpPort_ = 0;
};

// Starts a server on free loopback ports with the extra arguments.
struct RunningServer {
  explicit RunningServer(std::vector<std::string> extra = {});
  uint16_t tcpPort;
  uint16_t udpPort;
  Server server;
};

// A TCP connection to host:port, optionally from a given local IP.
class TcpClient {
 public:
  TcpClient(const std::string& host, uint16_t port, const std::string& localIp = "");
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  // Reads until end of stream or the timeout; returns what arrived.
  std::string readAll(std::chrono::milliseconds timeout = 5s);
  // Reads exactly n bytes unless end of stream or the timeout comes first.
  std::string readN(size_t n, std::chrono::milliseconds timeout = 5s);
  // Whether end of stream was seen by the last read.
  bool sawEof() const { return eof_; }
  // Resets the connection (RST) instead of closing it in order.
  void abort();
  void close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool eof_ = false;
};

// Sends one request on a new connection and returns the whole reply (up to end of stream).
std::string request(uint16_t port, std::string_view bytes, const std::string& host = "127.0.0.1",
                    const std::string& localIp = "");

// A UDP socket bound to localIp on a free port.
class UdpClient {
 public:
  explicit UdpClient(const std::string& localIp = "127.0.0.1", bool v6 = false);
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;
  void sendTo(const std::string& host, uint16_t port, std::string_view bytes);
  // Receives one datagram (up to 70000 bytes), or nothing after the timeout.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 2s);
  // Receives one datagram with its kernel arrival time (CLOCK_REALTIME, ns).
  std::optional<std::pair<std::string, int64_t>> receiveStamped(std::chrono::milliseconds timeout);
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Opens a session by UPLOAD or DOWNLOAD and returns its ID (fails the test on a refusal).
uint32_t openSession(uint16_t tcpPort, uint32_t type, uint32_t count, uint32_t size, uint32_t rate,
                     const std::string& localIp = "");

}  // namespace e2e
