/*
 * Holds a bitmap in memory and a canvas that draws on it in the manner of a Windows device
 * context. Pixels, rectangles and lines are written straight into the bitmap's words, one 32-bit
 * word per pixel, row by row. Text and PNG output go through a separate drawing library that is
 * loaded on first need; without it they fail or draw nothing, while the rest keeps working. A
 * canvas refers to its bitmap and does not own it, so the bitmap must outlive the canvas.
 */
#include "platform/bitmap.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "draw/drawing.h"
#include "platform/debug.h"
#include "platform/module.h"
#include "platform/text.h"

namespace keystead::platform {
namespace {

constexpr const char* kDrawingFile = "libkeystead-draw.so";

// libkeystead-draw.so, opened beside this library on first use and kept for
// the process; null, with a line of debugger output, when it cannot be.
const draw::Drawing* openDrawing() {
    const std::string path = besidePlatformLibrary(kDrawingFile);
    // RTLD_NOW resolves every function at load, so a missing dependency shows up here as a null
    // handle and not later in the middle of drawing.
    void* library = path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* error =
            path.empty() ? "the platform library's directory is unknown" : dlerror();
        OutputDebugStringA(("bitmaps: no text or PNG drawing: " + std::string(kDrawingFile) + ": " +
                            (error ? error : "cannot be loaded") + "\n")
                               .c_str());
        return nullptr;
    }
    auto open = reinterpret_cast<draw::OpenDrawing>(::dlsym(library, draw::kOpenDrawingSymbol));
    if (!open) {
        OutputDebugStringA(("bitmaps: no text or PNG drawing: " + path + " has no entry point " +
                            draw::kOpenDrawingSymbol + "\n")
                               .c_str());
        ::dlclose(library);
        return nullptr;
    }
    // The entry point may itself return null, so callers check the result whichever way it came
    // about.
    return open();
}

// The static is set once, even with several threads, and keeps a null too: a failed load is
// reported a single time and not tried again.
const draw::Drawing* drawing() {
    static const draw::Drawing* const opened = openDrawing();
    return opened;
}

constexpr std::uint32_t kColourBits = 0x00FFFFFF;

}  // namespace

// Negative sizes count as 0. The factors are widened before they are multiplied, so a large bitmap
// does not overflow int. width_ and height_ must be declared before pixels_, whose size is
// computed from them.
Bitmap::Bitmap(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      // New bitmaps are black, as a compatible bitmap is.
      pixels_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), 0) {}

Bitmap::Bitmap(Bitmap&& other) noexcept
    : width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)),
      pixels_(std::move(other.pixels_)) {
    // The source becomes an empty 0 by 0 bitmap, so its size and its pixel count still agree and
    // pixel() on it answers 0.
    other.pixels_.clear();
}

Bitmap& Bitmap::operator=(Bitmap&& other) noexcept {
    if (this != &other) {
        width_ = std::exchange(other.width_, 0);
        height_ = std::exchange(other.height_, 0);
        pixels_ = std::move(other.pixels_);
        other.pixels_.clear();
    }
    return *this;
}

// Outside the bitmap the answer is 0, the same as for a black pixel. Words are laid out as
// 0x00RRGGBB but a COLORREF has red lowest: the word 0x00010203 comes back as RGB(1, 2, 3), which
// is 0x00030201.
COLORREF Bitmap::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        return 0;
    }
    std::uint32_t value = pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                                  static_cast<std::size_t>(x)];
    return RGB(static_cast<BYTE>((value >> 16) & 0xFF), static_cast<BYTE>((value >> 8) & 0xFF),
               static_cast<BYTE>(value & 0xFF));
}

// The sizes are compared first because std::equal reads as many words from the other bitmap as
// this one has.
bool Bitmap::operator==(const Bitmap& other) const {
    // The word's top byte is padding that the drawing may fill.
    return width_ == other.width_ && height_ == other.height_ &&
           std::equal(
               pixels_.begin(), pixels_.end(), other.pixels_.begin(),
               [](std::uint32_t a, std::uint32_t b) { return ((a ^ b) & kColourBits) == 0; });
}

bool Bitmap::savePng(const std::string& path) const {
    if (width_ == 0 || height_ == 0) {
        return false;
    }
    const draw::Drawing* drawer = drawing();
    // cairo reads the words only; its surface type has no read-only kind.
    return drawer && drawer->writePng({const_cast<std::uint32_t*>(pixels_.data()), width_, height_},
                                      path.c_str());
}

// Only A to Z are lowered, so the result does not depend on the locale. A fixed pitch request wins
// over any name, even "Arial". An unlisted face is passed on under its own name with its case
// kept.
std::string substituteFontFace(std::wstring_view face, BYTE pitchAndFamily) {
    std::wstring lower;
    for (wchar_t c : face) {
        lower += (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    }
    if (lower == L"courier new" || lower == L"courier" || lower == L"consolas" ||
        (pitchAndFamily & 0x3) == FIXED_PITCH) {
        return "DejaVu Sans Mono";
    }
    if (lower.empty() || lower == L"microsoft sans serif" || lower == L"ms shell dlg" ||
        lower == L"ms shell dlg 2" || lower == L"tahoma" || lower == L"arial") {
        return "DejaVu Sans";
    }
    return toUtf8(face);
}

struct Canvas::Font {
    std::string family;
    bool italic;
    bool bold;
    double xScale;
    double yScale;
    double ascent;  // in pixels, at the chosen scale
};

Canvas::Canvas(Bitmap& target) : target_(target) {}

Canvas::~Canvas() = default;

// Everything drawn without the library ends here, so this bounds check is what lets thick lines
// and setPixel run past the edges.
void Canvas::plot(int x, int y, COLORREF colour) {
    if (x < 0 || y < 0 || x >= target_.width_ || y >= target_.height_) {
        return;
    }
    target_.pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(target_.width_) +
                    static_cast<std::size_t>(x)] =
        (static_cast<std::uint32_t>(GetRValue(colour)) << 16) |
        (static_cast<std::uint32_t>(GetGValue(colour)) << 8) | GetBValue(colour);
}

// right and bottom are left out, and the loops are clipped first so that a huge rectangle costs no
// more than the bitmap: from -2 to 3 on x paints 0, 1 and 2.
void Canvas::fillRect(int left, int top, int right, int bottom, COLORREF colour) {
    for (int y = std::max(top, 0); y < std::min(bottom, target_.height_); ++y) {
        for (int x = std::max(left, 0); x < std::min(right, target_.width_); ++x) {
            plot(x, y, colour);
        }
    }
}

// Returns false when the face cannot be measured and then leaves the current font as it was, since
// font_ is replaced only at the end.
bool Canvas::selectFont(const LOGFONTW& font) {
    std::wstring_view faceName(font.lfFaceName, std::wcslen(font.lfFaceName) < LF_FACESIZE
                                                    ? std::wcslen(font.lfFaceName)
                                                    : static_cast<std::size_t>(LF_FACESIZE));
    auto chosen = std::make_unique<Font>();
    chosen->family = substituteFontFace(faceName, font.lfPitchAndFamily);
    chosen->italic = font.lfItalic != 0;
    chosen->bold = font.lfWeight >= 600;

    // Measure the face at one unit, then scale it so that the character cell
    // is lfHeight pixels high and the average character lfWidth wide.
    const draw::Drawing* drawer = drawing();
    draw::FontMetrics metrics{};
    if (!drawer ||
        !drawer->measure({chosen->family.c_str(), chosen->italic, chosen->bold}, &metrics)) {
        return false;
    }
    double cell = metrics.ascent + metrics.descent;
    double height = font.lfHeight != 0 ? std::abs(static_cast<double>(font.lfHeight)) : 16.0;
    // A positive height covers ascent plus descent, a negative one the ascent alone. With an
    // ascent of 0.75 and a descent of 0.25, both 16 and -12 give a scale of 16. A width of 0 or
    // less reuses the vertical scale, which keeps the face's proportions.
    chosen->yScale = font.lfHeight < 0 ? height / metrics.ascent : height / cell;
    chosen->xScale = font.lfWidth > 0 ? font.lfWidth / metrics.xAdvance : chosen->yScale;
    chosen->ascent = metrics.ascent * chosen->yScale;
    font_ = std::move(chosen);
    defaultFontPending_ = false;
    return true;
}

void Canvas::textOut(int x, int y, std::wstring_view text) {
    if (text.empty()) {
        return;
    }
    if (defaultFontPending_) {
        // The default font of a device context: a proportional face, 16 pixels.
        defaultFontPending_ = false;
        LOGFONTW font{};
        font.lfHeight = 16;
        font.lfWeight = FW_NORMAL;
        selectFont(font);
    }
    if (!font_ || target_.width_ == 0 || target_.height_ == 0) {
        return;
    }
    std::string utf8 = toUtf8(text);
    // drawing() needs no null check here: font_ is set only after selectFont has got a drawer, and
    // that pointer stays the same for the process.
    drawing()->drawText({target_.pixels_.data(), target_.width_, target_.height_},
                        {.face = {font_->family.c_str(), font_->italic, font_->bold},
                         .xScale = font_->xScale,
                         .yScale = font_->yScale,
                         .left = x,
                         .top = y,
                         .baseline = font_->ascent,
                         .utf8 = utf8.c_str(),
                         .opaque = backgroundMode_ == OPAQUE,
                         .background = backgroundColour_,
                         .colour = textColour_});
}

void Canvas::selectPen(COLORREF colour, int width) {
    penColour_ = colour;
    penWidth_ = std::max(width, 1);
}

void Canvas::moveTo(int x, int y) {
    x_ = x;
    y_ = y;
}

// From (0, 0) to (3, 1), dx is 3, dy is -1 and the error starts at 2. The loop plots (0, 0), (1,
// 0) and (2, 1), then stops at the end point, so a line to where the pen already is draws nothing.
void Canvas::lineTo(int x, int y) {
    // Bresenham from the current position; the end point is left out.
    int dx = std::abs(x - x_);
    int dy = -std::abs(y - y_);
    int sx = x_ < x ? 1 : -1;
    int sy = y_ < y ? 1 : -1;
    int error = dx + dy;
    int cx = x_;
    int cy = y_;
    // Each step stamps a square of the pen's width. Width 3 covers offsets -1 to 1; an even width
    // cannot be centred, so 2 covers 0 and 1, to the right and below.
    const int half = (penWidth_ - 1) / 2;
    while (cx != x || cy != y) {
        for (int oy = -half; oy < penWidth_ - half; ++oy) {
            for (int ox = -half; ox < penWidth_ - half; ++ox) {
                plot(cx + ox, cy + oy, penColour_);
            }
        }
        int e2 = 2 * error;
        if (e2 >= dy) {
            error += dy;
            cx += sx;
        }
        if (e2 <= dx) {
            error += dx;
            cy += sy;
        }
    }
    x_ = x;
    y_ = y;
}

void Canvas::setPixel(int x, int y, COLORREF colour) {
    plot(x, y, colour);
}

}  // namespace keystead::platform
