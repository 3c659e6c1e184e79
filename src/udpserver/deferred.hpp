// The completion token that makes an Asio operation a deferred one, as parallel groups take
// them. Asio 1.24 made it stable as asio::deferred and keeps the experimental name only
// without ASIO_NO_DEPRECATED; Debian 12's Asio (1.22) has only the experimental one.
#pragma once

#include <asio/version.hpp>

#if ASIO_VERSION >= 102400
#include <asio/deferred.hpp>
inline constexpr auto DEFERRED = asio::deferred;
#else
#include <asio/experimental/deferred.hpp>
inline constexpr auto DEFERRED = asio::experimental::deferred;
#endif
