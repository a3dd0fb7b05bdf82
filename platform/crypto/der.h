// The DER reading that certificate contexts and names share: one element at
// a time, definite lengths only, and the few primitive values whose checks
// must be the ones OpenSSL's decoder makes, so that a certificate taken
// here is one that a whole-certificate parse takes too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/crypt.h"

namespace keystead::platform::crypto {

// One DER element: its identifier octet, its content and the byte after it.
struct DerElement {
    BYTE tag = 0;
    const BYTE* content = nullptr;
    std::size_t length = 0;
    const BYTE* begin = nullptr;
    const BYTE* end = nullptr;
};

// Reads the element at cursor (low tag numbers, a definite length of up to
// four length octets, within limit) and moves cursor past it.
inline bool readElement(const BYTE*& cursor, const BYTE* limit, DerElement& element) {
    const BYTE* p = cursor;
    if (limit - p < 2) {
        return false;
    }
    element.begin = p;
    element.tag = *p++;
    if ((element.tag & 0x1F) == 0x1F) {
        return false;  // high tag numbers do not occur in a certificate's frame
    }
    std::size_t length = *p++;
    if (length & 0x80) {
        const int count = static_cast<int>(length & 0x7F);
        // As OpenSSL's reader: one byte more than the length octets must be
        // left, even for an empty content.
        if (count == 0 || count > 4 || limit - p < count + 1) {
            return false;
        }
        length = 0;
        for (int i = 0; i < count; ++i) {
            length = (length << 8) | *p++;
        }
    }
    if (static_cast<std::size_t>(limit - p) < length) {
        return false;
    }
    element.content = p;
    element.length = length;
    element.end = p + length;
    cursor = element.end;
    return true;
}

// An OBJECT IDENTIFIER's content as the decoder takes it: at least one
// byte, the last one ending a sub-identifier, no sub-identifier padded with
// a leading 0x80.
bool isObjectIdentifier(const BYTE* content, std::size_t length);

// The dotted number of a valid OBJECT IDENTIFIER's content, as
// OBJ_obj2txt(no_name) writes it into a 128-byte buffer.
std::string dottedOid(const BYTE* content, std::size_t length);

}  // namespace keystead::platform::crypto
