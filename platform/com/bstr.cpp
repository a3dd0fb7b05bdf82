// BSTR and task memory. A BSTR points at the first character of a block
// that holds, before it, the length in bytes (32 bits) and, after it, a
// terminating NUL. The block starts 8 bytes before the text so that the
// text keeps the alignment of the allocation.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>

#include "platform/c_boundary.h"
#include "platform/com.h"
#include "platform/com_support.h"
#include "platform/secret.h"
#include "platform/text.h"

namespace {

// The length prefix fills the last four of these eight bytes; the first four stay zero.
constexpr std::size_t kHeader = 8;
// Lengths whose byte count still fits the 32-bit prefix.
constexpr UINT kMaxLength =
    (std::numeric_limits<std::uint32_t>::max() - kHeader) / sizeof(OLECHAR) - 1;

// The result points into the block just before the text, so text must be a non-null BSTR made by
// allocateBytes.
std::uint32_t* prefixOf(BSTR text) {
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(text) - sizeof(std::uint32_t));
}

// Gives back the address that calloc returned, the only one that free accepts for this block.
void* blockOf(BSTR text) {
    return reinterpret_cast<char*>(text) - kHeader;
}

// A block for byteLength bytes of text plus a wide terminator; the text is zeroed.
BSTR allocateBytes(std::size_t byteLength) {
    // Checked before the sum below, so that neither the block size nor the cast to 32 bits can
    // overflow.
    if (byteLength > static_cast<std::size_t>(kMaxLength) * sizeof(OLECHAR)) {
        return nullptr;
    }
    // The zeroed memory supplies the terminator, and also the text itself when a caller passes no
    // source.
    auto* block = static_cast<char*>(std::calloc(1, kHeader + byteLength + sizeof(OLECHAR)));
    if (!block) {
        return nullptr;
    }
    auto byteCount = static_cast<std::uint32_t>(byteLength);
    std::memcpy(block + kHeader - sizeof byteCount, &byteCount, sizeof byteCount);
    return reinterpret_cast<BSTR>(block + kHeader);
}

void releaseWithFree(void* block, std::size_t) {
    std::free(block);
}

std::atomic<keystead::com::BstrBlockRelease> blockRelease{releaseWithFree};

}  // namespace

// A size of 0 asks for one byte, so that a null result means failure and not an empty request.
extern "C" LPVOID CoTaskMemAlloc(SIZE_T size) {
    return keystead::platform::cBoundary(
        nullptr, [&]() -> LPVOID { return std::malloc(size == 0 ? 1 : size); });
}

// Size 0 keeps a one-byte block instead of freeing it, and a null block acts as a new allocation.
// When realloc fails, the old block is still valid and still the caller's.
extern "C" LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size) {
    return keystead::platform::cBoundary(
        nullptr, [&]() -> LPVOID { return std::realloc(block, size == 0 ? 1 : size); });
}

extern "C" void CoTaskMemFree(LPVOID block) {
    keystead::platform::cBoundaryVoid([&] { std::free(block); });
}

// The length rules, not a terminator: embedded NULs are copied, and a null text gives a zeroed
// string of that length.
extern "C" BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    return keystead::platform::cBoundary(nullptr, [&]() -> BSTR {
        BSTR result = allocateBytes(static_cast<std::size_t>(length) * sizeof(OLECHAR));
        if (result && text) {
            std::wmemcpy(result, text, length);
        }
        return result;
    });
}

extern "C" BSTR SysAllocString(const OLECHAR* text) {
    return keystead::platform::cBoundary(nullptr, [&]() -> BSTR {
        if (!text) {
            return nullptr;
        }
        std::size_t length = std::wcslen(text);
        // Refused before the cast to UINT, which could otherwise cut a huge length down to a small
        // one.
        if (length > kMaxLength) {
            return nullptr;
        }
        return SysAllocStringLen(text, static_cast<UINT>(length));
    });
}

// The length counts bytes and may be odd. The bytes are copied as they are, without widening, and
// a whole wide terminator still follows them.
extern "C" BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length) {
    return keystead::platform::cBoundary(nullptr, [&]() -> BSTR {
        BSTR result = allocateBytes(length);
        if (result && bytes) {
            std::memcpy(result, bytes, length);
        }
        return result;
    });
}

extern "C" INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length) {
    return keystead::platform::cBoundary(FALSE, [&]() -> INT {
        if (!target) {
            return FALSE;
        }
        // The new block is made first, so that a failed allocation leaves *target as it was.
        BSTR replacement = allocateBytes(static_cast<std::size_t>(length) * sizeof(OLECHAR));
        if (!replacement) {
            return FALSE;
        }
        if (text) {
            std::wmemcpy(replacement, text, length);  // text may lie inside *target
        }
        // Must come after the copy, because the source may be part of the old string. A null
        // *target is accepted.
        SysFreeString(*target);
        *target = replacement;
        return TRUE;
    });
}

extern "C" INT SysReAllocString(BSTR* target, const OLECHAR* text) {
    return keystead::platform::cBoundary(FALSE, [&]() -> INT {
        // A null text gives an empty string here, whereas SysAllocString returns null for it.
        if (!text) {
            return target ? SysReAllocStringLen(target, nullptr, 0) : FALSE;
        }
        std::size_t length = std::wcslen(text);
        if (length > kMaxLength) {
            return FALSE;
        }
        return SysReAllocStringLen(target, text, static_cast<UINT>(length));
    });
}

extern "C" void SysFreeString(BSTR text) {
    keystead::platform::cBoundaryVoid([&] {
        if (text) {
            std::uint32_t byteCount;
            std::memcpy(&byteCount, prefixOf(text), sizeof byteCount);
            const std::size_t size = kHeader + byteCount + sizeof(OLECHAR);
            keystead::wipeSecret(blockOf(text), size);
            blockRelease.load()(blockOf(text), size);
        }
    });
}

extern "C" UINT SysStringByteLen(BSTR text) {
    return keystead::platform::cBoundary(0, [&]() -> UINT {
        if (!text) {
            return 0;
        }
        std::uint32_t byteCount;
        std::memcpy(&byteCount, prefixOf(text), sizeof byteCount);
        return byteCount;
    });
}

extern "C" UINT SysStringLen(BSTR text) {
    // The division drops an odd last byte: 2 * sizeof(OLECHAR) + 1 bytes count as 2 characters.
    return keystead::platform::cBoundary(
        0, [&]() -> UINT { return SysStringByteLen(text) / sizeof(OLECHAR); });
}

namespace keystead::com {

BstrBlockRelease setBstrBlockRelease(BstrBlockRelease release) noexcept {
    return blockRelease.exchange(release ? release : releaseWithFree);
}

std::string narrowText(BSTR text) {
    if (text == nullptr) {
        return {};
    }
    const std::wstring_view whole(text, SysStringLen(text));
    // Stops at the first embedded NUL. Without one, find returns npos and substr takes the whole
    // text.
    return keystead::platform::toUtf8(whole.substr(0, whole.find(L'\0')));
}

}  // namespace keystead::com
