// The scope-exit helper: its cleanup runs once however the scope ends, and
// not at all once released.
#include "platform/scope_exit.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(ScopeExit, RunsOnceWhenTheScopeEndsOrUnwinds) {
    int runs = 0;
    {
        keystead::ScopeExit cleanup([&runs]() noexcept { ++runs; });
        EXPECT_EQ(runs, 0) << "nothing runs before the scope ends";
    }
    EXPECT_EQ(runs, 1);

    EXPECT_THROW(
        {
            keystead::ScopeExit cleanup([&runs]() noexcept { ++runs; });
            throw std::runtime_error("unwinding");
        },
        std::runtime_error);
    EXPECT_EQ(runs, 2);
}

TEST(ScopeExit, ReleasedCleanupDoesNotRun) {
    int runs = 0;
    {
        keystead::ScopeExit cleanup([&runs]() noexcept { ++runs; });
        cleanup.release();
    }
    EXPECT_EQ(runs, 0);
}

}  // namespace
