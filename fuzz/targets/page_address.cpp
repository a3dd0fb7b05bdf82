// The page-address split and check over any address a page can have:
//   - splitURL answers 0 or -1; with 0 the host is non-empty, lies inside
//     the address, holds no "/", ":" or "@", the port is "80"/"443" by
//     scheme or up to 5 digits inside the address (none after a bare ":"), and
//     the scheme is what the address starts with; with -1 the host is NULL;
//   - IsWebCtl(address) is 99 for an empty address, else 0 exactly when the
//     split passes and the host is an allowed entry, 89 otherwise;
//   - the same address read back through the platform's page site (the one
//     reader) gives the same answer.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "platform/com.h"
#include "platform/com_support.h"
#include "platform/page_site.h"
#include "platform/text.h"
#include "toolkit/page_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) {
        return 0;
    }
    const std::string address(reinterpret_cast<const char*>(data), size);
    std::vector<char> buffer(address.begin(), address.end());
    buffer.push_back('\0');
    char* host = reinterpret_cast<char*>(1);
    char* port = reinterpret_cast<char*>(1);
    int scheme = -5;
    const int rc = splitURL(buffer.data(), &host, &port, &scheme);
    const char* begin = buffer.data();
    const char* end = buffer.data() + buffer.size();
    bool allowed = false;
    if (rc == 0) {
        FUZZ_CHECK(host >= begin && host < end && *host != '\0');
        FUZZ_CHECK(!std::strpbrk(host, "/:@"));
        FUZZ_CHECK(scheme == kSchemeHttp || scheme == kSchemeHttps);
        FUZZ_CHECK(address.rfind(scheme == kSchemeHttp ? "http://" : "https://", 0) == 0);
        if (port >= begin && port < end) {
            const std::size_t digits = std::strlen(port);
            FUZZ_CHECK(digits <= 5);  // empty after a ":" ("https://host:/") too
            FUZZ_CHECK(std::strspn(port, "0123456789") == digits);
        } else {
            FUZZ_CHECK(std::strcmp(port, scheme == kSchemeHttps ? "443" : "80") == 0);
        }
        allowed = isAllowedHost(host);
    } else {
        FUZZ_CHECK(rc == -1);
        FUZZ_CHECK(host == nullptr);
    }
    const int check = IsWebCtl(address);
    if (address.empty()) {
        FUZZ_CHECK(check == kPageNoAddress);
        return 0;
    }
    // What follows a NUL is never checked: such an address is refused.
    const bool clean = address.find('\0') == std::string::npos;
    FUZZ_CHECK(check == (clean && allowed ? kPageAllowed : kPageHostNotAllowed));

    // Through the page site, for an address that is text (valid UTF-8).
    if (!clean) {
        return 0;
    }
    std::wstring wide;
    try {
        wide = keystead::platform::toWide(address);
    } catch (...) {
        return 0;
    }
    if (keystead::platform::toUtf8(wide) != address) {
        return 0;
    }
    keystead::com::ComPtr<IOleClientSite> site;
    FUZZ_CHECK(keystead::com::createPageClientSite(wide.c_str(), site.put()) == S_OK);
    std::string read;
    getPageURL(site.get(), read);
    FUZZ_CHECK(read == address);
    FUZZ_CHECK(IsWebCtl(site.get()) == check);
    return 0;
}
