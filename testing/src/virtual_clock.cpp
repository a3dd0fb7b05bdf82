/*
 * A clock that tests move by hand: it replaces the platform clock while it lives, and advance
 * shifts monotonic and wall time equally.
 */
#include "testing/virtual_clock.h"

namespace keystead::testing {

VirtualClock::VirtualClock(std::int64_t startWallMs)
    : start_(1000000),
      monotonic_(start_),
      wall_(startWallMs),
      previous_(platform::setClock(this)) {}

VirtualClock::~VirtualClock() {
    platform::setClock(previous_);
}

void VirtualClock::advance(std::uint64_t milliseconds) {
    monotonic_ += milliseconds;
    wall_ += static_cast<std::int64_t>(milliseconds);
}

}  // namespace keystead::testing
