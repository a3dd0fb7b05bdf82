// The Pickwell library's string tables and the selection dialog's template.
#include "pickwell/pickwell_resources.h"

#include "platform/dialog_template.h"
#include "platform/ui.h"

namespace pickwell {
namespace {

namespace ui = keystead::platform::ui;
using keystead::platform::kLanguageEnglish;
using keystead::platform::kLanguageTraditionalChinese;

// Dialog 103. Its texts are set when the dialog opens; the caption, which
// the framework takes from the template, is string 101 of the language.
ui::DialogTemplate selectionTemplate(const wchar_t* caption) {
    // Built afresh on each call and returned by value, so the two languages get independent copies
    // that differ only in their caption. Layout, style, font and control ids are shared; a change
    // here reaches both dialogs.
    ui::DialogTemplate t;
    t.id = IDD_SELECT_CERTIFICATE;
    t.width = 306;
    t.height = 120;
    t.style = ui::kPopup | ui::kCaption | ui::kSystemMenu | ui::kModalFrame | ui::kCentredOnScreen;
    // Both callers pass string literals, which live as long as the program, so the text stays
    // valid whether the template keeps the pointer or copies it. A caller passing a temporary
    // buffer would need to check that first.
    t.caption = caption;
    t.fontFace = L"MS Sans Serif";
    t.fontPoints = 8;
    // Each rectangle is left, top, width, height within the 306 by 120 dialog. The list covers 5
    // to 297 across and 1 to 91 down; the buttons start at 97 and end at 115, leaving 5 below. OK
    // ends at 143 and Cancel starts at 161, so the pair spans 93 to 211, roughly centred.
    // Enlarging the list means moving the buttons and raising the height as well.
    t.controls = {
        {IDOK,
         ui::ControlKind::PushButton,
         {93, 97, 50, 18},
         ui::kDefaultButton | ui::kTabStop,
         L"OK"},
        {IDCANCEL, ui::ControlKind::PushButton, {161, 97, 50, 18}, ui::kTabStop, L"Cancel"},
        // Report view; several rows can be selected.
        {IDC_CERT_LIST,
         ui::ControlKind::ListView,
         {5, 1, 292, 90},
         ui::kBorder | ui::kTabStop | ui::kFullRowSelect,
         L""},
    };
    return t;
}

// Local to this file through the unnamed namespace; callers reach it as a plain ResourceLibrary
// through resources(). It adds no state of its own: the constructor passes all content to the base
// class.
class PickwellResources final : public keystead::platform::ResourceLibrary {
public:
    // The base is initialised with its name before the body runs, so the add calls work on a ready
    // library. All strings and dialogs are added here, and the only instance is const, so a new
    // text or language belongs in this constructor.
    PickwellResources() : ResourceLibrary("pickwell") {
        // Both language tables carry the same set of ids, and an id added to one needs its
        // counterpart in the other. From 120 on the ids are plain numbers tied to messageIdOf(),
        // so renumbering a row means changing that function too. The wide literals hold Chinese
        // text directly, so the compiler must read this file in the encoding it is saved in.
        addStrings(kLanguageTraditionalChinese,
                   {
                       {IDS_SELECT_CAPTION, L"選擇憑證"},
                       {IDS_COLUMN_SUBJECT, L"發給"},
                       {IDS_COLUMN_ISSUER, L"發行者"},
                       {IDS_COLUMN_SERIAL, L"憑證序號"},
                       {IDS_COLUMN_KEY_USAGE, L"憑證金鑰使用方式"},
                       {IDS_COLUMN_NOT_BEFORE, L"有效起始"},
                       {IDS_COLUMN_NOT_AFTER, L"有效到"},
                       {IDS_OK, L"確定"},
                       {IDS_CANCEL, L"取消"},
                       {IDS_ONLY_ONE, L"一次只能選擇一張憑證！"},
                       {IDS_EXPIRED_REFUSED, L"不可選擇過期憑證！"},
                       {IDS_USAGE_UNDEFINED, L"未定義"},
                       {IDS_USAGE_SIGNATURE, L"簽章金鑰"},
                       {IDS_USAGE_ENCRYPTION, L"加密金鑰"},
                       {IDS_USAGE_BOTH, L"簽章、加密金鑰"},
                       {IDS_ERROR_CAPTION, L"錯誤訊息"},
                       {IDS_EXPIRED_MARK, L"(已過期)"},
                       {IDS_PLEASE_SELECT, L"請選擇憑證！"},
                       {IDS_MESSAGE_CAPTION, L"訊息"},
                       {120, L"功能處理成功"},
                       {121, L"傳入參數錯誤"},
                       {122, L"記憶體不足"},
                       {123, L"功能處理錯誤"},
                       {124, L"憑證找不到"},
                       {125, L"憑證或CRL格式錯誤"},
                       {126, L"憑證或CRL找不到簽發單位"},
                       {127, L"憑證或CRL驗證失敗"},
                       {128, L"憑證或CRL過期"},
                       {129, L"憑證未登記"},
                       {130, L"憑證已暫禁"},
                       {131, L"憑證已註銷"},
                       {132, L"找不到對應的Public Key"},
                       {133, L"找不到對應的Private Key"},
                       {134, L"憑證的Public Key與Private Key不相符"},
                       {135, L"上載資料格式錯誤"},
                       {136, L"下載資料格式錯誤"},
                       {137, L"輸入資料格式錯誤"},
                       {138, L"Template格式錯誤"},
                       {139, L"資料(如XML element)找不到"},
                       {140, L"檔案找不到"},
                       {141, L"密碼(憑證申請密碼, 憑證註銷密碼)錯誤"},
                       {142, L"通訊錯誤"},
                       {143, L"亂碼化運算錯誤"},
                       {144, L"金鑰型態錯誤"},
                       {145, L"演算法錯誤"},
                       {146, L"金鑰長度錯誤"},
                       {147, L"金鑰找不到"},
                       {148, L"使用者取消"},
                       {149, L"其它錯誤"},
                       {150, L"不明錯誤代碼"},
                       {151, L"憑證載具密碼不合法"},
                       {152, L"憑證載具密碼錯誤次數超過限制, 憑證具載具已被鎖住"},
                       {153, L"元件使用之URL不合法"},
                       {154, L"憑證載具插拔驗證逾時"},
                       {155, L"載入憑證載具PKCS11 DLL發生錯誤"},
                       {156, L"憑證載具密碼錯誤"},
                       {157, L"憑證載具密碼已過期"},
                   });
        // Same ids in the same order as the table above, which makes a missing row easy to spot.
        // Message 152 is two adjacent literals that the compiler joins; the space ending the first
        // one keeps the words apart.
        addStrings(kLanguageEnglish,
                   {
                       {IDS_SELECT_CAPTION, L"Select a Certificate"},
                       {IDS_COLUMN_SUBJECT, L"Subject"},
                       {IDS_COLUMN_ISSUER, L"Issuer"},
                       {IDS_COLUMN_SERIAL, L"Serial"},
                       {IDS_COLUMN_KEY_USAGE, L"Key Usage"},
                       {IDS_COLUMN_NOT_BEFORE, L"Not Before"},
                       {IDS_COLUMN_NOT_AFTER, L"Not After"},
                       {IDS_OK, L"OK"},
                       {IDS_CANCEL, L"Cancel"},
                       {IDS_ONLY_ONE, L"Only one Certificate can be selected!"},
                       {IDS_EXPIRED_REFUSED, L"The expired Certificate can not be selected!"},
                       {IDS_USAGE_UNDEFINED, L"Undefined"},
                       {IDS_USAGE_SIGNATURE, L"Signature"},
                       {IDS_USAGE_ENCRYPTION, L"Encryption"},
                       {IDS_USAGE_BOTH, L"Signature and Encryption"},
                       {IDS_ERROR_CAPTION, L"Error Message"},
                       {IDS_EXPIRED_MARK, L"(Expired)"},
                       {IDS_PLEASE_SELECT, L"Please select a Certificate!"},
                       {IDS_MESSAGE_CAPTION, L"Message"},
                       {120, L"Process ok"},
                       {121, L"Parameter error"},
                       {122, L"Memory space is insufficient"},
                       {123, L"Process error"},
                       {124, L"Certificate not found"},
                       {125, L"Certificate or CRL format error"},
                       {126, L"CA issuer not found"},
                       {127, L"Verification error"},
                       {128, L"Certificate or CRL overdue"},
                       {129, L"Certificate not registered"},
                       {130, L"Certificate has been suspended"},
                       {131, L"Certificate has been canceled"},
                       {132, L"Public key not found"},
                       {133, L"Private key not found"},
                       {134, L"Publie key and private key not consistent"},
                       {135, L"Upload data format error"},
                       {136, L"Download data format error"},
                       {137, L"Input data format error"},
                       {138, L"Template format error"},
                       {139, L"Data (e.g. XML element) not found"},
                       {140, L"File not found"},
                       {141, L"Password error (e.g. Certificate apply/cancel)"},
                       {142, L"Communication error"},
                       {143, L"Random arithmetic operation error"},
                       {144, L"Key type error"},
                       {145, L"Algorithm error"},
                       {146, L"Key length error"},
                       {147, L"Key not found"},
                       {148, L"User cancel the request"},
                       {149, L"Other errors"},
                       {150, L"Error code is unknown"},
                       {151, L"Token PIN is invalid"},
                       {152,
                        L"An incorrect password is entered more than a specified number of "
                        L"times, token has been locked"},
                       {153, L"Can't identify the URL, please contact customer service."},
                       {154, L"Pluging token or unpluging token is timeout"},
                       {155, L"Loading PKCS11 DLL failed"},
                       {156, L"Token PIN is incorrect"},
                       {157, L"Token PIN is expired"},
                   });
        // These captions repeat the IDS_SELECT_CAPTION texts of the two tables as separate
        // literals. Rewording one means rewording the other, or the dialog title and the string
        // drift apart.
        addDialog(kLanguageTraditionalChinese, selectionTemplate(L"選擇憑證"));
        addDialog(kLanguageEnglish, selectionTemplate(L"Select a Certificate"));
    }
};

}  // namespace

// Turns a result code into the id of its message. Every int gets an answer: codes without a
// message of their own, negative ones included, end at IDS_CODE_UNKNOWN, so callers need no range
// check.
UINT messageIdOf(int code) {
    if (code >= 0 && code <= 28) {
        // Codes 0 to 28 map by offset, in step with the 29 consecutive messages 120 to 148.
        // Inserting or removing a row in that run would shift the meaning of every later code. The
        // cast follows the check for negatives, so it cannot wrap.
        return IDS_CODE_FIRST + static_cast<UINT>(code);
    }
    // The higher codes have gaps and follow no single offset. 51, 52, 56 and 57 map to the code
    // plus 100, but 61, 62 and 63 map to 153, 154 and 155. Hence 53 is not 153: it falls to the
    // default, as do 29 to 50.
    switch (code) {
        case 51:
            return 151;
        case 52:
            return 152;
        case 56:
            return 156;
        case 57:
            return 157;
        case 61:
            return 153;
        case 62:
            return 154;
        case 63:
            return 155;
        case 99:
            return IDS_CODE_OTHER_ERROR;
        default:
            return IDS_CODE_UNKNOWN;
    }
}

const keystead::platform::ResourceLibrary& resources() {
    // Built on the first call and only once, even if several threads arrive together. The returned
    // reference stays valid until static objects are destroyed at exit.
    static const PickwellResources library;
    return library;
}

// Passes the address of resources(), not its result, so this line does not itself build the
// library. Should the function be called during start-up, the local static is constructed at that
// moment, whatever order the files' globals are initialised in.
const keystead::platform::CataloguedResources catalogued(&resources);

}  // namespace pickwell
