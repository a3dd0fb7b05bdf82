// Runs a cleanup when a scope ends, unless released first: for the one-off
// undo steps that have no owner type of their own. Header-only.
#pragma once

#include <type_traits>
#include <utility>

namespace keystead {

template <typename Cleanup>
class ScopeExit {
public:
    static_assert(std::is_nothrow_invocable_v<Cleanup&>, "a cleanup must not throw");

    explicit ScopeExit(Cleanup cleanup) noexcept(std::is_nothrow_move_constructible_v<Cleanup>)
        : cleanup_(std::move(cleanup)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() {
        if (armed_) {
            cleanup_();
        }
    }

    // The scope's work stands: the cleanup is not run.
    void release() noexcept { armed_ = false; }

private:
    Cleanup cleanup_;
    bool armed_ = true;
};

}  // namespace keystead
