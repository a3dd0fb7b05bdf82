// Ownership of blocks from the C run-time heap: the toolkit's routines that
// hand out new blocks (Base64, the X.509 loader's texts) take them with
// malloc/calloc and their owners release them with free.
#pragma once

#include <cstdlib>
#include <memory>

namespace keystead {

struct FreeDeleter {
    void operator()(void* block) const noexcept { std::free(block); }
};

template <typename T>
using HeapPtr = std::unique_ptr<T, FreeDeleter>;

}  // namespace keystead
