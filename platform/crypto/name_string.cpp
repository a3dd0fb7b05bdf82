// Names as text: CertNameToStrA and CertGetNameStringA.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "der.h"
#include "der_name.h"
#include "internal.h"
#include "platform/c_boundary.h"
#include "platform/crypt.h"

namespace keystead::platform::crypto {
namespace {

// Turns encoded certificate names into text, either a whole name in a chosen format or one value
// picked for display. The name is decoded into a flat list of attributes that carry their RDN
// number; valueText makes a value printable, and renderName adds keys, quotes and separators,
// which the display path leaves out. Both exported functions finish in deliver, so a bad argument
// or an unreadable name still gives the caller an empty, terminated string, with the reason in the
// last error.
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

// Dotted text, because firstAttribute compares against what dottedOid produces.
constexpr char kCommonName[] = "2.5.4.3";
constexpr char kOrganizationalUnit[] = "2.5.4.11";
constexpr char kOrganization[] = "2.5.4.10";
constexpr char kEmail[] = "1.2.840.113549.1.9.1";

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

// The value in the ANSI code page (UTF-8); a value that is no character
// string, whose characters cannot be decoded, or that holds a NUL (which
// would end the text early and make it read as another, shorter name)
// prints as "#" and the hexadecimal of its encoding. A clean value that
// starts with "#" is quoted, so the two never look alike.
std::string valueText(int type, const BYTE* content, std::size_t length, const BYTE* encoding,
                      std::size_t encodingLength, bool* encoded = nullptr) {
    std::string text;
    // characterText has to run first, since it fills the text that is then searched for a NUL.
    const bool clean =
        characterText(type, content, length, text) && text.find('\0') == std::string::npos;
    // Tells renderName which form came back, because the "#" form must stay unquoted there.
    if (encoded) {
        *encoded = !clean;
    }
    return clean ? text : encodedValueText(type, content, length, encoding, encodingLength);
}

std::string valueText(const NameAttribute& attribute, bool* encoded = nullptr) {
    // The low five bits of an ASN.1 tag byte are the type number, so 0x0C (UTF8String) gives 12,
    // and 0x2C, the same type with the constructed bit, gives 12 too.
    return valueText(attribute.tag & 0x1F, attribute.value, attribute.valueLength,
                     attribute.encoding, attribute.encodingLength, encoded);
}

std::string attributeOid(const NameAttribute& attribute) {
    return dottedOid(attribute.oid, attribute.oidLength);
}

// True for a value whose edges or characters could be mistaken for the syntax around it. The empty
// check comes first because front and back are undefined on an empty view; an empty value then
// prints as two quotes.
bool needsQuotes(std::string_view value) {
    if (value.empty() || value.front() == ' ' || value.back() == ' ') {
        return true;
    }
    return value.find_first_of(",+=\"\r\n<>#;") != std::string_view::npos;
}

// Doubles each inner quote and wraps the result: a"b becomes "a""b".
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

// The attributes of an encoded name; false for an empty or unreadable one.
bool decodeName(const CERT_NAME_BLOB& blob, std::vector<NameAttribute>& attributes) {
    return blob.pbData && blob.cbData != 0 && readName(blob.pbData, blob.cbData, attributes);
}

std::string renderName(const std::vector<NameAttribute>& attributes, DWORD strType) {
    // The low 16 bits hold the format, the bits above them the flags.
    const DWORD format = strType & 0xFFFF;
    const char* rdnSeparator = ", ";
    // The semicolon flag wins when the CRLF flag is set as well.
    if (strType & CERT_NAME_STR_SEMICOLON_FLAG) {
        rdnSeparator = "; ";
    } else if (strType & CERT_NAME_STR_CRLF_FLAG) {
        rdnSeparator = "\r\n";
    }
    const char* attributeSeparator = (strType & CERT_NAME_STR_NO_PLUS_FLAG) ? " " : " + ";
    const bool quoting = !(strType & CERT_NAME_STR_NO_QUOTING_FLAG);

    // Attributes grouped by RDN, in encoded order.
    std::vector<std::vector<std::string>> rdns;
    std::size_t lastRdn = 0;
    for (const NameAttribute& entry : attributes) {
        // A change of RDN number opens a new group, so attributes numbered 0, 0, 1 give one group
        // of two and one of one. The empty check is needed because lastRdn starts at 0, which may
        // also be the first attribute's number.
        if (rdns.empty() || entry.rdn != lastRdn) {
            rdns.emplace_back();
            lastRdn = entry.rdn;
        }
        bool encoded = false;
        std::string value = valueText(entry, &encoded);
        // The "#" form of an encoding stands unquoted, a text never does.
        if (quoting && !encoded && needsQuotes(value)) {
            value = quoted(value);
        }
        std::string attribute;
        // The simple format prints values without keys; every other format goes through keyOf.
        if (format == CERT_SIMPLE_NAME_STR) {
            attribute = std::move(value);
        } else {
            attribute = keyOf(attributeOid(entry), format) + "=" + value;
        }
        rdns.back().push_back(std::move(attribute));
    }
    // Only the RDNs change places; attributes inside one keep their order. "C=X, O=A + OU=B"
    // becomes "O=A + OU=B, C=X".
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
    // The count includes the terminator: "abc" needs 4.
    const auto needed = static_cast<DWORD>(text.size() + 1);
    if (!out || size == 0) {
        return needed;
    }
    // For "abc" and a buffer of 3, copied is 2, so "ab" and a terminator are written and 3 is
    // returned. With a buffer of 10 the result is 4. A cut text sets no error.
    const DWORD copied = needed <= size ? needed - 1 : size - 1;
    std::memcpy(out, text.data(), copied);
    out[copied] = '\0';
    return copied + 1;
}

// The result points into the vector, so it is valid only while that vector lives unchanged; NULL
// when no attribute has the OID.
const NameAttribute* firstAttribute(const std::vector<NameAttribute>& attributes, const char* oid) {
    for (const NameAttribute& attribute : attributes) {
        if (attributeOid(attribute) == oid) {
            return &attribute;
        }
    }
    return nullptr;
}

// The first e-mail address of the subject's (or issuer's) alternative name:
// the one extension of that kind (none when it occurs twice), decoded.
bool alternativeEmail(const CertificateData& data, bool issuer, std::string& out) {
    const char* oid = issuer ? "2.5.29.18" : "2.5.29.17";
    const CERT_EXTENSION* found = nullptr;
    for (const CERT_EXTENSION& extension : std::span(data.info.rgExtension, data.info.cExtension)) {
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
            const ASN1_IA5STRING* address = name->d.rfc822Name;
            const BYTE* content = ASN1_STRING_get0_data(address);
            const auto length = static_cast<std::size_t>(ASN1_STRING_length(address));
            out = valueText(ASN1_STRING_type(address), content, length, content, length);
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
    std::vector<NameAttribute> attributes;
    decodeName(blob, attributes);  // none for an unreadable name
    // The outer loop runs over the kinds, so preference beats position: "O=A, CN=b" displays as
    // "b". The value comes straight from valueText and carries no quotes.
    for (const char* oid : {kCommonName, kOrganizationalUnit, kOrganization, kEmail}) {
        if (const NameAttribute* attribute = firstAttribute(attributes, oid)) {
            return valueText(*attribute);
        }
    }
    std::string email;
    if (alternativeEmail(data, issuer, email)) {
        return email;
    }
    // A name with nothing but C=X, and no alternative e-mail address, displays as "X".
    if (!attributes.empty()) {
        return valueText(attributes.front());
    }
    return {};
}

}  // namespace

// Gives the same empty string for an empty and for an unreadable name and sets no error;
// CertNameToStrA decodes for itself because it has to tell them apart.
std::string nameToString(const CERT_NAME_BLOB& blob, DWORD strType) {
    std::vector<NameAttribute> attributes;
    return decodeName(blob, attributes) ? renderName(attributes, strType) : std::string();
}

}  // namespace keystead::platform::crypto

using namespace keystead::platform::crypto;

extern "C" DWORD CertNameToStrA(DWORD certEncodingType, PCERT_NAME_BLOB name, DWORD strType,
                                LPSTR psz, DWORD csz) {
    return keystead::platform::cBoundary(0, [&]() -> DWORD {
        try {
            if (!name) {
                SetLastError(ERROR_INVALID_PARAMETER);
                // Empty text makes deliver return 1, with or without a buffer.
                return deliver({}, psz, csz);
            }
            std::vector<NameAttribute> attributes;
            const bool decoded = decodeName(*name, attributes);
            // An empty name is valid and gives empty text without an error; only bytes that do not
            // decode set one. Either way the result is 1, so a caller has to look at the last
            // error.
            if (!decoded && name->cbData != 0) {
                SetLastError(CRYPT_E_ASN1_BADTAG);
            }
            return deliver(decoded ? renderName(attributes, strType) : std::string(), psz, csz);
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
                    return deliver(holder->data->renderedName(
                                       issuer, type, 0,
                                       [&] { return simpleDisplayName(*holder->data, issuer); }),
                                   nameString, nameStringSize);
                case CERT_NAME_RDN_TYPE: {
                    const DWORD strType =
                        typePara ? *static_cast<DWORD*>(typePara) : CERT_X500_NAME_STR;
                    return deliver(
                        holder->data->renderedName(issuer, type, strType,
                                                   [&] { return nameToString(blob, strType); }),
                        nameString, nameStringSize);
                }
                case CERT_NAME_ATTR_TYPE:
                    if (typePara) {
                        std::vector<NameAttribute> attributes;
                        if (decodeName(blob, attributes)) {
                            if (const NameAttribute* attribute = firstAttribute(
                                    attributes, static_cast<const char*>(typePara))) {
                                text = valueText(*attribute);
                            }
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
