// The PIN block's hexadecimal key input: a page's modulusBits, modulus and
// exponent text through CPasswordClient::get_PubKeyFromPubKeyInfo.
//
// Input: two bytes of modulusBits and two of the modulus text's length (both
// little-endian), then the modulus text and the exponent text.
//
// Contract: the result is 0, 1, 2 or 3; 0 only for texts of hexadecimal
// digits alone whose modulus, without leading zero bytes, is modulusBits / 8
// long; 3 exactly when a text holds a character that is no hexadecimal
// digit; my_hex2bin of a digit text and Binary2Ascii give the text back in
// capitals, with a leading "0" for an odd length.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "check.h"
#include "hushbox/password_client.h"
#include "toolkit/codec.h"

namespace {

bool allHex(const std::string& text) {
    return text.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

void checkRoundTrip(const std::string& text) {
    std::string bytes(text.size() / 2 + 1, '\0');
    int count = -1;
    const int rc =
        CConvertASCII::my_hex2bin(text.c_str(), static_cast<int>(text.size()),
                                  reinterpret_cast<unsigned char*>(bytes.data()), &count);
    FUZZ_CHECK(rc == (allHex(text) ? 0 : -1));
    FUZZ_CHECK(count >= 0 && count <= static_cast<int>((text.size() + 1) / 2));
    if (rc == 0) {
        std::string back(2 * static_cast<std::size_t>(count), '\0');
        int length = 0;
        CConvertASCII::Binary2Ascii(reinterpret_cast<unsigned char*>(bytes.data()), count,
                                    back.data(), &length);
        const std::string expected = upper(text.size() % 2 ? "0" + text : text);
        FUZZ_CHECK(back == expected);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4 || size > (1 << 16)) {
        return 0;
    }
    const int bits = data[0] | data[1] << 8;
    const std::size_t split = data[2] | data[3] << 8;
    const std::string rest(reinterpret_cast<const char*>(data + 3), size - 3);
    // The texts a page hands on end at their first NUL.
    std::string modulus = rest.substr(0, std::min(split, rest.size()));
    std::string exponent = rest.substr(std::min(split, rest.size()));
    modulus = modulus.c_str();
    exponent = exponent.c_str();
    checkRoundTrip(modulus);
    checkRoundTrip(exponent);

    CPasswordClient client;
    const int rc = client.get_PubKeyFromPubKeyInfo(bits, modulus.c_str(), exponent.c_str());
    const bool hex = allHex(modulus) && allHex(exponent);
    FUZZ_CHECK(rc == 0 || rc == 1 || rc == 2 || rc == 3);
    FUZZ_CHECK((rc == 3) == !hex);
    FUZZ_CHECK(rc != 0 || (bits % 8 == 0 && modulus.size() >= 2));
    FUZZ_CHECK(std::strlen(client.getErrMsg()) < 512);
    return 0;
}
