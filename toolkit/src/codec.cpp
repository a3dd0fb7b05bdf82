/*
 * Converts between bytes and text, in Base64 and in hex. Lookup tables built at compile time serve
 * both directions, and the Base64 code handles whole groups of three bytes or four characters
 * before the remainder. Encode() and Decode() return zero-terminated blocks from malloc, which the
 * caller frees, whereas the hex functions write to the caller's memory and add no terminator.
 * my_ctoi() leaves its error text in a buffer shared by the whole process.
 */
#include "toolkit/codec.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789ABCDEF";
// Marks bytes outside the alphabet; it cannot clash with a real entry, as those run from 0 to 63.
constexpr std::uint8_t kSkip = 0xFF;
constexpr int kLineLength = 76;
// 76 characters are 19 groups, which encode 57 bytes.
constexpr int kGroupsPerLine = kLineLength / 4;

// The padding character '=' is not in the alphabet and so is marked kSkip too; Decode() has to
// test for it before the lookup.
constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) {
        entry = kSkip;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}
constexpr auto kDecode = makeDecodeTable();

// The decode table pre-shifted for each position of a group of four, with a
// marker bit above the 24 data bits for every byte outside the alphabet, so
// that one OR of four lookups both assembles a group and detects a skip.
constexpr std::uint32_t kNotAlphabet = 0x01000000u;
using ShiftedTable = std::array<std::array<std::uint32_t, 256>, 4>;
constexpr ShiftedTable makeShiftedTables() {
    ShiftedTable tables{};
    for (int position = 0; position < 4; ++position) {
        for (int c = 0; c < 256; ++c) {
            const std::uint8_t v = kDecode[c];
            // The shifts are 18, 12, 6 and 0. For "TWFu" the values 19, 22, 5 and 46 combine to
            // 0x4D616E, the bytes of "Man".
            tables[position][c] =
                v == kSkip ? kNotAlphabet : std::uint32_t{v} << (18 - 6 * position);
        }
    }
    return tables;
}
constexpr auto kShifted = makeShiftedTables();

// Accepts both cases of the letters. The entries are signed so that -1 can mark bytes that are not
// hex digits.
constexpr std::array<std::int8_t, 256> makeHexTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) {
        entry = -1;
    }
    for (int i = 0; i < 10; ++i) {
        table['0' + i] = static_cast<std::int8_t>(i);
    }
    for (int i = 0; i < 6; ++i) {
        table['A' + i] = static_cast<std::int8_t>(10 + i);
        table['a' + i] = static_cast<std::int8_t>(10 + i);
    }
    return table;
}
constexpr auto kHex = makeHexTable();

// Keeps the last error text: a new failure overwrites it, a success does not clear it.
char g_errMsg[512];

// Two output characters for every 12-bit value: half the lookups per group.
constexpr std::array<std::array<char, 2>, 4096> makePairTable() {
    std::array<std::array<char, 2>, 4096> table{};
    for (int v = 0; v < 4096; ++v) {
        table[v] = {kAlphabet[v >> 6], kAlphabet[v & 0x3F]};
    }
    return table;
}
constexpr auto kPairs = makePairTable();

// "Man" is 0x4D616E: the upper 12 bits, 0x4D6, give "TW" and the lower, 0x16E, give "Fu".
inline char* encodeGroup(const unsigned char* in, char* out) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, kPairs[v >> 12].data(), 2);
    std::memcpy(out + 2, kPairs[v & 0xFFF].data(), 2);
    return out + 4;
}

void writeHex(const unsigned char* data, int length, char* out) {
    for (int i = 0; i < length; ++i) {
        *out++ = kHexDigits[data[i] >> 4];
        *out++ = kHexDigits[data[i] & 0x0F];
    }
}

}  // namespace

// out needs room for 2 * length characters. A length of zero or less writes nothing and still
// counts as success.
int CConvertASCII::Binary2Ascii(const unsigned char* data, int length, char* out, int* outLength) {
    if (length <= 0) {
        if (outLength) {
            *outLength = 0;
        }
        return 0;
    }
    writeHex(data, length, out);
    if (outLength) {
        *outLength = 2 * length;
    }
    return 0;
}

const char* CConvertASCII::getErrMsg() {
    return g_errMsg;
}

char* CConvertASCII::errMsgBuffer() {
    return g_errMsg;
}

int CConvertASCII::my_ctoi(int c, int* value) {
    // The range check keeps values outside a byte from indexing past the table.
    const int digit = c >= 0 && c <= 0xFF ? kHex[c] : -1;
    if (digit < 0) {
        std::snprintf(g_errMsg, sizeof g_errMsg,
                      "<<CConvertASCII::my_ctoi>>Input data error!error code:%d", -1);
        return -1;
    }
    if (value) {
        *value = digit;
    }
    return 0;
}

// Stops at the first character that is not a hex digit and returns -1. *outLength is updated after
// every byte, so it then tells how many were written before the bad pair.
int CConvertASCII::my_hex2bin(const char* hex, int length, unsigned char* out, int* outLength) {
    int count = 0;
    if (outLength) {
        *outLength = 0;
    }
    if (length <= 0) {
        return 0;
    }
    int i = 0;
    // An odd length: the first digit alone makes the first byte.
    if (length % 2 != 0) {
        int low = 0;
        if (my_ctoi(static_cast<unsigned char>(hex[0]), &low) != 0) {
            return -1;
        }
        // "ABC" becomes 0x0A and 0xBC, as if a leading zero stood in front.
        out[count++] = static_cast<unsigned char>(low);
        if (outLength) {
            *outLength = count;
        }
        i = 1;
    }
    for (; i < length; i += 2) {
        int high = 0;
        int low = 0;
        if (my_ctoi(static_cast<unsigned char>(hex[i]), &high) != 0 ||
            my_ctoi(static_cast<unsigned char>(hex[i + 1]), &low) != 0) {
            return -1;
        }
        out[count++] = static_cast<unsigned char>(high * 16 + low);
        if (outLength) {
            *outLength = count;
        }
    }
    return 0;
}

char* CBase64Utils::Encode(const unsigned char* data, int length) {
    const int n = length > 0 ? length : 0;
    // Computed in long long, since four times a large int would overflow.
    const long long q = (4LL * n) / 3;
    // One CR LF per 57 bytes plus 10 spare, which cover up to 3 characters lost to rounding and
    // padding and leave at least 7 zeros. For 58 bytes: 77 + 2 + 10 = 89, of which the text takes
    // 82.
    const auto size = static_cast<std::size_t>(q + 2 * (q / 76) + 10);
    // The whole block ends up zero-filled past the text; zeroing only that
    // tail spares a second pass over the part the text overwrites.
    auto* text = static_cast<char*>(std::malloc(size));
    if (!text) {
        return nullptr;
    }
    char* out = text;
    int remaining = n;
    const unsigned char* in = data;
    // Whole lines of 19 groups, each followed by CR LF.
    while (remaining >= 3 * kGroupsPerLine) {
        for (int g = 0; g < kGroupsPerLine; ++g) {
            out = encodeGroup(in, out);
            in += 3;
        }
        *out++ = '\r';
        *out++ = '\n';
        // A line break follows full lines only: 57 bytes end in CR LF, 56 do not.
        remaining -= 3 * kGroupsPerLine;
    }
    while (remaining >= 3) {
        out = encodeGroup(in, out);
        in += 3;
        remaining -= 3;
    }
    // One leftover byte gives two characters and "==", so "M" becomes "TQ=="; two give three and
    // "=", so "Ma" becomes "TWE=".
    if (remaining == 1) {
        *out++ = kAlphabet[in[0] >> 2];
        *out++ = kAlphabet[(in[0] & 0x03) << 4];
        *out++ = '=';
        *out++ = '=';
    } else if (remaining == 2) {
        *out++ = kAlphabet[in[0] >> 2];
        *out++ = kAlphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
        *out++ = kAlphabet[(in[1] & 0x0F) << 2];
        *out++ = '=';
    }
    std::memset(out, 0, size - static_cast<std::size_t>(out - text));
    return text;
}

// *length is the number of characters on entry and of bytes on return. A null or non-positive
// length yields an empty, zero-terminated block.
unsigned char* CBase64Utils::Decode(const char* text, int* length) {
    const int limit = (length && *length > 0) ? *length : 0;
    // The bytes never outnumber the characters read, so the extra one guarantees a terminating
    // zero.
    const std::size_t size = static_cast<std::size_t>(limit) + 1;
    auto* block = static_cast<unsigned char*>(std::malloc(size));
    if (!block) {
        return nullptr;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    unsigned char* out = block;
    int i = 0;
    std::uint32_t accumulator = 0;
    int pending = 0;
    while (i < limit) {
        // Fast path: four alphabet characters in a row make three bytes.
        if (pending == 0) {
            bool stopped = false;
            while (i + 4 <= limit) {
                const std::uint32_t v = kShifted[0][in[i]] | kShifted[1][in[i + 1]] |
                                        kShifted[2][in[i + 2]] | kShifted[3][in[i + 3]];
                // Nothing of these four has been consumed yet. The slower path below takes them
                // singly, and the fast path resumes once a group is complete.
                if (v & kNotAlphabet) {
                    stopped = true;
                    break;
                }
                out[0] = static_cast<unsigned char>(v >> 16);
                out[1] = static_cast<unsigned char>(v >> 8);
                out[2] = static_cast<unsigned char>(v);
                out += 3;
                i += 4;
            }
            if (!stopped && i >= limit) {
                break;
            }
        }
        const unsigned char ch = in[i];
        // Padding ends the data; whatever follows it is ignored.
        if (ch == '=') {
            break;
        }
        ++i;
        const std::uint8_t value = kDecode[ch];
        // Line breaks and other foreign characters are passed over without disturbing the group in
        // progress.
        if (value == kSkip) {
            continue;
        }
        accumulator = (accumulator << 6) | value;
        if (++pending == 4) {
            *out++ = static_cast<unsigned char>(accumulator >> 16);
            *out++ = static_cast<unsigned char>(accumulator >> 8);
            *out++ = static_cast<unsigned char>(accumulator);
            accumulator = 0;
            pending = 0;
        }
    }
    // Two characters left over carry one byte and three carry two. A single one has just 6 bits
    // and is dropped.
    if (pending >= 2) {
        // Moves the bits to where a full group would have them: the three characters "TWE" become
        // 0x4D6100, of which 0x4D and 0x61 are kept.
        accumulator <<= 6 * (4 - pending);
        *out++ = static_cast<unsigned char>(accumulator >> 16);
        if (pending == 3) {
            *out++ = static_cast<unsigned char>(accumulator >> 8);
        }
    }
    std::memset(out, 0, size - static_cast<std::size_t>(out - block));
    if (length) {
        *length = static_cast<int>(out - block);
    }
    return block;
}

// Returns 0 for hex text and -1 otherwise; an empty text passes.
int isHexString(const char* text, int length) {
    for (int i = 0; i < length; ++i) {
        if (kHex[static_cast<unsigned char>(text[i])] < 0) {
            return -1;
        }
    }
    return 0;
}

int hexToBinary(const char* text, int length, unsigned char* out) {
    // Checks the whole text before writing, so a refused input leaves out untouched. Unlike
    // my_hex2bin(), an odd length is an error.
    if (length % 2 != 0 || isHexString(text, length) != 0) {
        return -1;
    }
    for (int i = 0; i < length; i += 2) {
        *out++ = static_cast<unsigned char>((kHex[static_cast<unsigned char>(text[i])] << 4) |
                                            kHex[static_cast<unsigned char>(text[i + 1])]);
    }
    return 0;
}

// Writes 2 * length uppercase digits and returns 0 even when there is nothing to write.
int binaryToHex(const unsigned char* data, int length, char* out) {
    if (length > 0) {
        writeHex(data, length, out);
    }
    return 0;
}
