// CCheckTokenCert: does a token reached through a given PKCS#11 module hold
// a certificate whose subject matches what the page looks for, optionally
// unexpired and with its private key on the token, and which common names
// matched. Each check loads the module, looks at every slot with a token,
// logs in with the page's PIN, reads the certificate objects, filters them
// and joins the accepted common names by ","; then it releases the module,
// so nothing of the token stays open between calls.
//
// The module is shared with every other user in the process that loads the
// same file: a module that another user has initialised already is used as
// it is, no login of that user is ended, and it is finalised only when this
// object initialised it.
//
// Result codes (also those of Probewick's check):
//   0  at least one certificate matched (matchedCN() holds the names)
//   1  NULL argument
//   2  allocation failed
//   3  no module name set
//   4  no certificate object on the token (last slot searched)
//   5  certificates present, none matched
//   6  the last private-key check found no key
//   9  the last expiry check failed
//   40 a PKCS#11 call failed (entry point, function list, slot list,
//      session, object search, attribute read, login other than 44 and 45)
//   41 the module could not be loaded
//   42 C_Initialize failed
//   43 no token, or no slot accepted by the vendor rule
//   44 PIN incorrect
//   45 PIN locked
//   99 an exception
// Every failure but 5 and 9 writes its text; the text is cleared only by
// construction.
#pragma once

#include <cstddef>

#include "pkcs11/module.h"
#include "pkcs11/session.h"
#include "probewick/my_cert_context.h"
#include "toolkit/error_text.h"
#include "toolkit/heap.h"

// Whether a certificate's names pass the search filters: each filter that
// is set and not empty must occur (case-sensitive) in the subject's common
// name, respectively in the subject in the comma form. A NULL name is empty.
bool passesNameFilters(const char* subjectCN, const char* subjectDN, const char* searchCN,
                       const char* searchSubject);

class CCheckTokenCert {
public:
    // The most certificate objects one search examines, and the most slots
    // one check looks at.
    static constexpr int kMaxCertificates = 64;
    static constexpr int kMaxSlots = 20;

    CCheckTokenCert() = default;
    virtual ~CCheckTokenCert();
    CCheckTokenCert(const CCheckTokenCert&) = delete;
    CCheckTokenCert& operator=(const CCheckTokenCert&) = delete;

    // Each replaces its text by a copy (an empty text is stored like any
    // other; an empty filter is off).
    int setPKCS11LibName(const char* name);
    int setSearchCN(const char* cn);
    int setSearchSubject(const char* subject);

    // The whole check; 0 when at least one certificate matched.
    int check(const char* pin);

    // The search on one open session of the token in `slot` (1-based
    // position in the slot list).
    int searchCert(keystead::pkcs11::Session& session, const char* pin);
    // Every certificate object (at most 64) into certs; count is set.
    int findAllCert(const keystead::pkcs11::Session& session, probewick::CMyCertContext* certs,
                    int* count, bool bGetPublicKey);
    // 0 when a private key with this modulus is on the token, 6 when none.
    int findPrivateKeyByModulus(const keystead::pkcs11::Session& session,
                                const unsigned char* modulus, int modulusLen);
    // Finalises the module when this object initialised it, and unloads it.
    int releasePKCS11();

    const char* getErrMsg() const { return m_chErrMsg; }
    // The common names of the last successful search joined by ","; NULL
    // when there is none.
    const char* matchedCN() const { return m_pchMatchedCN.get(); }
    const char* libraryName() const { return m_pchPKCS11LibName.get(); }

    // Accept only certificates whose private key is on the token / that are
    // within their validity period. Off at construction.
    bool m_bCheckPrivateKey = false;
    bool m_bCheckCertExpired = false;

private:
    static constexpr std::size_t kErrMsgSize = 512;

    keystead::control::ErrorTextWriter fail{m_chErrMsg};
    int setText(keystead::HeapPtr<char>& member, const char* text, const char* method,
                const char* argument, const char* memberName);
    int runCheck(const char* pin);
    int loadModule();
    // Whether a slot takes part: every slot, but under the vendor rule only
    // one whose token names a known manufacturer.
    bool slotTaken(CK_SLOT_ID slot, bool vendorRule) const;
    int readCertificates(const keystead::pkcs11::Session& session, probewick::CMyCertContext* certs,
                         int* count, bool bGetPublicKey);
    int logIn(keystead::pkcs11::Session& session, const char* pin, int position);

    char m_chErrMsg[kErrMsgSize] = {};
    keystead::HeapPtr<char> m_pchPKCS11LibName;
    keystead::HeapPtr<char> m_pchSearchCN;
    keystead::HeapPtr<char> m_pchSearchSubject;
    keystead::HeapPtr<char> m_pchMatchedCN;
    keystead::pkcs11::Module m_module;
    // This check's own login, to end when the module is another user's.
    bool m_bOwnLogin = false;
};
