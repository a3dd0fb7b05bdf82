/*
 * Draws in software on 32-bit cairo image surfaces, using GDI-style colours, fonts and pens. A
 * Bitmap owns one surface, and a Canvas draws straight into the Bitmap it was given. Rectangles,
 * lines and single pixels are written to the surface memory through plot, while text goes through
 * a short-lived cairo context. Direct access needs cairo_surface_flush before it and
 * cairo_surface_mark_dirty after a write, or cairo and the memory may disagree. selectFont
 * measures and scales a face once, and textOut uses that result until another font is selected.
 */
#include "platform/bitmap.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/text.h"

namespace keystead::platform {
namespace {

struct CairoDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using CairoPtr = std::unique_ptr<cairo_t, CairoDeleter>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, CairoDeleter>;

// Sizes below 1 are raised to 1, so an empty bitmap still has a surface. cairo reports failure
// through the status and not through a null pointer; the owner is already in place then, so the
// throw releases the surface.
SurfacePtr newSurface(int width, int height) {
    SurfacePtr surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(width, 1), std::max(height, 1)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error("cannot create a bitmap surface");
    }
    // New bitmaps are black, as a compatible bitmap is.
    cairo_surface_flush(surface.get());
    unsigned char* data = cairo_image_surface_get_data(surface.get());
    std::memset(data, 0,
                static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get())) *
                    static_cast<std::size_t>(std::max(height, 1)));
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

void setSource(cairo_t* cr, COLORREF colour) {
    cairo_set_source_rgb(cr, GetRValue(colour) / 255.0, GetGValue(colour) / 255.0,
                         GetBValue(colour) / 255.0);
}

}  // namespace

struct Bitmap::Surface {
    SurfacePtr surface;

    // Rows are stride bytes apart, which may be more than width times four, so a row must be found
    // through the stride. The caller keeps y in range.
    std::uint32_t* row(int y) const {
        unsigned char* data = cairo_image_surface_get_data(surface.get());
        return reinterpret_cast<std::uint32_t*>(
            data + static_cast<std::size_t>(y) *
                       static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get())));
    }
};

// The members keep the true size, 0 for negative input, even where the surface is one pixel.
// newSurface reads them, so they must be declared before surface_ in the class.
Bitmap::Bitmap(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      surface_(new Surface{newSurface(width_, height_)}) {}

Bitmap::Bitmap(const Bitmap& other) : Bitmap(other.width_, other.height_) {
    *this = other;
}

Bitmap& Bitmap::operator=(const Bitmap& other) {
    if (this == &other) {
        return *this;
    }
    // A new surface is made only when the size differs; otherwise the existing one is overwritten
    // in place.
    if (width_ != other.width_ || height_ != other.height_) {
        width_ = other.width_;
        height_ = other.height_;
        surface_.reset(new Surface{newSurface(width_, height_)});
    }
    cairo_surface_flush(other.surface_->surface.get());
    cairo_surface_flush(surface_->surface.get());
    for (int y = 0; y < height_; ++y) {
        std::memcpy(surface_->row(y), other.surface_->row(y),
                    static_cast<std::size_t>(width_) * sizeof(std::uint32_t));
    }
    cairo_surface_mark_dirty(surface_->surface.get());
    return *this;
}

// Defaulted here because Surface is a complete type at this point and can be destroyed.
Bitmap::Bitmap(Bitmap&&) noexcept = default;
Bitmap& Bitmap::operator=(Bitmap&&) noexcept = default;
Bitmap::~Bitmap() = default;

COLORREF Bitmap::pixel(int x, int y) const {
    if (!surface_ || x < 0 || y < 0 || x >= width_ || y >= height_) {
        return 0;
    }
    cairo_surface_flush(surface_->surface.get());
    // A stored pixel is 0x00RRGGBB and a COLORREF is 0x00BBGGRR, so the channels are taken apart
    // and put together again: stored 0xFF0000 is returned as 0x0000FF, pure red.
    std::uint32_t value = surface_->row(y)[x];
    return RGB(static_cast<BYTE>((value >> 16) & 0xFF), static_cast<BYTE>((value >> 8) & 0xFF),
               static_cast<BYTE>(value & 0xFF));
}

bool Bitmap::operator==(const Bitmap& other) const {
    if (width_ != other.width_ || height_ != other.height_) {
        return false;
    }
    for (int y = 0; y < height_; ++y) {
        for (int x = 0; x < width_; ++x) {
            // Comparing colours and not raw memory leaves out the unused top byte of each pixel
            // and the padding at the end of a row.
            if (pixel(x, y) != other.pixel(x, y)) {
                return false;
            }
        }
    }
    return true;
}

bool Bitmap::savePng(const std::string& path) const {
    // Without the size test an empty bitmap would be written as its one-pixel surface.
    if (!surface_ || width_ == 0 || height_ == 0) {
        return false;
    }
    cairo_surface_flush(surface_->surface.get());
    return cairo_surface_write_to_png(surface_->surface.get(), path.c_str()) ==
           CAIRO_STATUS_SUCCESS;
}

std::string substituteFontFace(std::wstring_view face, BYTE pitchAndFamily) {
    std::wstring lower;
    for (wchar_t c : face) {
        lower += (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    }
    // The fixed-pitch test comes before the proportional names, so "Arial" asked for with
    // FIXED_PITCH becomes the mono face. The pitch is in the two lowest bits; the family bits
    // above are masked off.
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
    std::string face;
    cairo_font_slant_t slant;
    cairo_font_weight_t weight;
    double xScale;
    double yScale;
    double ascent;  // in pixels, at the chosen scale
};

Canvas::Canvas(Bitmap& target) : target_(target) {
    // The default font of a device context: a proportional face, 16 pixels.
    LOGFONTW font{};
    font.lfHeight = 16;
    font.lfWeight = FW_NORMAL;
    // If measuring fails here, font_ stays empty and textOut draws nothing.
    selectFont(font);
}

Canvas::~Canvas() = default;

// Clips to the bitmap, so callers may pass any position. It neither flushes nor marks the surface;
// callers do that once around a whole batch of pixels.
void Canvas::plot(int x, int y, COLORREF colour) {
    if (x < 0 || y < 0 || x >= target_.width_ || y >= target_.height_) {
        return;
    }
    target_.surface_->row(y)[x] = (static_cast<std::uint32_t>(GetRValue(colour)) << 16) |
                                  (static_cast<std::uint32_t>(GetGValue(colour)) << 8) |
                                  GetBValue(colour);
}

void Canvas::fillRect(int left, int top, int right, int bottom, COLORREF colour) {
    cairo_surface_flush(target_.surface_->surface.get());
    // Right and bottom are exclusive: 0 to 3 fills three columns. Clamping the loops first spares
    // visiting pixels outside the bitmap, and a reversed rectangle fills nothing.
    for (int y = std::max(top, 0); y < std::min(bottom, target_.height_); ++y) {
        for (int x = std::max(left, 0); x < std::min(right, target_.width_); ++x) {
            plot(x, y, colour);
        }
    }
    cairo_surface_mark_dirty(target_.surface_->surface.get());
}

bool Canvas::selectFont(const LOGFONTW& font) {
    std::wstring_view faceName(font.lfFaceName, std::wcslen(font.lfFaceName) < LF_FACESIZE
                                                    ? std::wcslen(font.lfFaceName)
                                                    : static_cast<std::size_t>(LF_FACESIZE));
    auto chosen = std::make_unique<Font>();
    chosen->face = substituteFontFace(faceName, font.lfPitchAndFamily);
    chosen->slant = font.lfItalic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL;
    chosen->weight = font.lfWeight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL;

    // Measure the face at one unit, then scale it so that the character cell
    // is lfHeight pixels high and the average character lfWidth wide.
    CairoPtr cr(cairo_create(target_.surface_->surface.get()));
    cairo_select_font_face(cr.get(), chosen->face.c_str(), chosen->slant, chosen->weight);
    cairo_set_font_size(cr.get(), 1.0);
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
        return false;
    }
    cairo_font_extents_t extents;
    cairo_font_extents(cr.get(), &extents);
    cairo_text_extents_t x;
    cairo_text_extents(cr.get(), "x", &x);
    double cell = extents.ascent + extents.descent;
    if (cell <= 0 || x.x_advance <= 0) {
        return false;
    }
    double height = font.lfHeight != 0 ? std::abs(static_cast<double>(font.lfHeight)) : 16.0;
    // A positive height is the whole cell, a negative one is the part above the baseline. With an
    // ascent of 0.75 and a descent of 0.25, 16 gives a scale of 16, and -12 gives 12 / 0.75, also
    // 16.
    chosen->yScale = font.lfHeight < 0 ? height / extents.ascent : height / cell;
    // A width of 8 with an "x" advance of 0.5 gives 16. Without a positive width the face keeps
    // its natural proportions.
    chosen->xScale = font.lfWidth > 0 ? font.lfWidth / x.x_advance : chosen->yScale;
    chosen->ascent = extents.ascent * chosen->yScale;
    // Stored only after every measurement succeeded, so a failed call leaves the previous font in
    // use.
    font_ = std::move(chosen);
    return true;
}

void Canvas::textOut(int x, int y, std::wstring_view text) {
    if (!font_ || text.empty()) {
        return;
    }
    std::string utf8 = toUtf8(text);
    CairoPtr cr(cairo_create(target_.surface_->surface.get()));
    cairo_rectangle(cr.get(), 0, 0, target_.width_, target_.height_);
    cairo_clip(cr.get());
    cairo_select_font_face(cr.get(), font_->face.c_str(), font_->slant, font_->weight);
    cairo_matrix_t matrix;
    cairo_matrix_init_scale(&matrix, font_->xScale, font_->yScale);
    cairo_set_font_matrix(cr.get(), &matrix);
    // The background has to be painted before the glyphs, and covers the full advance width and
    // cell height.
    if (backgroundMode_ == OPAQUE) {
        cairo_text_extents_t extents;
        cairo_text_extents(cr.get(), utf8.c_str(), &extents);
        cairo_font_extents_t fe;
        cairo_font_extents(cr.get(), &fe);
        setSource(cr.get(), backgroundColour_);
        cairo_rectangle(cr.get(), x, y, extents.x_advance, fe.ascent + fe.descent);
        cairo_fill(cr.get());
    }
    setSource(cr.get(), textColour_);
    // cairo places text by its baseline, while y is the top of the cell, so the ascent is added.
    cairo_move_to(cr.get(), x, y + font_->ascent);
    cairo_show_text(cr.get(), utf8.c_str());
    cairo_surface_flush(target_.surface_->surface.get());
}

void Canvas::selectPen(COLORREF colour, int width) {
    penColour_ = colour;
    penWidth_ = std::max(width, 1);
}

void Canvas::moveTo(int x, int y) {
    x_ = x;
    y_ = y;
}

void Canvas::lineTo(int x, int y) {
    // Bresenham from the current position; the end point is left out.
    cairo_surface_flush(target_.surface_->surface.get());
    int dx = std::abs(x - x_);
    int dy = -std::abs(y - y_);
    int sx = x_ < x ? 1 : -1;
    int sy = y_ < y ? 1 : -1;
    int error = dx + dy;
    int cx = x_;
    int cy = y_;
    // The pen is a square around the current point: width 3 covers offsets -1 to 1, width 2 covers
    // 0 and 1.
    const int half = (penWidth_ - 1) / 2;
    while (cx != x || cy != y) {
        for (int oy = -half; oy < penWidth_ - half; ++oy) {
            for (int ox = -half; ox < penWidth_ - half; ++ox) {
                plot(cx + ox, cy + oy, penColour_);
            }
        }
        // From (0,0) to (3,1) the error starts at 3 - 1 = 2. The loop plots (0,0), (1,0) and
        // (2,1), then reaches the end point and stops. Both tests use the same e2, so one step can
        // move diagonally.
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
    cairo_surface_mark_dirty(target_.surface_->surface.get());
    // The end point becomes the new current position, so a following lineTo starts on the pixel
    // left out here and joins up without a gap.
    x_ = x;
    y_ = y;
}

void Canvas::setPixel(int x, int y, COLORREF colour) {
    cairo_surface_flush(target_.surface_->surface.get());
    plot(x, y, colour);
    cairo_surface_mark_dirty(target_.surface_->surface.get());
}

}  // namespace keystead::platform
