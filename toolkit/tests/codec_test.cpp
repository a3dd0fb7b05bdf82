/*
 * Checks the Base64 and hexadecimal converters against literal results, against OpenSSL and by
 * round trips. The encode and decode helpers hold the returned buffers in HeapPtr and hand back
 * std::string values, so bytes of zero can be compared too. bytesOf supplies the same binary input
 * on every run, and the case tables reach the converters through these helpers or directly. Output
 * buffers for the hex conversions are filled with a marker byte first, so a write past the
 * expected bytes shows.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "toolkit/codec.h"
#include "toolkit/heap.h"

namespace {

using keystead::HeapPtr;

// A null result becomes "<null>", which keeps a failed call apart from the empty text that empty
// input gives.
std::string encode(const std::string& bytes) {
    HeapPtr<char> text(CBase64Utils::Encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                            static_cast<int>(bytes.size())));
    return text ? std::string(text.get()) : std::string("<null>");
}

// The length goes in as the number of characters to read and comes back as the number of bytes
// decoded. It is taken by value, so the caller's number does not change.
std::string decode(const std::string& text, int length) {
    HeapPtr<unsigned char> bytes(CBase64Utils::Decode(text.data(), &length));
    // For "YWJj" the length is 3 by now, so this reads index 3: the buffer must hold at least one
    // byte more than was decoded.
    EXPECT_EQ(bytes.get()[length], 0) << "the byte after the decoded ones stays zero";
    return std::string(reinterpret_cast<const char*>(bytes.get()),
                       static_cast<std::size_t>(length));
}

std::string decode(const std::string& text) {
    return decode(text, static_cast<int>(text.size()));
}

std::string bytesOf(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        // The values run 3, 10, 17 and so on, and wrap past 255: index 36 gives 255, index 37
        // gives 6. Because 7 is odd, 256 bytes in a row contain each byte value exactly once.
        s[i] = static_cast<char>(i * 7 + 3);
    }
    return s;
}

// EVP_EncodeBlock writes no line breaks, so they have to go before the two encodings can be
// compared.
std::string stripLineBreaks(std::string s) {
    std::erase(s, '\r');
    std::erase(s, '\n');
    return s;
}

struct EncodeCase {
    std::string input;
    std::string expected;
};

class Base64Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Base64Encode, WritesTheExpectedText) {
    EXPECT_EQ(encode(GetParam().input), GetParam().expected);
}

// Three bytes need no padding, two need one "=" and one needs two. The last case reaches the end
// of the alphabet: 00 FF FE splits into the six-bit values 0, 15, 63 and 62, which are "A", "P",
// "/" and "+".
INSTANTIATE_TEST_SUITE_P(Short, Base64Encode,
                         ::testing::Values(EncodeCase{"abc", "YWJj"}, EncodeCase{"ab", "YWI="},
                                           EncodeCase{"a", "YQ=="}, EncodeCase{"", ""},
                                           EncodeCase{std::string("\0\xFF\xFE", 3), "AP/+"}));

TEST(Base64Encode, BreaksLinesAfterEvery76Characters) {
    // 57 bytes are 19 groups of three, so 76 characters: a line that is exactly full still gets
    // its break, 78 in all.
    const std::string line57 = encode(bytesOf(57));
    ASSERT_EQ(line57.size(), 78u);
    EXPECT_EQ(line57.substr(76), "\r\n");

    // The byte left over becomes a group of four at offset 78, two characters and "==". A short
    // last line gets no break.
    const std::string line58 = encode(bytesOf(58));
    ASSERT_EQ(line58.size(), 76u + 2 + 4);
    EXPECT_EQ(line58.substr(76, 2), "\r\n");
    EXPECT_EQ(line58.substr(80), "==");

    // The second line starts at 78, so its own break stands at 78 + 76 = 154.
    const std::string line114 = encode(bytesOf(114));
    ASSERT_EQ(line114.size(), 2u * 78);
    EXPECT_EQ(line114.substr(76, 2), "\r\n");
    EXPECT_EQ(line114.substr(154), "\r\n");
}

TEST(Base64Encode, AgreesWithOpenSslOverManyLengths) {
    // The lengths lie on and beside the line limits at 57 and 114 bytes, and cover each remainder
    // of a division by three.
    for (std::size_t n : {1u, 2u, 3u, 56u, 57u, 58u, 113u, 114u, 115u, 1000u, 4096u}) {
        const std::string bytes = bytesOf(n);
        // Four characters for each started group of three, plus the NUL that EVP_EncodeBlock
        // appends: 58 bytes need 4 * 20 + 1 = 81.
        std::vector<unsigned char> reference(4 * ((n + 2) / 3) + 1);
        EVP_EncodeBlock(reference.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int>(n));
        EXPECT_EQ(stripLineBreaks(encode(bytes)), reinterpret_cast<const char*>(reference.data()))
            << n;
        EXPECT_EQ(decode(encode(bytes)), bytes) << n;
    }
}

struct DecodeCase {
    std::string text;
    std::string expected;
};

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, GivesTheExpectedBytes) {
    EXPECT_EQ(decode(GetParam().text), GetParam().expected);
}

// Characters outside the alphabet are skipped, even inside a group, and the first "=" ends the
// text. An incomplete group gives its whole bytes only: "YW" carries 12 bits and so one byte, "Y"
// carries 6 and none. The bytes 0x80, 0xFF and 0xC3 are negative where char is signed and must be
// skipped all the same.
INSTANTIATE_TEST_SUITE_P(
    Texts, Base64Decode,
    ::testing::Values(DecodeCase{"YWJj", "abc"}, DecodeCase{"YWI=", "ab"}, DecodeCase{"YW", "a"},
                      DecodeCase{"Y", ""}, DecodeCase{"YQ==YWJj", "a"}, DecodeCase{"=YWJj", ""},
                      DecodeCase{"", ""}, DecodeCase{"YW\r\nJj", "abc"},
                      DecodeCase{" Y\tW J j ", "abc"}, DecodeCase{"Y\x80W\xFFJ\xC3j", "abc"},
                      DecodeCase{std::string("YW\0Jj", 5), "abc"}, DecodeCase{"YWJj\r\n", "abc"},
                      DecodeCase{"!@#$%^&*", ""}));

TEST(Base64Decode, ReadsOnlyTheGivenNumberOfCharacters) {
    // The whole text would give "abcdef"; the count of 4 ends it after the first group.
    EXPECT_EQ(decode("YWJjZGVm", 4), "abc");
    EXPECT_EQ(decode("Y W Jj", 4), "a");  // "Y W " holds two alphabet characters
    EXPECT_EQ(decode("YWJj", 0), "");
}

TEST(Base64Decode, MultiLineTextDecodesLikeTheTextWithoutBreaks) {
    const std::string bytes = bytesOf(1000);
    // 1000 bytes give 1336 characters, so 17 full lines and a rest of 44. As 76 is a multiple of
    // four, these breaks fall between groups.
    const std::string text = encode(bytes);
    EXPECT_EQ(decode(text), bytes);
    EXPECT_EQ(decode(stripLineBreaks(text)), bytes);
}

TEST(Binary2Ascii, WritesUpperCaseHexAndTheCount) {
    const unsigned char data[] = {0x00, 0xAB, 0xFF};
    char out[8] = {};
    int count = -1;
    EXPECT_EQ(CConvertASCII::Binary2Ascii(data, 3, out, &count), 0);
    EXPECT_STREQ(out, "00ABFF");
    EXPECT_EQ(count, 6);

    // With no input not even a terminator is written, so the "x" stays. The count still holds 6
    // from the call before, which shows that it is set to 0.
    char untouched[4] = {'x', 0};
    EXPECT_EQ(CConvertASCII::Binary2Ascii(data, 0, untouched, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(untouched, "x");
    EXPECT_STREQ(CConvertASCII::getErrMsg(), "");
}

struct HexCase {
    std::string text;
    int result;
    std::string bytes;
};

class HexToBinary : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexToBinary, ConvertsOrRefuses) {
    const HexCase& c = GetParam();
    // One byte more than the result needs, so the marker 0x55 after it can be checked.
    std::string out(c.text.size() / 2 + 1, '\x55');
    EXPECT_EQ(hexToBinary(c.text.data(), static_cast<int>(c.text.size()),
                          reinterpret_cast<unsigned char*>(out.data())),
              c.result);
    // After a refusal the content of the buffer is left open, so only the result is compared.
    if (c.result == 0) {
        EXPECT_EQ(out.substr(0, c.bytes.size()), c.bytes);
        EXPECT_EQ(out[c.bytes.size()], '\x55') << "nothing written past length / 2 bytes";
    }
}

// An odd length is refused here, while my_hex2bin accepts it. "0 12" has an even length, so it is
// the blank that gets it refused.
INSTANTIATE_TEST_SUITE_P(Texts, HexToBinary,
                         ::testing::Values(HexCase{"0aFf", 0, "\x0a\xff"}, HexCase{"abc", -1, ""},
                                           HexCase{"0g", -1, ""}, HexCase{"", 0, ""},
                                           HexCase{"00AB", 0, std::string("\0\xab", 2)},
                                           HexCase{"0 12", -1, ""}, HexCase{"zz", -1, ""}));

TEST(IsHexString, ChecksOnlyTheGivenRange) {
    // 0 means that all the characters are hex digits and -1 that one is not, so the result must
    // not be used as a bool.
    EXPECT_EQ(isHexString("09afAF", 6), 0);
    EXPECT_EQ(isHexString("09xx", 2), 0);
    EXPECT_EQ(isHexString("09xx", 3), -1);
    EXPECT_EQ(isHexString("", 0), 0);
}

TEST(BinaryToHex, MatchesBinary2Ascii) {
    // These 256 bytes hold each byte value once, so both converters and the way back are compared
    // over their full range.
    const std::string bytes = bytesOf(256);
    std::string a(512, '\0'), b(512, '\0');
    int count = 0;
    binaryToHex(reinterpret_cast<const unsigned char*>(bytes.data()), 256, a.data());
    CConvertASCII::Binary2Ascii(reinterpret_cast<const unsigned char*>(bytes.data()), 256, b.data(),
                                &count);
    EXPECT_EQ(a, b);
    EXPECT_EQ(count, 512);
    std::string back(256, '\0');
    ASSERT_EQ(hexToBinary(a.data(), 512, reinterpret_cast<unsigned char*>(back.data())), 0);
    EXPECT_EQ(back, bytes);
}

// my_hex2bin: the bytes converted, the count, the result and the error text.
struct Hex2BinCase {
    std::string text;
    int result;
    std::string bytes;
};

class MyHex2Bin : public ::testing::TestWithParam<Hex2BinCase> {};

TEST_P(MyHex2Bin, ConvertsUpToTheFirstRefusedDigit) {
    const Hex2BinCase& c = GetParam();
    // An odd length rounds up, and one marker byte must follow: "3" gives one byte, and 1 / 2 + 2
    // leaves room for two.
    std::string out(c.text.size() / 2 + 2, '\x55');
    // The count starts at 99 to show that it is written on failure too: "zz" must set it to 0.
    int count = 99;
    EXPECT_EQ(CConvertASCII::my_hex2bin(c.text.c_str(), static_cast<int>(c.text.size()),
                                        reinterpret_cast<unsigned char*>(out.data()), &count),
              c.result);
    ASSERT_EQ(count, static_cast<int>(c.bytes.size()));
    EXPECT_EQ(out.substr(0, c.bytes.size()), c.bytes);
    EXPECT_EQ(out[c.bytes.size()], '\x55') << "nothing written past the bytes counted";
    if (c.result != 0) {
        EXPECT_STREQ(CConvertASCII::getErrMsg(),
                     "<<CConvertASCII::my_ctoi>>Input data error!error code:-1");
    }
}

// A byte counts only when both its digits are accepted: in "0a1 " the 1 is good but the blank is
// not, so only 0x0a is reported.
INSTANTIATE_TEST_SUITE_P(Texts, MyHex2Bin,
                         ::testing::Values(Hex2BinCase{"0a1B", 0, "\x0a\x1b"},
                                           // An odd length reads as if there were a leading zero.
                                           Hex2BinCase{"0a1", 0, std::string("\x00\xa1", 2)},
                                           Hex2BinCase{"10001", 0, std::string("\x01\x00\x01", 3)},
                                           Hex2BinCase{"3", 0, "\x03"}, Hex2BinCase{"", 0, ""},
                                           // G to Z are no digits: the conversion stops there.
                                           Hex2BinCase{"0aG1", -1, "\x0a"},
                                           Hex2BinCase{"zz", -1, ""},
                                           Hex2BinCase{"0a1 ", -1, "\x0a"},
                                           Hex2BinCase{"g0a", -1, ""},
                                           Hex2BinCase{"0a\xc3\xa9", -1, "\x0a"}));

TEST(MyCtoi, TakesTheSixteenDigitsOnly) {
    for (const char* digits : {"0123456789ABCDEF", "0123456789abcdef"}) {
        for (int i = 0; i < 16; ++i) {
            int value = -5;
            EXPECT_EQ(CConvertASCII::my_ctoi(digits[i], &value), 0);
            EXPECT_EQ(value, i);
        }
    }
    // The signs just outside the digit ranges are here: "/" and ":" around 0 to 9, "@" and "G"
    // around A to F, "`" and "g" around a to f. The parameter is an int, so values that no char
    // holds are tried as well.
    for (int c : {int{'G'}, int{'Z'}, int{'g'}, int{'z'}, int{' '}, 0, int{'/'}, int{':'}, int{'@'},
                  int{'`'}, 0xC3, -1, 256}) {
        int value = -5;
        EXPECT_EQ(CConvertASCII::my_ctoi(c, &value), -1) << c;
        // A refused character leaves the output as it was.
        EXPECT_EQ(value, -5);
    }
}

}  // namespace
