// Owners of the OpenSSL objects the PIN block uses.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <memory>

namespace hushbox::ossl {

// Free is part of the type, so a Deleter stores nothing and an Owner needs no deleter argument
// when it is made.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* object) const noexcept {
        // unique_ptr calls its deleter only for a pointer that is not null.
        Free(object);
    }
};
template <typename T, auto Free>
using Owner = std::unique_ptr<T, Deleter<Free>>;

using BignumPtr = Owner<BIGNUM, BN_free>;
using EvpPkeyPtr = Owner<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = Owner<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using OsslParamPtr = Owner<OSSL_PARAM, OSSL_PARAM_free>;
using OsslParamBldPtr = Owner<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;

}  // namespace hushbox::ossl
