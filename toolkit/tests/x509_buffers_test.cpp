// The X.509 loader's buffers and text readers at their limits.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "toolkit/x509_parse.h"

namespace {

// Buffers must go back through their own free function, so the smart pointers below carry these
// deleters instead of the default delete.
struct TextFree {
    void operator()(TextBuffer* b) const { freeTextBuffer(b); }
};
struct DataFree {
    void operator()(DataBuffer* b) const { freeDataBuffer(b); }
};
using Text = std::unique_ptr<TextBuffer, TextFree>;
using Data = std::unique_ptr<DataBuffer, DataFree>;

TEST(Buffers, NewBuffersAreZeroFilledAndRefuseSizesBelowOne) {
    Data data(newDataBuffer(4));
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(4, data->size);
    EXPECT_EQ(0, data->length);
    EXPECT_EQ(0, data->data[3]);
    EXPECT_EQ(nullptr, newDataBuffer(0));
    EXPECT_EQ(nullptr, newTextBuffer(-1));
    // Freeing a null buffer is allowed, so callers need no check of their own.
    freeDataBuffer(nullptr);
    freeTextBuffer(nullptr);
}

TEST(Buffers, DataCopiesUpToTheSize) {
    Data data(newDataBuffer(4));
    const unsigned char bytes[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(0, setDataBuffer(data.get(), 4, bytes));
    EXPECT_EQ(4, data->length);
    // Five bytes do not fit in a buffer of size 4. The call refuses with 9201 instead of copying a
    // part.
    EXPECT_EQ(9201, setDataBuffer(data.get(), 5, bytes));
    EXPECT_EQ(9201, setDataBuffer(data.get(), -1, bytes));
    EXPECT_EQ(9201, setDataBuffer(nullptr, 1, bytes));
    EXPECT_EQ(9201, setDataBuffer(data.get(), 2, nullptr));
    // The length was 4 after the good copy and is 0 now, so earlier contents can't be relied on
    // after a refusal.
    EXPECT_EQ(0, data->length);  // a copy that could not be made
}

TEST(Buffers, TextKeepsRoomForTheTerminator) {
    Text text(newTextBuffer(4));
    // Size 4 holds three characters and the terminator. The source is longer, and the count of 3
    // cuts it to "abc".
    EXPECT_EQ(0, setTextBuffer(text.get(), 3, "abcdef"));
    EXPECT_STREQ("abc", text->data);
    EXPECT_EQ(3, text->length);
    EXPECT_EQ(9201, setTextBuffer(text.get(), 4, "abcd"));
    // Unlike the data buffer above, a text buffer keeps its old contents when the count is too
    // large.
    EXPECT_STREQ("abc", text->data);
    EXPECT_EQ(0, setTextBuffer(text.get(), 3, "a"));  // the text ends first
    EXPECT_STREQ("a", text->data);
    EXPECT_EQ(1, text->length);
}

TEST(ParseCertTime, ReadsFourteenDigits) {
    CertTime time{};
    EXPECT_EQ(0, parseCertTime(&time, "20491231235958Z"));
    EXPECT_EQ(2049, time.year);
    EXPECT_EQ(12, time.month);
    EXPECT_EQ(31, time.day);
    EXPECT_EQ(23, time.hour);
    EXPECT_EQ(59, time.minute);
    EXPECT_EQ(58, time.second);
    EXPECT_EQ(0, parseCertTime(&time, "2049"));  // a short text reads no further
    // The month was 12 from the first call. Fields that the short text does not reach are set to
    // 0, not left over.
    EXPECT_EQ(0, time.month);
    EXPECT_EQ(9201, parseCertTime(nullptr, "20491231235958Z"));
}

// One lookup: the key, the expected code, and the whole line expected in the output, key and
// equals sign included.
struct FieldCase {
    const char* name;
    const char* key;
    int result;
    const char* line;
};

class GetDNField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(GetDNField, FindsTheLineOfTheKey) {
    Text name(newTextBuffer(64));
    setTextBuffer(name.get(), 63, "C=TW\nO=Example\nOU=Unit\nCN=Signer");
    Text out(newTextBuffer(16));
    EXPECT_EQ(GetParam().result, getDNField(name.get(), GetParam().key, out.get()));
    // For a key that is missing or refused, the fresh zero-filled output still reads as an empty
    // string.
    EXPECT_STREQ(GetParam().line, out->data);
}

// The key length limit lies between the last two cases: 14 characters are searched for and not
// found, 9204, while 15 are refused as an argument, 9201.
INSTANTIATE_TEST_SUITE_P(
    Keys, GetDNField,
    ::testing::Values(FieldCase{"FirstLine", "C", 0, "C=TW"},
                      FieldCase{"MiddleLine", "O", 0, "O=Example"},
                      FieldCase{"LastLineWithoutBreak", "CN", 0, "CN=Signer"},
                      FieldCase{"Missing", "L", 9204, ""},
                      FieldCase{"FourteenCharacterKey", "ABCDEFGHIJKLMN", 9204, ""},
                      FieldCase{"FifteenCharacterKey", "ABCDEFGHIJKLMNO", 9201, ""}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

TEST(GetDNFieldLimits, LongLineLeavesOutAsItWasAndMissingArgumentsAreRefused) {
    Text name(newTextBuffer(64));
    setTextBuffer(name.get(), 63, "CN=A common name longer than the output\n");
    Text out(newTextBuffer(8));
    // The line has 39 characters and the output holds 7. The result is still 0, so a caller must
    // look at the output to learn whether the line fitted.
    EXPECT_EQ(0, getDNField(name.get(), "CN", out.get()));
    EXPECT_STREQ("", out->data);
    EXPECT_EQ(9201, getDNField(nullptr, "CN", out.get()));
    EXPECT_EQ(9201, getDNField(name.get(), nullptr, out.get()));
    EXPECT_EQ(9201, getDNField(name.get(), "CN", nullptr));
}

}  // namespace
