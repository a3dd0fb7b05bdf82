// The console PIN prompt that the signing clients' base classes use.
#include "toolkit/console_pin.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "codes/pin_codes.h"
#include "platform/secret.h"

namespace {

// Turns terminal echo off while it lives, when the stream is a terminal.
class EchoOff {
public:
    // A null stream gives -1, and a pipe or file fails the isatty test; in both cases active_
    // stays false and the destructor changes nothing.
    explicit EchoOff(std::FILE* in) : fd_(in != nullptr ? fileno(in) : -1) {
        if (fd_ >= 0 && isatty(fd_) && tcgetattr(fd_, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // TCSAFLUSH also drops input typed but not yet read, so keys pressed before echo went
            // off are not taken as the PIN.
            active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff() {
        if (active_) {
            tcsetattr(fd_, TCSAFLUSH, &saved_);
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

}  // namespace

namespace keystead::toolkit {

// Returns 0 with a NUL-terminated word in pinOut, 1 for bad arguments or a word that is too long,
// and 28 when the input ends before a word starts. pinOut is written only on 0.
int readPinFromConsole(std::FILE* in, std::FILE* out, char* pinOut, std::size_t capacity) {
    if (pinOut == nullptr || capacity == 0 || in == nullptr) {
        return 1;
    }
    if (out != nullptr) {
        std::fputs("\nPlease Input PIN:  ", out);
        std::fflush(out);
    }
    keystead::SecretBuffer<keystead::pin::kBufferSize + 1> word;
    // One byte is held back for the NUL: a capacity of 9 accepts 8 characters, unless kBufferSize
    // is the smaller bound.
    const std::size_t limit = capacity - 1 < keystead::pin::kBufferSize - 1
                                  ? capacity - 1
                                  : keystead::pin::kBufferSize - 1;
    std::size_t length = 0;
    bool tooLong = false;
    int c = 0;
    {
        // The inner scope ends before the newline is printed, so echo is back on before anything
        // else happens.
        EchoOff echoOff(in);
        do {
            c = std::fgetc(in);
        } while (c != EOF && std::isspace(c));
        for (; c != EOF && !std::isspace(c); c = std::fgetc(in)) {
            if (length < limit) {
                word.data()[length++] = static_cast<char>(c);
            } else {
                tooLong = true;  // read the rest of the word so it is not taken later
            }
        }
    }
    if (out != nullptr) {
        std::fputs("\n", out);
        std::fflush(out);
    }
    int rc = 0;
    if (tooLong) {
        rc = 1;
    } else if (length == 0) {
        rc = 28;
    } else {
        std::memcpy(pinOut, word.c_str(), length + 1);
    }
    return rc;
}

}  // namespace keystead::toolkit
