// The guard of every function the platform exports with C linkage: no C++
// exception crosses into a caller that knows only C. Each exported function
// runs its body inside one of these and names its documented failure value:
//
//     extern "C" BOOL CryptReleaseContext(HCRYPTPROV handle, DWORD flags) {
//         return keystead::platform::cBoundaryLastError(FALSE, [&]() -> BOOL { ... });
//     }
//
// A body may still catch what it answers with a code of its own (a registry
// function's ERROR_NOT_ENOUGH_MEMORY); the guard catches the rest.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "platform/module.h"

namespace keystead::platform {

// The thread's last error after an exception that a function reporting
// through GetLastError turned into its failure value: E_UNEXPECTED's bits.
constexpr DWORD kUnexpectedLastError = 0x8000FFFF;
// ERROR_NOT_ENOUGH_MEMORY, after std::bad_alloc.
constexpr DWORD kOutOfMemoryLastError = 8;

// Any exception: failure.
template <class Body>
std::invoke_result_t<Body&> cBoundary(std::invoke_result_t<Body&> failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

// std::bad_alloc: outOfMemory; any other exception: failure.
template <class Body>
std::invoke_result_t<Body&> cBoundary(std::invoke_result_t<Body&> failure,
                                      std::invoke_result_t<Body&> outOfMemory,
                                      Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return outOfMemory;
    } catch (...) {
        return failure;
    }
}

// Any exception: failure, and the thread's last error says why
// (ERROR_NOT_ENOUGH_MEMORY for std::bad_alloc, else kUnexpectedLastError).
template <class Body>
std::invoke_result_t<Body&> cBoundaryLastError(std::invoke_result_t<Body&> failure,
                                               Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        SetLastError(kOutOfMemoryLastError);
        return failure;
    } catch (...) {
        SetLastError(kUnexpectedLastError);
        return failure;
    }
}

// A function without a result: the exception ends it, nothing more.
template <class Body>
void cBoundaryVoid(Body&& body) noexcept {
    static_assert(std::is_void_v<std::invoke_result_t<Body&>>);
    try {
        body();
    } catch (...) {
    }
}

}  // namespace keystead::platform
