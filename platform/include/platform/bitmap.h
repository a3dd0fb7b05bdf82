// Bitmaps and drawing into them: fills, text in a chosen font and colour,
// one-pixel pens whose lines leave out their end point, single pixels.
// Everything is clipped to the bitmap. Bitmaps export as PNG. Text and PNG
// files are drawn by cairo, which is loaded only when first needed; fills,
// lines and pixels need nothing beyond this library.
//
// Font faces of the platform that Debian lacks are drawn with free
// substitutes: "Courier New" (and any fixed-pitch request) with DejaVu Sans
// Mono, "Microsoft Sans Serif" and "MS Shell Dlg" with DejaVu Sans.
#pragma once

#include "platform/export.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

using COLORREF = DWORD;  // 0x00BBGGRR

constexpr COLORREF RGB(BYTE red, BYTE green, BYTE blue) {
    return static_cast<COLORREF>(red) | (static_cast<COLORREF>(green) << 8) |
           (static_cast<COLORREF>(blue) << 16);
}
constexpr BYTE GetRValue(COLORREF c) {
    return static_cast<BYTE>(c & 0xFF);
}
constexpr BYTE GetGValue(COLORREF c) {
    return static_cast<BYTE>((c >> 8) & 0xFF);
}
constexpr BYTE GetBValue(COLORREF c) {
    return static_cast<BYTE>((c >> 16) & 0xFF);
}

#define LF_FACESIZE 32
#define FW_NORMAL 400
#define FW_BOLD 700
#define DEFAULT_CHARSET 1
#define DEFAULT_PITCH 0
#define FIXED_PITCH 1
#define VARIABLE_PITCH 2
#define TRANSPARENT 1
#define OPAQUE 2

struct LOGFONTW {
    LONG lfHeight;
    LONG lfWidth;
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight;
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    WCHAR lfFaceName[LF_FACESIZE];
};

namespace keystead::platform {

// A 24-bit colour picture, black when created.
class Bitmap {
public:
    KEYSTEAD_PLATFORM_API Bitmap(int width, int height);
    Bitmap(const Bitmap& other) = default;
    Bitmap& operator=(const Bitmap& other) = default;
    // A bitmap moved from is empty (0 x 0).
    Bitmap(Bitmap&& other) noexcept;
    Bitmap& operator=(Bitmap&& other) noexcept;
    ~Bitmap() = default;

    int width() const { return width_; }
    int height() const { return height_; }
    // The colour at (x, y); 0 outside the bitmap.
    KEYSTEAD_PLATFORM_API COLORREF pixel(int x, int y) const;
    KEYSTEAD_PLATFORM_API bool operator==(const Bitmap& other) const;

    // Writes the bitmap as a PNG file; false when it cannot be written.
    KEYSTEAD_PLATFORM_API bool savePng(const std::string& path) const;

private:
    friend class Canvas;
    int width_;
    int height_;
    // Row after row, one 0x00RRGGBB word per pixel.
    std::vector<std::uint32_t> pixels_;
};

// A drawing context on one bitmap, as a memory device context with the
// bitmap selected into it: a current position, pen, font and colours.
class Canvas {
public:
    KEYSTEAD_PLATFORM_API explicit Canvas(Bitmap& target);
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;
    KEYSTEAD_PLATFORM_API ~Canvas();

    // Fills left <= x < right, top <= y < bottom.
    KEYSTEAD_PLATFORM_API void fillRect(int left, int top, int right, int bottom, COLORREF colour);

    // TRANSPARENT or OPAQUE (text drawn on the background colour).
    void setBackgroundMode(int mode) { backgroundMode_ = mode; }
    void setBackgroundColour(COLORREF colour) { backgroundColour_ = colour; }
    void setTextColour(COLORREF colour) { textColour_ = colour; }

    // Selects a font made from the description (height and width in pixels
    // of the character cell, weight, pitch, face). Returns false when no
    // such font can be made; the font selected before stays. A canvas starts
    // with a proportional face 16 pixels high, made when text first needs it.
    KEYSTEAD_PLATFORM_API bool selectFont(const LOGFONTW& font);
    // Draws text with its cell's top-left corner at (x, y).
    KEYSTEAD_PLATFORM_API void textOut(int x, int y, std::wstring_view text);

    // A solid pen; width 1 draws single pixels.
    KEYSTEAD_PLATFORM_API void selectPen(COLORREF colour, int width = 1);
    KEYSTEAD_PLATFORM_API void moveTo(int x, int y);
    // Draws from the current position to (x, y), leaving out (x, y), which
    // becomes the current position.
    KEYSTEAD_PLATFORM_API void lineTo(int x, int y);
    KEYSTEAD_PLATFORM_API void setPixel(int x, int y, COLORREF colour);

private:
    struct Font;
    void plot(int x, int y, COLORREF colour);

    Bitmap& target_;
    std::unique_ptr<Font> font_;
    bool defaultFontPending_ = true;
    int backgroundMode_ = OPAQUE;
    COLORREF backgroundColour_ = RGB(255, 255, 255);
    COLORREF textColour_ = RGB(0, 0, 0);
    COLORREF penColour_ = RGB(0, 0, 0);
    int penWidth_ = 1;
    int x_ = 0;
    int y_ = 0;
};

// The free face drawn in place of a face name of the platform.
KEYSTEAD_PLATFORM_API std::string substituteFontFace(std::wstring_view face, BYTE pitchAndFamily);

}  // namespace keystead::platform
