// Names as text: CertNameToStrA and CertGetNameStringA.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "internal.h"
#include "platform/c_boundary.h"
#include "platform/crypt.h"

namespace keystead::platform::crypto {
namespace {

struct KeyName {
    const char* oid;
    const char* key;
};

// The X.500 keys of the attributes this platform names; every other
// attribute prints as "OID." and its dotted number.
constexpr KeyName kX500Keys[] = {
    {"2.5.4.3", "CN"},
    {"2.5.4.7", "L"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"1.2.840.113549.1.9.1", "E"},
    {"2.5.4.6", "C"},
    {"2.5.4.8", "S"},
    {"2.5.4.9", "STREET"},
    {"2.5.4.12", "T"},
    {"2.5.4.42", "G"},
    {"2.5.4.43", "I"},
    {"2.5.4.4", "SN"},
    {"0.9.2342.19200300.100.1.25", "DC"},
    {"2.5.4.5", "SERIALNUMBER"},
};

constexpr char kCommonName[] = "2.5.4.3";
constexpr char kOrganizationalUnit[] = "2.5.4.11";
constexpr char kOrganization[] = "2.5.4.10";
constexpr char kEmail[] = "1.2.840.113549.1.9.1";

std::string dottedOid(const ASN1_OBJECT* object) {
    char text[128] = {};
    OBJ_obj2txt(text, sizeof text, object, 1);
    return text;
}

std::string keyOf(const std::string& oid, DWORD format) {
    if (format == CERT_X500_NAME_STR) {
        for (const auto& entry : kX500Keys) {
            if (oid == entry.oid) {
                return entry.key;
            }
        }
        return "OID." + oid;
    }
    return oid;
}

std::string hexOf(const unsigned char* data, int length) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out = "#";
    for (int i = 0; i < length; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    return out;
}

bool isCharacterString(int type) {
    switch (type) {
        case V_ASN1_UTF8STRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_T61STRING:
        case V_ASN1_IA5STRING:
        case V_ASN1_BMPSTRING:
        case V_ASN1_UNIVERSALSTRING:
        case V_ASN1_VISIBLESTRING:
        case V_ASN1_NUMERICSTRING:
        case V_ASN1_GENERALSTRING:
        case V_ASN1_VIDEOTEXSTRING:
        case V_ASN1_GRAPHICSTRING:
            return true;
        default:
            return false;
    }
}

// The value in the ANSI code page (UTF-8); a value that is no character
// string, whose characters cannot be decoded, or that holds a NUL (which
// would end the text early and make it read as another, shorter name)
// prints as "#" and the hexadecimal of its encoding. A clean value that
// starts with "#" is quoted, so the two never look alike.
std::string valueText(const ASN1_STRING* value, bool* encoded = nullptr) {
    if (encoded) {
        *encoded = false;
    }
    if (isCharacterString(ASN1_STRING_type(value))) {
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        const ossl::Bytes owned(utf8);
        if (length >= 0 && std::memchr(utf8, '\0', static_cast<std::size_t>(length)) == nullptr) {
            return std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
        }
    }
    if (encoded) {
        *encoded = true;
    }
    ossl::Asn1TypePtr type(ASN1_TYPE_new());
    std::string out;
    if (type) {
        if (ASN1_STRING* copy = ASN1_STRING_dup(value)) {
            ASN1_TYPE_set(type.get(), ASN1_STRING_type(value), copy);  // the type owns the copy
            unsigned char* der = nullptr;
            const int length = i2d_ASN1_TYPE(type.get(), &der);
            const ossl::Bytes owned(der);
            if (length > 0) {
                out = hexOf(der, length);
            }
        }
    }
    return out.empty() ? hexOf(ASN1_STRING_get0_data(value), ASN1_STRING_length(value)) : out;
}

bool needsQuotes(std::string_view value) {
    if (value.empty() || value.front() == ' ' || value.back() == ' ') {
        return true;
    }
    return value.find_first_of(",+=\"\r\n<>#;") != std::string_view::npos;
}

std::string quoted(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    out += '"';
    return out;
}

X509NamePtr decodeName(const CERT_NAME_BLOB& blob) {
    if (!blob.pbData || blob.cbData == 0) {
        return nullptr;
    }
    const unsigned char* p = blob.pbData;
    X509NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(blob.cbData)));
    return name;
}

std::string renderName(const X509_NAME* name, DWORD strType) {
    const DWORD format = strType & 0xFFFF;
    const char* rdnSeparator = ", ";
    if (strType & CERT_NAME_STR_SEMICOLON_FLAG) {
        rdnSeparator = "; ";
    } else if (strType & CERT_NAME_STR_CRLF_FLAG) {
        rdnSeparator = "\r\n";
    }
    const char* attributeSeparator = (strType & CERT_NAME_STR_NO_PLUS_FLAG) ? " " : " + ";
    const bool quoting = !(strType & CERT_NAME_STR_NO_QUOTING_FLAG);

    // Attributes grouped by RDN, in encoded order.
    std::vector<std::vector<std::string>> rdns;
    int lastSet = -1;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const int set = X509_NAME_ENTRY_set(entry);
        if (set != lastSet || rdns.empty()) {
            rdns.emplace_back();
            lastSet = set;
        }
        bool encoded = false;
        std::string value = valueText(X509_NAME_ENTRY_get_data(entry), &encoded);
        // The "#" form of an encoding stands unquoted, a text never does.
        if (quoting && !encoded && needsQuotes(value)) {
            value = quoted(value);
        }
        std::string attribute;
        if (format == CERT_SIMPLE_NAME_STR) {
            attribute = value;
        } else {
            attribute = keyOf(dottedOid(X509_NAME_ENTRY_get_object(entry)), format) + "=" + value;
        }
        rdns.back().push_back(std::move(attribute));
    }
    if (strType & CERT_NAME_STR_REVERSE_FLAG) {
        std::reverse(rdns.begin(), rdns.end());
    }
    std::string out;
    for (std::size_t r = 0; r < rdns.size(); ++r) {
        if (r) {
            out += rdnSeparator;
        }
        for (std::size_t a = 0; a < rdns[r].size(); ++a) {
            if (a) {
                out += attributeSeparator;
            }
            out += rdns[r][a];
        }
    }
    return out;
}

// Copies text with the platform's size protocol: the size needed (with the
// terminator) when there is no buffer, else what fits with a terminator.
DWORD deliver(const std::string& text, LPSTR out, DWORD size) {
    const auto needed = static_cast<DWORD>(text.size() + 1);
    if (!out || size == 0) {
        return needed;
    }
    const DWORD copied = needed <= size ? needed - 1 : size - 1;
    std::memcpy(out, text.data(), copied);
    out[copied] = '\0';
    return copied + 1;
}

std::string firstAttribute(const X509_NAME* name, const char* oid) {
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        if (dottedOid(X509_NAME_ENTRY_get_object(entry)) == oid) {
            return valueText(X509_NAME_ENTRY_get_data(entry));
        }
    }
    return {};
}

bool hasAttribute(const X509_NAME* name, const char* oid) {
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        if (dottedOid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, i))) == oid) {
            return true;
        }
    }
    return false;
}

// The first e-mail address of the subject's (or issuer's) alternative name:
// the one extension of that kind (none when it occurs twice), decoded.
bool alternativeEmail(const CertificateData& data, bool issuer, std::string& out) {
    const char* oid = issuer ? "2.5.29.18" : "2.5.29.17";
    const CERT_EXTENSION* found = nullptr;
    for (const CERT_EXTENSION& extension : data.extensions) {
        if (std::strcmp(extension.pszObjId, oid) == 0) {
            if (found) {
                return false;
            }
            found = &extension;
        }
    }
    if (!found || !found->Value.pbData) {
        return false;
    }
    const unsigned char* p = found->Value.pbData;
    const ossl::GeneralNamesPtr names(
        d2i_GENERAL_NAMES(nullptr, &p, static_cast<long>(found->Value.cbData)));
    if (!names) {
        return false;
    }
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type == GEN_EMAIL) {
            out = valueText(name->d.rfc822Name);
            return true;
        }
    }
    return false;
}

// The simple display name: the first common name, else organisational
// unit, organisation, e-mail attribute, then the alternative name's e-mail
// address, and last the name's first attribute.
std::string simpleDisplayName(const CertificateData& data, bool issuer) {
    const CERT_NAME_BLOB& blob = issuer ? data.info.Issuer : data.info.Subject;
    X509NamePtr name = decodeName(blob);
    if (name) {
        for (const char* oid : {kCommonName, kOrganizationalUnit, kOrganization, kEmail}) {
            if (hasAttribute(name.get(), oid)) {
                return firstAttribute(name.get(), oid);
            }
        }
    }
    std::string email;
    if (alternativeEmail(data, issuer, email)) {
        return email;
    }
    if (name && X509_NAME_entry_count(name.get()) > 0) {
        return valueText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name.get(), 0)));
    }
    return {};
}

}  // namespace

std::string nameToString(const CERT_NAME_BLOB& blob, DWORD strType) {
    X509NamePtr name = decodeName(blob);
    return name ? renderName(name.get(), strType) : std::string();
}

}  // namespace keystead::platform::crypto

using namespace keystead::platform::crypto;

extern "C" DWORD CertNameToStrA(DWORD certEncodingType, PCERT_NAME_BLOB name, DWORD strType,
                                LPSTR psz, DWORD csz) {
    return keystead::platform::cBoundary(0, [&]() -> DWORD {
        try {
            if (!name) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return deliver({}, psz, csz);
            }
            X509NamePtr decoded = decodeName(*name);
            if (!decoded && name->cbData != 0) {
                SetLastError(CRYPT_E_ASN1_BADTAG);
            }
            return deliver(decoded ? renderName(decoded.get(), strType) : std::string(), psz, csz);
        } catch (const std::bad_alloc&) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return deliver({}, psz, csz);
        }
    });
}

extern "C" DWORD CertGetNameStringA(PCCERT_CONTEXT context, DWORD type, DWORD flags, void* typePara,
                                    LPSTR nameString, DWORD nameStringSize) {
    return keystead::platform::cBoundary(0, [&]() -> DWORD {
        try {
            ContextHolder* holder = holderOf(context);
            if (!holder) {
                SetLastError(E_INVALIDARG_DWORD);
                return deliver({}, nameString, nameStringSize);
            }
            const bool issuer = (flags & CERT_NAME_ISSUER_FLAG) != 0;
            const CERT_NAME_BLOB& blob =
                issuer ? holder->data->info.Issuer : holder->data->info.Subject;
            std::string text;
            switch (type) {
                case CERT_NAME_SIMPLE_DISPLAY_TYPE:
                    text = holder->data->renderedName(
                        issuer, type, 0, [&] { return simpleDisplayName(*holder->data, issuer); });
                    break;
                case CERT_NAME_RDN_TYPE: {
                    const DWORD strType =
                        typePara ? *static_cast<DWORD*>(typePara) : CERT_X500_NAME_STR;
                    text = holder->data->renderedName(issuer, type, strType,
                                                      [&] { return nameToString(blob, strType); });
                    break;
                }
                case CERT_NAME_ATTR_TYPE:
                    if (typePara) {
                        X509NamePtr decoded = decodeName(blob);
                        if (decoded) {
                            text =
                                firstAttribute(decoded.get(), static_cast<const char*>(typePara));
                        }
                    }
                    break;
                default:
                    SetLastError(E_INVALIDARG_DWORD);
                    break;
            }
            return deliver(text, nameString, nameStringSize);
        } catch (const std::bad_alloc&) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return deliver({}, nameString, nameStringSize);
        }
    });
}
