#include "platform/emulated/machine_clock.h"

#include <algorithm>
#include <thread>

namespace kd::emulated {
namespace {

constexpr std::size_t recorded_sleeps = 100'000;

}  // namespace

MachineClock::MachineClock(double time_scale) : scale_(time_scale) {}

std::int64_t MachineClock::now_us() const {
    std::lock_guard lock(mutex_);
    const auto real = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_);
    last_us_ = std::max(last_us_, real.count() + asked_minus_slept_us_);
    return last_us_;
}

void MachineClock::sleep_ms(std::uint32_t ms) {
    {
        std::lock_guard lock(mutex_);
        if (sleeps_.size() < recorded_sleeps) sleeps_.push_back(ms);
    }
    const auto before = Clock::now();
    const auto real = std::chrono::duration<double, std::milli>(ms * scale_);
    if (real.count() > 0) std::this_thread::sleep_for(real);
    const auto slept =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before).count();
    std::lock_guard lock(mutex_);
    asked_minus_slept_us_ += std::int64_t{ms} * 1000 - slept;
}

std::uint32_t MachineClock::real_ms(std::uint32_t ms) const {
    if (ms == 0) return 0;
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(ms * scale_));
}

void MachineClock::waited_out(std::uint32_t ms, std::int64_t real_us) {
    std::lock_guard lock(mutex_);
    asked_minus_slept_us_ += std::int64_t{ms} * 1000 - real_us;
}

std::vector<std::uint32_t> MachineClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

}  // namespace kd::emulated
