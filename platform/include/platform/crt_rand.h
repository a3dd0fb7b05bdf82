// The C library's rand/srand pair of the platform: one generator state per
// thread, RAND_MAX 0x7FFF, the state 1 before the first srand.
#pragma once

#include "platform/export.h"

namespace keystead::platform {

constexpr int kCrtRandMax = 0x7FFF;

KEYSTEAD_PLATFORM_API void crtSrand(unsigned seed);
KEYSTEAD_PLATFORM_API int crtRand();

}  // namespace keystead::platform
