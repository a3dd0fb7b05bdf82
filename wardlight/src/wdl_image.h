// The captcha picture: six characters of a 27-character alphabet drawn with
// coloured noise into a 150 x 25 bitmap. The text is kept so that the dialog
// can compare what the user typed with it.
#pragma once

#include <memory>
#include <string>

#include "platform/bitmap.h"

namespace wardlight {

class WDL_image {
public:
    static constexpr const char* kAlphabet = "3456789ABCDEFGHJKMNPQRSTWXY";
    static constexpr int kWidth = 150;
    static constexpr int kHeight = 25;

    WDL_image();

    // A new six-character text; reseeds the thread's generator from the clock.
    std::wstring generateCode();
    // Draws a new captcha into a new bitmap that it puts in *bitmap, keeps
    // its text in m_strCode, and returns 0.
    int drawCode(std::shared_ptr<const keystead::platform::Bitmap>* bitmap);
    // Drops the bitmap held in m_bitmap (before a new drawing).
    void deleteBitmap() { m_bitmap.reset(); }

    std::shared_ptr<const keystead::platform::Bitmap> m_bitmap;
    std::unique_ptr<LOGFONTW> m_pLogFont;
    std::wstring m_strCode;
};

}  // namespace wardlight
