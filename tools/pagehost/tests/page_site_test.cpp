// The page's client site as the control framework reads it.
#include <gtest/gtest.h>

#include "page_site.h"
#include "platform/control.h"

namespace keystead::pagehost {
namespace {

// Checks that a site made with a page address yields that address, both through the framework's
// containerDisplayName and through a container moniker of the URL kind. Requests for other
// monikers are refused, and a site made without an address has none to give.
TEST(PagehostPageSite, TheContainerMonikerNamesThePage) {
    const std::wstring address = L"https://ebank.keystead-bank.example/轉帳.html?a=1";
    com::ComPtr<IOleClientSite> site = makePageSite(address);
    EXPECT_EQ(com::containerDisplayName(site.get()), address);

    com::ComPtr<IMoniker> moniker;
    ASSERT_EQ(site->GetMoniker(OLEGETMONIKER_ONLYIFTHERE, OLEWHICHMK_CONTAINER, moniker.put()),
              S_OK);
    DWORD kind = 0;
    EXPECT_EQ(moniker->IsSystemMoniker(&kind), S_OK);
    EXPECT_EQ(kind, 6u);  // MKSYS_URLMONIKER
    // The pointer still holds the moniker from the call above, so finding it empty afterwards
    // shows that a refused request leaves no old object behind.
    EXPECT_EQ(site->GetMoniker(OLEGETMONIKER_TEMPFORUSER, OLEWHICHMK_OBJFULL, moniker.put()),
              E_NOTIMPL);
    EXPECT_FALSE(moniker);
}

TEST(PagehostPageSite, WithoutAnAddressThereIsNoMoniker) {
    com::ComPtr<IOleClientSite> site = makePageSite(L"");
    com::ComPtr<IMoniker> moniker;
    EXPECT_TRUE(
        FAILED(site->GetMoniker(OLEGETMONIKER_TEMPFORUSER, OLEWHICHMK_CONTAINER, moniker.put())));
    EXPECT_FALSE(moniker);
    // The framework's reader turns the missing moniker into an empty address, not an error.
    EXPECT_EQ(com::containerDisplayName(site.get()), L"");
}

}  // namespace
}  // namespace keystead::pagehost
