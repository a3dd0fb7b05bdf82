// Bitmaps: fills, pixels and lines clipped to the bitmap with the end point
// left out, text in a fixed-pitch font, PNG export read back by cairo, the
// drawing library opened only for text, and the per-thread rand/srand.
#include <cairo.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/bitmap.h"
#include "platform/crt_rand.h"
#include "testing/environment.h"

using keystead::platform::Bitmap;
using keystead::platform::Canvas;

// A line paints its start but not its end: from (2,2) to (6,6) it colours four pixels, (2,2) to
// (5,5), and (6,6) stays white.
TEST(UiBitmap, LinesLeaveOutTheirEndPointAndEverythingIsClipped) {
    Bitmap bitmap(20, 10);
    Canvas canvas(bitmap);
    // Reaches past all four edges of the bitmap; the check on (19,9), its last pixel, shows the
    // inside is still filled.
    canvas.fillRect(-5, -5, 50, 50, RGB(255, 255, 255));
    EXPECT_EQ(bitmap.pixel(19, 9), RGB(255, 255, 255));
    canvas.selectPen(RGB(1, 2, 3));
    canvas.moveTo(2, 2);
    canvas.lineTo(6, 6);
    for (int i = 2; i < 6; ++i) {
        EXPECT_EQ(bitmap.pixel(i, i), RGB(1, 2, 3)) << i;
    }
    EXPECT_EQ(bitmap.pixel(6, 6), RGB(255, 255, 255));
    canvas.moveTo(15, 5);
    // The diagonal passes (16,6), (17,7) and (18,8) and leaves after (19,9), so the corner must
    // take the pen's colour.
    canvas.lineTo(40, 30);  // runs off the bitmap
    EXPECT_EQ(bitmap.pixel(19, 9), RGB(1, 2, 3));
    canvas.setPixel(25, 3, RGB(9, 9, 9));
    canvas.setPixel(0, 9, RGB(9, 8, 7));
    EXPECT_EQ(bitmap.pixel(0, 9), RGB(9, 8, 7));
    // Reading outside the bitmap gives 0, which is also the value of black, and not the colour
    // just passed to setPixel.
    EXPECT_EQ(bitmap.pixel(25, 3), 0u);
}

TEST(UiBitmap, TextIsDrawnInTheColourAskedAndPngReadsBack) {
    Bitmap bitmap(150, 25);
    Canvas canvas(bitmap);
    canvas.fillRect(0, 0, 150, 25, RGB(255, 255, 255));
    // Keeps the white fill behind the glyph instead of painting the cell's background.
    canvas.setBackgroundMode(TRANSPARENT);
    // Bold fixed-pitch cells of 22 by 22 pixels.
    const LOGFONTW font{.lfHeight = 22,
                        .lfWidth = 22,
                        .lfEscapement = 0,
                        .lfOrientation = 0,
                        .lfWeight = FW_BOLD,
                        .lfItalic = 0,
                        .lfUnderline = 0,
                        .lfStrikeOut = 0,
                        .lfCharSet = DEFAULT_CHARSET,
                        .lfOutPrecision = 0,
                        .lfClipPrecision = 0,
                        .lfQuality = 0,
                        .lfPitchAndFamily = FIXED_PITCH,
                        .lfFaceName = L"Courier New"};
    ASSERT_TRUE(canvas.selectFont(font));
    canvas.setTextColour(RGB(255, 96, 0));
    canvas.textOut(1, 3, L"W");
    int coloured = 0;
    for (int y = 0; y < 25; ++y) {
        for (int x = 0; x < 150; ++x) {
            // An exact match counts only fully covered pixels; smoothed edges blend with the white
            // and are passed over.
            if (bitmap.pixel(x, y) == RGB(255, 96, 0)) {
                // A cell 22 wide starting at x = 1 ends at 22, so the limit leaves three pixels to
                // spare.
                EXPECT_LT(x, 26);  // inside the first cell
                ++coloured;
            }
        }
    }
    // Without this the test would pass on a blank bitmap, since the position check runs only for
    // coloured pixels.
    EXPECT_GT(coloured, 20);

    std::string path = keystead::testing::TestEnvironment::instance().root() + "/text.png";
    ASSERT_TRUE(bitmap.savePng(path));
    cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
    // On failure cairo returns a surface in an error state, not a null pointer, so the status has
    // to be checked before the size.
    ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(png), 150);
    EXPECT_EQ(cairo_image_surface_get_height(png), 25);
    cairo_surface_destroy(png);
    EXPECT_FALSE(bitmap.savePng("/nonexistent-dir/x.png"));
}

// Each test runs in a process of its own, so the drawing library is not
// loaded before the test starts.
bool drawingLibraryLoaded() {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    // The maps file lists the path of each mapped file; the leading slash ties the match to the
    // start of a file name.
    return text.str().find("/libkeystead-draw.so") != std::string::npos;
}

// The order matters: shapes, pixels and copying come first and must leave the library unloaded,
// then the first textOut brings it in.
TEST(UiBitmap, OnlyTextOpensTheDrawingLibrary) {
    Bitmap bitmap(30, 20);
    {
        // The inner scope destroys this canvas before the check, so its cleanup is covered too.
        Canvas canvas(bitmap);
        canvas.fillRect(0, 0, 30, 20, RGB(255, 255, 255));
        canvas.selectPen(RGB(1, 2, 3), 2);
        canvas.moveTo(0, 0);
        canvas.lineTo(29, 19);
        canvas.setPixel(5, 5, RGB(7, 8, 9));
        Bitmap copy = bitmap;
        EXPECT_TRUE(copy == bitmap);
    }
    EXPECT_FALSE(drawingLibraryLoaded());

    Canvas canvas(bitmap);
    canvas.setTextColour(RGB(200, 0, 0));
    canvas.textOut(0, 0, L"A");  // the default font, made now
    EXPECT_TRUE(drawingLibraryLoaded());
    int ink = 0;
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 30; ++x) {
            const COLORREF p = bitmap.pixel(x, y);
            // Adds 1 for each reddish pixel. Full ink (200 against 0) counts, and so does an even
            // blend with white (about 228 against 128). White and the dark line drawn earlier do
            // not.
            ink += GetRValue(p) > GetGValue(p) + 50;  // red ink, smoothed at its edges
        }
    }
    EXPECT_GT(ink, 5);
}

TEST(UiCrtRand, SameSeedSameSequenceAndStateIsPerThread) {
    keystead::platform::crtSrand(42);
    std::vector<int> first;
    for (int i = 0; i < 5; ++i) {
        first.push_back(keystead::platform::crtRand());
    }
    keystead::platform::crtSrand(42);
    // Uses up the first value, so this thread is in the middle of its sequence when the other one
    // seeds.
    keystead::platform::crtRand();
    // If the state were shared, seeding with 7 would derail the sequence here. The join makes sure
    // that has happened before the comparison.
    std::thread([] {
        keystead::platform::crtSrand(7);
        keystead::platform::crtRand();
    }).join();
    // Starts at 1 because value 0 was already drawn after the second seeding.
    for (int i = 1; i < 5; ++i) {
        int value = keystead::platform::crtRand();
        EXPECT_EQ(value, first[static_cast<std::size_t>(i)]);
        EXPECT_LE(value, keystead::platform::kCrtRandMax);
    }
}
