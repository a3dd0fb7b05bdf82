// The resources of the Seedwell library: its name (string 100), the texts of
// the login and progress dialogs and of the control (101 to 110), and the two
// dialog templates (201 CLOGIN, 202 CMyProgressBar), in Traditional Chinese
// (1028) and English (1033).
#pragma once

#include "platform/resources.h"

namespace seedwell {

enum StringId : UINT {
    IDS_PROJNAME = 100,
    IDS_LOGIN_TITLE = 101,
    IDS_LOGIN_PROMPT = 102,
    IDS_LOGIN_ABORTED = 103,
    IDS_ERROR_CAPTION = 104,
    IDS_PIN_EMPTY = 105,
    IDS_PIN_WRONG_THRICE = 106,
    IDS_PIN_LOCKED = 107,
    IDS_PIN_WRONG = 108,
    IDS_GENERATING = 109,
    IDS_URL_CHECK = 110,
};

enum DialogId : UINT { IDD_LOGIN = 201, IDD_PROGRESS = 202 };
enum ControlId : int { IDC_PROMPT = 201, IDC_PIN = 202, IDC_TEXT = 203, IDC_PROGRESS = 204 };
enum BitmapId : int { IDB_SEEDWELL = 103 };

// Filled on first use.
const keystead::platform::ResourceLibrary& resources();

}  // namespace seedwell
