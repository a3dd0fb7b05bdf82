// The self-wiping secret types.
#include "platform/secret.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks that the secret types overwrite their bytes when cleared, adopted from or moved from, by
// reading the memory again afterwards. Some pointers are taken before the wipe, so the storage
// must still belong to a live object when it is read.
bool allZero(const void* bytes, std::size_t length) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < length; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(SecretText, ClearWipesTheWholeBlock) {
    // The short text normally fits a string's inner buffer and the long one needs a heap block, so
    // both kinds of storage are covered.
    for (const std::string& pin : {std::string("1234"), std::string(100, 'x')}) {
        keystead::SecretText secret{std::string_view(pin)};
        const char* block = secret.data();
        const std::size_t length = pin.size();
        secret.clear();
        // The text still owns its block (or its inner buffer): readable, and zero.
        EXPECT_TRUE(allZero(block, length)) << pin.size();
        EXPECT_TRUE(secret.empty());
    }
}

TEST(SecretText, AdoptWipesThePlainStringAndMoveWipesTheSource) {
    std::string plain = "s3cret";
    const char* plainBlock = plain.data();
    auto secret = keystead::SecretText::adopt(std::move(plain));
    EXPECT_EQ(secret, "s3cret");
    EXPECT_TRUE(allZero(plainBlock, 6));

    keystead::SecretText moved(std::move(secret));
    EXPECT_EQ(moved, "s3cret");
    EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): the source is wiped
    EXPECT_TRUE(allZero(secret.data(), 6));

    keystead::SecretText copy = moved.clone();
    // Changing the source must leave the clone alone, so the two cannot share a block.
    moved.assign("other");
    EXPECT_EQ(copy, "s3cret");
    EXPECT_EQ(moved, "other");

    keystead::SecretWideText wide{std::wstring_view(L"PIN")};
    wide.push_back(L'1');
    wide.pop_back();
    EXPECT_EQ(wide, L"PIN");
}

TEST(SecretBuffer, ReadsAsTextAndWipes) {
    keystead::SecretBuffer<32> pin;
    EXPECT_EQ(pin.size(), 32u);
    EXPECT_STREQ(pin, "");
    // Fills all 32 bytes, leaving no terminator. terminate() gives up the last one, so 31
    // characters remain.
    std::memset(pin.data(), 'A', pin.size());
    pin.terminate();
    EXPECT_EQ(pin.view(), std::string(31, 'A'));
    pin.clear();
    EXPECT_TRUE(allZero(pin.data(), pin.size()));
}

}  // namespace
