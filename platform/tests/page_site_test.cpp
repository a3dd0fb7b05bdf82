// The page's client site as a control reads it, and what its moniker
// answers to the rest of IMoniker.
#include <gtest/gtest.h>

#include "platform/com_support.h"
#include "platform/control.h"
#include "platform/page_site.h"

namespace keystead::com {
namespace {

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value; a failure
// is recorded and the caller goes on.
ComPtr<IOleClientSite> pageSite(const wchar_t* address) {
    ComPtr<IOleClientSite> site;
    EXPECT_EQ(createPageClientSite(address, site.put()), S_OK);
    return site;
}

TEST(PageSite, TheContainerMonikerNamesThePageAsAUrlMoniker) {
    const std::wstring address = L"https://ebank.keystead-bank.example/轉帳.html?a=1";
    ComPtr<IOleClientSite> site = pageSite(address.c_str());
    EXPECT_EQ(containerDisplayName(site.get()), address);

    ComPtr<IMoniker> moniker;
    ASSERT_EQ(site->GetMoniker(OLEGETMONIKER_ONLYIFTHERE, OLEWHICHMK_CONTAINER, moniker.put()),
              S_OK);
    DWORD kind = 0;
    EXPECT_EQ(moniker->IsSystemMoniker(&kind), S_OK);
    EXPECT_EQ(kind, 6u);  // MKSYS_URLMONIKER
    EXPECT_EQ(moniker->IsSystemMoniker(nullptr), E_POINTER);
    EXPECT_EQ(moniker->IsEqual(moniker.get()), S_OK);
    // Starts as a non-null dummy, so the null check below proves that the failing call clears its
    // output.
    IMoniker* reduced = reinterpret_cast<IMoniker*>(1);
    EXPECT_EQ(moniker->Reduce(nullptr, 0, nullptr, &reduced), E_NOTIMPL);
    EXPECT_EQ(reduced, nullptr);
    // Any value but 0 would do: the call must reset the count even though it parses nothing.
    ULONG eaten = 9;
    IMoniker* parsed = reinterpret_cast<IMoniker*>(1);
    EXPECT_EQ(moniker->ParseDisplayName(nullptr, nullptr, nullptr, &eaten, &parsed), E_NOTIMPL);
    EXPECT_EQ(eaten, 0u);
    EXPECT_EQ(parsed, nullptr);

    // The variable still holds the container moniker here, and must be empty after the refused
    // request.
    EXPECT_EQ(site->GetMoniker(OLEGETMONIKER_TEMPFORUSER, OLEWHICHMK_OBJFULL, moniker.put()),
              E_NOTIMPL);
    EXPECT_FALSE(moniker);
}

TEST(PageSite, WithoutAnAddressThereIsNoMoniker) {
    // The cast gives both list entries one type. Null and empty addresses must behave alike.
    for (const wchar_t* address : {static_cast<const wchar_t*>(nullptr), L""}) {
        ComPtr<IOleClientSite> site = pageSite(address);
        ComPtr<IMoniker> moniker;
        // Creating the site succeeds without an address; only asking for its moniker fails, with
        // E_FAIL and not the E_NOTIMPL of an unsupported kind.
        EXPECT_EQ(site->GetMoniker(OLEGETMONIKER_TEMPFORUSER, OLEWHICHMK_CONTAINER, moniker.put()),
                  E_FAIL);
        EXPECT_FALSE(moniker);
        EXPECT_EQ(containerDisplayName(site.get()), L"");
    }
}

}  // namespace
}  // namespace keystead::com
