// A block from the C heap for key material and PINs: allocation failures
// are reported by the caller with its own text, and the bytes are wiped
// before the block is given back.
#pragma once

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/secret.h"

namespace hushbox {

class WipedBlock {
public:
    WipedBlock() = default;
    WipedBlock(const WipedBlock&) = delete;
    WipedBlock& operator=(const WipedBlock&) = delete;
    ~WipedBlock() { release(); }

    // A new zeroed block of size bytes (at least one); false when it cannot
    // be had, the old block kept.
    bool allocate(std::size_t size) {
        auto* block = static_cast<unsigned char*>(std::calloc(size ? size : 1, 1));
        if (!block) {
            return false;
        }
        release();
        bytes_ = block;
        size_ = size;
        return true;
    }
    // Grows the block to size bytes keeping its contents; the old block is
    // wiped, never left behind by realloc.
    bool grow(std::size_t size) {
        if (size <= size_) {
            return true;
        }
        auto* block = static_cast<unsigned char*>(std::calloc(size, 1));
        if (!block) {
            return false;
        }
        if (bytes_) {
            std::memcpy(block, bytes_, size_);
        }
        release();
        bytes_ = block;
        size_ = size;
        return true;
    }
    void release() noexcept {
        if (bytes_) {
            keystead::wipeSecret(bytes_, size_);
            std::free(bytes_);
        }
        bytes_ = nullptr;
        size_ = 0;
    }

    unsigned char* data() { return bytes_; }
    const unsigned char* data() const { return bytes_; }
    std::size_t size() const { return size_; }

private:
    unsigned char* bytes_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace hushbox
