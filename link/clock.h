// Time for everything that waits: the fixed pauses, every deadline and the emulated module's
// busy times all go through one injected clock, so that tests and benchmarks can run on virtual
// time while users run on the real one.
#pragma once

#include <chrono>

namespace vellumin {

using Nanos = std::chrono::nanoseconds;

class Clock {
  public:
    virtual ~Clock() = default;
    // Monotonic time since an arbitrary origin.
    virtual Nanos Now() const = 0;
    // Blocks (real clock) or advances time (virtual clock) by at least `duration`.
    virtual void SleepFor(Nanos duration) = 0;
};

// Steady wall time; SleepFor really sleeps.
class RealClock final : public Clock {
  public:
    Nanos Now() const override;
    void SleepFor(Nanos duration) override;
};

// Time that moves only when someone sleeps on it: waits cost no wall time, and a run is
// repeatable to the nanosecond.
class VirtualClock final : public Clock {
  public:
    Nanos Now() const override { return m_now; }
    void SleepFor(Nanos duration) override {
        if (duration > Nanos::zero())
            m_now += duration;
    }

  private:
    Nanos m_now{0};
};

}  // namespace vellumin
