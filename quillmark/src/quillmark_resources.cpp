/*
 * Pairs numeric result codes with Chinese and English texts and turns a code into the id of its
 * text. One ordered table drives both sides: the constructor numbers the rows upwards from
 * IDS_CODE_FIRST as it registers them, and messageStringOf repeats that count to find a row's id,
 * so the two must walk the table alike. The library object is built on the first call of
 * resources(), whose address is handed to catalogued during static initialisation.
 */
#include "quillmark/quillmark_resources.h"

#include <array>
#include <utility>

namespace quillmark {
namespace {

using keystead::platform::kLanguageEnglish;
using keystead::platform::kLanguageTraditionalChinese;

// A row carries no string id, since its position supplies it. Inserting or removing a row shifts
// the id of each row after it. Code 51 is the thirtieth row and so owns string 130.
struct CodeMessage {
    int code;
    const wchar_t* chinese;
    const wchar_t* english;
};

// Strings 101 to 135 in order.
const CodeMessage kMessages[] = {
    {0, L"功能處理成功", L"Process ok"},
    {1, L"傳入參數錯誤", L"Parameter error"},
    {2, L"記憶體不足", L"Memory space is insufficient"},
    {3, L"功能處理錯誤", L"Process error"},
    {4, L"憑證找不到", L"Certificate not found"},
    {5, L"憑證或CRL格式錯誤", L"Certificate or CRL format error"},
    {6, L"憑證或CRL找不到簽發單位", L"CA issuer not found"},
    {7, L"憑證或CRL驗證失敗", L"Verification error"},
    {8, L"憑證或CRL過期", L"Certificate or CRL overdue"},
    {9, L"憑證未登記", L"Certificate not registered"},
    {10, L"憑證已暫禁", L"Certificate has been suspended"},
    {11, L"憑證已註銷", L"Certificate has been canceled"},
    {12, L"找不到對應的Public Key", L"Public key not found"},
    {13, L"找不到對應的Private Key", L"Private key not found"},
    {14, L"憑證的Public Key與Private Key不相符", L"Publie key and private key not consistent"},
    {15, L"上載資料格式錯誤", L"Upload data format error"},
    {16, L"下載資料格式錯誤", L"Download data format error"},
    {17, L"輸入資料格式錯誤", L"Input data format error"},
    {18, L"Template格式錯誤", L"Tempate format error"},
    {19, L"資料(如XML element)找不到", L"Data (e.g. XML element) not found"},
    {20, L"檔案找不到", L"File not found"},
    {21, L"密碼(憑證申請密碼, 憑證註銷密碼)錯誤",
     L"Password error (e.g. Certificate apply/cancel)"},
    {22, L"通訊錯誤", L"Communication error"},
    {23, L"亂碼化運算錯誤", L"Random arithmetic operation error"},
    {24, L"金鑰型態錯誤", L"Key type error"},
    {25, L"演算法錯誤", L"Algorithm error"},
    {26, L"金鑰長度錯誤", L"Key length error"},
    {27, L"金鑰找不到", L"Key not found"},
    {28, L"使用者取消", L"User cancel the request"},
    {51, L"憑證載具密碼不合法", L"Token PIN is invalid"},
    {52, L"憑證載具密碼錯誤次數超過限制, 憑證具載具已被鎖住",
     L"An incorrect password is entered more than a specified number of times, token has been "
     L"locked"},
    {61, L"元件使用之URL不合法", L"Can't identify the URL, please contact customer service."},
    {62, L"憑證載具插拔驗證逾時", L"Pluging token or unpluging token is timeout"},
    {63, L"載入憑證載具PKCS11 DLL發生錯誤", L"Loading PKCS11 DLL failed"},
    {99, L"其它錯誤", L"Other errors"},
};

class QuillmarkResources final : public keystead::platform::ResourceLibrary {
public:
    QuillmarkResources() : ResourceLibrary("quillmark") {
        UINT id = IDS_CODE_FIRST;
        for (const CodeMessage& message : kMessages) {
            addStrings(kLanguageTraditionalChinese, {{id, message.chinese}});
            addStrings(kLanguageEnglish, {{id, message.english}});
            // Advances once per row, not once per language, so both texts of a code share an id
            // and the language picks between them.
            ++id;
        }
        addStrings(kLanguageTraditionalChinese,
                   {{IDS_PROJNAME, L"Quillmark"},
                    {IDS_CODE_UNKNOWN, L"不明錯誤代碼"},
                    {IDS_URL_CHECK, L"無效的網址列"},
                    {IDS_LOAD_PKCS11_FAILED,
                     L"載入憑證載具函式庫發生錯誤，請確認憑證載具驅動程式安裝是否完成."}});
        addStrings(kLanguageEnglish,
                   {{IDS_PROJNAME, L"Quillmark"},
                    {IDS_CODE_UNKNOWN, L"Error code is unknown"},
                    {IDS_URL_CHECK, L"Can't identify the URL, please contact customer service."},
                    {IDS_LOAD_PKCS11_FAILED,
                     L"Loading PKCS11 DLL failed, please check whether Token's driver "
                     L"installed."}});
        CIKEYLoginDlg::addResources(*this, kPinDialogLayout);
    }
};

}  // namespace

// Defined ahead of catalogued, so it is initialised before that object is constructed; the
// library's constructor reads it.
const CIKEYLoginDlg::Layout kPinDialogLayout = {104, 105, 138,         139, 140,
                                                141, 142, L"Consolas", true};

// The local static is constructed once, even when several threads make the first call together,
// and each later call returns the same object.
const keystead::platform::ResourceLibrary& resources() {
    static const QuillmarkResources library;
    return library;
}

const keystead::platform::CataloguedResources catalogued(&resources);

// The codes have gaps, so the id comes from counting rows and not from arithmetic on the code: 28
// gives 129, 51 gives 130, and 29, which has no row, gives IDS_CODE_UNKNOWN.
UINT messageStringOf(int code) {
    UINT id = IDS_CODE_FIRST;
    for (const CodeMessage& message : kMessages) {
        if (message.code == code) {
            return id;
        }
        ++id;
    }
    return IDS_CODE_UNKNOWN;
}

}  // namespace quillmark
