// The DER parse of an X.509 certificate into ParsedCert, and the small
// length-prefixed buffers it fills. The enrollment control builds its own
// certificate record on these routines, so they stand apart from the
// toolkit's Certificate (x509_loader.h).
//
// Result codes of this module: 0 success, 9201 invalid argument or buffer
// too small, 9202 out of memory or name text too long, 9203 no input,
// 9204 field not found (for ParsingCertificate: the public key is not an RSA
// key), -3 the input is not a certificate.
#pragma once

namespace x509 {
inline constexpr int kInvalidArgument = 9201;
inline constexpr int kOutOfMemory = 9202;
inline constexpr int kNoInput = 9203;
inline constexpr int kFieldNotFound = 9204;
inline constexpr int kNotACertificate = -3;
}  // namespace x509

// A block of bytes with its capacity (size) and the bytes in use (length).
// The block is owned; release the buffer with freeDataBuffer.
struct DataBuffer {
    int size;
    int length;
    unsigned char* data;
};

// The same for text: data is always NUL-terminated, so length < size.
struct TextBuffer {
    int size;
    int length;
    char* data;
};

// New buffer with a zero-filled block of size bytes and length 0; NULL when
// size is 0 or less or the buffer cannot be allocated. When only the block
// cannot be allocated, the buffer comes back with data NULL and size 0.
DataBuffer* newDataBuffer(int size);
TextBuffer* newTextBuffer(int size);
// Frees the block and the buffer; NULL is allowed.
void freeDataBuffer(DataBuffer* buffer);
void freeTextBuffer(TextBuffer* buffer);

// Copies length bytes and sets the length. 9201 for a NULL buffer, a
// negative length, a length above the size, or a copy that cannot be made
// (then the length becomes 0).
int setDataBuffer(DataBuffer* buffer, int length, const unsigned char* bytes);
// Copies up to length characters (fewer when text ends first), terminates
// and sets the length. 9201 for a NULL buffer, a negative length, or a length
// that leaves no room for the terminator.
int setTextBuffer(TextBuffer* buffer, int length, const char* text);

// UTC date and time of a certificate's validity bound.
struct CertTime {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
};

// Reads YYYYMMDDHHMMSS from the first 14 characters (a shorter text leaves
// the missing fields 0). 0, or 9201 for a NULL argument.
int parseCertTime(CertTime* out, const char* text);

// Copies the line of name that starts with key "=" (up to the next line
// break) into out. 0; 9201 for a missing name, text, key or out, or a key of
// more than 14 characters; 9204 when key "=" does not occur. A line that
// does not fit out leaves out as it was and still gives 0.
int getDNField(const TextBuffer* name, const char* key, TextBuffer* out);

// The values that the token code and the controls need from a certificate.
// Every buffer is owned and released with the record.
struct ParsedCert {
    TextBuffer* serialNo = nullptr;  // upper-case hexadecimal, at most 32 characters
    TextBuffer* issuer = nullptr;    // one "name=value\n" line per component
    TextBuffer* subject = nullptr;   // the same form
    CertTime notBefore = {};
    CertTime notAfter = {};
    struct {
        DataBuffer* exponent = nullptr;  // big-endian, no leading zero bytes
        DataBuffer* modulus = nullptr;   // big-endian, no leading zero bytes
    } publicKey;
    char keyUsage = 0;                // 'B', 'S', 'E', 'U', or ' ' without the extension
    DataBuffer* signature = nullptr;  // the signature bit string's bytes
    DataBuffer* der = nullptr;        // copy of the input (one spare byte)
    bool expired = false;             // notAfter lies in the past

    ParsedCert() = default;
    ~ParsedCert() { clear(); }
    ParsedCert(const ParsedCert&) = delete;
    ParsedCert& operator=(const ParsedCert&) = delete;

    // Releases every buffer and zeroes every field.
    void clear();
};

// Parses der->length bytes of DER into out, replacing what out held.
// 0; 9203 no input; 9202 out of memory or an issuer or subject text of 256
// characters or more; 9204 a public key that is not RSA (or a modulus or
// exponent too long to keep whole); -3 not a certificate. After a failure out
// holds what was reached.
int ParsingCertificate(ParsedCert& out, DataBuffer* der);
