// The digest road's bare digests over OpenSSL EVP.
#include "inkstone/hash_utils.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/openssl_owners.h"
#include "toolkit/heap.h"

namespace {

// Computes MD5, SHA-1 and SHA-256 digests through one shared routine over OpenSSL's EVP calls. A
// digest name is mapped to one of three thin wrappers, each of which only picks the algorithm;
// hash does the checking, allocation and computing. The error buffer is shared by the whole module
// and is not cleared by a success.
char g_errMsg[512];

void setErrMsg(const char* text) {
    std::snprintf(g_errMsg, sizeof g_errMsg, "%s", text);
}

}  // namespace

int CHashUtils::hash(const EVP_MD* md, const char* data, int length, unsigned char** digestOut,
                     int* digestLength) {
    try {
        // NULL data is accepted with length 0 and gives the digest of empty input.
        if (md == nullptr || digestOut == nullptr || digestLength == nullptr || length < 0 ||
            (data == nullptr && length > 0)) {
            setErrMsg("CHashUtils::hash -> unknown error");
            return 99;
        }
        // Room for the largest digest and the NUL behind it.
        keystead::HeapPtr<unsigned char> digest(
            static_cast<unsigned char*>(std::calloc(EVP_MAX_MD_SIZE + 1, 1)));
        // The owner frees the block on each early return; calloc is what lets the caller release
        // it with free later.
        if (!digest) {
            setErrMsg("CHashUtils::hash  -> error allocate memory");
            return 2;
        }
        keystead::ossl::EvpMdCtxPtr context(EVP_MD_CTX_new());
        unsigned int size = 0;
        // EVP reports success as 1, and the chain stops at the first step that fails.
        if (!context || EVP_DigestInit(context.get(), md) != 1 ||
            EVP_DigestUpdate(context.get(), data, static_cast<size_t>(length)) != 1 ||
            EVP_DigestFinal(context.get(), digest.get(), &size) != 1) {
            setErrMsg("CHashUtils::hash -> unknown error");
            return 99;
        }
        // The outputs are set only once the digest is complete, so a failed call leaves the
        // caller's pointer and length as they were. release hands the block over; without it the
        // owner would free it on return.
        digest.get()[size] = 0;
        *digestOut = digest.release();
        *digestLength = static_cast<int>(size);
        return 0;
    } catch (...) {
        setErrMsg("CHashUtils::hash -> unknown error");
        return 99;
    }
}

int CHashUtils::md5(const char* data, int length, unsigned char** digestOut, int* digestLength) {
    return hash(EVP_md5(), data, length, digestOut, digestLength);
}

int CHashUtils::sha1(const char* data, int length, unsigned char** digestOut, int* digestLength) {
    return hash(EVP_sha1(), data, length, digestOut, digestLength);
}

int CHashUtils::sha256(const char* data, int length, unsigned char** digestOut, int* digestLength) {
    return hash(EVP_sha256(), data, length, digestOut, digestLength);
}

int CHashUtils::getDigestInfoEx(const char* digestMethod, const char* data, int length,
                                unsigned char** digestOut, int* digestLength) {
    try {
        if (digestMethod != nullptr) {
            // The whole name must match apart from case: "sha1" is accepted, "SHA-1" is not.
            if (strcasecmp(digestMethod, "SHA1") == 0) {
                return sha1(data, length, digestOut, digestLength);
            }
            if (strcasecmp(digestMethod, "MD5") == 0) {
                return md5(data, length, digestOut, digestLength);
            }
            if (strcasecmp(digestMethod, "SHA256") == 0) {
                return sha256(data, length, digestOut, digestLength);
            }
        }
        // snprintf cuts an overlong name to fit the buffer.
        std::snprintf(g_errMsg, sizeof g_errMsg,
                      "CHashUtils::getDigestInfoEx -> not support digest method[%s]",
                      digestMethod != nullptr ? digestMethod : "");
        return 1;
    } catch (...) {
        setErrMsg("CHashUtils::getDigestInfoEx -> unknown error");
        return 99;
    }
}

const char* CHashUtils::getErrMsg() {
    return g_errMsg;
}
