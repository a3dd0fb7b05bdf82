// The one writer of the last-error texts: the text and code it gives, and
// where a text longer than its buffer ends.
#include <gtest/gtest.h>

#include <string>

#include "toolkit/error_text.h"

namespace {

using keystead::control::ErrorTextWriter;

TEST(ErrorTextWriter, WritesTheTextAndGivesTheCode) {
    char text[32] = "old";
    ErrorTextWriter fail{text};
    EXPECT_EQ(fail(23, "%s -> error 0x%lX", "C_Login", 0xA0ul), 23);
    EXPECT_STREQ(text, "C_Login -> error 0xA0");
}

struct CutCase {
    const char* name;
    std::string input;
    ErrorTextWriter::Cut cut;
    std::string expected;
};

class ErrorTextCut : public ::testing::TestWithParam<CutCase> {};

// Eight bytes hold seven characters' bytes and the terminator.
TEST_P(ErrorTextCut, EndsWhereTheWriterIsTold) {
    char text[8] = {};
    ErrorTextWriter write{text, GetParam().cut};
    write("%s", GetParam().input.c_str());
    EXPECT_EQ(std::string(text), GetParam().expected);
}

const std::string kThreeByteAtCut = "abcde\xE4\xB8\xAD";    // "abcde" and U+4E2D
const std::string kFourByteAtCut = "abcd\xF0\x9F\x94\x91";  // "abcd" and U+1F511
const std::string kWholeAtEnd = "abcd\xE4\xB8\xADxyz";

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorTextCut,
    ::testing::Values(CutCase{"FitsUncut", "short", ErrorTextWriter::Cut::wholeCharacters, "short"},
                      CutCase{"AtSizeKeepsHalfACharacter", kThreeByteAtCut,
                              ErrorTextWriter::Cut::atSize, kThreeByteAtCut.substr(0, 7)},
                      CutCase{"WholeCharactersDropsTheHalf", kThreeByteAtCut,
                              ErrorTextWriter::Cut::wholeCharacters, "abcde"},
                      CutCase{"WholeCharactersDropsThreeQuartersOfFourBytes", kFourByteAtCut,
                              ErrorTextWriter::Cut::wholeCharacters, "abcd"},
                      CutCase{"WholeCharactersKeepsACharacterThatEndsAtTheCut", kWholeAtEnd,
                              ErrorTextWriter::Cut::wholeCharacters, kWholeAtEnd.substr(0, 7)},
                      CutCase{"PlainTextIsCutAtSize", "abcdefghij",
                              ErrorTextWriter::Cut::wholeCharacters, "abcdefg"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
