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

    // The value of one hexadecimal digit (0-9, A-F, a-f) in *value and 0;
    // any other character writes
    // "<<CConvertASCII::my_ctoi>>Input data error!error code:-1" into the
    // error text and gives -1, *value untouched.
    static int my_ctoi(int c, int* value);

    // Hexadecimal text (length characters) to bytes, most significant digit
    // first; an odd length reads as if the text had a leading "0", so "10001"
    // gives 01 00 01. *outLength counts the bytes written; the first
    // character that my_ctoi refuses ends the conversion with -1, the bytes
    // before it staying in out. out needs (length + 1) / 2 bytes.
    static int my_hex2bin(const char* hex, int length, unsigned char* out, int* outLength);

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
