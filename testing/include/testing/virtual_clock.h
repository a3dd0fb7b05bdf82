// A virtual platform clock for tests: Sleep advances it at once, so a
// 90-second countdown runs in milliseconds. Constructing one installs it as
// the platform clock; destroying it puts back the clock that was in force.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace keystead::testing {

class VirtualClock final : public platform::Clock {
public:
    // Wall time starts at `startWallMs` (milliseconds since 1970, UTC); the
    // default is a fixed instant at the start of a second.
    explicit VirtualClock(std::int64_t startWallMs = kDefaultStart);
    ~VirtualClock() override;
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    std::uint64_t monotonicMs() override { return monotonic_.load(); }
    std::int64_t wallMs() override { return wall_.load(); }
    void sleepMs(std::uint32_t milliseconds) override { advance(milliseconds); }

    void advance(std::uint64_t milliseconds);
    // Milliseconds passed since the clock was made.
    std::uint64_t elapsedMs() const { return monotonic_.load() - start_; }

    // 2026-12-21 09:00:00 UTC.
    static constexpr std::int64_t kDefaultStart = 1797843600000LL;

private:
    std::uint64_t start_;
    std::atomic<std::uint64_t> monotonic_;
    std::atomic<std::int64_t> wall_;
    platform::Clock* previous_;
};

}  // namespace keystead::testing
