// CCheckTokenCert: the token certificate check.
#include "probewick/check_token_cert.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/debug.h"

using keystead::pkcs11::Error;
using keystead::pkcs11::Search;
using keystead::pkcs11::Session;

namespace {

// The module families whose tokens must name a known manufacturer.
constexpr const char* kVendorModules[] = {"DKCK201.dll", "DKCK232.dll"};
// Each entry is looked for as a part of the token's text, so "SafeNet, Inc" is also found in
// "SafeNet, Inc." followed by padding blanks.
constexpr const char* kVendorManufacturers[] = {"Rainbow Tech", "SafeNet, Inc"};

// Only ASCII letters are folded, so the result does not depend on the locale: "dkck201.DLL" equals
// "DKCK201.dll", while bytes above 0x7F must be identical.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'a' && x <= 'z') {
            x = static_cast<char>(x - 'a' + 'A');
        }
        if (y >= 'a' && y <= 'z') {
            y = static_cast<char>(y - 'a' + 'A');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// The whole name is compared as it was set. A name with a directory in front is therefore no
// vendor module, and every slot with a token then takes part.
bool isVendorModule(const char* name) {
    for (const char* vendor : kVendorModules) {
        if (equalsIgnoringCase(name, vendor)) {
            return true;
        }
    }
    return false;
}

// The blank-padded manufacturer field and the model and serial-number fields
// that follow it, searched as one text (case-sensitive).
bool namesKnownManufacturer(const CK_TOKEN_INFO& info) {
    std::string fields;
    // These fields are fixed-size arrays without a terminating NUL, so their length has to come
    // from sizeof and not from strlen.
    fields.append(reinterpret_cast<const char*>(info.manufacturerID), sizeof info.manufacturerID);
    fields.append(reinterpret_cast<const char*>(info.model), sizeof info.model);
    fields.append(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
    // The text ends at the first NUL. With no NUL, find() gives npos and the whole text stays; a
    // NUL inside the manufacturer field hides the model and serial number from the search.
    fields = fields.substr(0, fields.find('\0'));
    for (const char* manufacturer : kVendorManufacturers) {
        if (fields.find(manufacturer) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// CK_RV is an unsigned long, which can be wider than the unsigned int that %X takes in the
// messages.
unsigned rvOf(const Error& e) {
    return static_cast<unsigned>(e.rv());
}

}  // namespace

bool passesNameFilters(const char* subjectCN, const char* subjectDN, const char* searchCN,
                       const char* searchSubject) {
    const bool cnFilter = searchCN && *searchCN;
    const bool subjectFilter = searchSubject && *searchSubject;
    // With searchCN "Lee", "Ann Lee" passes and "ANN LEE" does not. strstr must not get NULL,
    // hence the empty text for a missing name. A certificate that passes here must still pass the
    // subject filter below.
    if (cnFilter && !std::strstr(subjectCN ? subjectCN : "", searchCN)) {
        return false;
    }
    return !subjectFilter || std::strstr(subjectDN ? subjectDN : "", searchSubject);
}

// The public search methods can be used without check(), so the module may still be loaded here.
// An exception leaving a destructor would end the process, so it is stopped here.
CCheckTokenCert::~CCheckTokenCert() {
    try {
        releasePKCS11();
    } catch (...) {
        fail(99, "CCheckTokenCert::~CCheckTokenCert -> unknown error");
    }
}

// ---------------------------------------------------------------------------
// Setters

int CCheckTokenCert::setText(keystead::HeapPtr<char>& member, const char* text, const char* method,
                             const char* argument, const char* memberName) {
    try {
        // A NULL argument is refused before the member is touched, so the previous text stays in
        // force.
        if (!text) {
            return fail(1, "CCheckTokenCert::%s -> %s can't be empty !", method, argument);
        }
        // The old text is freed before the new one is measured, so text must not point into the
        // member's own buffer. If the allocation below fails, the member stays NULL; for the
        // module name, check() then answers 3.
        member.reset();
        const std::size_t size = std::strlen(text) + 1;
        member.reset(static_cast<char*>(std::malloc(size)));
        if (!member) {
            // The message prints an int, so a larger size is shown as INT_MAX.
            return fail(2, "CCheckTokenCert::%s -> memory allocate %s(%d) fail !", method,
                        memberName, size > INT_MAX ? INT_MAX : static_cast<int>(size));
        }
        std::memcpy(member.get(), text, size);
        return 0;
    } catch (...) {
        return fail(99, "CCheckTokenCert::%s -> unknown error", method);
    }
}

int CCheckTokenCert::setPKCS11LibName(const char* name) {
    return setText(m_pchPKCS11LibName, name, "setPKCS11LibName", "PKCS11LibName",
                   "m_pchPKCS11LibName");
}

int CCheckTokenCert::setSearchCN(const char* cn) {
    return setText(m_pchSearchCN, cn, "setSearchCN", "SearchCN", "m_pchSearchCN");
}

int CCheckTokenCert::setSearchSubject(const char* subject) {
    return setText(m_pchSearchSubject, subject, "setSearchSubject", "SearchSubject",
                   "m_pchSearchSubject");
}

// ---------------------------------------------------------------------------
// The check

int CCheckTokenCert::check(const char* pin) {
    int rc = 0;
    try {
        rc = runCheck(pin);
    } catch (...) {
        rc = fail(99, "CCheckTokenCert::check -> unknown error");
    }
    // Reached after success, failure and exception alike. The sessions are local to runCheck and
    // are gone by now, so none outlives the module. The result of the release is dropped and rc
    // stands; the joined names belong to this object and stay readable.
    releasePKCS11();
    return rc;
}

int CCheckTokenCert::loadModule() {
    const char* name = m_pchPKCS11LibName.get();
    if (Error e = m_module.load(name)) {
        // One load() covers three steps, and the name of the failed one selects the code: 41 for
        // the library itself, 40 for its entry point or function list.
        const std::string_view step = e.function();
        if (step == "LoadLibraryA") {
            return fail(41, "CCheckTokenCert::check -> error during LoadLibrary(%s) fail.", name);
        }
        if (step == "GetProcAddress") {
            return fail(40, "CCheckTokenCert::check -> GetProcAddres fail.");
        }
        return fail(40, "CCheckTokenCert::check -> error 0x%X during C_GetFunctionList", rvOf(e));
    }
    // CKR_CRYPTOKI_ALREADY_INITIALIZED: another user of the process started
    // the module; it is used as it is and left to that user to finalise.
    if (Error e = m_module.initialize()) {
        // The library stays loaded on this return; the release at the end of check() unloads it.
        return fail(42, "CCheckTokenCert::check -> error 0x%X during C_Initialize", rvOf(e));
    }
    return 0;
}

bool CCheckTokenCert::slotTaken(CK_SLOT_ID slot, bool vendorRule) const {
    if (!vendorRule) {
        return true;
    }
    // A token whose information cannot be read names no manufacturer.
    auto info = m_module.tokenInfo(slot);
    // The error is tested first, so the token fields are not looked at when reading them failed.
    return !info.error && namesKnownManufacturer(info.value);
}

int CCheckTokenCert::runCheck(const char* pin) {
    const char* name = m_pchPKCS11LibName.get();
    // The name and the PIN are tested before anything is loaded. With both missing, the answer is
    // 3, not 1.
    if (!name) {
        return fail(3, "CCheckTokenCert::check -> m_pchPKCS11LibName has not been set yet !");
    }
    if (!pin) {
        return fail(1, "CCheckTokenCert::check -> error during invalid parameter(tokenLoginPin)!");
    }
    if (int rc = loadModule()) {
        return rc;
    }
    auto slots = m_module.slots(kMaxSlots, true);
    if (slots.error) {
        return fail(40, "CCheckTokenCert::check -> error 0x%X during C_GetSlotList(1)",
                    rvOf(slots.error));
    }
    if (slots.value.empty()) {
        return fail(43, "CCheckTokenCert::check -> No token present!");
    }

    const bool vendorRule = isVendorModule(name);
    // Holds the outcome of the last slot tried, not the worst one. If slot 1 gives 44 and slot 2
    // gives 5, check() returns 5; if the vendor rule then refuses slot 3, the 5 stays.
    int result = 0;
    // Tells "every slot refused" from success: result is still 0 when no slot was tried, and
    // without this flag that 0 would be returned as a match.
    bool tokenSeen = false;
    for (std::size_t i = 0; i < slots.value.size(); ++i) {
        const CK_SLOT_ID slot = slots.value[i];
        if (!slotTaken(slot, vendorRule)) {
            continue;
        }
        tokenSeen = true;
        Session session;
        // A slot that cannot be opened does not end the check; the next one is tried, and the 40
        // is returned only if no later slot replaces it.
        if (Error e = m_module.openSession(slot, session)) {
            OutputDebugStringA("C_OpenSession ERR_40_PKCS11_OPERATION");
            result = fail(40, "CCheckTokenCert::check -> error 0x%X during C_OpenSession(%d) (%s)",
                          rvOf(e), static_cast<int>(i + 1), name);
            continue;
        }
        // Cleared for each slot, because logIn sets it only when its own C_Login succeeded.
        m_bOwnLogin = false;
        result = searchCert(session, pin);
        // A login of this check on a module that another user holds is
        // ended here; one the module had already is left as it was.
        if (m_bOwnLogin && !m_module.ownsInitialization() && session.open()) {
            // PKCS#11 shares the login state among all sessions an application has on a token, so
            // a login left behind would also apply to the other user's sessions. The logout needs
            // an open session and so comes before close(). On a module this object initialised,
            // the login ends at the latest when the module is finalised.
            session.logout();
        }
        m_bOwnLogin = false;
        session.close();
        // The first token with a match ends the check, so the joined names come from one token.
        // Going on would lose them, since searchCert clears them at its start.
        if (result == 0) {
            break;
        }
    }
    if (!tokenSeen) {
        return fail(43, "CCheckTokenCert::check -> No token present!");
    }
    return result;
}

int CCheckTokenCert::releasePKCS11() {
    try {
        // Runs after each check and again in the destructor, also when no module was ever loaded,
        // so unload() has to accept a module that is not loaded.
        m_module.unload();
        return 0;
    } catch (...) {
        return fail(99, "CCheckTokenCert::releasePKCS11 -> unknown error");
    }
}

// ---------------------------------------------------------------------------
// The search on one session

int CCheckTokenCert::logIn(Session& session, const char* pin, int position) {
    OutputDebugStringA("searchCert bDoLogined");
    // Logging out first ends any login of the module; on a module that
    // another user started, that login is theirs and stays.
    if (m_module.ownsInitialization()) {
        // The result is ignored, because having no login to end is the normal case.
        session.logout();
    }
    // The PIN goes to strlen, so it must not be NULL. runCheck has tested that; a direct caller of
    // searchCert has to do so itself.
    const Error e = session.login(CKU_USER, std::string_view(pin, std::strlen(pin)));
    if (!e) {
        m_bOwnLogin = true;
        return 0;
    }
    // An existing login is enough to go on. m_bOwnLogin stays false, so runCheck will not end a
    // login that this check did not make.
    if (e.is(CKR_USER_ALREADY_LOGGED_IN)) {
        return 0;
    }
    // One text serves all three failures below, so the 0 returned here is not used. The position
    // is that of the certificate that called for the login, counted from 1 among those read, not
    // that of the slot.
    fail(0, "CCheckTokenCert::check -> error 0x%X during C_Login(%d)", rvOf(e), position);
    if (e.is(CKR_PIN_INCORRECT)) {
        OutputDebugStringA("searchCert ERR_44_PKCS11_PIN_INCORRECT");
        return 44;
    }
    if (e.is(CKR_PIN_LOCKED)) {
        OutputDebugStringA("searchCert ERR_45_PKCS11_PIN_LOCKED");
        return 45;
    }
    OutputDebugStringA("searchCert close session");
    // Only this path closes the session itself; after 44 or 45 it stays open until runCheck closes
    // it.
    session.close();
    return 40;
}

int CCheckTokenCert::searchCert(Session& session, const char* pin) {
    try {
        // Cleared before anything can fail, so names from an earlier search are never taken for
        // the result of this one.
        m_pchMatchedCN.reset();
        // The text and modulus buffers alone take 768 bytes per object, about 48 KB for 64, which
        // is kept off the stack. The array must outlive matched, whose pointers lead into these
        // objects.
        std::unique_ptr<probewick::CMyCertContext[]> certs(
            new probewick::CMyCertContext[kMaxCertificates]);
        int count = 0;
        // The modulus is asked for only when the key check will use it. With that check on, a
        // certificate whose key is not 1024 or 2048 bits is dropped while reading; with it off,
        // the key size does not matter.
        if (int rc = findAllCert(session, certs.get(), &count, m_bCheckPrivateKey)) {
            return rc;
        }

        // Result of the last expiry or key check. A certificate that fails the name filters leaves
        // it unchanged.
        int code = 0;
        bool loggedIn = false;
        std::vector<const char*> matched;
        std::size_t total = 0;
        for (int i = 0; i < count; ++i) {
            probewick::CMyCertContext& cert = certs[i];
            // A certificate without a common name can still match and then adds an empty entry, as
            // in "Ann,,Bob".
            const char* subjectCN = cert.subjectCN() ? cert.subjectCN() : "";
            if (!passesNameFilters(subjectCN, cert.subjectDN(), m_pchSearchCN.get(),
                                   m_pchSearchSubject.get())) {
                continue;
            }
            if (m_bCheckCertExpired) {
                // Tested before the login, so a certificate outside its validity period does not
                // cause one.
                code = cert.IsCertExpired();
                if (code != 0) {
                    continue;
                }
            }
            // The login waits until a certificate has passed the name and expiry filters, and it
            // happens even with the key check off, so no certificate is accepted without a login
            // on the token.
            if (!loggedIn) {
                // Set before the attempt, and a failure returns at once, so one search calls
                // C_Login at most once however many certificates pass. Repeated attempts with a
                // wrong PIN could lock the token.
                loggedIn = true;
                if (int rc = logIn(session, pin, i + 1)) {
                    return rc;
                }
            }
            if (m_bCheckPrivateKey) {
                // Private keys are normally private objects, which a session sees only after the
                // login. Any failure here, a 40 included, just skips this certificate.
                code = findPrivateKeyByModulus(session, cert.modulus(), cert.modulusLength());
                if (code != 0) {
                    continue;
                }
            }
            matched.push_back(subjectCN);
            OutputDebugStringA("searchCert iMatchedCNCnt++");
            // One byte more per name for its comma; the place of the last comma is used for the
            // final NUL.
            total += std::strlen(subjectCN) + 1;
        }
        if (matched.empty()) {
            // If certificate 1 is expired and certificate 2 fails the name filter, the answer is
            // 9. If no certificate got past the name filters, code is still 0 and the answer is 5.
            return code != 0 ? code : 5;
        }
        keystead::HeapPtr<char> joined(static_cast<char*>(std::malloc(total)));
        if (!joined) {
            return fail(2, "CCheckTokenCert::searchCert -> Allocate MatchedCN Memory[%d] Error",
                        total > INT_MAX ? INT_MAX : static_cast<int>(total));
        }
        char* out = joined.get();
        for (const char* cn : matched) {
            const std::size_t length = std::strlen(cn);
            std::memcpy(out, cn, length);
            out += length;
            *out++ = ',';
        }
        // "Ann" and "Bob" give total 8: the loop writes "Ann,Bob," and the last comma, just before
        // out, becomes the NUL. matched is not empty here, so out[-1] lies inside the block.
        out[-1] = '\0';
        m_pchMatchedCN = std::move(joined);
        return 0;
    } catch (...) {
        return fail(99, "CCheckTokenCert::searchCert -> unknown error");
    }
}

int CCheckTokenCert::findAllCert(const Session& session, probewick::CMyCertContext* certs,
                                 int* count, bool bGetPublicKey) {
    try {
        return readCertificates(session, certs, count, bGetPublicKey);
    } catch (...) {
        return fail(99, "CCheckTokenCert::findAllCert -> unknown error");
    }
}

int CCheckTokenCert::readCertificates(const Session& session, probewick::CMyCertContext* certs,
                                      int* count, bool bGetPublicKey) {
    *count = 0;
    // A CK_ATTRIBUTE holds a pointer to its value, so the class has to be a variable that lives
    // until the search has started.
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    const CK_ATTRIBUTE byClass = keystead::pkcs11::attributeOf(CKA_CLASS, certificateClass);
    std::vector<CK_OBJECT_HANDLE> handles;
    {
        Search search;
        if (Error e = search.start(session, &byClass, 1)) {
            return fail(40,
                        "CCheckTokenCert::findAllCert -> error 0x%X during cert C_FindObjectsInit",
                        rvOf(e));
        }
        if (Error e = search.next(kMaxCertificates, handles)) {
            // A session can have only one object search active, so it is ended on failure too. The
            // error of C_FindObjects is the one reported.
            search.finish();
            return fail(40, "CCheckTokenCert::findAllCert -> error 0x%X during cert C_FindObjects",
                        rvOf(e));
        }
        if (Error e = search.finish()) {
            return fail(40,
                        "CCheckTokenCert::findAllCert -> error 0x%X during cert C_FindObjectsFinal",
                        rvOf(e));
        }
    }
    if (handles.empty()) {
        return fail(4, "CCheckTokenCert::findAllCert -> certificate not found in token");
    }

    std::vector<unsigned char> value;
    for (CK_OBJECT_HANDLE handle : handles) {
        CK_ATTRIBUTE attribute{CKA_VALUE, nullptr, 0};
        // With a NULL pValue, C_GetAttributeValue stores just the length in ulValueLen. That
        // length is all this call is for, so "buffer too small" is accepted as well.
        Error e = session.getAttributes(handle, &attribute, 1);
        if (e && !e.is(CKR_BUFFER_TOO_SMALL)) {
            return fail(40,
                        "CCheckTokenCert::findAllCert -> error 0x%X during 1. C_GetAttributeValue",
                        rvOf(e));
        }
        const CK_ULONG length = attribute.ulValueLen;
        // A length no certificate can have (CK_UNAVAILABLE_INFORMATION
        // included) cannot be allocated.
        if (length > static_cast<CK_ULONG>(INT_MAX)) {
            return fail(2, "CCheckTokenCert::findAllCert -> Allocate CertValue Memory[%d] Error",
                        -1);
        }
        try {
            // One buffer serves all certificates. A length of 0 leaves it empty; setCertContext
            // then refuses the certificate, and the loop goes on.
            value.assign(length, 0);
        } catch (const std::bad_alloc&) {
            // Caught here to answer 2; further up, findAllCert would turn the exception into 99.
            return fail(2, "CCheckTokenCert::findAllCert -> Allocate CertValue Memory[%d] Error",
                        static_cast<int>(length));
        }
        attribute.pValue = value.data();
        // ulValueLen still holds the length from the first call and now tells the module the size
        // of the buffer.
        e = session.getAttributes(handle, &attribute, 1);
        if (e) {
            return fail(40,
                        "CCheckTokenCert::findAllCert -> error 0x%X during 2. C_GetAttributeValue",
                        rvOf(e));
        }
        // A module's answer may claim more than the block it filled.
        const int read =
            static_cast<int>(attribute.ulValueLen < length ? attribute.ulValueLen : length);
        probewick::CMyCertContext& cert = certs[*count];
        // A certificate that cannot be read is skipped, not fatal. count does not advance, so the
        // next one is written into the same element and the accepted ones stay without gaps at the
        // front of certs.
        if (cert.setCertContext(value.data(), read, bGetPublicKey) != 0) {
            fail(0, "CCheckTokenCert::findAllCert -> %s", cert.getErrMsg());
            continue;
        }
        ++*count;
    }
    // Also 0 when objects were found but none could be read; count is then 0 and searchCert
    // answers 5, not 4.
    return 0;
}

int CCheckTokenCert::findPrivateKeyByModulus(const Session& session, const unsigned char* modulus,
                                             int modulusLen) {
    try {
        // The token compares the modulus byte for byte, so it must be in the form setPublicKey
        // leaves: big-endian, without the leading zero. A negative length is turned into 0 rather
        // than into a huge size.
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        const CK_ATTRIBUTE byModulus[] = {
            keystead::pkcs11::attributeOf(CKA_CLASS, keyClass),
            keystead::pkcs11::attributeOf(
                CKA_MODULUS, modulus, modulusLen > 0 ? static_cast<std::size_t>(modulusLen) : 0),
        };
        Search search;
        if (Error e = search.start(session, byModulus, 2)) {
            return fail(40,
                        "CCheckTokenCert::findPrivateKeyByModulus -> error 0x%X during cert "
                        "C_FindObjectsInit",
                        rvOf(e));
        }
        // Stays invalid when the search finds nothing, which is how "no key" is told from a failed
        // call. One key is enough; further matches are not looked for.
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        if (Error e = search.first(&key)) {
            search.finish();
            return fail(40,
                        "CCheckTokenCert::findPrivateKeyByModulus -> error 0x%X during cert "
                        "C_FindObjects",
                        rvOf(e));
        }
        if (Error e = search.finish()) {
            return fail(40,
                        "CCheckTokenCert::findPrivateKeyByModulus -> error 0x%X during cert "
                        "C_FindObjectsFinal",
                        rvOf(e));
        }
        if (key == CK_INVALID_HANDLE) {
            return fail(
                6, "CCheckTokenCert::findPrivateKeyByModulus -> can't find matched privateKey");
        }
        return 0;
    } catch (...) {
        return fail(99, "CCheckTokenCert::findPrivateKeyByModulus -> unknown error");
    }
}
