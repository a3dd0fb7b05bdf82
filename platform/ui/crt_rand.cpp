#include "platform/crt_rand.h"

#include <cstdint>

namespace keystead::platform {
namespace {

// The linear congruential generator of the platform's C library.
thread_local std::uint32_t state = 1;

}  // namespace

void crtSrand(unsigned seed) {
    state = seed;
}

int crtRand() {
    state = state * 214013u + 2531011u;
    return static_cast<int>((state >> 16) & kCrtRandMax);
}

}  // namespace keystead::platform
