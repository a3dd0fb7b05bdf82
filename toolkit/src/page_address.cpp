/*
 * Decides whether the page that hosts the control comes from a host on a fixed list. The
 * client-site check fetches the page address as UTF-8 and passes it to the string check, which
 * splits a writable copy into scheme, host and port and compares the host with the list. The port
 * must be well formed and the scheme http or https, but neither affects the list lookup. An
 * address that cannot be read, copied or split ends in a result other than allowed.
 */
#include "toolkit/page_address.h"

#include <cstring>
#include <vector>

#include "platform/control.h"
#include "platform/text.h"

namespace {

constexpr const char* kAllowedHosts[] = {
#include "keystead/allowed_hosts.inc"
};
// Adding or removing an entry in the included list stops the build until this count is changed
// with it.
static_assert(std::size(kAllowedHosts) == 12, "the page-address check has 12 allowed hosts");

// Writable arrays, because splitURL hands them out as char*. They are shared between calls, so a
// write through the returned port would change the default for later ones.
char kPortHttp[] = "80";
char kPortHttps[] = "443";

// 1 to 5 decimal digits naming 0 to 65535.
bool isPortNumber(const char* port) {
    std::size_t digits = std::strlen(port);
    // The length limit keeps the value at 99999 or less, so the sum cannot overflow; "65536"
    // passes here and fails the range test at the end.
    if (digits == 0 || digits > 5) {
        return false;
    }
    long value = 0;
    for (const char* p = port; *p; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + (*p - '0');
    }
    return value <= 65535;
}

}  // namespace

// An exception leaves url empty, which IsWebCtl reports as kPageNoAddress.
void getPageURL(IOleClientSite* clientSite, std::string& url) {
    url.clear();
    try {
        url = keystead::platform::toUtf8(keystead::com::containerDisplayName(clientSite));
    } catch (...) {
        url.clear();
    }
}

// Cuts url in place by writing NULs over its delimiters. On success host points into that buffer,
// as does a port given in the address, so the buffer must outlive them. On failure the text may
// already be cut, and *scheme is not set.
int splitURL(char* url, char** host, char** port, int* scheme) {
    if (!host || !port || !scheme) {
        return -1;
    }
    *host = nullptr;
    *port = nullptr;
    if (!url) {
        return -1;
    }
    char* colon = std::strchr(url, ':');
    if (!colon) {
        return -1;
    }
    *colon = '\0';
    int kind;
    // The comparison is case-sensitive, so "HTTP" is refused.
    if (std::strcmp(url, "http") == 0) {
        kind = kSchemeHttp;
    } else if (std::strcmp(url, "https") == 0) {
        kind = kSchemeHttps;
    } else {
        return -1;
    }
    if (colon[1] != '/' || colon[2] != '/') {
        return -1;
    }
    char* authority = colon + 3;
    // Cutting the path off first keeps an '@' or ':' inside it from counting in the tests below.
    if (char* slash = std::strchr(authority, '/')) {
        *slash = '\0';
    }
    // "user:password@host" would let a listed name in front of the "@" stand
    // for the real host behind it.
    if (std::strchr(authority, '@')) {
        return -1;
    }
    char* portText = nullptr;
    // The first colon splits, so a bracketed IPv6 host such as "[::1]" leaves ":1]" as its port
    // and is refused.
    if (char* portColon = std::strchr(authority, ':')) {
        *portColon = '\0';
        portText = portColon + 1;
        // "host:" ends with an empty port, which is no number but is allowed.
        if (*portText != '\0' && !isPortNumber(portText)) {
            return -1;
        }
    }
    // Tested after the port is cut off, so that ":80" counts as an empty host.
    if (*authority == '\0') {
        return -1;
    }
    *host = authority;
    *port = portText ? portText : (kind == kSchemeHttps ? kPortHttps : kPortHttp);
    *scheme = kind;
    return 0;
}

bool isAllowedHost(const char* host) {
    if (!host) {
        return false;
    }
    // Exactly: same length, same characters, same case.
    for (const char* entry : kAllowedHosts) {
        if (std::strcmp(host, entry) == 0) {
            return true;
        }
    }
    return false;
}

std::span<const char* const> allowedHosts() {
    return kAllowedHosts;
}

int IsWebCtl(const std::string& pageUrl) {
    if (pageUrl.empty()) {
        return kPageNoAddress;
    }
    // The split reads up to the first NUL; what follows one is never checked.
    if (pageUrl.find('\0') != std::string::npos) {
        return kPageHostNotAllowed;
    }
    // splitURL writes into its input, so it gets a terminated copy that lives until the host has
    // been compared.
    std::vector<char> copy(pageUrl.begin(), pageUrl.end());
    copy.push_back('\0');
    char* host = nullptr;
    char* port = nullptr;
    int scheme = 0;
    if (splitURL(copy.data(), &host, &port, &scheme) != 0) {
        return kPageHostNotAllowed;
    }
    return isAllowedHost(host) ? kPageAllowed : kPageHostNotAllowed;
}

int IsWebCtl(IOleClientSite* clientSite) {
    std::string url;
    getPageURL(clientSite, url);
    try {
        return IsWebCtl(url);
    } catch (...) {
        return kPageHostNotAllowed;
    }
}
