// The Base64 and hexadecimal codecs. The input is both raw bytes to encode
// and text to decode:
//   - Encode then Decode gives the bytes back; the text has 4 characters per
//     3 bytes (the last group padded with "=") and CR LF after every 76;
//   - Decode of any text: at most 3 bytes per 4 alphabet characters, a block
//     of *length + 1 zero-filled bytes, and its output encodes back to the
//     alphabet characters it read;
//   - Binary2Ascii gives 2 upper-case digits per byte, and my_hex2bin /
//     hexToBinary read them back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "toolkit/codec.h"

namespace {

bool isAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

void encodeAndDecode(const unsigned char* data, int size) {
    char* text = CBase64Utils::Encode(data, size);
    FUZZ_CHECK(text);
    std::string encoded(text);
    std::free(text);
    std::string plain;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '\r') {
            FUZZ_CHECK(i + 1 < encoded.size() && encoded[i + 1] == '\n');
            FUZZ_CHECK(plain.size() % 76 == 0 && !plain.empty());
            ++i;
            continue;
        }
        plain += encoded[i];
    }
    FUZZ_CHECK(plain.size() == static_cast<std::size_t>((size + 2) / 3 * 4));
    int length = static_cast<int>(encoded.size());
    unsigned char* decoded = CBase64Utils::Decode(encoded.c_str(), &length);
    FUZZ_CHECK(decoded);
    FUZZ_CHECK(length == size);
    FUZZ_CHECK(size == 0 || std::memcmp(decoded, data, static_cast<std::size_t>(size)) == 0);
    FUZZ_CHECK(decoded[length] == 0);
    std::free(decoded);
}

void decodeAnyText(const unsigned char* data, int size) {
    // A page's text ends at its first NUL.
    std::string text(reinterpret_cast<const char*>(data),
                     strnlen(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)));
    int length = static_cast<int>(text.size());
    unsigned char* decoded = CBase64Utils::Decode(text.c_str(), &length);
    FUZZ_CHECK(decoded);
    // The characters that count: the alphabet up to the first "=" or NUL.
    std::string alphabet;
    for (char c : text) {
        if (c == '=') {
            break;
        }
        if (isAlphabet(c)) {
            alphabet += c;
        }
    }
    FUZZ_CHECK(length >= 0);
    FUZZ_CHECK(static_cast<std::size_t>(length) <= alphabet.size() * 3 / 4);
    FUZZ_CHECK(decoded[length] == 0);
    // Re-encoded, the whole groups read come back as they were.
    char* again = CBase64Utils::Encode(decoded, length);
    FUZZ_CHECK(again);
    std::string plain;
    for (const char* p = again; *p; ++p) {
        if (*p != '\r' && *p != '\n') {
            plain += *p;
        }
    }
    const std::size_t whole = static_cast<std::size_t>(length) / 3 * 4;
    FUZZ_CHECK(plain.compare(0, whole, alphabet, 0, whole) == 0);
    std::free(again);
    std::free(decoded);
}

void hexBothWays(const unsigned char* data, int size) {
    std::vector<char> hex(static_cast<std::size_t>(size) * 2 + 1, '\x7f');
    int hexLength = -1;
    FUZZ_CHECK(CConvertASCII::Binary2Ascii(data, size, hex.data(), &hexLength) == 0);
    FUZZ_CHECK(hexLength == size * 2);
    for (int i = 0; i < hexLength; ++i) {
        const char c = hex[static_cast<std::size_t>(i)];
        FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    }
    FUZZ_CHECK(isHexString(hex.data(), hexLength) == 0);
    std::vector<unsigned char> back(static_cast<std::size_t>(size) + 1);
    int backLength = 0;
    FUZZ_CHECK(CConvertASCII::my_hex2bin(hex.data(), hexLength, back.data(), &backLength) == 0);
    FUZZ_CHECK(backLength == size);
    FUZZ_CHECK(size == 0 || std::memcmp(back.data(), data, static_cast<std::size_t>(size)) == 0);
    std::vector<unsigned char> again(static_cast<std::size_t>(size) + 1);
    FUZZ_CHECK(hexToBinary(hex.data(), hexLength, again.data()) == 0);
    FUZZ_CHECK(size == 0 || std::memcmp(again.data(), data, static_cast<std::size_t>(size)) == 0);
}

void hexOfAnyText(const unsigned char* data, int size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<unsigned char> out(static_cast<std::size_t>(size + 1) / 2 + 1);
    int outLength = 0;
    const int rc = CConvertASCII::my_hex2bin(text, size, out.data(), &outLength);
    FUZZ_CHECK(outLength >= 0 && outLength <= (size + 1) / 2);
    if (isHexString(text, size) == 0) {
        FUZZ_CHECK(rc == 0);
        FUZZ_CHECK(outLength == (size + 1) / 2);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) {
        return 0;
    }
    const int length = static_cast<int>(size);
    encodeAndDecode(data, length);
    decodeAnyText(data, length);
    hexBothWays(data, length);
    hexOfAnyText(data, length);
    return 0;
}
