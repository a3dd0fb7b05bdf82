/*
 * Builds the texts, dialog templates and pictures in code, once, when resources() is first called.
 * dialog1, dialog2 and dialog3 list their controls as rows that hold both languages, addKeys puts
 * in the ten digit buttons, and build turns the rows into a template for one language. countdown
 * makes the two plain timer dialogs, and drawTokenPicture paints their images. makeLibrary gathers
 * all this into one ResourceLibrary. Dialog code finds controls by the numeric ids given here, so
 * an id has to change in both places together.
 */
#include "wardlight_resources.h"

#include <memory>
#include <optional>
#include <vector>

#include "platform/bitmap.h"
#include "platform/module.h"

namespace wardlight {
namespace {

namespace ui = keystead::platform::ui;
using keystead::platform::Bitmap;
using keystead::platform::Canvas;
using keystead::platform::kLanguageEnglish;
using keystead::platform::kLanguageTraditionalChinese;
using keystead::platform::ResourceLibrary;
using ui::ControlKind;

constexpr LANGID kZh = kLanguageTraditionalChinese;
constexpr LANGID kEn = kLanguageEnglish;

// One control of a template in both languages; the English rectangle and
// text only where they differ.
struct Row {
    // -1 marks frames and captions that need no id of their own; several controls in one template
    // share it.
    int id;
    ControlKind kind;
    ui::DialogRect rect;
    // Empty means that the Chinese rectangle serves for English as well.
    std::optional<ui::DialogRect> englishRect;
    std::uint32_t style;
    // nullptr in either text means an empty one; build makes the change.
    const wchar_t* chinese;
    const wchar_t* english;
};

constexpr std::uint32_t kButton = ui::kTabStop;
constexpr std::uint32_t kEdit = ui::kTabStop | ui::kAutoHScroll;
// Digit buttons start disabled and take no click until the dialog enables them.
constexpr std::uint32_t kKey = ui::kTabStop | ui::kDisabled;
constexpr std::uint32_t kCaptchaDialog =
    ui::kPopup | ui::kModalFrame | ui::k3DLook | ui::kCentredOnScreen;
constexpr std::uint32_t kCountdownDialog =
    ui::kPopup | ui::kSystemMenu | ui::kModalFrame | ui::kCentredOnScreen | ui::kSetForeground;

// Makes the template for one language. Size, font and style are the same in both, and the controls
// keep the order of the rows. The style is fixed to kCaptchaDialog, which is why the timer dialogs
// go through countdown instead.
ui::DialogTemplate build(UINT id, int width, int height, const std::vector<Row>& rows,
                         LANGID language) {
    ui::DialogTemplate t;
    t.id = id;
    t.width = width;
    t.height = height;
    t.style = kCaptchaDialog;
    t.fontFace = L"Microsoft Sans Serif";
    t.fontPoints = 10;
    for (const Row& r : rows) {
        bool english = language == kEn;
        ui::ControlTemplate c;
        c.id = r.id;
        c.kind = r.kind;
        // Button 1015 of dialog1 gets x = 135 in English and 173 in Chinese, while button 1000 has
        // no English rectangle and sits at 105 in both.
        c.rect = english && r.englishRect ? *r.englishRect : r.rect;
        c.style = r.style;
        // The inner choices replace nullptr with L"", so a template text is never set from a null
        // pointer.
        c.text = english ? (r.english ? r.english : L"") : (r.chinese ? r.chinese : L"");
        t.controls.push_back(std::move(c));
    }
    return t;
}

// Adds ten buttons with consecutive ids, so that id minus firstId is the digit: from 1004, button
// 1011 shows 7. The positions come as a list because the spacing is not always even; dialog3 steps
// from 36 to 57 where its other steps are 20. The array reference makes the compiler insist on ten
// of them.
void addKeys(std::vector<Row>& rows, int firstId, const int (&x)[10], int y) {
    // The rows store these pointers without copying the text, which is fine because string
    // literals last as long as the library is loaded.
    static const wchar_t* const digits[10] = {L"0", L"1", L"2", L"3", L"4",
                                              L"5", L"6", L"7", L"8", L"9"};
    for (int k = 0; k < 10; ++k) {
        rows.push_back({firstId + k,
                        ControlKind::PushButton,
                        {x[k], y, 18, 14},
                        std::nullopt,
                        kKey,
                        digits[k],
                        digits[k]});
    }
}

// Captcha on top, PIN below. Edit 1001 beside the captcha turns letters into capitals, in keeping
// with the hint that case does not matter; edit 1003 beside the PIN must not, since that would
// change the PIN.
std::vector<Row> dialog1() {
    std::vector<Row> rows = {
        {1000,
         ControlKind::PushButton,
         {105, 11, 40, 20},
         std::nullopt,
         kButton,
         L"重新產生",
         L"Regen"},
        {1002,
         ControlKind::PushButton,
         {105, 47, 40, 20},
         std::nullopt,
         kButton,
         L"重  設",
         L"Re-Enter"},
        {1015,
         ControlKind::PushButton,
         {173, 84, 20, 13},
         ui::DialogRect{135, 84, 20, 13},
         kButton | ui::kTransparent | ui::kDisabled,
         L"確認",
         L"OK"},
        {1001,
         ControlKind::Edit,
         {153, 12, 80, 12},
         std::nullopt,
         kEdit | ui::kUpperCase,
         nullptr,
         nullptr},
        {1003, ControlKind::Edit, {153, 51, 80, 12}, std::nullopt, kEdit, nullptr, nullptr},
    };
    // Takes ids 1004 to 1013. The next free-looking number, 1014, is the confirm button of
    // dialog3, and 1015 is the one used here.
    addKeys(rows, 1004, {19, 39, 59, 79, 99, 119, 139, 159, 179, 199}, 101);
    // The prompt 1050, the button 1015 and the last caption read as one sentence across the
    // dialog. In Chinese the prompt ends at 13 + 161 = 174, the button starts at 173 and the
    // caption at 197; in English they are at 36 + 95 = 131, 135 and 161. A longer text therefore
    // means moving all three. Button 1 is hidden; the confirm button that users see is 1015.
    std::vector<Row> rest = {
        {2, ControlKind::PushButton, {183, 126, 50, 14}, std::nullopt, kButton, L"取消", L"Cancel"},
        {1049,
         ControlKind::StaticText,
         {14, 49, 49, 18},
         ui::DialogRect{14, 49, 50, 18},
         ui::kTransparent,
         L"憑證載具密碼(Enter PIN)",
         L"Token PIN (Enter PIN)"},
        {1050,
         ControlKind::StaticText,
         {13, 87, 161, 9},
         ui::DialogRect{36, 87, 95, 9},
         ui::kTransparent,
         L"請於輸入憑證載具密碼與圖形驗證碼後，再點選",
         L"Please press the button below"},
        {-1, ControlKind::GroupBox, {4, 0, 243, 38}, std::nullopt, 0, nullptr, nullptr},
        {-1, ControlKind::GroupBox, {4, 39, 243, 34}, std::nullopt, 0, nullptr, nullptr},
        {-1, ControlKind::GroupBox, {2, 75, 246, 47}, std::nullopt, 0, nullptr, nullptr},
        {1046, ControlKind::Picture, {18, 20, 13, 11}, std::nullopt, 0, nullptr, nullptr},
        {-1, ControlKind::StaticText, {16, 10, 35, 8}, std::nullopt, 0, L"圖形驗證碼", L"Captcha"},
        {-1,
         ControlKind::StaticText,
         {153, 25, 83, 8},
         std::nullopt,
         0,
         L"英文不分大小寫，限半型字",
         L"case-insensitive"},
        {1,
         ControlKind::PushButton,
         {92, 125, 50, 14},
         std::nullopt,
         kButton | ui::kHidden,
         L"OK_1",
         L"OK_1"},
        {-1,
         ControlKind::StaticText,
         {197, 87, 38, 8},
         ui::DialogRect{161, 87, 59, 8},
         0,
         L"做「確認」",
         L"for confirmation"},
    };
    rows.insert(rows.end(), rest.begin(), rest.end());
    return rows;
}

// The same controls as dialog1 with the two halves swapped: PIN on top in edit 1042, captcha below
// in edit 1043. The capitals style moves with the captcha, and all ids but a few shared ones
// differ, so code for one dialog does not fit the other.
std::vector<Row> dialog2() {
    std::vector<Row> rows = {
        {1027,
         ControlKind::PushButton,
         {107, 9, 40, 20},
         std::nullopt,
         kButton,
         L"重  設",
         L"Re-Enter"},
        {1028,
         ControlKind::PushButton,
         {107, 45, 40, 20},
         std::nullopt,
         kButton,
         L"重新產生",
         L"Regen"},
        {1026,
         ControlKind::PushButton,
         {186, 82, 21, 11},
         ui::DialogRect{140, 82, 21, 11},
         kButton | ui::kDisabled,
         L"確認",
         L"OK"},
        {1042, ControlKind::Edit, {159, 13, 81, 12}, std::nullopt, kEdit, nullptr, nullptr},
        {1043,
         ControlKind::Edit,
         {157, 45, 81, 12},
         std::nullopt,
         kEdit | ui::kUpperCase,
         nullptr,
         nullptr},
    };
    // Takes ids 1016 to 1025, directly followed by the confirm button 1026.
    addKeys(rows, 1016, {25, 45, 65, 85, 105, 125, 145, 165, 185, 205}, 98);
    // Ids have a meaning only within their own template: 1050 is the PIN caption here but the
    // prompt line in dialog1. Cancel has id 4 here and 2 in dialog1, so the dialog code has to
    // look for a different id in each.
    std::vector<Row> rest = {
        {4, ControlKind::PushButton, {190, 123, 50, 14}, std::nullopt, kButton, L"取消", L"Cancel"},
        {1047, ControlKind::Picture, {18, 53, 13, 11}, std::nullopt, 0, nullptr, nullptr},
        {1050,
         ControlKind::StaticText,
         {16, 11, 50, 16},
         std::nullopt,
         ui::kTransparent,
         L"憑證載具密碼(Enter PIN)",
         L"Token PIN (Enter PIN)"},
        {-1, ControlKind::GroupBox, {4, 2, 247, 31}, std::nullopt, 0, nullptr, nullptr},
        {-1, ControlKind::GroupBox, {4, 35, 247, 37}, std::nullopt, 0, nullptr, nullptr},
        {-1, ControlKind::GroupBox, {3, 73, 248, 47}, std::nullopt, 0, nullptr, nullptr},
        {1051,
         ControlKind::StaticText,
         {21, 83, 163, 9},
         ui::DialogRect{42, 83, 92, 9},
         ui::kTransparent,
         L"請於輸入憑證載具密碼與圖形驗證碼後，再點選",
         L"Please press the button below"},
        {-1,
         ControlKind::StaticText,
         {212, 83, 38, 8},
         ui::DialogRect{165, 83, 75, 8},
         ui::kTransparent,
         L"做「確認」",
         L"for confirmation"},
        {-1, ControlKind::StaticText, {17, 43, 35, 8}, std::nullopt, 0, L"圖形驗證碼", L"Captcha"},
        {-1,
         ControlKind::StaticText,
         {157, 59, 83, 8},
         std::nullopt,
         0,
         L"英文不分大小寫，限半型字",
         L"case-insensitive"},
        {1,
         ControlKind::PushButton,
         {85, 124, 50, 14},
         std::nullopt,
         kButton | ui::kHidden,
         L"OK_2",
         L"OK_2"},
    };
    rows.insert(rows.end(), rest.begin(), rest.end());
    return rows;
}

// Captcha only: there is no PIN edit and no reset button, which fits ShowZERNGR returning just a
// result. Edit 1041 has the capitals style like the captcha edits of the other two dialogs.
std::vector<Row> dialog3() {
    std::vector<Row> rows = {
        {1040,
         ControlKind::PushButton,
         {100, 11, 40, 20},
         std::nullopt,
         kButton,
         L"重新產生",
         L"Regen"},
        {1014,
         ControlKind::PushButton,
         {130, 48, 20, 14},
         ui::DialogRect{128, 48, 20, 14},
         kButton | ui::kDisabled,
         L"確認",
         L"OK"},
        {1041,
         ControlKind::Edit,
         {149, 11, 82, 14},
         std::nullopt,
         kEdit | ui::kUpperCase | ui::kBorder,
         nullptr,
         nullptr},
    };
    // Takes ids 1029 to 1038; the confirm button is 1014, outside that run.
    addKeys(rows, 1029, {16, 36, 57, 77, 97, 117, 137, 157, 177, 197}, 67);
    // Cancel is 1044 in this template. Prompt, confirm button and caption again form one sentence:
    // in English the prompt ends at 30 + 97 = 127, the button spans 128 to 148 and the caption
    // starts at 154.
    std::vector<Row> rest = {
        {1044,
         ControlKind::PushButton,
         {154, 88, 50, 14},
         std::nullopt,
         kButton,
         L"取消",
         L"Cancel"},
        {1048, ControlKind::Picture, {10, 19, 13, 11}, std::nullopt, 0, nullptr, nullptr},
        {-1, ControlKind::GroupBox, {4, 39, 234, 47}, std::nullopt, 0, nullptr, nullptr},
        {-1, ControlKind::GroupBox, {4, 0, 234, 38}, std::nullopt, 0, nullptr, nullptr},
        {-1, ControlKind::StaticText, {10, 9, 35, 8}, std::nullopt, 0, L"圖形驗證碼", L"Captcha"},
        {-1,
         ControlKind::StaticText,
         {160, 51, 39, 8},
         ui::DialogRect{154, 51, 67, 8},
         ui::kTransparent,
         L"做「確認」",
         L"for confirmation"},
        {-1,
         ControlKind::StaticText,
         {150, 27, 83, 8},
         std::nullopt,
         0,
         L"英文不分大小寫，限半型字",
         L"case-insensitive"},
        {1,
         ControlKind::PushButton,
         {72, 87, 50, 14},
         std::nullopt,
         kButton | ui::kHidden,
         L"OK_3",
         L"OK_3"},
        {1051,
         ControlKind::StaticText,
         {24, 51, 103, 9},
         ui::DialogRect{30, 51, 97, 9},
         ui::kTransparent,
         L"請於輸入圖形驗證碼後，點選",
         L"Please press the button below"},
    };
    rows.insert(rows.end(), rest.begin(), rest.end());
    return rows;
}

// Both timer dialogs share width, font and style and differ in height and controls. Their style
// has the system menu, which the captcha dialogs go without.
ui::DialogTemplate countdown(UINT id, int height, std::vector<ui::ControlTemplate> controls) {
    ui::DialogTemplate t;
    t.id = id;
    t.width = 196;
    t.height = height;
    t.style = kCountdownDialog;
    t.fontFace = L"MS Shell Dlg";
    t.fontPoints = 8;
    t.controls = std::move(controls);
    return t;
}

// 54 x 42: a USB token beside a port, with a red arrow into the port
// (plugIn) or away from the token (pull out).
Bitmap drawTokenPicture(bool plugIn) {
    Bitmap bitmap(54, 42);
    Canvas c(bitmap);
    // The numbers are left, top, right and bottom, so this fills the whole picture; the shapes
    // after it are painted over the white.
    c.fillRect(0, 0, 54, 42, RGB(255, 255, 255));
    // The port on the left: a dark socket in a grey housing.
    c.fillRect(2, 12, 12, 30, RGB(160, 160, 160));
    c.fillRect(4, 16, 12, 26, RGB(40, 40, 40));
    // The token: a blue body with a metal plug facing the port.
    int offset = plugIn ? 0 : 8;
    c.fillRect(22 + offset, 17, 30 + offset, 25, RGB(200, 200, 200));
    c.fillRect(30 + offset, 13, 52, 29, RGB(30, 80, 170));
    c.fillRect(34 + offset, 18, 38 + offset, 24, RGB(250, 200, 40));
    // The arrow above them.
    const COLORREF red = RGB(220, 20, 20);
    c.selectPen(red, 2);
    // The shaft runs left from 44 to 10 for plugging in and right from 16 to 48 for pulling out,
    // both at height 6.
    int from = plugIn ? 44 : 16;
    int to = plugIn ? 10 : 48;
    c.moveTo(from, 6);
    c.lineTo(to, 6);
    // Points from the tip back along the shaft. Plugging in draws the head from (10, 6) to (15, 1)
    // and (15, 11); pulling out draws it from (48, 6) to (43, 1) and (43, 11).
    int dir = plugIn ? 1 : -1;
    c.moveTo(to, 6);
    c.lineTo(to + 5 * dir, 1);
    c.moveTo(to, 6);
    c.lineTo(to + 5 * dir, 11);
    return bitmap;
}

std::unique_ptr<ResourceLibrary> makeLibrary() {
    auto lib = std::make_unique<ResourceLibrary>("wardlight");
    // Both languages list the same ids, so a new string belongs in both tables.
    // IDS_PULL_AND_INSERT and IDS_INSERT are used as formats with one int argument: each
    // translation must keep exactly one %03d, and the unfilled text must fit the dialogs'
    // 130-character buffer with its terminator.
    lib->addStrings(
        kZh, {{IDS_CONFIRM, L"確認"},
              {IDS_CAPTCHA_PROMPT, L"請輸入圖形驗證碼"},
              {IDS_PIN_PROMPT, L"請輸入憑證載具密碼"},
              {IDS_LOAD_FAILED, L"載入憑證載具函式庫發生錯誤，請確認憑證載具驅動程式安裝是否完成."},
              {IDS_INSERT_AND_OK, L"1.請先插入憑證.\r\n2.再按下[確定]的按鈕."},
              {IDS_TOKEN_CONNECTED, L"憑證載具已連接"},
              {IDS_PULL_AND_INSERT, L"請於 %03d 秒內拔出再插入憑證載具"},
              {IDS_DETECTING, L"偵測憑證載具憑證服務"},
              {IDS_INSERT, L"請於 %03d 秒內插入憑證載具"},
              {IDS_WRONG_CAPTCHA, L"圖形驗證碼錯誤，請重新輸入"},
              {IDS_WRONG_CAPTCHA_4, L"圖形驗證碼錯誤四次, 請重新輸入圖形驗證碼"},
              {IDS_WRONG_KEY, L"確認鈕點選錯誤, 請依指示重新點選"},
              {IDS_WRONG_KEY_4, L"確認鈕點選錯誤四次, 請重新點選確認鈕"},
              {IDS_INSERT_AND_RETRY, L"請插入憑證載具後再試一次"}});
    lib->addStrings(
        kEn,
        {{IDS_CONFIRM, L"OK"},
         {IDS_CAPTCHA_PROMPT, L"Please input Captcha"},
         {IDS_PIN_PROMPT, L"Please input Token PIN"},
         {IDS_LOAD_FAILED,
          L"Loading PKCS11 DLL failed, please check whether Token's driver "
          L"installed."},
         {IDS_INSERT_AND_OK,
          L"1.Please insert USB token first.\r\n2.After that, press [OK] "
          L"button."},
         {IDS_TOKEN_CONNECTED, L"Token connected."},
         {IDS_PULL_AND_INSERT, L"Please pull token out then insert it in %03d seconds."},
         {IDS_DETECTING, L"Detecting Token service"},
         {IDS_INSERT, L"Please insert Token in %03d seconds."},
         {IDS_WRONG_CAPTCHA, L"Wrong Captcha Code, please input again."},
         {IDS_WRONG_CAPTCHA_4, L"Wrong Captcha Code for 4 times, please input again."},
         {IDS_WRONG_KEY, L"Clicking wrong button, please click the correct one."},
         {IDS_WRONG_KEY_4, L"You have clicked wrong button 4 times, please click the correck one."},
         {IDS_INSERT_AND_RETRY, L"Please insert Token and try again."}});

    // Only the rows know about languages; the dialog sizes are the same for both, so an English
    // rectangle has to fit within the Chinese dialog.
    for (LANGID language : {kZh, kEn}) {
        lib->addDialog(language, build(IDD_WDLDLG_1, 251, 142, dialog1(), language));
        lib->addDialog(language, build(IDD_WDLDLG_2, 255, 142, dialog2(), language));
        lib->addDialog(language, build(IDD_WDLDLG_3, 244, 105, dialog3(), language));
    }
    // The countdown templates carry no text and exist in Chinese only.
    lib->addDialog(kZh, countdown(IDD_TOKEN_IN_OUT, 41,
                                  {{1053, ControlKind::StaticText, {30, 5, 158, 12}, 0, L""},
                                   {1054, ControlKind::StaticText, {41, 15, 148, 11}, 0, L""},
                                   {1060, ControlKind::Picture, {1, 9, 20, 20}, 0, L""}}));
    lib->addDialog(kZh, countdown(IDD_TOKEN_IN_OUT_2, 38,
                                  {{1056, ControlKind::StaticText, {54, 12, 138, 13}, 0, L""},
                                   {1055, ControlKind::Picture, {7, 5, 15, 13}, 0, L""}}));
    // The lambdas capture nothing, so they stay valid after makeLibrary has returned.
    lib->addBitmap(IDB_PLUG_IN, [] { return drawTokenPicture(true); });
    lib->addBitmap(IDB_PULL_OUT, [] { return drawTokenPicture(false); });
    // The address of resources lies inside this shared library, which is how the module is
    // identified; another function defined here would serve as well.
    lib->attach(keystead::platform::moduleContaining(reinterpret_cast<const void*>(&resources)));
    return lib;
}

}  // namespace

// The first call builds the library and later calls return the same object. If building throws,
// the static stays unset and the next call tries again; the exports make their calls inside a try
// block, so the exception becomes a result code there. The reference must not be used once the
// library has been unloaded.
const ResourceLibrary& resources() {
    // Owned, so that unloading the library (the last control released) frees it.
    static const std::unique_ptr<ResourceLibrary> library = makeLibrary();
    return *library;
}

// Hands over the function and not its result, so defining this object does not by itself call
// resources() while the library is loading.
const keystead::platform::CataloguedResources catalogued(&resources);

}  // namespace wardlight
