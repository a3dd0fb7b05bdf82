// The one table of Cryptoki result names, both ways. It depends on nothing
// but the Cryptoki declarations, so the token simulator links it too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkcs11/cryptoki.h"

namespace keystead::pkcs11 {

// "CKR_PIN_LOCKED" for a value the declarations name; nullptr otherwise.
const char* knownCkrName(CK_RV rv);

// The name of a known value, or its hexadecimal form ("0x00000123").
std::string ckrName(CK_RV rv);

// A CKR name ("CKR_PIN_LOCKED"), a hexadecimal ("0xA4") or a decimal value;
// nothing for any other text, a sign, or a value beyond CK_RV.
std::optional<CK_RV> parseCkr(std::string_view text);

}  // namespace keystead::pkcs11
