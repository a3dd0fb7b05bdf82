// Cryptoki results in test failures by name, not number:
//   ASSERT_CKR(CKR_OK, functions->C_Initialize(nullptr));
// fails with "C_Initialize(nullptr) gave CKR_CRYPTOKI_ALREADY_INITIALIZED,
// expected CKR_OK".
#pragma once

#include <gtest/gtest.h>

#include "pkcs11/ckr_names.h"
#include "pkcs11/cryptoki.h"

namespace keystead::testing {

inline ::testing::AssertionResult ckrEquals(const char*, const char* actualText, CK_RV expected,
                                            CK_RV actual) {
    if (expected == actual) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << actualText << " gave " << pkcs11::ckrName(actual)
                                         << ", expected " << pkcs11::ckrName(expected);
}

}  // namespace keystead::testing

#define EXPECT_CKR(expected, actual) \
    EXPECT_PRED_FORMAT2(::keystead::testing::ckrEquals, expected, actual)
#define ASSERT_CKR(expected, actual) \
    ASSERT_PRED_FORMAT2(::keystead::testing::ckrEquals, expected, actual)
