// The half of bitmap drawing that needs cairo (text in a font, PNG files),
// kept in libkeystead-draw.so so that the platform library does not load
// cairo, and through it about thirty further libraries, in a process that
// never draws text: the platform opens it beside itself on first use.
//
// Pictures cross in cairo's RGB24 layout (one 0x00RRGGBB word per pixel, rows
// of `width` words), the layout the platform's bitmaps keep, so cairo draws
// into them where they stand.
#pragma once

#include <cstdint>

namespace keystead::platform::draw {

struct Pixels {
    std::uint32_t* data;
    int width;   // at least 1
    int height;  // at least 1
};

struct FontFace {
    const char* family;
    bool italic;
    bool bold;
};

// A face measured at size 1.
struct FontMetrics {
    double ascent;
    double descent;
    double xAdvance;  // of the letter "x"
};

struct TextRun {
    FontFace face;
    double xScale;
    double yScale;
    int left;  // the character cell's top-left corner
    int top;
    double baseline;  // below `top`, in pixels
    const char* utf8;
    bool opaque;               // the run's cell filled with `background` first
    std::uint32_t background;  // 0x00BBGGRR, as COLORREF
    std::uint32_t colour;
};

class Drawing {
public:
    // False when the face cannot be made or has no size.
    virtual bool measure(const FontFace& face, FontMetrics* metrics) const = 0;
    // Draws the run clipped to the picture.
    virtual void drawText(const Pixels& picture, const TextRun& run) const = 0;
    // False when the file cannot be written.
    virtual bool writePng(const Pixels& picture, const char* path) const = 0;

protected:
    ~Drawing() = default;
};

// The library's one export, by this name.
inline constexpr const char* kOpenDrawingSymbol = "KeysteadOpenDrawing";
using OpenDrawing = const Drawing* (*)();

}  // namespace keystead::platform::draw
