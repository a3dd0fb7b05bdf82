// The engine's modified UTF-8 against wide text, both ways.
#include <gtest/gtest.h>

#include <string>

#include "engine_text.h"

namespace keystead::pagehost {
namespace {

// Holds the two converters, wideFromEngine and engineFromWide, to each other: one table of pairs
// is run in both directions, and input that cannot be converted must give U+FFFD instead of an
// error. A wide character here is a whole code point, while the engine's text writes those above
// U+FFFF as two surrogates of three bytes each.
struct TextCase {
    std::string engine;
    std::wstring wide;
};

class PagehostEngineText : public ::testing::TestWithParam<TextCase> {};

TEST_P(PagehostEngineText, ConvertsBothWays) {
    EXPECT_EQ(wideFromEngine(GetParam().engine), GetParam().wide);
    EXPECT_EQ(engineFromWide(GetParam().wide), GetParam().engine);
}

// NUL is written C0 80 so that the engine's text has no zero byte inside. The literal is split
// before b because \x80b would read b as another hex digit, and the wide side needs its length 3
// or it would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Texts, PagehostEngineText,
    ::testing::Values(TextCase{"", L""}, TextCase{"abc", L"abc"},
                      TextCase{"\xE7\xB0\xBD\xE7\xAB\xA0", L"簽章"},
                      TextCase{"a\xC0\x80"
                               "b",
                               std::wstring(L"a\0b", 3)},
                      // U+1F600 as the surrogate pair D83D DE00, three bytes each.
                      TextCase{"\xED\xA0\xBD\xED\xB8\x80", std::wstring(1, wchar_t(0x1F600))},
                      TextCase{"\xC3\xA9\x7F", L"é\x7F"}));

TEST(PagehostEngineText, MalformedBytesBecomeReplacementCharacters) {
    EXPECT_EQ(wideFromEngine("a\xFF"
                             "b"),
              L"a\xFFFD"
              L"b");
    // A sequence cut short gives one replacement per byte, whereas the complete but invalid forms
    // below give one for the whole sequence.
    EXPECT_EQ(wideFromEngine("\xE7\xB0"), L"\xFFFD\xFFFD");  // cut short
    EXPECT_EQ(wideFromEngine("\xC1\x81"), L"\xFFFD");        // overlong
    EXPECT_EQ(wideFromEngine("\xED\xA0\xBD"
                             "x"),
              L"\xFFFD"
              L"x");                                       // lone high surrogate
    EXPECT_EQ(wideFromEngine("\xED\xB8\x80"), L"\xFFFD");  // lone low surrogate
    // The ordinary four-byte form is accepted for reading too, though writing the same character
    // gives the surrogate pair in the table above.
    EXPECT_EQ(wideFromEngine("\xF0\x9F\x98\x80"), std::wstring(1, wchar_t(0x1F600)));
}

TEST(PagehostEngineText, WideCharactersOutsideUnicodeBecomeReplacementCharacters) {
    // 0x110000 is one past the last code point, U+10FFFF; EF BF BD is U+FFFD in UTF-8.
    EXPECT_EQ(engineFromWide(std::wstring(1, wchar_t(0x110000))), "\xEF\xBF\xBD");
    EXPECT_EQ(engineFromWide(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace keystead::pagehost
