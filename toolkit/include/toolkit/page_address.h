// The hosting-page address check: a control that signs or encrypts for the
// bank works only inside pages served from one of the allowed hosts, a list
// of 12 entries compiled in from the build setting KEYSTEAD_ALLOWED_HOSTS.
//
// A control passes its client site (the one the container set through
// IOleObject::SetClientSite, clientSite() of the platform's control base;
// NULL while it is not sited):
//
//   URLCheck = IsWebCtl(clientSite());   // 0, 89 or 99
#pragma once

#include <span>
#include <string>

#include "platform/com.h"

// The results of IsWebCtl.
constexpr int kPageAllowed = 0;
constexpr int kPageHostNotAllowed = 89;
constexpr int kPageNoAddress = 99;

// The scheme that splitURL reports.
constexpr int kSchemeHttp = 0;
constexpr int kSchemeHttps = 1;

// The display name of the hosting page's moniker (the container's, for the
// user) as UTF-8 text; empty when the site is NULL or a step fails.
void getPageURL(IOleClientSite* clientSite, std::string& url);

// Splits an http or https address in place: NUL characters end the scheme,
// the host and the port. Returns 0 with host and port pointing into url (the
// port to a constant "80" or "443" when the address has none) and scheme 0
// for "http", 1 for "https"; -1 with host and port NULL when the address is
// not "http://" or "https://" (lower case) followed by a host, an optional
// ":" with a port that is empty or of 1 to 5 digits up to 65535, and an
// optional "/...". An empty port ("host:" or "host:/") gives port pointing
// to the empty text after the ":", not to the default. An authority that
// holds user information ("@") is refused, as is an empty host. url may be
// changed even when -1 is returned.
int splitURL(char* url, char** host, char** port, int* scheme);

// 0 when the host of the hosting page is an allowed host, 89 when it is not
// (or when its address cannot be split), 99 when the page has no address.
int IsWebCtl(IOleClientSite* clientSite);
// The same check of an address already read.
int IsWebCtl(const std::string& pageUrl);

// True when host equals one allowed entry exactly (same length, same
// characters, same case).
bool isAllowedHost(const char* host);
// The allowed hosts in the order of comparison.
std::span<const char* const> allowedHosts();
