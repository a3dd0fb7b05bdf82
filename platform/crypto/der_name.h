// A Name read straight from its DER, without building OpenSSL's name
// object: the attributes in encoded order with their RDN, and their values
// as text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/crypt.h"

namespace keystead::platform::crypto {

// One AttributeTypeAndValue, pointing into the name's bytes.
struct NameAttribute {
    std::size_t rdn = 0;        // the index of its RDN (SET) among the name's RDNs
    const BYTE* oid = nullptr;  // the type's OBJECT IDENTIFIER content
    std::size_t oidLength = 0;
    BYTE tag = 0;                 // the value's identifier octet
    const BYTE* value = nullptr;  // the value's content
    std::size_t valueLength = 0;
    const BYTE* encoding = nullptr;  // the value's whole element
    std::size_t encodingLength = 0;
};

// Reads the Name element that fills [data, data + size). True only for a
// name that OpenSSL's name decoder takes too: the value types it allows,
// character strings it can convert to UTF-8. A name in BER's constructed
// string form is refused, although that decoder would join it: no DER name
// holds one. `attributes` is empty after a refusal.
bool readName(const BYTE* data, std::size_t size, std::vector<NameAttribute>& attributes);

// A string value of universal type `type` with content [content, +length]
// as UTF-8, converted as ASN1_STRING_to_UTF8 converts it; false for a type
// that is no character string or for characters that do not convert.
bool characterText(int type, const BYTE* content, std::size_t length, std::string& out);

// "#" and the hexadecimal of the value's encoding, as i2d_ASN1_TYPE writes
// the decoded value out again (a SEQUENCE as it stands, any other value
// under its own tag with the shortest length).
std::string encodedValueText(int type, const BYTE* content, std::size_t length,
                             const BYTE* encoding, std::size_t encodingLength);

}  // namespace keystead::platform::crypto
