// The certificate selection engine: sources, the selection walk, the
// choice among several candidates and the result fields.
#include "pickwell/certificate_db_client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "platform/scope_exit.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The value m_hCertStore holds while the token's list is the open source.
const HCERTSTORE kTokenSourceMarker = reinterpret_cast<HCERTSTORE>(0x270F);

// A null text becomes an empty string, so a null result can only mean that malloc failed. The
// caller owns the block, which must be released with free.
char* copyText(const char* text) {
    const char* source = text ? text : "";
    const std::size_t size = std::strlen(source) + 1;
    auto* block = static_cast<char*>(std::malloc(size));
    if (block) {
        std::memcpy(block, source, size);
    }
    return block;
}

// Class 3 covers both uses, so it passes for either wish: wanted 1 takes classes 1 and 3, wanted 2
// takes 2 and 3. Any other wanted value turns the test off and lets unknown classes through as
// well.
bool keyUsagePasses(int wanted, int keyUsageClass) {
    switch (wanted) {
        case 1:
            return keyUsageClass == 1 || keyUsageClass == 3;
        case 2:
            return keyUsageClass == 2 || keyUsageClass == 3;
        default:
            return true;
    }
}

const char* keyUsageName(int keyUsageClass) {
    switch (keyUsageClass) {
        case 1:
            return "Sign";
        case 2:
            return "Encrypt";
        case 3:
            return "Sign_Encrypt";
        default:
            return "UnDefined";
    }
}

}  // namespace

// The duplicated contexts of the candidates, released on every way out.
class CCertificateDBClient::Candidates {
public:
    Candidates() = default;
    // Each context here is a duplicate made by add and holds a reference of its own, so it is
    // freed here whatever became of the store or the walk.
    ~Candidates() {
        for (PCCERT_CONTEXT context : contexts_) {
            CertFreeCertificateContext(context);
        }
    }
    Candidates(const Candidates&) = delete;
    Candidates& operator=(const Candidates&) = delete;

    // False when the array cannot grow.
    bool add(PCCERT_CONTEXT context) {
        // Room is made before the context is duplicated. push_back then cannot throw, so no
        // duplicate is lost between its creation and its place in the array.
        try {
            contexts_.reserve(contexts_.size() + 1);
        } catch (const std::bad_alloc&) {
            return false;
        }
        PCCERT_CONTEXT duplicate = CertDuplicateCertificateContext(context);
        if (!duplicate) {
            return false;
        }
        contexts_.push_back(duplicate);
        return true;
    }
    PCCERT_CONTEXT* data() { return contexts_.data(); }
    int count() const { return static_cast<int>(contexts_.size()); }

private:
    std::vector<PCCERT_CONTEXT> contexts_;
};

// Only remembers the store name. The store itself is opened by the first selection, in withSource.
CCertificateDBClient::CCertificateDBClient(const char* storeName) {
    setCertStore(storeName);
}

CCertificateDBClient::~CCertificateDBClient() {
    closeCertStore();
    releaseProviderRestriction();
}

int CCertificateDBClient::setCertStore(const char* name) {
    try {
        // The old name goes first, so after a failed copy no name is set and openCertStore falls
        // back to "MY", as it does for a null name.
        m_pchCertStore.reset();
        if (!name) {
            return 0;
        }
        const std::size_t size = std::strlen(name) + 1;
        m_pchCertStore.reset(static_cast<char*>(std::malloc(size)));
        if (!m_pchCertStore) {
            std::printf("CCertificateDBClient::setCertStore malloc[%d] error 0x%x\n",
                        static_cast<int>(size), static_cast<unsigned>(errno));
            return 2;
        }
        std::memcpy(m_pchCertStore.get(), name, size);
        return 0;
    } catch (...) {
        std::printf("CCertificateDBClient::setCertStore UnKnow error 0x%x\n", 0u);
        return 99;
    }
}

// Pointer and count are reset together, so a second call, or the destructor after it, does not
// free the same array twice.
void CCertificateDBClient::releaseProviderRestriction() {
    freeMultipleCriteriaArray(m_ppchTokenProvider, m_iTokenProviderCount);
    m_ppchTokenProvider = nullptr;
    m_iTokenProviderCount = 0;
}

int CCertificateDBClient::openCertStore() {
    try {
        // The library name decides the source at the moment of opening. A change made while a
        // source is open takes effect only after closeCertStore, since withSource does not open
        // again while m_hCertStore is set.
        if (m_bUsePKCS11) {
            int rc = m_cTokenUtil.init(m_chPKCS11LibName.c_str());
            if (rc != 0) {
                return fail(rc, "CRSASignatureClient::setPKCS11LibName -> %s",
                            m_cTokenUtil.getErrMsg());
            }
            rc = m_cTokenUtil.openCertStore();
            if (rc != 0) {
                return fail(99,
                            "CCertificateDBClient::openCertStore -> error %d during PKCS# 11 "
                            "openCertStore,errMsg:%s",
                            rc, m_cTokenUtil.getErrMsg());
            }
            // The token has no store handle, but a null m_hCertStore means that nothing is open.
            // The marker fills that place and must never reach a CryptoAPI call, which is why
            // closing and walking look at m_bSourceOnToken first.
            m_hCertStore = kTokenSourceMarker;
            m_bSourceOnToken = true;
            return 0;
        }
        HCERTSTORE store = CertOpenSystemStoreA(0, m_pchCertStore ? m_pchCertStore.get() : "MY");
        if (!store) {
            return fail(
                99, "CCertificateDBClient::openCertStore -> error %d during CertOpenSystemStore",
                static_cast<int>(GetLastError()));
        }
        m_hCertStore = store;
        m_bSourceOnToken = false;
        return 0;
    } catch (...) {
        return fail(99, "CCertificateDBClient::openCertStore -> unknown error");
    }
}

int CCertificateDBClient::closeCertStore() {
    try {
        // With nothing open this is a success, so the destructor can call it at any time.
        if (!m_hCertStore) {
            return 0;
        }
        if (m_bSourceOnToken) {
            // The marker is no real handle, so for a token only the list of certificates is
            // dropped.
            m_cTokenUtil.clearCertificates();
        } else if (!CertCloseStore(m_hCertStore, 0)) {
            return fail(99,
                        "CCertificateDBClient::closeCertStore -> error %d during CertCloseStore",
                        static_cast<int>(GetLastError()));
        }
        // Reached only when closing worked. After a failed CertCloseStore the handle stays set and
        // the source still counts as open.
        m_hCertStore = nullptr;
        m_bSourceOnToken = false;
        return 0;
    } catch (...) {
        return fail(99, "CCertificateDBClient::closeCertStore -> unknown error");
    }
}

int CCertificateDBClient::setPKCS11LibName(const char* name) {
    try {
        // A null or empty name switches back to the system store.
        if (name && *name) {
            m_chPKCS11LibName = name;
            m_bUsePKCS11 = true;
        } else {
            m_chPKCS11LibName.clear();
            m_bUsePKCS11 = false;
        }
    } catch (...) {
        fail(0, "CCertificateDBClient::setPKCS11LibName -> unknown error");
    }
    return 0;
}

int CCertificateDBClient::setMultipleTokenProviderRestriction(const char* list) {
    try {
        // The provider test reads the provider of each certificate, so the walk over the store
        // must read the CSP from now on.
        m_bGetCSP = true;
        char** parsed = nullptr;
        int count = 0;
        // Parsed into local variables first: when the list cannot be read, the restriction set
        // before stays in force.
        const int rc = parsingMultipleCriteria(list, &parsed, &count);
        if (rc != 0) {
            freeMultipleCriteriaArray(parsed, count);
            return rc;
        }
        releaseProviderRestriction();
        m_ppchTokenProvider = parsed;
        m_iTokenProviderCount = count;
        return 0;
    } catch (...) {
        return fail(99,
                    "CCertificateDBClient::setMultipleTokenProviderRestriction -> unknown error");
    }
}

// One certificate of a walk: its context, and each field built only when a
// test first reads it, so that a certificate the criterion turns down costs
// no more than the criterion. A field that cannot be built ends the walk.
class CCertificateDBClient::Walked {
public:
    // readCsp is fixed for this one certificate, so a later change of m_bGetCSP does not affect
    // it.
    Walked(CCertificateDBClient& client, bool readCsp) : client_(client), readCsp_(readCsp) {}

    // Must be given its context before one of the field methods below is called.
    CMyCertContext certificate;

    int keyUsage(int* value) {
        const int rc = ensure(kKeyUsage, &CMyCertContext::setKeyUsage);
        *value = certificate.keyUsage();
        return rc;
    }
    // The token type and provider, read only when the walk reads the CSP.
    int csp() { return readCsp_ ? ensure(kCsp, &CMyCertContext::setTokenType) : 0; }
    int subject() { return ensure(kSubject, &CMyCertContext::setSubject); }
    int serial() { return ensure(kSerial, &CMyCertContext::setSerialNumber); }

private:
    // One bit for each field, combined in built_: after the key usage and the serial number it is
    // 1 + 8 = 9.
    enum : unsigned { kKeyUsage = 1, kCsp = 2, kSubject = 4, kSerial = 8 };

    int ensure(unsigned field, int (CMyCertContext::*setter)()) {
        if (built_ & field) {
            return 0;
        }
        // Marked before the setter runs, so each setter runs at most once per certificate. A
        // failure is not tried again, because its code 3 ends the walk.
        built_ |= field;
        if ((certificate.*setter)() != 0) {
            return client_.fail(3, "CCertificateDBClient::selectCertificate -> %s",
                                certificate.getErrMsg());
        }
        return 0;
    }

    CCertificateDBClient& client_;
    bool readCsp_;
    unsigned built_ = 0;
};

// Puts one certificate through the tests and adds it to the candidates when all of them pass. A
// result of 0 means only that the walk may go on, whether or not the certificate was taken; any
// other code ends the walk and the selection. Setting *stop ends the walk without an error.
int CCertificateDBClient::consider(const Selection& selection, const Criterion& criterion,
                                   Walked& walked, Candidates& candidates, bool* stop) {
    CMyCertContext& certificate = walked.certificate;
    // Reads fields that walked.csp() builds, as providerPasses does, so both are called only after
    // it. A selected token type of 0 accepts all types.
    auto tokenTypePasses = [&] {
        return !selection.tokenTypeTest || m_iSelectTokenType == 0 ||
               certificate.tokenType() == m_iSelectTokenType;
    };
    auto providerPasses = [&] {
        return !selection.providerTest || isMatchedProvider(certificate.provider());
    };
    auto addCandidate = [&] {
        if (!candidates.add(certificate.context())) {
            return fail(2,
                        "CCertificateDBClient::%s -> Array of CERT_CONTEXT buffer memory "
                        "allocation failed",
                        selection.textName);
        }
        return 0;
    };
    // The criterion first: the filters after it read fields that a
    // certificate it turns down never needs.
    if (int rc = selection.criterionReadsSubject ? walked.subject() : 0) {
        return rc;
    }
    if (int rc = selection.criterionReadsSerial ? walked.serial() : 0) {
        return rc;
    }
    if (int rc = selection.criterionReadsCsp ? walked.csp() : 0) {
        return rc;
    }
    // Starts as false because some criteria write to it only when they find a match.
    bool matched = false;
    if (int rc = criterion(certificate, &matched); rc != 0 || !matched) {
        return rc;
    }
    // In a search for one certificate, the first match that has expired ends the walk with no
    // candidate unless expired ones are shown, and runSelection then gives 4. In the other
    // searches an expired certificate is merely passed over.
    if (selection.firstMatch) {
        if (!m_bShowExpiredCert && certificate.IsCertExpired() != 0) {
            *stop = true;
            return 0;
        }
    } else {
        if (!m_bShowExpiredCert && certificate.IsCertExpired() != 0) {
            return 0;
        }
        int keyUsageClass = 0;
        if (int rc = walked.keyUsage(&keyUsageClass)) {
            return rc;
        }
        if (selection.keyUsageTest && !keyUsagePasses(selection.keyUsage, keyUsageClass)) {
            return 0;
        }
    }
    if (int rc = walked.csp()) {
        return rc;
    }
    // A first-match search that fails here has not set *stop yet, so it goes on to the next
    // certificate.
    if (!tokenTypePasses() || !providerPasses()) {
        return 0;
    }
    if (selection.firstMatch) {
        *stop = true;
    }
    return addCandidate();
}

// Goes through the certificates read from the token. An empty result is no error here;
// runSelection turns it into 4.
int CCertificateDBClient::walkToken(const Selection& selection, const Criterion& criterion,
                                    Candidates& candidates) {
    if (selection.storeOnly) {
        return 0;  // token certificates carry no CSP name
    }
    bool stop = false;
    // The list's own DER: no Base64 is made or decoded for the walk.
    for (CK_ULONG i = 0; i < m_cTokenUtil.certificateCount() && !stop; ++i) {
        // False makes walked.csp() do nothing for a token certificate.
        Walked walked(*this, false);
        // The list keeps each entry's parse for the next walk; an entry that
        // does not parse is parsed again for its error text.
        PCCERT_CONTEXT context = m_cTokenUtil.certificateContext(i);
        // The bytes belong to the token list, so the list must stay in place while the walk uses
        // them.
        const std::span<const CK_BYTE> der = m_cTokenUtil.certificateDer(i);
        if ((context ? walked.certificate.keepContext(context)
                     : walked.certificate.keepCertContext(der.data(),
                                                          static_cast<int>(der.size()))) != 0) {
            return fail(3, "CCertificateDBClient::selectCertificate -> %s",
                        walked.certificate.getErrMsg());
        }
        // This outlives the walk: m_bGetCSP is a member, and later store walks read no token type
        // or provider until it is set again.
        if (!selection.tokenReadKeepsCsp) {
            m_bGetCSP = false;
        }
        if (int rc = consider(selection, criterion, walked, candidates, &stop); rc != 0) {
            return rc;
        }
    }
    return 0;
}

int CCertificateDBClient::walkStore(const Selection& selection, const Criterion& criterion,
                                    Candidates& candidates) {
    PCCERT_CONTEXT context = nullptr;
    // Releases the context of a walk that stops before the end.
    keystead::ScopeExit current([&context]() noexcept { CertFreeCertificateContext(context); });
    bool stop = false;
    while (!stop && (context = CertEnumCertificatesInStore(m_hCertStore, context)) != nullptr) {
        Walked walked(*this, m_bGetCSP);
        if (walked.certificate.keepContext(context) != 0) {
            return fail(3, "CCertificateDBClient::selectCertificate -> %s",
                        walked.certificate.getErrMsg());
        }
        if (int rc = consider(selection, criterion, walked, candidates, &stop); rc != 0) {
            return rc;
        }
    }
    return 0;
}

// The common path of all selections: walk the open source, settle on one candidate and copy its
// fields into the results. The codes of its own are 4 when nothing matched, 28 when no valid
// choice was made and 8 for an expired certificate that is blocked.
int CCertificateDBClient::runSelection(const Selection& selection, const Criterion& criterion) {
    // Lives until the method returns, so the contexts stay valid through the choice and the second
    // reading below.
    Candidates candidates;
    int rc = m_bSourceOnToken ? walkToken(selection, criterion, candidates)
                              : walkStore(selection, criterion, candidates);
    if (rc != 0) {
        return rc;
    }
    const int count = candidates.count();
    if (count == 0) {
        return 4;
    }
    // A single candidate is taken without asking, so index 0 must already be right.
    int index = 0;
    if (count >= 2) {
        rc = chooseCertificate(candidates.data(), count, &index);
        if (rc != 0) {
            return rc;
        }
    }
    // Only an index among the candidates that were offered is a choice.
    if (index < 0 || index >= count) {
        return 28;
    }
    CMyCertContext result;
    // The walk built only the fields its tests needed. The chosen certificate is read again in
    // full, because setAllField copies the dates, names and key length as well.
    rc = result.setCertContext(candidates.data()[index], selection.rereadWithCsp && m_bGetCSP);
    if (rc != 0) {
        return fail(rc, "CCertificateDBClient::%s -> %s", selection.textName, result.getErrMsg());
    }
    // Applies to a single candidate, which was taken without a choice. A certificate chosen among
    // several goes on to setAllField without this test.
    if (count == 1 && m_bBlockExpiredCert && result.IsCertExpired() != 0) {
        return fail(8, "Certificate is Expired!");
    }
    return setAllField(result);
}

namespace {

// Accepts each certificate, so that only the filters in consider decide.
int noCriterion(CMyCertContext&, bool* matched) {
    *matched = true;
    return 0;
}

}  // namespace

// Runs a selection on an open source and turns exceptions into code 99 with textName in the
// message. The source is opened only if none is and stays open afterwards, so later selections use
// it again.
int CCertificateDBClient::withSource(const char* textName, const std::function<int()>& body) {
    try {
        if (!m_hCertStore) {
            if (int rc = openCertStore(); rc != 0) {
                return rc;
            }
        }
        return body();
    } catch (...) {
        return fail(99, "CCertificateDBClient::%s -> unknown error", textName);
    }
}

// With several certificates left after the filters, chooseCertificate decides between them.
int CCertificateDBClient::selectCertificate(int keyUsage) {
    return withSource("selectCertificate", [&] {
        Selection selection{"selectCertificate"};
        selection.keyUsage = keyUsage;
        return runSelection(selection, noCriterion);
    });
}

// The criterion passes on the code of compareSubjectString, so a failed comparison ends the
// selection instead of counting as no match.
int CCertificateDBClient::selectCertificateBySubject(const char* subjectName, int keyUsage) {
    return withSource("selectCertificateBySubject", [&] {
        Selection selection{"selectCertificateBySubject"};
        selection.keyUsage = keyUsage;
        return runSelection(selection, [&](CMyCertContext& certificate, bool* matched) {
            return compareSubjectString(certificate.context(), subjectName, matched);
        });
    });
}

int CCertificateDBClient::selectCertificateBySubjectCN(const char* subjectCN, int keyUsage) {
    return withSource("selectCertificateBySubjectCN", [&] {
        Selection selection{"selectCertificateBySubjectCN"};
        selection.keyUsage = keyUsage;
        const char* wanted = subjectCN ? subjectCN : "";
        return runSelection(selection, [&](CMyCertContext& certificate, bool* matched) {
            PCCERT_CONTEXT context = certificate.context();
            // The first call only asks for the size, which includes the terminator. It is at least
            // 1, so calloc is never asked for zero bytes.
            const DWORD size =
                CertGetNameStringA(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
            keystead::HeapPtr<char> name(static_cast<char*>(std::calloc(size, 1)));
            if (!name) {
                return fail(2,
                            "CCertificateDBClient::selectCertificateBySubjectCN -> "
                            "Subject_CN buffer memory allocation failed");
            }
            CertGetNameStringA(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.get(),
                               size);
            *matched = std::strcmp(name.get(), wanted) == 0;
            return 0;
        });
    });
}

int CCertificateDBClient::selectCertificateByMultipleIssuer(const char* issuerList, int keyUsage) {
    return withSource("selectCertificateBySubject", [&] {
        char** issuers = nullptr;
        int count = 0;
        keystead::ScopeExit guard([&]() noexcept { freeMultipleCriteriaArray(issuers, count); });
        if (int rc = parsingMultipleCriteria(issuerList, &issuers, &count); rc != 0) {
            return rc;
        }
        Selection selection{"selectCertificateBySubject"};
        selection.keyUsage = keyUsage;
        return runSelection(selection, [&](CMyCertContext& certificate, bool* matched) {
            for (int i = 0; i < count && !*matched; ++i) {
                if (int rc = compareIssuerString(certificate.context(), issuers[i], matched)) {
                    return rc;
                }
            }
            return 0;
        });
    });
}

int CCertificateDBClient::selectCertificateByProvider(const char* providerName, int keyUsage) {
    // Set before the walk, since walkStore hands the flag to each Walked and the criterion needs
    // the provider it reads.
    m_bGetCSP = true;
    return withSource("selectCertificateBySubjectCN", [&] {
        Selection selection{"selectCertificateBySubjectCN"};
        selection.keyUsage = keyUsage;
        selection.providerTest = false;
        // With a token as the source the walk ends at once, and the result is 4.
        selection.storeOnly = true;
        selection.criterionReadsCsp = true;
        const char* wanted = providerName ? providerName : "";
        return runSelection(selection, [&](CMyCertContext& certificate, bool* matched) {
            *matched = std::strcmp(certificate.provider(), wanted) == 0;
            return 0;
        });
    });
}

int CCertificateDBClient::selectCertificateBySubject_Text(const char* subjectText, int keyUsage) {
    // Split before withSource, so a failure here is reported without a source being opened.
    std::vector<std::string> parts;
    try {
        splitString(subjectText ? subjectText : "", ",", parts, false);
    } catch (...) {
        return fail(99, "CCertificateDBClient::selectCertificateBySubject_Text -> unknown error");
    }
    return withSource("selectCertificateBySubject_Text", [&] {
        Selection selection{"selectCertificateBySubject_Text"};
        selection.keyUsage = keyUsage;
        selection.tokenTypeTest = false;
        selection.providerTest = false;
        // The reread in runSelection then leaves out the CSP, which no test of this selection
        // uses.
        selection.rereadWithCsp = false;
        selection.criterionReadsSubject = true;
        return runSelection(selection, [&](CMyCertContext& certificate, bool* matched) {
            // The first part must occur in the common name and at least one other part in the
            // whole subject. For "Alice,Sales,Paris", a certificate with CN "Alice Smith" and
            // "Paris" elsewhere in its subject matches; "Alice" alone matches nothing, as it has
            // no second part.
            if (parts.size() < 2 || !certificate.subjectCN() || !certificate.subjectDN() ||
                !std::strstr(certificate.subjectCN(), parts[0].c_str())) {
                return 0;
            }
            for (std::size_t i = 1; i < parts.size() && !*matched; ++i) {
                *matched = std::strstr(certificate.subjectDN(), parts[i].c_str()) != nullptr;
            }
            return 0;
        });
    });
}

int CCertificateDBClient::selectCertificateBySerialNum(const char* serialNum) {
    return withSource("selectCertificateBySerialNum", [&] {
        Selection selection{"selectCertificateBySerialNum"};
        selection.keyUsageTest = false;
        // The walk ends at the first certificate that passes, so there is at most one candidate
        // and chooseCertificate is not reached.
        selection.firstMatch = true;
        selection.criterionReadsSerial = true;
        return runSelection(selection, [&](CMyCertContext& certificate, bool* matched) {
            *matched = serialNumbersMatch(certificate.serialNumber(), serialNum);
            return 0;
        });
    });
}

int CCertificateDBClient::getCertificate(const char* issuerName, const char* serialNumber) {
    return withSource("selectCertificateBySerialNum", [&] {
        Selection selection{"selectCertificateBySerialNum"};
        selection.keyUsageTest = false;
        selection.firstMatch = true;
        // Leaves m_bGetCSP as it was when the source is a token, unlike the other selections.
        selection.tokenReadKeepsCsp = true;
        selection.criterionReadsSerial = true;
        return runSelection(selection, [&](CMyCertContext& certificate, bool* matched) {
            // A serial number is unique only within one issuer, so both must match. The serial
            // number goes first, and the issuer is compared only for the few that pass.
            if (!serialNumbersMatch(certificate.serialNumber(), serialNumber)) {
                return 0;
            }
            return compareIssuerString(certificate.context(), issuerName, matched);
        });
    });
}

// Called with two or more candidates. Both ways report the choice in *index, and -1 there becomes
// code 28 in runSelection.
int CCertificateDBClient::chooseCertificate(PCCERT_CONTEXT* candidates, int count, int* index) {
    return m_bSelectLatestCert ? getLatestCert(candidates, count, index)
                               : getSelectCertByUI(candidates, count, index);
}

int CCertificateDBClient::getLatestCert(PCCERT_CONTEXT* candidates, int count, int* index) {
    try {
        *index = -1;
        FILETIME latest{};
        for (int i = 0; i < count; ++i) {
            CMyCertContext certificate;
            // An unreadable candidate is left out. If none can be read, *index stays -1 although
            // the result is 0.
            if (certificate.setCertContext(candidates[i], false) != 0) {
                continue;
            }
            // The first readable candidate is taken as it is, and later ones must end strictly
            // later. Of two with the same end date the earlier in the list wins.
            if (*index < 0 || CompareFileTime(&certificate.notAfter(), &latest) > 0) {
                latest = certificate.notAfter();
                *index = i;
            }
        }
        return 0;
    } catch (...) {
        return fail(99, "CCertificateDBClient::getLatestCert -> unknown error");
    }
}

int CCertificateDBClient::getSelectCertByUI(PCCERT_CONTEXT* candidates, int count, int* index) {
    try {
        *index = -1;
        // No choice is not an error here: the method gives 0 and leaves *index at -1, also at the
        // end of input or after an unusable answer.
        if (count <= 0) {
            return 0;
        }
        std::printf("Certificate Num:[%d]\n", count);
        std::printf("please input the number from 1 to %d:", count);
        // The prompt has no newline at its end, so it might otherwise stay in the buffer while the
        // program waits for input.
        std::fflush(stdout);
        char line[64] = {};
        const bool read = std::fgets(line, sizeof line, stdin) != nullptr;
        std::printf("\n");
        if (!read) {
            return 0;
        }
        // A longer line is no row number; its rest must not answer the next prompt.
        if (!std::strchr(line, '\n')) {
            // The first character read here proves the line was too long, and the 'x' makes strtol
            // find no number. A last line that simply lacks a newline meets EOF at once and is
            // used as typed.
            for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
                line[0] = 'x';
            }
        }
        char* end = nullptr;
        const long row = std::strtol(line, &end, 10);
        const bool onlyNumber = end != line && (*end == '\0' || *end == '\n' || *end == '\r');
        // Rows are counted from 1 and indexes from 0. With three candidates "2" gives index 1,
        // while "0", "4" and "2x" leave -1. A number too large for long becomes LONG_MAX and fails
        // the range test.
        if (onlyNumber && row >= 1 && row <= count) {
            *index = static_cast<int>(row - 1);
            std::printf("the Cert selected:%ld\n", row);
        }
        std::fflush(stdout);
        return 0;
    } catch (...) {
        return fail(99, "CCertificateDBClient::getSelectCertByUI -> unknown error");
    }
}

// Replaces the stored results with those of one certificate. A value that is null is stored as an
// empty string.
int CCertificateDBClient::setAllField(CMyCertContext& certificate) {
    try {
        // Ties a result member to its new value and to the message for a failed copy; target is a
        // reference, so assigning to it changes the member itself.
        struct Field {
            keystead::HeapPtr<char>& target;
            const char* value;
            const char* text;
        };
        const Field fields[] = {
            {m_pchCert, certificate.certificateText(),
             "CCertificateDBClient::getCertificateInfo -> certificate buffer memory allocation "
             "failed"},
            {m_pchSerial, certificate.serialNumber(),
             "CCertificateDBClient::getCertificateInfo -> serial number buffer memory allocation "
             "failed"},
            {m_pchIssuerName, certificate.issuerDN(),
             "CCertificateDBClient::getCertificateInfo -> Issuer buffer memory allocation failed"},
            {m_pchSubjectName, certificate.subjectDN(),
             "CCertificateDBClient::getCertificateInfo -> Subject buffer memory allocation failed"},
            {m_pchStartDate, certificate.before(),
             "CCertificateDBClient::getCertificateInfo -> StartDate buffer memory allocation "
             "failed"},
            {m_pchEndDate, certificate.after(),
             "CCertificateDBClient::getCertificateInfo -> EndDate buffer memory allocation failed"},
            {m_pchKeyUsageText, keyUsageName(certificate.keyUsage()),
             "CCertificateDBClient::getCertificateInfo -> KeyUsage buffer memory allocation "
             "failed"},
        };
        // All copies first, so a failure leaves the previous results whole.
        keystead::HeapPtr<char> copies[std::size(fields)];
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            copies[i].reset(copyText(fields[i].value));
            if (!copies[i]) {
                return fail(2, "%s", fields[i].text);
            }
        }
        // Only moves pointers, so nothing can fail once the first member has been replaced.
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            fields[i].target = std::move(copies[i]);
        }
        m_iRSAKeyLength = certificate.keyLength();
        return 0;
    } catch (...) {
        return fail(99, "CCertificateDBClient::setAllField -> unknown error");
    }
}

// Gives 0 for a certificate that is not expired and 8 for one that is. Any other code is an error
// with its text in m_chErrMsg.
int CCertificateDBClient::checkCertificateExpired(const char* certificateB64) {
    try {
        CMyCertContext certificate;
        int rc = certificate.setCertContext(certificateB64, m_bGetCSP);
        if (rc != 0) {
            return fail(rc, "CCertificateDBClient::checkCertificateExpired -> %s",
                        certificate.getErrMsg());
        }
        rc = certificate.IsCertExpired();
        // 8 is an answer and not a failure, so it is returned without a message.
        if (rc != 0 && rc != 8) {
            return fail(rc, "CCertificateDBClient::checkCertificateExpired -> %s",
                        certificate.getErrMsg());
        }
        return rc;
    } catch (...) {
        return fail(99, "CCertificateDBClient::checkCertificateExpired -> unknown error");
    }
}

// Fills the same result fields as a selection, but from the certificate passed in, so no source is
// opened and no filter or expiry test applies.
int CCertificateDBClient::getCertificateInfo(const char* certificateB64) {
    try {
        CMyCertContext certificate;
        const int rc = certificate.setCertContext(certificateB64, m_bGetCSP);
        if (rc != 0) {
            return fail(rc, "CCertificateDBClient::getCertificateInfo -> %s",
                        certificate.getErrMsg());
        }
        return setAllField(certificate);
    } catch (...) {
        return fail(99, "CCertificateDBClient::getCertificateInfo -> unknown error");
    }
}
