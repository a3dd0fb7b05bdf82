#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "gtk_backend.h"
#include "platform/bitmap.h"
#include "platform/resources.h"

namespace keystead::platform::ui::gtk {

namespace {

// The platform's Chinese faces, drawn with the CJK faces Debian ships.
std::string displayFace(const std::wstring& face) {
    if (face == L"細明體" || face == L"新細明體" || face == L"MingLiU" || face == L"PMingLiU") {
        return "Noto Serif CJK TC";
    }
    if (face == L"標楷體" || face == L"微軟正黑體" || face == L"Microsoft JhengHei") {
        return "Noto Sans CJK TC";
    }
    // The platform's sans-serif dialog faces have Arial's widths; so has
    // Liberation Sans, which keeps text inside rectangles made for them.
    std::string free = substituteFontFace(face, 0);
    return free == "DejaVu Sans" ? "Liberation Sans" : free;
}

}  // namespace

DialogUnits DialogUnits::forFont(const std::wstring& face, int points, LANGID language) {
    DialogUnits units;
    units.family = displayFace(face);
    // Points at the screen's 96 dots per inch.
    units.pixelSize = std::max(points, 1) * 96.0 / 72.0;

    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* context = pango_font_map_create_context(map);
    pango_cairo_context_set_resolution(context, 96);
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, units.family.c_str());
    pango_font_description_set_absolute_size(description, units.pixelSize * PANGO_SCALE);
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_font_description(layout, description);
    // The average width of the Latin letters, rounded as the dialog manager
    // rounds it, and the line height of the font.
    pango_layout_set_text(layout, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", -1);
    int width = 0;
    int height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    units.baseX = std::max((width / 26 + 1) / 2, 1);
    // A line of Chinese text is as high as the CJK face drawn for it, which
    // is taller than the Latin face: a Chinese dialog's lines take that.
    if (language != kLanguageEnglish) {
        pango_layout_set_text(layout, "Ag\xE4\xB8\xAD\xE6\x96\x87", -1);
        pango_layout_get_pixel_size(layout, &width, &height);
    }
    units.baseY = std::max(height, 1);
    g_object_unref(layout);
    pango_font_description_free(description);
    g_object_unref(context);
    return units;
}

int DialogUnits::x(int units) const {
    return static_cast<int>(std::lround(units * baseX / 4.0));
}

int DialogUnits::y(int units) const {
    return static_cast<int>(std::lround(units * baseY / 8.0));
}

}  // namespace keystead::platform::ui::gtk
