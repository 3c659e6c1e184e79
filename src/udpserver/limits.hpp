// Every bound a client meets, in one place, with why. Each default is far above what a
// well-behaved client uses, so a bound changes nothing that such a client sees.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// ---- Download streams ----

// ---- Control connections ----

// ---- Echo ----
