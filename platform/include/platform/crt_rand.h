// The C library's rand/srand pair of the platform: one generator state per
// thread, RAND_MAX 0x7FFF, the state 1 before the first srand.
#pragma once

namespace keystead::platform {

constexpr int kCrtRandMax = 0x7FFF;

void crtSrand(unsigned seed);
int crtRand();

}  // namespace keystead::platform
