// The resources of the Inkstone library: its name (string 100), the
// page-address message (string 101) and the token PIN dialog's template and
// strings (102 to 106), in Traditional Chinese (1028) and English (1033).
#pragma once

#include "platform/resources.h"

namespace inkstone {

enum StringId : UINT { IDS_PROJNAME = 100, IDS_URL_CHECK = 101 };

// Filled on first use.
const keystead::platform::ResourceLibrary& resources();

}  // namespace inkstone
