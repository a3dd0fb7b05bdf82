// The PIN buffer sizes and the PIN and captcha result codes that several
// components share: Wardlight's dialogs, the toolkit's token PIN dialog and
// the controls that log in with what they return. One definition each.
#pragma once

#include <cstddef>

namespace keystead::pin {

// The buffer a caller hands to ShowWardlight and the token PIN dialog's
// own PIN field: 32 bytes.
inline constexpr std::size_t kDialogBufferSize = 32;
// The PIN buffer the signing client keeps after the dialog: 24 bytes, so a
// PIN is at most 23 bytes of UTF-8 and its NUL.
inline constexpr std::size_t kBufferSize = 24;
inline constexpr std::size_t kMaxBytes = kBufferSize - 1;

// Results of the captcha-and-PIN dialogs (ShowWardlight, ShowZERNGR).
inline constexpr int kDialogCancelled = 99;
inline constexpr int kDialogCaptchaFailed = 17;  // four wrong captchas
inline constexpr int kDialogKeysFailed = 18;     // four wrong confirmation keys
// A PIN whose length is out of range: from the dialogs, one that does not
// fit kBufferSize (the caller's buffer is left as it was); from a page, one
// outside the lengths the member accepts.
inline constexpr int kLengthOutOfRange = 70;

// The same ends as the controls report them.
inline constexpr int kCancelled = 28;
inline constexpr int kCaptchaFailed = 53;
inline constexpr int kKeysFailed = 54;

// A dialog result in the controls' codes: 99 gives 28, 17 gives 53, 18 gives
// 54; every other result stays.
constexpr int controlCodeOfDialogResult(int result) {
    switch (result) {
        case kDialogCancelled:
            return kCancelled;
        case kDialogCaptchaFailed:
            return kCaptchaFailed;
        case kDialogKeysFailed:
            return kKeysFailed;
        default:
            return result;
    }
}

// True for the codes that end a login without a PIN.
constexpr bool endsWithoutPin(int code) {
    return code == kCancelled || code == kCaptchaFailed || code == kKeysFailed;
}

}  // namespace keystead::pin
