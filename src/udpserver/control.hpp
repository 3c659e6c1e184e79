// The control channel: one request per TCP connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "udpserver/address.hpp"
#include "udpserver/connection_limits.hpp"
#include "udpserver/export_document.hpp"
#include "udpserver/listener.hpp"
#include "udpserver/requests.hpp"

// What the connections of one listener share: their bounds, what answering uses, the
// waiting counts and the budgets of the log lines their clients can cause. Defined in
// control.cpp.
struct ControlState;

// One accepted connection's place in the control state: counted open for its life, and
// among those waiting for their request until requestDelivered or until it gives its place
// to a newcomer.
class ConnectionHold {
 public:
  // For a connection that state's waiting counts have just admitted to place.
  ConnectionHold(std::shared_ptr<ControlState> state, WaitingConnections::Place place);
  ConnectionHold(ConnectionHold&& other) noexcept;
  ConnectionHold& operator=(ConnectionHold&&) = delete;
  ~ConnectionHold();

  // The request has been read (or will never be): the connection waits no more.
  void requestDelivered();
  // Whether it gave its place to a newcomer while waiting: the connection must close.
  bool gaveWay() const;
  // Sets what stops the connection's waiting should it give its place; not called once
  // the request is delivered.
  void onGiveWay(std::function<void()> close);
  ControlState& state() const { return *state_; }

 private:
  std::shared_ptr<ControlState> state_;
  WaitingConnections::Place place_;
  bool waiting_ = true;
};

// The listener task: binds hostPort (a failure ends the process through CheckError) and
// accepts connections for ever.
asio::awaitable<void> tcpServer(std::string hostPort, ControlContext context,
                                ControlLimits limits = {});

// Accepts connections on the listening acceptor for ever, each answered by its own task
// under the limits. Returns only the error of an accept the listener cannot recover from.
asio::awaitable<Error> acceptConnections(asio::ip::tcp::acceptor acceptor, ControlLimits limits,
                                         ControlContext context);

// One connection's task: reads one request, answers it, half-closes, lingers 1 s, closes.
// peer is the client's address as accept reported it, which stays known even when the
// client resets the connection before it is read. A request not delivered whole within the
// request deadline, or a reply not taken for the stall deadline, closes it early.
asio::awaitable<void> handleTCPRequest(asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer,
                                       ConnectionHold hold);
