// The captcha picture: six characters of the alphabet, the same seed second
// giving the same text and picture, strokes and pixels within their bounds,
// and a PNG of it for a person to look at.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdlib>
#include <set>
#include <string>

#include "platform/text.h"
#include "testing/environment.h"
#include "testing/virtual_clock.h"
#include "wdl_image.h"

namespace {

using keystead::platform::Bitmap;
using keystead::testing::VirtualClock;
using wardlight::WDL_image;

TEST(WardlightCaptchaPicture, TextsAreSixCharactersOfTheAlphabet) {
    VirtualClock clock;
    const std::wstring alphabet = keystead::platform::toWide(WDL_image::kAlphabet);
    ASSERT_EQ(alphabet.size(), 27u);
    std::set<wchar_t> seen;
    WDL_image image;
    for (int second = 0; second < 300; ++second) {
        std::wstring code = image.generateCode();
        ASSERT_EQ(code.size(), 6u);
        for (wchar_t c : code) {
            EXPECT_NE(alphabet.find(c), std::wstring::npos) << static_cast<int>(c);
            seen.insert(c);
        }
        clock.advance(1000);
    }
    for (wchar_t never : std::wstring(L"012ILOUVZ")) {
        EXPECT_EQ(seen.count(never), 0u);
    }
    EXPECT_GT(seen.size(), 20u);  // the whole alphabet is in use
}

TEST(WardlightCaptchaPicture, TheSameSecondGivesTheSameTextAndPicture) {
    VirtualClock clock;
    WDL_image first;
    WDL_image second;
    std::shared_ptr<const Bitmap> a;
    std::shared_ptr<const Bitmap> b;
    ASSERT_EQ(first.drawCode(&a), 0);
    clock.advance(999 - clock.wallMs() % 1000);  // still the same second
    ASSERT_EQ(second.drawCode(&b), 0);
    EXPECT_EQ(first.m_strCode, second.m_strCode);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->width(), 150);
    EXPECT_EQ(a->height(), 25);
    EXPECT_TRUE(*a == *b);

    clock.advance(1);
    std::shared_ptr<const Bitmap> c;
    second.drawCode(&c);
    EXPECT_FALSE(*a == *c);
    EXPECT_EQ(first.m_pLogFont->lfHeight, 22);
    EXPECT_EQ(first.m_pLogFont->lfWeight, 700);
    EXPECT_EQ(std::wstring(first.m_pLogFont->lfFaceName), L"Courier New");
}

TEST(WardlightCaptchaPicture, CharactersAreOrangeOnWhiteAndAPngIsWritten) {
    VirtualClock clock;
    WDL_image image;
    std::shared_ptr<const Bitmap> picture;
    image.drawCode(&picture);
    // Each 25-pixel cell holds its character's orange ink.
    for (int cell = 0; cell < 6; ++cell) {
        int ink = 0;
        int white = 0;
        for (int y = 0; y < 25; ++y) {
            for (int x = cell * 25; x < cell * 25 + 25; ++x) {
                COLORREF p = picture->pixel(x, y);
                ink += p == RGB(255, 96, 0);
                white += p == RGB(255, 255, 255);
            }
        }
        EXPECT_GT(ink, 15) << "cell " << cell;
        EXPECT_GT(white, 200) << "cell " << cell;
    }
    // For a person to look at: in the build tree when there is one.
    const char* build = std::getenv("KEYSTEAD_BUILD_DIR");
    std::string path =
        std::string(build ? build : keystead::testing::TestEnvironment::instance().root().c_str()) +
        "/wardlight-captcha-" + keystead::platform::toUtf8(image.m_strCode) + ".png";
    ASSERT_TRUE(picture->savePng(path));
    cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(png), 150);
    cairo_surface_destroy(png);
}

}  // namespace
