// FormatMessage for system error numbers, and the local heap that its
// allocated buffers come from. The texts are the system's English ones,
// each with its closing "\r\n".
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/c_boundary.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

struct SystemMessage {
    DWORD id;
    const char* text;
};

// The texts carry no line break of their own, because composeMessage adds it unless the flags ask
// for none. A new entry must leave it out too.
constexpr SystemMessage kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {87, "The parameter is incorrect."},
    {122, "The data area passed to a system call is too small."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {161, "The specified path is invalid."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {1009, "The configuration registry database is corrupt."},
    {1010, "The configuration registry key is invalid."},
    {1011, "The configuration registry key could not be opened."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1016,
     "An I/O operation initiated by the registry failed unrecoverably. The registry could not "
     "read in, or write out, or flush, one of the files that contain the system's image of the "
     "registry."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
};

// Searches the table from the top. A number without an entry, such as 4, gives nullptr, which
// composeMessage turns into ERROR_MR_MID_NOT_FOUND.
const char* messageText(DWORD id) {
    for (const SystemMessage& message : kMessages) {
        if (message.id == id) {
            return message.text;
        }
    }
    return nullptr;
}

// The text for the flags, or false with the last error set.
bool composeMessage(DWORD flags, DWORD messageId, std::string& text) {
    // The system table is the one source served here, so a call that also names a string or a
    // module as source is refused as a whole, not answered from the table.
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) ||
        (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const char* found = messageText(messageId);
    if (!found) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return false;
    }
    text = found;
    // A width limit (any value of the mask) drops the line break.
    if (!(flags & FORMAT_MESSAGE_MAX_WIDTH_MASK)) {
        // With the break, message 5 is 17 + 2 = 19 characters long; that length counts in
        // deliver's size check and in its return value.
        text += "\r\n";
    }
    return true;
}

// Hands the text out in one of two ways and returns its length in characters without the
// terminator. size counts characters of type Char, not bytes, and 0 means failure with the last
// error set.
template <class Char>
DWORD deliver(DWORD flags, const std::basic_string<Char>& text, Char* buffer, DWORD size) {
    if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Includes the terminator and is in bytes, as LocalAlloc and memcpy need: 19 characters take
    // 20 bytes as char and 80 with a 4-byte wchar_t.
    const std::size_t bytes = (text.size() + 1) * sizeof(Char);
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // In this mode size is a minimum, not a limit: the block gets at least size characters,
        // and more when the text needs it.
        auto* block = static_cast<Char*>(
            LocalAlloc(LMEM_FIXED, std::max<std::size_t>(bytes, size * sizeof(Char))));
        if (!block) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        // Here buffer is really the address of the caller's pointer, hence the cast below. The
        // block passes to the caller, who releases it with LocalFree.
        std::memcpy(block, text.c_str(), bytes);
        *reinterpret_cast<Char**>(buffer) = block;
    } else {
        // Equality fails too, since the terminator needs a place: 19 characters need a size of 20.
        // The buffer is left untouched on this path.
        if (size <= text.size()) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(buffer, text.c_str(), bytes);
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(text.size());
}

}  // namespace

extern "C" DWORD FormatMessageA(DWORD flags, LPCVOID /*source*/, DWORD messageId,
                                DWORD /*languageId*/, LPSTR buffer, DWORD size,
                                va_list* /*arguments*/) {
    return keystead::platform::cBoundaryLastError(0, [&]() -> DWORD {
        std::string text;
        if (!composeMessage(flags, messageId, text)) {
            return 0;
        }
        return deliver(flags, text, buffer, size);
    });
}

extern "C" DWORD FormatMessageW(DWORD flags, LPCVOID /*source*/, DWORD messageId,
                                DWORD /*languageId*/, LPWSTR buffer, DWORD size,
                                va_list* /*arguments*/) {
    return keystead::platform::cBoundaryLastError(0, [&]() -> DWORD {
        std::string text;
        if (!composeMessage(flags, messageId, text)) {
            return 0;
        }
        // Widening comes before deliver so that the size check and the returned length count wide
        // characters, not UTF-8 bytes.
        return deliver(flags, keystead::platform::toWide(text), buffer, size);
    });
}

extern "C" HLOCAL LocalAlloc(UINT flags, SIZE_T size) {
    return keystead::platform::cBoundaryLastError(nullptr, [&]() -> HLOCAL {
        // A size of 0 is raised to 1 because malloc and calloc may return null for 0, which the
        // check below would report as lack of memory. LMEM_ZEROINIT is the one flag that changes
        // the result.
        void* block = (flags & LMEM_ZEROINIT) ? std::calloc(1, size ? size : 1)
                                              : std::malloc(size ? size : 1);
        if (!block) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        }
        return block;
    });
}

extern "C" HLOCAL LocalFree(HLOCAL block) {
    return keystead::platform::cBoundaryLastError(block, [&]() -> HLOCAL {
        // The block must come from LocalAlloc, which uses malloc and calloc. Null is accepted,
        // since free ignores it, and the nullptr returned next means success.
        std::free(block);
        return nullptr;
    });
}
