// The host's side of a sited control: a client site whose container
// moniker names the hosting page, as a browser gives it. The page host and
// every test that sites a control use it (IOleObject::SetClientSite).
//
// What it answers, as a browser's page does:
//   - GetMoniker(any assignment, OLEWHICHMK_CONTAINER): the page's moniker;
//     other monikers: E_NOTIMPL with NULL;
//   - the moniker's IsSystemMoniker: S_OK with MKSYS_URLMONIKER (6);
//     GetDisplayName: the address as given;
//   - a page without an address (NULL or empty text) has no moniker at all:
//     GetMoniker(OLEWHICHMK_CONTAINER) answers E_FAIL with NULL, so a
//     control reads an empty address.
#pragma once

#include "platform/export.h"

#include "platform/com.h"

namespace keystead::com {

// IsSystemMoniker's kind for a page's address.
constexpr DWORD kUrlMonikerKind = 6;  // MKSYS_URLMONIKER

// A moniker whose display name is the given text; the methods that bind,
// compose or parse answer E_NOTIMPL with NULL results. The caller owns one
// reference.
HRESULT createPageMoniker(const wchar_t* displayName, IMoniker** moniker);

// A client site for a page at pageAddress (see above). The caller owns one
// reference.
KEYSTEAD_PLATFORM_API HRESULT createPageClientSite(const wchar_t* pageAddress,
                                                   IOleClientSite** site);

}  // namespace keystead::com
