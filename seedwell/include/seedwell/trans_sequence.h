// One PKCS#10 request from start to end on a Token: the key pair (CKA_ID
// 0x01, label "CN=" + the common name on both keys), the request's subject
// and key, the signature (a "Model 400" token hashes and pads itself; any
// other signs the type-1 block raw), and the Base64 request in the caller's
// 8192-byte buffer.
#pragma once

#include "seedwell/token.h"

namespace seedwell {

inline constexpr int kEnrollResultSize = 8192;

class TransSequenceBRTL {
public:
    // 0; 516 the request cannot be built (a common name over 61 characters
    // included); 514 the result does not fit `out`; otherwise the key
    // generation's or the signing's result unchanged. Texts go to the
    // token's last-error text. A request that fails after its key pair was
    // generated destroys the pair where the token still allows it.
    static int CreatePKCS10(Token* token, const char* cn, int keyLength,
                            char (&out)[kEnrollResultSize]);
};

}  // namespace seedwell
