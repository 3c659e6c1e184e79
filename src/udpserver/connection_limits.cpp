#include "udpserver/connection_limits.hpp"

#include "udpserver/address.hpp"

bool WaitingConnections::tryAdd(const asio::ip::address& a) {
  size_t& n = counts_[key(a)];
  if (n >= cap_) {
    if (n == 0) counts_.erase(key(a));
    return false;
  }
  ++n;
  return true;
}

void WaitingConnections::remove(const asio::ip::address& a) {
  auto it = counts_.find(key(a));
  if (it != counts_.end() && --it->second == 0) counts_.erase(it);
}

size_t WaitingConnections::count(const asio::ip::address& a) const {
  auto it = counts_.find(key(a));
  return it == counts_.end() ? 0 : it->second;
}

asio::ip::address WaitingConnections::key(const asio::ip::address& a) { return clientKey(a); }

ReplyBudget::Claim::Claim(ReplyBudget& budget, const asio::ip::address& from, uint64_t bytes,
                          std::function<void()> onGranted)
    : budget_(budget), client_(clientKey(from)), bytes_(bytes), onGranted_(std::move(onGranted)) {
  Client& client = budget_.clients_[client_];
  if (client.Queue.empty() && client.InProgress < budget_.perClient_ && budget_.ready_.empty() &&
      budget_.fits(bytes_)) {
    budget_.grant(*this, client);
    return;
  }
  place_ = client.Queue.insert(client.Queue.end(), this);
  budget_.metrics_.RepliesWaiting.add();
  budget_.markReady(client_, client);
}

ReplyBudget::Claim::~Claim() {
  auto it = budget_.clients_.find(client_);
  if (it == budget_.clients_.end()) return;
  Client& client = it->second;
  if (granted_) {
    --client.InProgress;
    --budget_.inProgress_;
    budget_.bytes_ -= bytes_;
    budget_.metrics_.RepliesInProgress.sub();
    budget_.metrics_.ReplyBytes.sub(static_cast<int64_t>(bytes_));
  } else {
    const bool first = client.Queue.begin() == place_;
    client.Queue.erase(place_);
    budget_.metrics_.RepliesWaiting.sub();
    if (first && client.Ready) {
      budget_.ready_.erase(client.ReadyPlace);
      client.Ready = false;
    }
  }
  budget_.markReady(client_, client);
  budget_.pump();
  budget_.forgetIfIdle(client_);
}

void ReplyBudget::Claim::resize(uint64_t bytes) {
  budget_.bytes_ = budget_.bytes_ - bytes_ + bytes;
  budget_.metrics_.ReplyBytes.add(static_cast<int64_t>(bytes) - static_cast<int64_t>(bytes_));
  const bool smaller = bytes < bytes_;
  bytes_ = bytes;
  if (smaller) budget_.pump();
}

void ReplyBudget::grant(Claim& c, Client& client) {
  c.granted_ = true;
  ++client.InProgress;
  ++inProgress_;
  bytes_ += c.bytes_;
  metrics_.RepliesInProgress.add();
  metrics_.ReplyBytes.add(static_cast<int64_t>(c.bytes_));
}

void ReplyBudget::markReady(const asio::ip::address& key, Client& client) {
  if (client.Ready || client.Queue.empty() || client.InProgress >= perClient_) return;
  client.Ready = true;
  client.ReadyPlace = ready_.insert(ready_.end(), key);
}

void ReplyBudget::pump() {
  while (!ready_.empty()) {
    const asio::ip::address key = ready_.front();
    Client& client = clients_[key];
    Claim* first = client.Queue.front();
    if (!fits(first->bytes_)) return;
    ready_.pop_front();
    client.Ready = false;
    client.Queue.pop_front();
    metrics_.RepliesWaiting.sub();
    grant(*first, client);
    markReady(key, client);
    if (first->onGranted_) first->onGranted_();
  }
}

void ReplyBudget::forgetIfIdle(const asio::ip::address& key) {
  auto it = clients_.find(key);
  if (it != clients_.end() && it->second.InProgress == 0 && it->second.Queue.empty()) {
    clients_.erase(it);
  }
}

bool ReplyProgress::keepsUp(std::chrono::steady_clock::time_point now, uint64_t delivered) {
  if (now - windowStart_ < window_) return true;
  if (delivered - deliveredAtStart_ < minBytes_) return false;
  windowStart_ = now;
  deliveredAtStart_ = delivered;
  return true;
}
