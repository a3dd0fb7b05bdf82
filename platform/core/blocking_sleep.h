// What the platform does before a thread blocks in Sleep, for the parts of
// the platform that must act first (the dialog framework shows what its
// dialogs have drawn). Not for the components: they call Sleep.
#pragma once

namespace keystead::platform::detail {

using BeforeBlockingSleep = void (*)();

// Installs the one function run on the sleeping thread before each Sleep.
void setBeforeBlockingSleep(BeforeBlockingSleep call);

}  // namespace keystead::platform::detail
