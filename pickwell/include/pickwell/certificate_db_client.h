// CCertificateDBClient: the certificate selection engine. It picks one
// certificate from one source, the user's system store or the certificates
// on a token, by the standing filters (expiry, key usage, token type,
// provider restriction) and the criterion of the call, lets the chooser pick
// when several remain, and keeps the chosen certificate's fields.
//
// Result codes: 0 success, 1 list format error, 2 memory, 3 a certificate of
// the source cannot be read, 4 no certificate passed, 8 the single result is
// expired and blocked, 13/23/55/64 token start-up, 28 no certificate chosen,
// 99 source cannot be opened or closed, token certificates cannot be read,
// or an exception. A failure leaves the results as they were and its text in
// getErrMsg() (4 and 28 write none). Nothing is thrown to the caller.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/crypt.h"
#include "toolkit/error_text.h"
#include "toolkit/heap.h"
#include "toolkit/my_cert_context.h"
#include "toolkit/pkcs11_token_util.h"

class CCertificateDBClient {
public:
    // storeName: the system store to open on the store road ("MY").
    explicit CCertificateDBClient(const char* storeName);
    virtual ~CCertificateDBClient();
    CCertificateDBClient(const CCertificateDBClient&) = delete;
    CCertificateDBClient& operator=(const CCertificateDBClient&) = delete;

    // The chooser among several candidates: sets *index to the chosen
    // candidate (0-based) or -1 when none was chosen; 0 or 99. This form
    // asks on the console: it reads a row number from the standard input.
    virtual int getSelectCertByUI(PCCERT_CONTEXT* candidates, int count, int* index);

    int openCertStore();
    int closeCertStore();
    // A non-empty name turns the token road on with that module, NULL or ""
    // the store road. An open source stays open until closeCertStore.
    int setPKCS11LibName(const char* name);
    // The provider restriction from a criteria list ("{CSP 1}{CSP 2}");
    // also turns asking for the CSP on. 0, 1, 2 or 99.
    int setMultipleTokenProviderRestriction(const char* list);

    // keyUsage 1 keeps signing certificates, 2 encryption certificates,
    // any other value all.
    int selectCertificate(int keyUsage);
    int selectCertificateBySubject(const char* subjectName, int keyUsage);
    int selectCertificateBySubjectCN(const char* subjectCN, int keyUsage);
    int selectCertificateByMultipleIssuer(const char* issuerList, int keyUsage);
    int selectCertificateByProvider(const char* providerName, int keyUsage);
    int selectCertificateBySubject_Text(const char* subjectText, int keyUsage);
    int selectCertificateBySerialNum(const char* serialNum);
    int getCertificate(const char* issuerName, const char* serialNumber);

    // 0 valid, 8 expired, or the reading failure's code.
    int checkCertificateExpired(const char* certificateB64);
    // The results from the given certificate.
    int getCertificateInfo(const char* certificateB64);

    // The results: NULL before the first delivered certificate.
    const char* certificate() const { return m_pchCert.get(); }
    const char* serialNumber() const { return m_pchSerial.get(); }
    const char* issuerName() const { return m_pchIssuerName.get(); }
    const char* subjectName() const { return m_pchSubjectName.get(); }
    const char* keyUsageText() const { return m_pchKeyUsageText.get(); }
    const char* startDate() const { return m_pchStartDate.get(); }
    const char* endDate() const { return m_pchEndDate.get(); }
    int rsaKeyLength() const { return m_iRSAKeyLength; }
    const char* getErrMsg() const { return m_chErrMsg; }

    // The standing filters and switches that the control sets.
    void setSelectTokenType(int tokenType) { m_iSelectTokenType = tokenType; }
    void setGetCSP(bool on) { m_bGetCSP = on; }
    void setBlockExpiredCert(bool on) { m_bBlockExpiredCert = on; }
    void setShowExpiredCert(bool on) { m_bShowExpiredCert = on; }
    void setSelectLatestCert(bool on) { m_bSelectLatestCert = on; }
    int selectTokenType() const { return m_iSelectTokenType; }
    bool getCSP() const { return m_bGetCSP; }
    bool blockExpiredCert() const { return m_bBlockExpiredCert; }
    bool showExpiredCert() const { return m_bShowExpiredCert; }
    bool selectLatestCert() const { return m_bSelectLatestCert; }
    bool usesPKCS11() const { return m_bUsePKCS11; }
    bool isSourceOpen() const { return m_hCertStore != nullptr; }

    // The matching rules.
    // Exact issuer test of a criterion in the comma form; *matched tells.
    int compareIssuerString(PCCERT_CONTEXT context, const char* criterion, bool* matched);
    // Subject substring test of a criterion in the comma form.
    int compareSubjectString(PCCERT_CONTEXT context, const char* criterion, bool* matched);
    // Items in braces ("{a}{b}"; a text without a leading "{" is one item).
    // The list comes from the C heap; release it with
    // freeMultipleCriteriaArray. On a format error the list and count stay.
    int parsingMultipleCriteria(const char* text, char*** list, int* count);
    int freeMultipleCriteriaArray(char** list, int count);
    // True without a provider restriction or when one entry equals the name.
    bool isMatchedProvider(const char* providerName);
    // Appends the parts of text between the delimiters (the first always,
    // the others only when not empty unless keepEmpty); returns the number
    // of delimiters found.
    static int splitString(const std::string& text, const std::string& delimiter,
                           std::vector<std::string>& parts, bool keepEmpty);
    // Serial numbers equal ignoring case and leading "0" characters.
    static bool serialNumbersMatch(const char* certificateSerial, const char* criterion);

protected:
    int chooseCertificate(PCCERT_CONTEXT* candidates, int count, int* index);
    int getLatestCert(PCCERT_CONTEXT* candidates, int count, int* index);
    int setAllField(CMyCertContext& certificate);
    int setCertStore(const char* name);

    keystead::control::ErrorTextWriter fail{m_chErrMsg};

    static constexpr int kErrMsgSize = 512;
    char m_chErrMsg[kErrMsgSize] = {};

private:
    // What a selection tests and which texts it writes.
    struct Selection {
        const char* textName;  // the selection named in its texts
        int keyUsage = 0;
        bool keyUsageTest = true;
        bool tokenTypeTest = true;
        bool providerTest = true;
        bool firstMatch = false;         // the serial searches
        bool rereadWithCsp = true;       // the chosen one read with the CSP when asked
        bool tokenReadKeepsCsp = false;  // getCertificate keeps m_bGetCSP on the token road
        bool storeOnly = false;          // nothing matches on the token road
        // The fields the criterion reads (the context itself is always set).
        bool criterionReadsSubject = false;
        bool criterionReadsSerial = false;
        bool criterionReadsCsp = false;
    };
    class Walked;
    // The call's criterion: 0 or a code that ends the call; *matched tells.
    using Criterion = std::function<int(CMyCertContext& certificate, bool* matched)>;
    class Candidates;

    // Opens the source when none is open, then runs body; an exception gives
    // 99 with the selection's unknown-error text.
    int withSource(const char* textName, const std::function<int()>& body);
    int runSelection(const Selection& selection, const Criterion& criterion);
    int walkToken(const Selection& selection, const Criterion& criterion, Candidates& candidates);
    int walkStore(const Selection& selection, const Criterion& criterion, Candidates& candidates);
    // Applies the filters and the criterion to one certificate. 0 or a code;
    // *stop ends the walk.
    int consider(const Selection& selection, const Criterion& criterion, Walked& walked,
                 Candidates& candidates, bool* stop);
    int compareName(PCCERT_CONTEXT context, const char* criterion, bool issuer, bool* matched);
    void releaseProviderRestriction();

    // The last name criterion in the X.500 form it is compared in.
    struct CriterionX500 {
        bool valid = false;
        std::string criterion;
        std::string x500;
        DWORD strType = 0;
    } m_criterionX500;

    HCERTSTORE m_hCertStore = nullptr;
    keystead::HeapPtr<char> m_pchCertStore;
    CPKCS11TokenUtil m_cTokenUtil{CPKCS11TokenUtil::Startup::SessionOnly};
    bool m_bUsePKCS11 = false;
    // The source that is open was opened on the token road.
    bool m_bSourceOnToken = false;
    // The module's file name, of any length.
    std::string m_chPKCS11LibName;
    keystead::HeapPtr<char> m_pchCert;
    keystead::HeapPtr<char> m_pchSerial;
    keystead::HeapPtr<char> m_pchIssuerName;
    keystead::HeapPtr<char> m_pchSubjectName;
    keystead::HeapPtr<char> m_pchKeyUsageText;
    keystead::HeapPtr<char> m_pchStartDate;
    keystead::HeapPtr<char> m_pchEndDate;
    int m_iSelectTokenType = 0;
    int m_iTokenProviderCount = 0;
    char** m_ppchTokenProvider = nullptr;
    bool m_bBlockExpiredCert = true;
    bool m_bShowExpiredCert = true;
    bool m_bSelectLatestCert = false;
    bool m_bGetCSP = false;
    int m_iRSAKeyLength = 0;
};
