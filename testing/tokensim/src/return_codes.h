// CKR names and values, both ways, for the control file and its messages.
#pragma once

#include <optional>
#include <string>

#include "toolkit/pkcs11/cryptoki.h"

namespace keystead::tokensim {

// A CKR name ("CKR_PIN_LOCKED"), a hexadecimal ("0xA4") or a decimal value.
std::optional<CK_RV> parseReturnCode(const std::string& text);

// The name of a known value, or its hexadecimal form.
std::string returnCodeName(CK_RV rv);

}  // namespace keystead::tokensim
