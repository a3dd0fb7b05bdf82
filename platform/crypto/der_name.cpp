// Names read from their DER with the checks of OpenSSL's name decoder, and
// their values as text the way ASN1_STRING_to_UTF8 converts them.
#include "der_name.h"

#include "der.h"
#include "platform/text.h"

namespace keystead::platform::crypto {
namespace {

// The name decoder reads at most this much of a name.
constexpr std::size_t kLongestName = 1024 * 1024;

bool isUnicode(std::uint32_t value) {
    return value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
}

bool isUtf8(const BYTE* content, std::size_t length) {
    return platform::isUtf8(std::string_view(reinterpret_cast<const char*>(content), length));
}

// Characters of `width` bytes each, most significant first, all Unicode.
bool isWideText(const BYTE* p, std::size_t length, std::size_t width) {
    if (length % width != 0) {
        return false;
    }
    for (std::size_t i = 0; i < length; i += width) {
        std::uint32_t value = 0;
        for (std::size_t b = 0; b < width; ++b) {
            value = (value << 8) | p[i + b];
        }
        if (!isUnicode(value)) {
            return false;
        }
    }
    return true;
}

// A value of the types the name decoder allows (its printable-string set,
// which holds BIT STRING, SEQUENCE and the types it does not know), with
// the checks it and its canonical form make.
bool isNameValue(const DerElement& value) {
    if (value.tag & 0xC0) {
        return false;  // universal class only
    }
    const bool constructed = (value.tag & 0x20) != 0;
    switch (value.tag & 0x1F) {
        case 16:  // SEQUENCE, taken as it stands
            return constructed;
        case 3:  // BIT STRING: the unused-bits octet, at most 7
            return !constructed && value.length >= 1 && value.content[0] <= 7;
        case 12:  // UTF8String
            return !constructed && isUtf8(value.content, value.length);
        case 28:  // UniversalString
            return !constructed && isWideText(value.content, value.length, 4);
        case 30:  // BMPString
            return !constructed && isWideText(value.content, value.length, 2);
        case 18:  // NumericString
        case 19:  // PrintableString
        case 20:  // T61String
        case 22:  // IA5String
        case 7:   // types the decoder keeps as unknown strings
        case 8:
        case 9:
        case 11:
        case 13:
        case 14:
        case 15:
        case 29:
            return !constructed;
        default:
            return false;
    }
}

void appendLength(std::string& out, std::size_t length) {
    if (length < 0x80) {
        out += static_cast<char>(length);
        return;
    }
    int count = 0;
    for (std::size_t rest = length; rest; rest >>= 8) {
        ++count;
    }
    out += static_cast<char>(0x80 | count);
    for (int i = count - 1; i >= 0; --i) {
        out += static_cast<char>((length >> (8 * i)) & 0xFF);
    }
}

std::string hexOf(const BYTE* data, std::size_t length) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(1 + 2 * length);
    out += '#';
    for (std::size_t i = 0; i < length; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    return out;
}

}  // namespace

namespace {

bool appendName(const BYTE* data, std::size_t size, std::vector<NameAttribute>& attributes) {
    const BYTE* limit = data + size;
    const BYTE* p = data;
    DerElement name;
    // SEQUENCE OF and SET OF are taken in primitive form too, as the decoder
    // takes them.
    if (size > kLongestName || !readElement(p, limit, name) || (name.tag & ~0x20) != 0x10 ||
        p != limit) {
        return false;
    }
    std::size_t rdn = 0;
    for (p = name.content; p < name.end; ++rdn) {
        DerElement set;
        if (!readElement(p, name.end, set) || (set.tag & ~0x20) != 0x11) {
            return false;
        }
        for (const BYTE* q = set.content; q < set.end;) {
            DerElement sequence, oid, value;
            if (!readElement(q, set.end, sequence) || sequence.tag != 0x30) {
                return false;
            }
            const BYTE* r = sequence.content;
            if (!readElement(r, sequence.end, oid) || oid.tag != 0x06 ||
                !isObjectIdentifier(oid.content, oid.length) ||
                !readElement(r, sequence.end, value) || r != sequence.end || !isNameValue(value)) {
                return false;
            }
            attributes.push_back(NameAttribute{rdn, oid.content, oid.length, value.tag,
                                               value.content, value.length, value.begin,
                                               static_cast<std::size_t>(value.end - value.begin)});
        }
    }
    return true;
}

}  // namespace

bool readName(const BYTE* data, std::size_t size, std::vector<NameAttribute>& attributes) {
    attributes.clear();
    if (!appendName(data, size, attributes)) {
        attributes.clear();  // nothing of a name that is not read whole
        return false;
    }
    return true;
}

bool characterText(int type, const BYTE* content, std::size_t length, std::string& out) {
    out.clear();
    switch (type) {
        case 12:  // UTF8String: taken as it is when it is UTF-8
            if (!isUtf8(content, length)) {
                return false;
            }
            out.assign(reinterpret_cast<const char*>(content), length);
            return true;
        case 18:  // one byte per character (ISO 8859-1)
        case 19:
        case 20:
        case 22:
        case 26:
            out.reserve(length);
            for (std::size_t i = 0; i < length; ++i) {
                platform::appendUtf8(content[i], out);
            }
            return true;
        case 28:    // UniversalString
        case 30: {  // BMPString
            const std::size_t width = type == 28 ? 4 : 2;
            if (!isWideText(content, length, width)) {
                return false;
            }
            for (std::size_t i = 0; i < length; i += width) {
                std::uint32_t value = 0;
                for (std::size_t b = 0; b < width; ++b) {
                    value = (value << 8) | content[i + b];
                }
                platform::appendUtf8(value, out);
            }
            return true;
        }
        default:
            return false;
    }
}

std::string encodedValueText(int type, const BYTE* content, std::size_t length,
                             const BYTE* encoding, std::size_t encodingLength) {
    if (type == 16) {
        return hexOf(encoding, encodingLength);
    }
    std::string der;
    der += static_cast<char>(type);
    if (type == 3) {
        // The unused bits are cleared again, and an empty string has none.
        const std::size_t bits = length > 1 ? content[0] : 0;
        appendLength(der, length);
        der += static_cast<char>(bits);
        if (length > 1) {
            der.append(reinterpret_cast<const char*>(content + 1), length - 1);
            der.back() = static_cast<char>(static_cast<BYTE>(der.back()) & (0xFF << bits));
        }
    } else {
        appendLength(der, length);
        der.append(reinterpret_cast<const char*>(content), length);
    }
    return hexOf(reinterpret_cast<const BYTE*>(der.data()), der.size());
}

}  // namespace keystead::platform::crypto
