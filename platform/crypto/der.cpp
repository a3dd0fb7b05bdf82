// OBJECT IDENTIFIER checks and text, without an ASN1_OBJECT per OID.
#include "der.h"

#include <openssl/objects.h>

#include <charconv>

#include "platform/openssl_owners.h"

namespace keystead::platform::crypto {
namespace {

// OBJ_obj2txt writes nothing for an encoding longer than this.
constexpr std::size_t kLongestOid = 586;
// The text as OBJ_obj2txt leaves it in the 128-byte buffer it is given.
constexpr std::size_t kOidTextLimit = 127;

// The general road, for sub-identifiers too large for 64 bits.
std::string dottedOidBySsl(const BYTE* content, std::size_t length) {
    // d2i_ASN1_OBJECT reads a whole element, so the tag and length are put back in front of the
    // content.
    std::string encoded = {'\x06'};
    if (length < 0x80) {
        encoded += static_cast<char>(length);
    } else {
        // Two length octets reach past kLongestOid: 586 bytes give 82 02 4A. A length of 200 gives
        // 82 00 C8, longer than needed but accepted by OpenSSL's reader.
        encoded += '\x82';
        encoded += static_cast<char>(length >> 8);
        encoded += static_cast<char>(length & 0xFF);
    }
    encoded.append(reinterpret_cast<const char*>(content), length);
    const auto* p = reinterpret_cast<const unsigned char*>(encoded.data());
    const ossl::Asn1ObjectPtr decoded(
        d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(encoded.size())));
    if (!decoded) {
        return {};
    }
    char text[kOidTextLimit + 1] = {};
    OBJ_obj2txt(text, sizeof text, decoded.get(), 1);
    return text;
}

void appendNumber(std::string& text, std::uint64_t value) {
    // The largest 64-bit value has twenty digits, so to_chars cannot run out of room.
    char digits[20];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, written.ptr);
}

}  // namespace

bool isObjectIdentifier(const BYTE* content, std::size_t length) {
    if (length == 0 || (content[length - 1] & 0x80)) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        // 0x80 is padding only where a sub-identifier starts: at the front or after a byte with a
        // clear high bit. In 81 80 01 it is an ordinary middle byte.
        if (content[i] == 0x80 && (i == 0 || !(content[i - 1] & 0x80))) {
            return false;
        }
    }
    return true;
}

std::string dottedOid(const BYTE* content, std::size_t length) {
    if (length > kLongestOid) {
        return {};
    }
    std::string text;
    text.reserve(32);
    bool first = true;
    for (std::size_t i = 0; i < length;) {
        std::uint64_t value = 0;
        for (;;) {
            // Tested before the shift, which would push out any of the top seven bits that are
            // set. The other road starts again from the whole content, so the text built so far is
            // dropped.
            if (value > (UINT64_MAX >> 7)) {
                return dottedOidBySsl(content, length);
            }
            const BYTE c = content[i++];
            value = (value << 7) | (c & 0x7F);
            if (!(c & 0x80)) {
                break;
            }
            // The content ended inside a sub-identifier; another pass would read beyond it.
            if (i == length) {
                return {};
            }
        }
        if (first) {
            first = false;
            // The first sub-identifier packs two numbers as 40 * top + second, and only top 2
            // allows a second above 39. 0x2A is 42 and gives 1.2; 88 37 is 1079 and gives 2.999.
            const std::uint64_t top = value >= 80 ? 2 : value / 40;
            appendNumber(text, top);
            value -= top * 40;
        }
        text += '.';
        appendNumber(text, value);
    }
    if (text.size() > kOidTextLimit) {
        text.resize(kOidTextLimit);
    }
    return text;
}

}  // namespace keystead::platform::crypto
