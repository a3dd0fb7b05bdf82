// CHashUtils: the bare digests (no DigestInfo, no padding) that the signing
// client's digest road has the token sign, with one module-wide last-error
// text.
//
// Result codes: 0 success, 1 unsupported digest name, 2 allocation
// failure, 99 unexpected failure.
#pragma once

#include <openssl/evp.h>

class CHashUtils {
public:
    // Digest of length bytes of data into a new block from the C heap (owned
    // by the caller, released with free), NUL after the digest.
    static int hash(const EVP_MD* md, const char* data, int length, unsigned char** digestOut,
                    int* digestLength);
    static int md5(const char* data, int length, unsigned char** digestOut, int* digestLength);
    static int sha1(const char* data, int length, unsigned char** digestOut, int* digestLength);
    static int sha256(const char* data, int length, unsigned char** digestOut, int* digestLength);

    // "SHA1", "MD5" or "SHA256" (any case): the bare digest of 20, 16 or 32
    // bytes. Any other name (NULL included) gives 1 and computes nothing.
    static int getDigestInfoEx(const char* digestMethod, const char* data, int length,
                               unsigned char** digestOut, int* digestLength);

    static const char* getErrMsg();
};
