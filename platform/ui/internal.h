// What the framework's sources share: the windows that run on this thread,
// innermost last.
#pragma once

#include <vector>

#include "platform/ui.h"

namespace keystead::platform::ui::detail {

std::vector<DialogWindow*>& runningWindows();

}  // namespace keystead::platform::ui::detail
