// The guard of the platform's C functions: every exception becomes the
// function's failure value and, where the function reports through
// GetLastError, a last error that says why.
#include "platform/c_boundary.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/com.h"
#include "platform/module.h"

namespace keystead::platform {
namespace {

// Pairs a way of throwing with the last error the guard must leave behind. The lambdas in the
// table capture nothing, so they convert to the plain function pointer.
struct Thrown {
    const char* label;
    void (*raise)();
    DWORD lastError;
};

// The thrown int shows that catching std::exception alone would not be enough.
const Thrown kThrown[] = {
    {"bad_alloc", [] { throw std::bad_alloc(); }, kOutOfMemoryLastError},
    {"runtime_error", [] { throw std::runtime_error("x"); }, kUnexpectedLastError},
    {"not_a_std_exception", [] { throw 7; }, kUnexpectedLastError},
};

TEST(CBoundary, EveryExceptionBecomesTheFailureValue) {
    for (const Thrown& t : kThrown) {
        SCOPED_TRACE(t.label);
        EXPECT_EQ(cBoundary(-1,
                            [&]() -> int {
                                t.raise();
                                return 5;
                            }),
                  -1);
        // This form takes a second failure value for exhausted memory: bad_alloc must give
        // E_OUTOFMEMORY, the other rows E_FAIL.
        const HRESULT hr = cBoundary(E_FAIL, E_OUTOFMEMORY, [&]() -> HRESULT {
            t.raise();
            return S_OK;
        });
        EXPECT_EQ(hr, t.lastError == kOutOfMemoryLastError ? E_OUTOFMEMORY : E_FAIL);

        // Cleared so that a value left by the previous row cannot pass for this one's.
        SetLastError(0);
        EXPECT_EQ(cBoundaryLastError(nullptr,
                                     [&]() -> HMODULE {
                                         t.raise();
                                         return reinterpret_cast<HMODULE>(1);
                                     }),
                  nullptr);
        EXPECT_EQ(GetLastError(), t.lastError);

        // A void body has no failure value to compare, so the flag shows that it was cut short,
        // and reaching the check shows that nothing escaped.
        bool ranToEnd = false;
        cBoundaryVoid([&] {
            t.raise();
            ranToEnd = true;
        });
        EXPECT_FALSE(ranToEnd);
    }
}

TEST(CBoundary, WithoutAnExceptionTheBodysResultAndLastErrorStand) {
    // A successful call must not reset the last error, and S_FALSE must come through as itself
    // instead of becoming S_OK.
    SetLastError(42);
    EXPECT_EQ(cBoundaryLastError(FALSE, [] { return TRUE; }), TRUE);
    EXPECT_EQ(GetLastError(), 42u);
    EXPECT_EQ(cBoundary(E_FAIL, E_OUTOFMEMORY, [] { return S_FALSE; }), S_FALSE);
}

}  // namespace
}  // namespace keystead::platform
