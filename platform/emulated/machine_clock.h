// The emulated machine's clock: real time since the machine started, except that every sleep
// counts for the length asked, however long it really took. A time scale below 1 makes sleeps
// really take that fraction of their length, so waits measured in seconds pass in moments
// while what was asked stays on record.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kd::emulated {

class MachineClock {
  public:
    explicit MachineClock(double time_scale = 1.0);

    // Microseconds of machine time since the machine started; never goes back.
    std::int64_t now_us() const;
    // Sleeps `time_scale` of `ms` milliseconds and moves machine time on by `ms`.
    void sleep_ms(std::uint32_t ms);
    // The share of `ms` that waits really take, in milliseconds (at least 1 when `ms` is not 0,
    // so that a wait still gives other threads their turn).
    std::uint32_t real_ms(std::uint32_t ms) const;
    // A wait of `ms` that ran out after `real_us` of real time: machine time moves on by `ms`.
    void waited_out(std::uint32_t ms, std::int64_t real_us);
    // The lengths of the sleeps asked for so far, in order (the first 100,000).
    std::vector<std::uint32_t> sleeps() const;

  private:
    using Clock = std::chrono::steady_clock;

    double scale_;
    Clock::time_point start_ = Clock::now();
    mutable std::mutex mutex_;
    std::int64_t asked_minus_slept_us_ = 0;  // what sleeps added beyond the time they took
    mutable std::int64_t last_us_ = 0;
    std::vector<std::uint32_t> sleeps_;
};

}  // namespace kd::emulated
