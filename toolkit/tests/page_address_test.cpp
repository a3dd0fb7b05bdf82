#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/text.h"
#include "toolkit/page_address.h"

namespace {

// A moniker that knows only its display name.
class FakeMoniker final : public IMoniker {
public:
    FakeMoniker(std::wstring name, bool failDisplayName)
        : name_(std::move(name)), failDisplayName_(failDisplayName) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMoniker)) {
            *object = static_cast<IMoniker*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override { return --references; }
    HRESULT GetClassID(CLSID*) override { return E_NOTIMPL; }
    HRESULT IsDirty() override { return E_NOTIMPL; }
    HRESULT Load(IStream*) override { return E_NOTIMPL; }
    HRESULT Save(IStream*, BOOL) override { return E_NOTIMPL; }
    HRESULT GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID, void**) override { return E_NOTIMPL; }
    HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID, void**) override { return E_NOTIMPL; }
    HRESULT Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker**) override { return E_NOTIMPL; }
    HRESULT ComposeWith(IMoniker*, BOOL, IMoniker**) override { return E_NOTIMPL; }
    HRESULT Enum(BOOL, IEnumMoniker**) override { return E_NOTIMPL; }
    HRESULT IsEqual(IMoniker*) override { return E_NOTIMPL; }
    HRESULT Hash(DWORD*) override { return E_NOTIMPL; }
    HRESULT IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return E_NOTIMPL; }
    HRESULT GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override { return E_NOTIMPL; }
    HRESULT Inverse(IMoniker**) override { return E_NOTIMPL; }
    HRESULT CommonPrefixWith(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
    HRESULT RelativePathTo(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
    HRESULT GetDisplayName(IBindCtx* context, IMoniker* left, LPOLESTR* displayName) override {
        EXPECT_EQ(context, nullptr);
        EXPECT_EQ(left, nullptr);
        if (failDisplayName_) {
            *displayName = nullptr;
            return E_FAIL;
        }
        auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((name_.size() + 1) * sizeof(OLECHAR)));
        std::wmemcpy(copy, name_.c_str(), name_.size() + 1);
        *displayName = copy;
        return S_OK;
    }
    HRESULT ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG*, IMoniker**) override {
        return E_NOTIMPL;
    }
    HRESULT IsSystemMoniker(DWORD*) override { return E_NOTIMPL; }

    ULONG references = 1;

private:
    std::wstring name_;
    bool failDisplayName_;
};

// The container's site of a control: a page address, or none.
class FakeSite final : public IOleClientSite {
public:
    // No moniker at all when name is absent.
    explicit FakeSite(std::optional<std::wstring> name, bool failDisplayName = false)
        : moniker_(name.value_or(L""), failDisplayName), hasMoniker_(name.has_value()) {}
    explicit FakeSite(const std::string& utf8Name)
        : FakeSite(std::optional<std::wstring>(keystead::platform::toWide(utf8Name))) {}
    ~FakeSite() { EXPECT_EQ(moniker_.references, 1u) << "every moniker reference is released"; }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IOleClientSite)) {
            *object = static_cast<IOleClientSite*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT SaveObject() override { return E_NOTIMPL; }
    HRESULT GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) override {
        EXPECT_EQ(assign, static_cast<DWORD>(OLEGETMONIKER_TEMPFORUSER));
        EXPECT_EQ(which, static_cast<DWORD>(OLEWHICHMK_CONTAINER));
        if (!hasMoniker_) {
            *moniker = nullptr;
            return E_FAIL;
        }
        moniker_.AddRef();
        *moniker = &moniker_;
        return S_OK;
    }
    HRESULT GetContainer(IOleContainer**) override { return E_NOTIMPL; }
    HRESULT ShowObject() override { return S_OK; }
    HRESULT OnShowWindow(BOOL) override { return S_OK; }
    HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }

private:
    FakeMoniker moniker_;
    bool hasMoniker_;
};

TEST(PageAddressList, HoldsTwelveEntriesWithTheLoopbackNameAndAddress) {
    auto hosts = allowedHosts();
    ASSERT_EQ(hosts.size(), 12u);
    std::vector<std::string> names(hosts.begin(), hosts.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "localhost"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "127.0.0.1"), names.end());
}

struct SplitCase {
    const char* url;
    int result;
    const char* host = nullptr;  // when result is 0
    const char* port = nullptr;
    int scheme = 0;
};

class PageAddressSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(PageAddressSplit, CutsSchemeHostAndPort) {
    const SplitCase& c = GetParam();
    std::vector<char> url(c.url, c.url + std::strlen(c.url) + 1);
    char* host = reinterpret_cast<char*>(1);
    char* port = reinterpret_cast<char*>(1);
    int scheme = -1;
    ASSERT_EQ(splitURL(url.data(), &host, &port, &scheme), c.result) << c.url;
    if (c.result != 0) {
        EXPECT_EQ(host, nullptr);
        EXPECT_EQ(port, nullptr);
        return;
    }
    EXPECT_STREQ(host, c.host);
    EXPECT_STREQ(port, c.port);
    EXPECT_EQ(scheme, c.scheme);
    EXPECT_STREQ(url.data(), c.scheme == kSchemeHttps ? "https" : "http")
        << "the scheme is cut in place";
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, PageAddressSplit,
    ::testing::Values(
        SplitCase{"https://ebank.bank.example/login.aspx?x=1#top", 0, "ebank.bank.example", "443",
                  kSchemeHttps},
        SplitCase{"http://ebank.bank.example", 0, "ebank.bank.example", "80", kSchemeHttp},
        SplitCase{"https://ebank.bank.example", 0, "ebank.bank.example", "443", kSchemeHttps},
        SplitCase{"http://localhost:8080/app/", 0, "localhost", "8080", kSchemeHttp},
        SplitCase{"https://127.0.0.1:65535/", 0, "127.0.0.1", "65535", kSchemeHttps},
        SplitCase{"http://host:0/", 0, "host", "0", kSchemeHttp},
        // An empty port is the text after the ":".
        SplitCase{"https://ebank.bank.example:/", 0, "ebank.bank.example", "", kSchemeHttps},
        SplitCase{"http://ebank.bank.example:", 0, "ebank.bank.example", "", kSchemeHttp},
        SplitCase{"https://EBank.Bank.EXAMPLE/", 0, "EBank.Bank.EXAMPLE", "443", kSchemeHttps},
        SplitCase{"https://ebank.bank.example?q=/x", 0, "ebank.bank.example?q=", "443",
                  kSchemeHttps},
        // Not an http or https address.
        SplitCase{"", -1}, SplitCase{"ebank.bank.example", -1}, SplitCase{"about:blank", -1},
        SplitCase{"file:///C:/pages/sign.html", -1}, SplitCase{"ftp://ebank.bank.example/", -1},
        SplitCase{"HTTPS://ebank.bank.example/", -1}, SplitCase{"Http://ebank.bank.example/", -1},
        SplitCase{"https:/ebank.bank.example/", -1}, SplitCase{"https:ebank.bank.example", -1},
        SplitCase{"https://", -1}, SplitCase{"https:///path", -1}, SplitCase{"https://:443/", -1},
        // User information in the authority.
        SplitCase{"https://allowed.host:1@other.host/", -1},
        SplitCase{"https://ebank.bank.example@evil.test/", -1},
        SplitCase{"https://user:secret@ebank.bank.example/", -1},
        SplitCase{"https://@ebank.bank.example/", -1},
        // Ports that are not a number of a port.
        SplitCase{"https://ebank.bank.example:abc/", -1},
        SplitCase{"https://ebank.bank.example:443:1/", -1},
        SplitCase{"https://ebank.bank.example:+443/", -1},
        SplitCase{"https://ebank.bank.example:65536/", -1},
        SplitCase{"https://ebank.bank.example:000443/", -1},
        // IPv6 literals are not in the list's form.
        SplitCase{"https://[::1]/", -1}, SplitCase{"https://[::1]:443/", -1}));

TEST(PageAddressSplitArguments, RefusesMissingArguments) {
    char* host = nullptr;
    char* port = nullptr;
    int scheme = 0;
    EXPECT_EQ(splitURL(nullptr, &host, &port, &scheme), -1);
    char url[] = "https://ebank.bank.example/";
    EXPECT_EQ(splitURL(url, nullptr, &port, &scheme), -1);
    EXPECT_EQ(splitURL(url, &host, nullptr, &scheme), -1);
    EXPECT_EQ(splitURL(url, &host, &port, nullptr), -1);
}

// Addresses built around one listed host with at least two labels.
std::string listedHost() {
    for (const char* host : allowedHosts()) {
        std::string h = host;
        if (std::count(h.begin(), h.end(), '.') >= 1 && !std::isdigit(h.back())) {
            return h;
        }
    }
    ADD_FAILURE() << "no listed host name with a dot";
    return "ebank.bank.example";
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

struct CheckCase {
    std::string what;
    std::string url;
    int result;
};

std::vector<CheckCase> checkCases() {
    const std::string h = listedHost();
    return {
        {"listed host and a path", "https://" + h + "/sign/page.aspx?id=7", kPageAllowed},
        {"listed host, port 8080", "http://" + h + ":8080/", kPageAllowed},
        {"listed host, nothing after it", "https://" + h, kPageAllowed},
        {"listed host, empty port", "https://" + h + ":/login", kPageAllowed},
        {"loopback name", "http://localhost/test.html", kPageAllowed},
        {"loopback address with a port", "http://127.0.0.1:8000/", kPageAllowed},
        {"listed host in capitals", "https://" + upper(h) + "/", kPageHostNotAllowed},
        {"loopback name in capitals", "http://LocalHost/", kPageHostNotAllowed},
        {"one more label in front", "https://evil." + h + "/", kPageHostNotAllowed},
        {"more letters in front", "https://x" + h + "/", kPageHostNotAllowed},
        {"listed host as a prefix", "https://" + h + ".evil.test/", kPageHostNotAllowed},
        {"listed host with more letters", "https://" + h + "x/", kPageHostNotAllowed},
        {"part of the listed host", "https://" + h.substr(1) + "/", kPageHostNotAllowed},
        {"trailing dot", "https://" + h + "./", kPageHostNotAllowed},
        {"loopback address as a prefix", "https://127.0.0.10/", kPageHostNotAllowed},
        {"loopback address in a longer name", "https://127.0.0.1.evil.test/", kPageHostNotAllowed},
        {"listed host as user information", "https://" + h + ":1@evil.test/", kPageHostNotAllowed},
        {"listed host as user name", "https://" + h + "@evil.test/", kPageHostNotAllowed},
        {"user information before the listed host", "https://user:pw@" + h + "/",
         kPageHostNotAllowed},
        {"port that is not a number", "https://" + h + ":x/", kPageHostNotAllowed},
        {"query right after the host", "https://" + h + "?a=/b", kPageHostNotAllowed},
        {"backslash after the host", "https://" + h + "\\@evil.test/", kPageHostNotAllowed},
        {"upper-case scheme", "HTTPS://" + h + "/", kPageHostNotAllowed},
        {"page from a file", "file:///home/user/" + h + ".html", kPageHostNotAllowed},
        {"IPv6 loopback", "http://[::1]/", kPageHostNotAllowed},
        {"look-alike letter", "https://" + h.substr(0, h.size() - 1) + "\xD0\xB5/",
         kPageHostNotAllowed},
        {"over-long path", "https://" + h + "/" + std::string(100000, 'p'), kPageAllowed},
        {"over-long host", "https://" + std::string(100000, 'a') + "/", kPageHostNotAllowed},
        {"over-long port", "https://" + h + ":" + std::string(1000, '4') + "/",
         kPageHostNotAllowed},
    };
}

class PageAddressCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(PageAddressCheck, ComparesTheHostOfTheSitesPage) {
    FakeSite site(GetParam().url);
    EXPECT_EQ(IsWebCtl(&site), GetParam().result) << GetParam().url.substr(0, 200);
    EXPECT_EQ(IsWebCtl(GetParam().url), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Pages, PageAddressCheck, ::testing::ValuesIn(checkCases()),
                         [](const auto& info) {
                             std::string name;
                             for (char c : info.param.what) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

TEST(PageAddressCheckSite, EveryListedEntryIsAllowed) {
    for (const char* host : allowedHosts()) {
        FakeSite site(std::string("https://") + host + "/");
        EXPECT_EQ(IsWebCtl(&site), kPageAllowed) << host;
    }
}

TEST(PageAddressCheckSite, NoAddressGives99) {
    EXPECT_EQ(IsWebCtl(static_cast<IOleClientSite*>(nullptr)), kPageNoAddress);
    FakeSite noMoniker(std::nullopt);
    EXPECT_EQ(IsWebCtl(&noMoniker), kPageNoAddress);
    FakeSite noName(std::wstring(L"https://ebank.bank.example/"), true);
    EXPECT_EQ(IsWebCtl(&noName), kPageNoAddress);
    FakeSite emptyName(std::string(""));
    EXPECT_EQ(IsWebCtl(&emptyName), kPageNoAddress);
    EXPECT_EQ(IsWebCtl(std::string()), kPageNoAddress);
}

TEST(PageAddressCheckSite, TextAfterANulIsNeverTrusted) {
    std::string url = "https://" + listedHost() + std::string(1, '\0') + ".evil.test/";
    EXPECT_EQ(IsWebCtl(url), kPageHostNotAllowed);
}

TEST(PageAddressGetPageURL, GivesTheDisplayNameAsUtf8) {
    FakeSite site(std::wstring(L"https://ebank.bank.example/登入?x=é"));
    std::string url = "left over";
    getPageURL(&site, url);
    EXPECT_EQ(url, "https://ebank.bank.example/登入?x=é");

    FakeSite broken(std::wstring(L"https://ebank.bank.example/"), true);
    getPageURL(&broken, url);
    EXPECT_EQ(url, "");
    url = "left over";
    getPageURL(nullptr, url);
    EXPECT_EQ(url, "");
}

TEST(PageAddressHost, ComparesWholeHostsExactly) {
    const std::string h = listedHost();
    EXPECT_TRUE(isAllowedHost(h.c_str()));
    EXPECT_FALSE(isAllowedHost(upper(h).c_str()));
    EXPECT_FALSE(isAllowedHost((h + " ").c_str()));
    EXPECT_FALSE(isAllowedHost(""));
    EXPECT_FALSE(isAllowedHost(nullptr));
}

}  // namespace
