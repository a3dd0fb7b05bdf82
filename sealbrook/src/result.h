// The outcome of one signing step: a Sealbrook result code (sealbrook.h) and,
// for a token failure, the Cryptoki function and its CK_RV.
#pragma once

#include "sealbrook/sealbrook.h"

namespace sealbrook {

struct Outcome {
    int code = SEALBROOK_OK;
    const char* function = nullptr;  // the Cryptoki call that failed, if any
    CK_RV rv = CKR_OK;

    explicit operator bool() const { return code != SEALBROOK_OK; }
    static Outcome ok() { return {}; }
    static Outcome failed(int code) { return {code, nullptr, CKR_OK}; }
    static Outcome token(int code, const char* function, CK_RV rv) { return {code, function, rv}; }
};

}  // namespace sealbrook
