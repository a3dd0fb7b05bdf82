// The hexadecimal and Base64 codec that every byte string crossing the page
// interface or a token call goes through.
#pragma once

class CConvertASCII {
public:
    // 2 x length upper-case hexadecimal characters, no terminator; the count
    // goes to outLength (0 for a length of 0 or less). Always 0.
    static int Binary2Ascii(const unsigned char* data, int length, char* out, int* outLength);

    // The process-wide conversion error text (512 bytes, empty at load).
    static const char* getErrMsg();

protected:
    static constexpr int kErrMsgSize = 512;
    // Writable for the conversions that report into the shared text.
    static char* errMsgBuffer();
};

class CBase64Utils {
public:
    // New NUL-terminated Base64 text (CR LF after every 76 characters) from
    // the C heap, released with free; NULL when it cannot be allocated.
    static char* Encode(const unsigned char* data, int length);

    // Decodes at most *length characters of text (alphabet characters only,
    // every other byte skipped, up to the first "="). Returns a new
    // zero-filled block of *length + 1 bytes from the C heap and sets
    // *length to the number of bytes decoded; NULL when it cannot be
    // allocated.
    static unsigned char* Decode(const char* text, int* length);
};

// 0 when each of the first length characters is a hexadecimal digit, -1 at
// the first that is not.
int isHexString(const char* text, int length);

// -1 for an odd length or a non-hexadecimal character; otherwise writes
// length / 2 bytes and returns 0.
int hexToBinary(const char* text, int length, unsigned char* out);

// 2 x length upper-case hexadecimal characters, no terminator. Always 0.
int binaryToHex(const unsigned char* data, int length, char* out);
