#include "pkcs11/error.h"

#include <cstdio>

#include "pkcs11/ckr_names.h"

namespace keystead::pkcs11 {

std::string Error::describe() const {
    char value[32];
    std::snprintf(value, sizeof value, " (0x%lX)", rv_);
    return std::string(function()) + ": " + ckrName(rv_) + value;
}

}  // namespace keystead::pkcs11
