// The Quillmark library's string table (the messages of the result codes,
// the message boxes) and its variant of the token PIN dialog.
#pragma once

#include "platform/resources.h"
#include "toolkit/ikey_login_dialog.h"

namespace quillmark {

enum StringId : UINT {
    IDS_PROJNAME = 100,
    IDS_CODE_FIRST = 101,    // 101 to 135: the messages of the result codes
    IDS_CODE_UNKNOWN = 136,  // "Error code is unknown"
    IDS_URL_CHECK = 137,
    IDS_LOAD_PKCS11_FAILED = 144,
};

// Template 104, PIN edit 105, strings 138 to 142.
extern const CIKEYLoginDlg::Layout kPinDialogLayout;

const keystead::platform::ResourceLibrary& resources();

// The string of a result code's message (136 for a code without one).
UINT messageStringOf(int code);

}  // namespace quillmark
