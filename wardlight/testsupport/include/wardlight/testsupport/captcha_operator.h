// What a test operator needs to work a captcha dialog as a person would:
// the ids of each design, the captcha text that the picture shows in the
// current second, and the key that carries the confirmation label.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/crt_rand.h"
#include "platform/ui_backend.h"
#include "testing/ui_operator.h"
#include "testing/virtual_clock.h"
#include "wdl_image.h"

namespace wardlight::testing {

namespace ui = keystead::platform::ui;

struct CaptchaIds {
    UINT templ;
    int captcha;
    int pin;  // 0: none
    int regen;
    int reEnter;  // 0: none
    int firstKey;
    int decoy;
    int cancel;
    int picture;
    int firstFocus;
};

inline CaptchaIds idsOf(UINT templ) {
    switch (templ) {
        case 201:
            return {201, 1001, 1003, 1000, 1002, 1004, 1015, 2, 1046, 1000};
        case 202:
            return {202, 1043, 1042, 1028, 1027, 1016, 1026, 4, 1047, 1027};
        default:
            return {203, 1041, 0, 1040, 0, 1029, 1014, 1044, 1048, 1040};
    }
}

// The text the picture shows when it is drawn in the current second: the
// picture's generator restarts from the clock's seconds.
inline std::wstring currentCode() {
    return WDL_image().generateCode();
}

inline std::wstring confirmLabel(LANGID language) {
    return language == 1033 ? L"OK" : L"確認";
}

// The key showing the confirmation label; 0 when none or several do.
inline int confirmKey(ui::DialogWindow& w, const CaptchaIds& ids) {
    int found = 0;
    for (int k = 0; k < 10; ++k) {
        if (w.text(ids.firstKey + k) == confirmLabel(w.language())) {
            if (found) {
                return 0;
            }
            found = ids.firstKey + k;
        }
    }
    return found;
}

inline int wrongKey(ui::DialogWindow& w, const CaptchaIds& ids) {
    int right = confirmKey(w, ids);
    return right == ids.firstKey ? ids.firstKey + 1 : ids.firstKey;
}

inline bool keysEnabled(ui::DialogWindow& w, const CaptchaIds& ids) {
    bool all = w.isEnabled(ids.decoy);
    for (int k = 0; k < 10; ++k) {
        all = all && w.isEnabled(ids.firstKey + k);
    }
    return all;
}

inline bool keysDisabled(ui::DialogWindow& w, const CaptchaIds& ids) {
    bool none = !w.isEnabled(ids.decoy);
    for (int k = 0; k < 10; ++k) {
        none = none && !w.isEnabled(ids.firstKey + k);
    }
    return none;
}

// Visits the edits (captcha first), types the captcha and the PIN.
inline void fillIn(ui::DialogWindow& w, const CaptchaIds& ids, const std::wstring& captcha,
                   const std::wstring& pin) {
    w.focusControl(ids.captcha);
    if (ids.pin) {
        w.focusControl(ids.pin);
        w.type(pin);
    }
    keystead::testing::typeInto(w, ids.captcha, captcha);
}

// A wall-clock start (whole second) at which ShowWardlight picks `templ`.
inline std::int64_t startChoosing(UINT templ) {
    for (std::int64_t s = keystead::testing::VirtualClock::kDefaultStart / 1000;; ++s) {
        keystead::platform::crtSrand(static_cast<unsigned>(s));
        bool even = keystead::platform::crtRand() % 2 == 0;
        if (even == (templ == 201)) {
            return s * 1000;
        }
    }
}

}  // namespace wardlight::testing
