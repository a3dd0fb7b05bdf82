/*
 * Paints a captcha into an off-screen bitmap in layers: white ground, six letters, strokes, then
 * dots. The drawing method has the code generator pick the text first, and that call also seeds
 * the random sequence from which the strokes and dots go on drawing. Text and noise therefore both
 * follow from the clock's current second.
 */
#include "wdl_image.h"

#include <cstdint>
#include <cwchar>

#include "platform/clock.h"
#include "platform/crt_rand.h"
#include "platform/text.h"

namespace wardlight {

using keystead::platform::Bitmap;
using keystead::platform::Canvas;
using keystead::platform::crtRand;
using keystead::platform::crtSrand;

// make_unique zero-fills the LOGFONTW, so the fields drawCode does not set stay 0.
WDL_image::WDL_image() : m_pLogFont(std::make_unique<LOGFONTW>()) {}

std::wstring WDL_image::generateCode() {
    crtSrand(static_cast<std::uint32_t>(keystead::platform::unixTime()));
    char code[7] = {};
    for (int i = 0; i < 6; ++i) {
        // The divisor is the length of kAlphabet: 0 picks '3' and 26 picks 'Y'. The seventh byte
        // stays 0 and ends the string.
        code[i] = kAlphabet[crtRand() % 27];
    }
    return keystead::platform::toWide(code);
}

int WDL_image::drawCode(std::shared_ptr<const Bitmap>* bitmap) {
    auto picture = std::make_shared<Bitmap>(kWidth, kHeight);
    Canvas canvas(*picture);
    canvas.fillRect(0, 0, kWidth, kHeight, RGB(255, 255, 255));
    canvas.setBackgroundMode(TRANSPARENT);

    m_strCode = generateCode();

    LOGFONTW& font = *m_pLogFont;
    font.lfHeight = 22;
    font.lfWidth = 22;
    font.lfWeight = FW_BOLD;
    font.lfCharSet = DEFAULT_CHARSET;
    font.lfPitchAndFamily = FIXED_PITCH;
    std::wcsncpy(font.lfFaceName, L"Courier New", LF_FACESIZE - 1);
    canvas.selectFont(font);  // on failure the default font draws the text

    for (int i = 0; i < 6 && i < static_cast<int>(m_strCode.size()); ++i) {
        canvas.setTextColour(RGB(255, 96, 0));
        // Columns are 25 pixels apart, so the letters start at x = 1, 26, 51, 76, 101 and 126.
        canvas.textOut(1 + 25 * i, 3, std::wstring_view(m_strCode).substr(i, 1));
    }

    // Six short strokes, one per column, running down to the right.
    for (int c = 0; c <= 125; c += 25) {
        // Separate variables fix the order of the draws, which function arguments would leave to
        // the compiler.
        int r1 = crtRand(), r2 = crtRand(), r3 = crtRand();
        int r4 = crtRand(), r5 = crtRand(), r6 = crtRand();
        int x1 = c + r1 % 25 + 1;
        int y1 = r2 % 25 + 1;
        int d = r3 % 10;
        canvas.selectPen(RGB(static_cast<BYTE>(r6 % 254 + 1), static_cast<BYTE>(r4 % 254 + 1),
                             static_cast<BYTE>(r5 % 254 + 1)));
        canvas.moveTo(x1, y1);
        canvas.lineTo(x1 + d + 1, y1 + d + 1);
        canvas.moveTo(0, 0);
    }
    // 300 single pixels.
    for (int i = 0; i < 300; ++i) {
        int r1 = crtRand(), r2 = crtRand(), r3 = crtRand(), r4 = crtRand(), r5 = crtRand();
        canvas.setPixel(r1 % kWidth, r2 % kHeight,
                        RGB(static_cast<BYTE>(r5 % 255), static_cast<BYTE>(r3 % 255),
                            static_cast<BYTE>(r4 % 255)));
    }
    *bitmap = std::move(picture);
    return 0;
}

}  // namespace wardlight
