/*
 * Runs on the steady clock, so changes to the system time don't disturb deadlines; non-positive
 * sleeps return at once.
 */
#include "link/clock.h"

#include <thread>

namespace vellumin {

Nanos RealClock::Now() const {
    return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
}

void RealClock::SleepFor(Nanos duration) {
    if (duration > Nanos::zero())
        std::this_thread::sleep_for(duration);
}

}  // namespace vellumin
