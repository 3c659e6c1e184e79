// The capacity test: a search for the highest rate a path delivers, upstream with the
// client sending and the server's records as feedback, downstream with the client receiving
// streams at the rates the search chooses.
#pragma once

#include <cstdint>

// A trial lasts this long (longer at low rates, see CAPACITY_TRIAL_DATAGRAMS): one feedback
// interval of the search.
inline constexpr int64_t CAPACITY_TRIAL_NS = 50'000'000;
// ...and carries at least this many datagrams, so that a busy run can be timed.
inline constexpr uint64_t CAPACITY_TRIAL_DATAGRAMS = 24;
// Probes beside the load in every other trial after the first congestion, this far apart.
inline constexpr int64_t CAPACITY_PROBE_SPACING_NS = 5'000'000;
// A download session serves the trials at its rate for this long; the server forgets it at
// 10 s.
inline constexpr int64_t CAPACITY_SESSION_REUSE_NS = 8'000'000'000;
