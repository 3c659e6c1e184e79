#include "udpserver/stream_caps.hpp"

#include <utility>

StreamSlot& StreamSlot::operator=(StreamSlot&& o) noexcept {
  if (this != &o) {
    release();
    caps_ = std::exchange(o.caps_, nullptr);
    sessionId_ = o.sessionId_;
    owner_ = o.owner_;
  }
  return *this;
}

void StreamSlot::release() {
  if (caps_) std::exchange(caps_, nullptr)->give(sessionId_, owner_);
}

CapReached StreamCaps::take(uint32_t sessionId, const asio::ip::address& owner, StreamSlot& slot) {
  std::lock_guard lock(mutex_);
  if (all_ >= inAll_) return CapReached::Server;
  auto s = bySession_.find(sessionId);
  if (s != bySession_.end() && s->second >= perSession_) return CapReached::Session;
  auto a = byAddress_.find(owner);
  if (a != byAddress_.end() && a->second >= perAddress_) return CapReached::Address;
  // A cap of 0 refuses every stream.
  if (perSession_ == 0) return CapReached::Session;
  if (perAddress_ == 0) return CapReached::Address;
  ++bySession_[sessionId];
  ++byAddress_[owner];
  ++all_;
  slot = StreamSlot();
  slot.caps_ = this;
  slot.sessionId_ = sessionId;
  slot.owner_ = owner;
  return CapReached::None;
}

void StreamCaps::give(uint32_t sessionId, const asio::ip::address& owner) {
  std::lock_guard lock(mutex_);
  if (auto s = bySession_.find(sessionId); s != bySession_.end() && --s->second == 0) {
    bySession_.erase(s);
  }
  if (auto a = byAddress_.find(owner); a != byAddress_.end() && --a->second == 0) {
    byAddress_.erase(a);
  }
  --all_;
}

uint32_t StreamCaps::limit(CapReached which) const {
  switch (which) {
    case CapReached::Session:
      return perSession_;
    case CapReached::Address:
      return perAddress_;
    case CapReached::Server:
      return inAll_;
    case CapReached::None:
      break;
  }
  return 0;
}

uint32_t StreamCaps::running() const {
  std::lock_guard lock(mutex_);
  return all_;
}
