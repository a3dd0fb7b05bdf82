// The client site in which the host places each ActiveX control, as a
// browser does: its container moniker's display name is the page address.
#pragma once

#include <string>

#include "platform/com.h"
#include "platform/com_support.h"

namespace keystead::pagehost {

// A new client site (one reference) for a page at `pageAddress`; with an
// empty address the site has no moniker, as for a page without one.
com::ComPtr<IOleClientSite> makePageSite(const std::wstring& pageAddress);

}  // namespace keystead::pagehost
