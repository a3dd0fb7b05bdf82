// Wardlight's own resources: strings, the five dialog templates and the two
// pictures of the countdown dialogs.
#pragma once

#include "platform/resources.h"

namespace wardlight {

enum StringId : UINT {
    IDS_CONFIRM = 104,
    IDS_CAPTCHA_PROMPT = 105,
    IDS_PIN_PROMPT = 106,
    IDS_LOAD_FAILED = 107,
    IDS_INSERT_AND_OK = 108,
    IDS_TOKEN_CONNECTED = 109,
    IDS_PULL_AND_INSERT = 110,
    IDS_DETECTING = 111,
    IDS_INSERT = 112,
    IDS_WRONG_CAPTCHA = 113,
    IDS_WRONG_CAPTCHA_4 = 114,
    IDS_WRONG_KEY = 115,
    IDS_WRONG_KEY_4 = 116,
    IDS_INSERT_AND_RETRY = 117,
};

enum BitmapId : UINT {
    IDB_PLUG_IN = 111,   // a token with an arrow into a USB port
    IDB_PULL_OUT = 112,  // the token with an arrow away from the port
};

enum DialogId : UINT {
    IDD_TOKEN_IN_OUT = 105,
    IDD_WDLDLG_1 = 201,
    IDD_WDLDLG_2 = 202,
    IDD_WDLDLG_3 = 203,
    IDD_TOKEN_IN_OUT_2 = 204,
};

const keystead::platform::ResourceLibrary& resources();

}  // namespace wardlight
