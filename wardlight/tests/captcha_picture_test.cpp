// The captcha picture: six characters of the alphabet, the same seed second
// giving the same text and picture, strokes and pixels within their bounds,
// and a PNG of it for a person to look at.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/crt_rand.h"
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

// The picture replayed from its seed: the clock's second seeds the
// generator, six draws pick the text, six strokes take six draws each, and
// the 300 pixels five each, so every pixel that nothing later covers shows
// the colour drawn for it.
TEST(WardlightCaptchaPicture, TextStrokesAndPixelsFollowTheSecondsSeed) {
    VirtualClock clock;
    WDL_image image;
    std::shared_ptr<const Bitmap> picture;
    ASSERT_EQ(image.drawCode(&picture), 0);

    using keystead::platform::crtRand;
    keystead::platform::crtSrand(static_cast<unsigned>(clock.wallMs() / 1000));
    std::wstring code;
    for (int i = 0; i < 6; ++i) {
        code += static_cast<wchar_t>("3456789ABCDEFGHJKMNPQRSTWXY"[crtRand() % 27]);
    }
    EXPECT_EQ(image.m_strCode, code);

    struct Point {
        int x;
        int y;
        COLORREF colour;
    };
    std::vector<Point> strokeStarts;
    for (int c = 0; c <= 125; c += 25) {
        int r1 = crtRand(), r2 = crtRand(), r3 = crtRand();
        int r4 = crtRand(), r5 = crtRand(), r6 = crtRand();
        (void)r3;
        strokeStarts.push_back(
            {c + r1 % 25 + 1, r2 % 25 + 1,
             RGB(static_cast<BYTE>(r6 % 254 + 1), static_cast<BYTE>(r4 % 254 + 1),
                 static_cast<BYTE>(r5 % 254 + 1))});
    }
    std::vector<Point> pixels;
    for (int i = 0; i < 300; ++i) {
        int r1 = crtRand(), r2 = crtRand(), r3 = crtRand(), r4 = crtRand(), r5 = crtRand();
        pixels.push_back({r1 % 150, r2 % 25,
                          RGB(static_cast<BYTE>(r5 % 255), static_cast<BYTE>(r3 % 255),
                              static_cast<BYTE>(r4 % 255))});
    }
    auto coveredLater = [&](std::size_t from, int x, int y) {
        for (std::size_t j = from; j < pixels.size(); ++j) {
            if (pixels[j].x == x && pixels[j].y == y) {
                return true;
            }
        }
        return false;
    };
    int checked = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (!coveredLater(i + 1, pixels[i].x, pixels[i].y)) {
            EXPECT_EQ(picture->pixel(pixels[i].x, pixels[i].y), pixels[i].colour) << "pixel " << i;
            ++checked;
        }
    }
    EXPECT_GT(checked, 250);
    // A stroke starts on its first point, in its own colour, unless a later
    // stroke or a pixel covers it.
    for (std::size_t s = 0; s < strokeStarts.size(); ++s) {
        const Point& p = strokeStarts[s];
        bool hidden = p.x >= 150 || p.y >= 25 || coveredLater(0, p.x, p.y);
        for (std::size_t t = s + 1; t < strokeStarts.size(); ++t) {
            hidden = hidden || (p.x - strokeStarts[t].x == p.y - strokeStarts[t].y);
        }
        if (!hidden) {
            EXPECT_EQ(picture->pixel(p.x, p.y), p.colour) << "stroke " << s;
        }
    }
}

}  // namespace
