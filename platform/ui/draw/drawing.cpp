// The cairo drawing behind the platform's bitmaps: text and PNG export.
#include "drawing.h"

#include <cairo.h>

#include <memory>

namespace keystead::platform::draw {
namespace {

struct CairoDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using CairoPtr = std::unique_ptr<cairo_t, CairoDeleter>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, CairoDeleter>;

SurfacePtr surfaceOn(const Pixels& picture) {
    return SurfacePtr(cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(picture.data), CAIRO_FORMAT_RGB24, picture.width,
        picture.height, picture.width * static_cast<int>(sizeof(std::uint32_t))));
}

void setSource(cairo_t* cr, std::uint32_t colour) {
    cairo_set_source_rgb(cr, (colour & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0,
                         ((colour >> 16) & 0xFF) / 255.0);
}

void selectFace(cairo_t* cr, const FontFace& face) {
    cairo_select_font_face(cr, face.family,
                           face.italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                           face.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
}

class CairoDrawing final : public Drawing {
public:
    bool measure(const FontFace& face, FontMetrics* metrics) const override {
        // Measured on a surface of the pictures' own kind: its font options
        // (hinting of metrics) are the ones text is drawn with.
        SurfacePtr scratch(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
        CairoPtr cr(cairo_create(scratch.get()));
        selectFace(cr.get(), face);
        cairo_set_font_size(cr.get(), 1.0);
        if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
            return false;
        }
        cairo_font_extents_t extents;
        cairo_font_extents(cr.get(), &extents);
        cairo_text_extents_t x;
        cairo_text_extents(cr.get(), "x", &x);
        *metrics = {extents.ascent, extents.descent, x.x_advance};
        return extents.ascent + extents.descent > 0 && x.x_advance > 0;
    }

    void drawText(const Pixels& picture, const TextRun& run) const override {
        SurfacePtr surface = surfaceOn(picture);
        CairoPtr cr(cairo_create(surface.get()));
        cairo_rectangle(cr.get(), 0, 0, picture.width, picture.height);
        cairo_clip(cr.get());
        selectFace(cr.get(), run.face);
        cairo_matrix_t matrix;
        cairo_matrix_init_scale(&matrix, run.xScale, run.yScale);
        cairo_set_font_matrix(cr.get(), &matrix);
        if (run.opaque) {
            cairo_text_extents_t extents;
            cairo_text_extents(cr.get(), run.utf8, &extents);
            cairo_font_extents_t fe;
            cairo_font_extents(cr.get(), &fe);
            setSource(cr.get(), run.background);
            cairo_rectangle(cr.get(), run.left, run.top, extents.x_advance, fe.ascent + fe.descent);
            cairo_fill(cr.get());
        }
        setSource(cr.get(), run.colour);
        cairo_move_to(cr.get(), run.left, run.top + run.baseline);
        cairo_show_text(cr.get(), run.utf8);
        cairo_surface_flush(surface.get());
    }

    bool writePng(const Pixels& picture, const char* path) const override {
        SurfacePtr surface = surfaceOn(picture);
        return cairo_surface_write_to_png(surface.get(), path) == CAIRO_STATUS_SUCCESS;
    }
};

}  // namespace
}  // namespace keystead::platform::draw

extern "C" __attribute__((visibility("default"))) const keystead::platform::draw::Drawing*
KeysteadOpenDrawing() {
    static const keystead::platform::draw::CairoDrawing drawing;
    return &drawing;
}
