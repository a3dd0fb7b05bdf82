// The host's side of a sited control: a client site whose container
// moniker names the hosting page, as a browser gives it. The page host and
// the controls' tests site a control with it (IOleObject::SetClientSite).
#pragma once

#include "platform/com.h"

namespace keystead::com {

// A moniker whose display name is the given text; the other methods answer
// E_NOTIMPL. The caller owns one reference.
HRESULT createPageMoniker(const wchar_t* displayName, IMoniker** moniker);

// A client site whose GetMoniker(any assignment, OLEWHICHMK_CONTAINER)
// gives a moniker of pageAddress; other monikers answer E_NOTIMPL, and with
// pageAddress NULL the site has no moniker at all (as a container outside a
// page). The caller owns one reference.
HRESULT createPageClientSite(const wchar_t* pageAddress, IOleClientSite** site);

}  // namespace keystead::com
