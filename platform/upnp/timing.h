// The stack's clock. The parts that keep time (the device tracker, the
// search schedule) never read it: the network loop passes the time in, so
// that tests can drive them with a clock of their own.
#pragma once

#include <chrono>

namespace vupnp {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using std::chrono::milliseconds;

}  // namespace vupnp
