// The matching rules of the selection engine: name comparisons, criteria
// lists, the provider restriction, text splitting and serial numbers.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "pickwell/certificate_db_client.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Copies with malloc, terminator included, because freeMultipleCriteriaArray releases each entry
// with std::free. Returns null when the allocation fails, which the caller has to check.
char* copyText(const std::string& text) {
    auto* block = static_cast<char*>(std::malloc(text.size() + 1));
    if (block) {
        std::memcpy(block, text.c_str(), text.size() + 1);
    }
    return block;
}

// Stops at the terminator at the latest, so a text of zeros only, such as "000", comes back as the
// empty string.
const char* skipZeros(const char* text) {
    while (*text == '0') {
        ++text;
    }
    return text;
}

}  // namespace

// Turns any exception from compareName, such as a failed string allocation, into code 99. The
// issuer has to equal the converted criterion in full.
int CCertificateDBClient::compareIssuerString(PCCERT_CONTEXT context, const char* criterion,
                                              bool* matched) {
    try {
        return compareName(context, criterion, true, matched);
    } catch (...) {
        return fail(99, "CCertificateDBClient::compareIssuerString -> unknown error");
    }
}

// Same guard as for the issuer, but here the converted criterion only has to occur somewhere
// within the subject.
int CCertificateDBClient::compareSubjectString(PCCERT_CONTEXT context, const char* criterion,
                                               bool* matched) {
    try {
        return compareName(context, criterion, false, matched);
    } catch (...) {
        return fail(99, "CCertificateDBClient::compareSubjectString -> unknown error");
    }
}

// Converts the criterion to X.500 text, has the certificate's name printed in the same string type
// and compares the two. A return of 0 only says that the comparison ran; the answer is in
// *matched, which is cleared first and so stays false on every error or early return.
int CCertificateDBClient::compareName(PCCERT_CONTEXT context, const char* criterion, bool issuer,
                                      bool* matched) {
    const char* who = issuer ? "compareIssuerString" : "compareSubjectString";
    bool match = false;
    if (matched) {
        *matched = false;
    }
    const char* text = criterion ? criterion : "";
    const auto length = static_cast<int>(std::strlen(text));

    // A walk compares every certificate with the same criterion: its X.500
    // form is made once.
    if (!m_criterionX500.valid || m_criterionX500.criterion != text) {
        // Cleared before the conversion and set again only after all fields are filled, so a
        // failure part way leaves an entry that the next call rebuilds.
        m_criterionX500.valid = false;
        CMyCertContext converter;
        int size = 0;
        DWORD converted = 0;
        // The call without a buffer obtains the size; the second call below fills the buffer.
        int rc = converter.covMyNameTypeToX500(text, length, nullptr, &size, &converted);
        if (rc != 0) {
            return fail(rc, "CCertificateDBClient::%s -> 1.%s", who, converter.getErrMsg());
        }
        // The extra zeroed byte keeps the text terminated even if the conversion fills all of
        // size.
        keystead::HeapPtr<char> x500(static_cast<char*>(std::calloc(size + 1, 1)));
        if (!x500) {
            return issuer ? fail(2,
                                 "CCertificateDBClient::compareIssuerString -> Issuer(X.500) "
                                 "buffer memory allocation failed")
                          : fail(2,
                                 "CCertificateDBClient::compareSubjectString -> Subject(X.500) "
                                 "buffer memory allocation failed");
        }
        rc = converter.covMyNameTypeToX500(text, length, x500.get(), &size, &converted);
        if (rc != 0) {
            return fail(rc, "CCertificateDBClient::%s -> 2.%s", who, converter.getErrMsg());
        }
        m_criterionX500.criterion = text;
        m_criterionX500.x500 = x500.get();
        m_criterionX500.strType = converted;
        m_criterionX500.valid = true;
    }
    // The string type reported by the conversion is passed on to CertGetNameStringA, so both names
    // are formatted alike; otherwise equal names could differ as text.
    DWORD strType = m_criterionX500.strType;
    const char* x500 = m_criterionX500.x500.c_str();

    // Checked after the conversion, so an unusable criterion is reported even when there is no
    // certificate to compare. A missing certificate is simply no match.
    if (!context || !context->pCertInfo) {
        return 0;
    }
    // The certificate's own rendering of the name, which it keeps.
    const DWORD flags = issuer ? CERT_NAME_ISSUER_FLAG : 0;
    // The returned size counts the terminator, so 1 means that the name is empty or absent.
    const DWORD printedSize =
        CertGetNameStringA(context, CERT_NAME_RDN_TYPE, flags, &strType, nullptr, 0);
    keystead::HeapPtr<char> printed(static_cast<char*>(std::calloc(printedSize, 1)));
    if (!printed) {
        return issuer ? fail(2,
                             "CCertificateDBClient::compareIssuerString -> pchIssuer buffer "
                             "memory allocation failed")
                      : fail(2,
                             "CCertificateDBClient::compareSubjectString -> Subject buffer "
                             "memory allocation failed");
    }
    if (printedSize <= 1 || CertGetNameStringA(context, CERT_NAME_RDN_TYPE, flags, &strType,
                                               printed.get(), printedSize) <= 1) {
        return 0;
    }
    match = issuer ? std::strcmp(printed.get(), x500) == 0
                   : std::strstr(printed.get(), x500) != nullptr;
    if (matched) {
        *matched = match;
    }
    return 0;
}

// Splits "{ab}{c}" into "ab" and "c". The caller owns the resulting array and releases it with
// freeMultipleCriteriaArray, passing the same count.
int CCertificateDBClient::parsingMultipleCriteria(const char* text, char*** list, int* count) {
    try {
        std::string work;
        try {
            const std::string given = text ? text : "";
            // Text without a leading brace is wrapped as one item: "ab" becomes "{ab}". Null or
            // empty text becomes "{}", which the empty item check below rejects with code 1.
            work = (!given.empty() && given.front() == '{') ? given : "{" + given + "}";
        } catch (const std::bad_alloc&) {
            return fail(2,
                        "CCertificateDBClient::parsingMultipleCriteria -> pchMultipleCriteria "
                        "buffer memory allocation failed");
        }
        // First pass: the frame and the items.
        std::vector<std::pair<std::size_t, std::size_t>> items;
        bool wellFormed = work.front() == '{' && work.back() == '}';
        bool open = false;
        std::size_t start = 0;
        for (std::size_t i = 0; wellFormed && i < work.size(); ++i) {
            if (work[i] == '{') {
                // A second opening brace before the first is closed is an error, so items cannot
                // nest.
                if (open) {
                    wellFormed = false;
                }
                open = true;
                start = i + 1;
            } else if (work[i] == '}') {
                // Rejects a closing brace without an opening one, and an empty item, where the
                // closing brace sits right at start.
                if (!open || i == start) {
                    wellFormed = false;
                }
                open = false;
                items.emplace_back(start, i - start);
            }
        }
        if (!wellFormed || open) {
            return fail(1,
                        "CCertificateDBClient::parsingMultipleCriteria -> MultipleCriteria "
                        "setting format error");
        }
        if (count) {
            *count = static_cast<int>(items.size());
        }
        // Zeroed, so entries not yet copied are null and std::free accepts them if the array is
        // released after a failed copy.
        auto** entries = static_cast<char**>(std::calloc(items.size(), sizeof(char*)));
        if (!entries) {
            return fail(2,
                        "CCertificateDBClient::parsingMultipleCriteria -> MultipleCriteria "
                        "buffer memory allocation failed");
        }
        // Handed over before the copies are made, so after a failed copy the caller already holds
        // the partly filled array and its count.
        if (list) {
            *list = entries;
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            entries[i] = copyText(work.substr(items[i].first, items[i].second));
            if (!entries[i]) {
                return fail(2,
                            "CCertificateDBClient::parsingMultipleCriteria -> SingleCriteria "
                            "buffer memory allocation failed");
            }
        }
        // Without a list to fill, the call serves to check the format and count the items, and the
        // copies are dropped again.
        if (!list) {
            freeMultipleCriteriaArray(entries, static_cast<int>(items.size()));
        }
        return 0;
    } catch (...) {
        return fail(99, "CCertificateDBClient::parsingMultipleCriteria -> unknown error");
    }
}

int CCertificateDBClient::freeMultipleCriteriaArray(char** list, int count) {
    try {
        if (!list) {
            return 0;
        }
        // Frees the entries before the array that holds their pointers. The count must not exceed
        // the number of allocated entries.
        for (int i = 0; i < count; ++i) {
            std::free(list[i]);
        }
        std::free(list);
        return 0;
    } catch (...) {
        return fail(99, "CCertificateDBClient::freeMultipleCriteriaArray -> unknown error");
    }
}

// With no providers configured there is no restriction and every name passes. Otherwise the name
// must equal one entry exactly, including case; null entries are skipped and a null name is
// compared as empty text.
bool CCertificateDBClient::isMatchedProvider(const char* providerName) {
    try {
        if (m_iTokenProviderCount <= 0 || !m_ppchTokenProvider) {
            return true;
        }
        const char* name = providerName ? providerName : "";
        for (int i = 0; i < m_iTokenProviderCount; ++i) {
            if (m_ppchTokenProvider[i] && std::strcmp(m_ppchTokenProvider[i], name) == 0) {
                return true;
            }
        }
        return false;
    } catch (...) {
        fail(0, "CCertificateDBClient::isMatchedProvider -> unknown error");
        return false;
    }
}

// Returns the number of delimiters found, not of parts, and appends to parts without clearing it.
// Splitting "a,,b" at "," returns 2; it adds "a" and "b", with an empty part between them only if
// keepEmpty is set.
int CCertificateDBClient::splitString(const std::string& text, const std::string& delimiter,
                                      std::vector<std::string>& parts, bool keepEmpty) {
    if (text.empty() || delimiter.empty()) {
        return 0;
    }
    int found = 0;
    std::size_t at = text.find(delimiter);
    // If the delimiter does not occur, at is npos, so the whole text becomes the single part and
    // the result is 0.
    parts.push_back(text.substr(0, at));
    while (at != std::string::npos) {
        ++found;
        const std::size_t start = at + delimiter.size();
        at = text.find(delimiter, start);
        std::string part =
            text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (!part.empty() || keepEmpty) {
            parts.push_back(std::move(part));
        }
    }
    return found;
}

// Compares serial numbers as text, ignoring leading zeros and letter case: "00ab" matches "AB".
// Null counts as empty.
bool CCertificateDBClient::serialNumbersMatch(const char* certificateSerial,
                                              const char* criterion) {
    const char* a = skipZeros(certificateSerial ? certificateSerial : "");
    const char* b = skipZeros(criterion ? criterion : "");
    for (; *a && *b; ++a, ++b) {
        // The cast matters because toupper is undefined for negative values, which a plain char
        // can hold.
        if (std::toupper(static_cast<unsigned char>(*a)) !=
            std::toupper(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    // The loop ends when either text runs out. Both must have ended here, so "AB" does not match
    // "ABC".
    return *a == *b;
}
