// Everything of the protocol library at once: codes and limits, the codec, the pause, the
// clocks and the version.
#pragma once

#include "protocol/clock.hpp"
#include "protocol/codec.hpp"
#include "protocol/messages.hpp"
#include "protocol/pause.hpp"
#include "protocol/version.hpp"
