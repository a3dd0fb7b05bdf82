// The Seedwell library's string table and its two dialogs.
#include "seedwell/seedwell_resources.h"

#include "platform/dialog_template.h"
#include "platform/ui.h"

namespace seedwell {
namespace {

namespace ui = keystead::platform::ui;
using keystead::platform::kLanguageEnglish;
using keystead::platform::kLanguageTraditionalChinese;

// Both languages share this layout and differ only in the caption and the two button texts, so a
// moved control moves in both. The password box ends at 72 + 110 = 182 of the 200 units of width,
// and OK ends at 39 + 50 = 89, clear of Cancel at 116.
ui::DialogTemplate loginTemplate(bool english) {
    ui::DialogTemplate t;
    t.id = IDD_LOGIN;
    t.width = 200;
    t.height = 53;
    t.style = ui::kPopup | ui::kModalFrame | ui::kCaption | ui::kSystemMenu;
    t.caption = english ? L"Login" : L"載具登入";
    t.fontFace = L"MS Shell Dlg";
    t.fontPoints = 8;
    // The prompt and the edit box start with empty text, so the prompt stays blank until the code
    // showing the dialog sets it. kPassword keeps the typed characters from being displayed.
    t.controls = {
        {IDOK,
         ui::ControlKind::PushButton,
         {39, 32, 50, 14},
         ui::kTabStop | ui::kDefaultButton,
         english ? L"OK" : L"確定"},
        {IDCANCEL,
         ui::ControlKind::PushButton,
         {116, 32, 50, 14},
         ui::kTabStop,
         english ? L"Cancel" : L"取消"},
        {IDC_PROMPT, ui::ControlKind::StaticText, {14, 11, 53, 10}, 0, L""},
        {IDC_PIN,
         ui::ControlKind::Edit,
         {72, 8, 110, 14},
         ui::kBorder | ui::kPassword | ui::kAutoHScroll | ui::kTabStop,
         L""},
    };
    return t;
}

// Takes no language because the template carries no caption and no control text. It has no button
// either, so the user gets no control for dismissing it. The margins are 7 units: 7 + 172 + 7 =
// 186 across, and 27 + 28 + 7 = 62 down.
ui::DialogTemplate progressTemplate() {
    ui::DialogTemplate t;
    t.id = IDD_PROGRESS;
    t.width = 186;
    t.height = 62;
    t.style = ui::kPopup | ui::kModalFrame;
    t.fontFace = L"MS Shell Dlg";
    t.fontPoints = 8;
    t.controls = {
        {IDC_PROGRESS, ui::ControlKind::ProgressBar, {7, 27, 172, 28}, ui::kBorder, L""},
        {IDC_TEXT, ui::ControlKind::Edit, {7, 7, 172, 14}, ui::kReadOnly | ui::kCentred, L""},
    };
    return t;
}

class SeedwellResources final : public keystead::platform::ResourceLibrary {
public:
    SeedwellResources() : ResourceLibrary("seedwell") {
        addStrings(kLanguageTraditionalChinese,
                   {{IDS_PROJNAME, L"Seedwell"},
                    {IDS_LOGIN_TITLE, L"載具登入"},
                    {IDS_LOGIN_PROMPT, L"請輸入密碼:"},
                    {IDS_LOGIN_ABORTED, L"取消登入。"},
                    {IDS_ERROR_CAPTION, L"錯誤"},
                    {IDS_PIN_EMPTY, L"密碼長度不得為零，請重新登入。"},
                    {IDS_PIN_WRONG_THRICE, L"密碼錯誤次數已超過三次，請重新登入。"},
                    {IDS_PIN_LOCKED, L"您的載具已經被鎖，請洽分行執行解鎖作業"},
                    {IDS_PIN_WRONG, L"密碼輸入錯誤，請重新輸入"},
                    {IDS_GENERATING, L"憑證產生中，請稍後"},
                    {IDS_URL_CHECK, L"元件無法辨識網址正確性，請洽本行客服人員。"}});
        // Holds the same eleven identifiers as the Chinese table above; a string added to one
        // table needs its counterpart in the other.
        addStrings(
            kLanguageEnglish,
            {{IDS_PROJNAME, L"Seedwell"},
             {IDS_LOGIN_TITLE, L"Token Login"},
             {IDS_LOGIN_PROMPT, L"Input PIN:"},
             {IDS_LOGIN_ABORTED, L"Login aborted?"},
             {IDS_ERROR_CAPTION, L"Error"},
             {IDS_PIN_EMPTY, L"The length of PIN is zero, please input PIN again."},
             {IDS_PIN_WRONG_THRICE, L"You have input wrong PIN 3 times, please login again."},
             {IDS_PIN_LOCKED,
              L"Your token has been locked, please contact branch for unlocking token."},
             {IDS_PIN_WRONG, L"Token PIN is incorrect, please input again."},
             {IDS_GENERATING, L"Generating RSA key pair, please wait."},
             {IDS_URL_CHECK, L"Can't identify the URL, please contact customer service."}});
        addDialog(kLanguageTraditionalChinese, loginTemplate(false));
        addDialog(kLanguageEnglish, loginTemplate(true));
        // The same template is registered under both languages, so a lookup by either one finds
        // the dialog.
        addDialog(kLanguageTraditionalChinese, progressTemplate());
        addDialog(kLanguageEnglish, progressTemplate());
    }
};

}  // namespace

// The library is built on the first call and then lives until the program ends. Being a local
// static, it is ready even for a caller that runs during the start-up of another source file.
const keystead::platform::ResourceLibrary& resources() {
    static const SeedwellResources library;
    return library;
}

// Receives the address of the function rather than the library itself, so this object does not
// depend on the library having been built first.
const keystead::platform::CataloguedResources catalogued(&resources);

}  // namespace seedwell
