// The one writer of the components' last-error texts: a class keeps one next
// to its fixed text buffer, under the name its code calls, so that the
// buffer stays the class's own member and every failure is formatted the
// same way, cut at the buffer's size:
//
//   char m_chErrMsg[512] = {};
//   keystead::control::ErrorTextWriter fail{m_chErrMsg};
//   ...
//   return fail(62, "CPKCS11TokenUtil::Login -> C_Login failed 0x%lx", rv);
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace keystead::control {

class ErrorTextWriter {
public:
    template <std::size_t Size>
    explicit ErrorTextWriter(char (&buffer)[Size]) : buffer_(buffer), size_(Size) {}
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
    int operator()(int code, const char* format, ...) const
        __attribute__((format(printf, 3, 4))) {
        va_list arguments;
        va_start(arguments, format);
        write(format, arguments);
        va_end(arguments);
        return code;
    }

private:
    void write(const char* format, va_list arguments) const {
        std::vsnprintf(buffer_, size_, format, arguments);
    }

    char* buffer_;
    std::size_t size_;
};

}  // namespace keystead::control
