// The one writer of the components' last-error texts: a class keeps one next
// to its fixed text buffer, under the name its code calls, so that the
// buffer stays the class's own member and every failure is formatted the
// same way, cut at the buffer's size:
//
//   char m_chErrMsg[512] = {};
//   keystead::control::ErrorTextWriter fail{m_chErrMsg};
//   ...
//   return fail(62, "CPKCS11TokenUtil::Login -> C_Login failed 0x%lx", rv);
//
// A text that a page shows may be cut so that it ends with whole UTF-8
// characters (Cut::wholeCharacters).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace keystead::control {

class ErrorTextWriter {
public:
    // Where a text longer than the buffer ends: at the buffer's size, or
    // before a UTF-8 character that the cut would leave in half.
    enum class Cut { atSize, wholeCharacters };

    template <std::size_t Size>
    explicit ErrorTextWriter(char (&buffer)[Size], Cut cut = Cut::atSize)
        : buffer_(buffer), size_(Size), cut_(cut) {}
    // The writer points into its owner: copying it would write into another
    // object's buffer.
    ErrorTextWriter(const ErrorTextWriter&) = delete;
    ErrorTextWriter& operator=(const ErrorTextWriter&) = delete;

    void operator()(const char* format, ...) const __attribute__((format(printf, 2, 3))) {
        va_list arguments;
        va_start(arguments, format);
        write(format, arguments);
        va_end(arguments);
    }

    // The same text, and code as the result, for `return fail(code, ...)`.
    int operator()(int code, const char* format, ...) const __attribute__((format(printf, 3, 4))) {
        va_list arguments;
        va_start(arguments, format);
        write(format, arguments);
        va_end(arguments);
        return code;
    }

private:
    void write(const char* format, va_list arguments) const {
        const int written = std::vsnprintf(buffer_, size_, format, arguments);
        if (cut_ == Cut::wholeCharacters && written >= static_cast<int>(size_)) {
            dropPartialCharacter(buffer_);
        }
    }

    static void dropPartialCharacter(char* text) {
        const std::size_t length = std::strlen(text);
        std::size_t lead = length;
        while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
            --lead;
        }
        if (lead == 0) {
            return;
        }
        const auto first = static_cast<unsigned char>(text[lead - 1]);
        const std::size_t size = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
        if (lead - 1 + size > length) {
            text[lead - 1] = '\0';
        }
    }

    char* buffer_;
    std::size_t size_;
    Cut cut_;
};

}  // namespace keystead::control
