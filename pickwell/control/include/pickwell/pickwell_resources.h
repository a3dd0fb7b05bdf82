// The resources of the Pickwell library ("pickwell"): the selection
// dialog's template 103 with its strings 101 to 119, and the messages of the
// result codes (strings 120 to 157) that getErrMsgByErrCode returns, in
// Traditional Chinese (1028) and English (1033).
#pragma once

#include "platform/resources.h"

namespace pickwell {

enum StringId : UINT {
    IDS_SELECT_CAPTION = 101,
    IDS_COLUMN_SUBJECT = 102,
    IDS_COLUMN_ISSUER = 103,
    IDS_COLUMN_SERIAL = 104,
    IDS_COLUMN_KEY_USAGE = 105,
    IDS_COLUMN_NOT_BEFORE = 106,
    IDS_COLUMN_NOT_AFTER = 107,
    IDS_OK = 108,
    IDS_CANCEL = 109,
    IDS_ONLY_ONE = 110,
    IDS_EXPIRED_REFUSED = 111,
    IDS_USAGE_UNDEFINED = 112,
    IDS_USAGE_SIGNATURE = 113,
    IDS_USAGE_ENCRYPTION = 114,
    IDS_USAGE_BOTH = 115,
    IDS_ERROR_CAPTION = 116,
    IDS_EXPIRED_MARK = 117,
    IDS_PLEASE_SELECT = 118,
    IDS_MESSAGE_CAPTION = 119,
    // The message of result code 0; the others follow in messageIdOf.
    IDS_CODE_FIRST = 120,
    IDS_CODE_OTHER_ERROR = 149,
    IDS_CODE_UNKNOWN = 150,
};

// Template and controls of the selection dialog.
enum DialogId : UINT { IDD_SELECT_CERTIFICATE = 103 };
enum ControlId : int { IDC_CERT_LIST = 201 };

// The string that holds the message of a result code: 120 + code for 0 to
// 28, 151/152/156/157 for 51/52/56/57, 153 to 155 for 61 to 63, 149 for 99,
// and 150 for every other code.
UINT messageIdOf(int code);

// Filled on first use.
const keystead::platform::ResourceLibrary& resources();

}  // namespace pickwell
