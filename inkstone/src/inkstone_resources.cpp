// The Inkstone library's string table and the PIN dialog it shows.
#include "inkstone/inkstone_resources.h"

#include "toolkit/ikey_login_dialog.h"

namespace inkstone {
namespace {

using keystead::platform::kLanguageEnglish;
using keystead::platform::kLanguageTraditionalChinese;

// Builds the library's string table in Traditional Chinese and English and adds the strings of
// CIKEYLoginDlg, so one table serves both the library and its dialog. It lives as a static inside
// resources(), is made on first use and is then shared as const.
class InkstoneResources final : public keystead::platform::ResourceLibrary {
public:
    InkstoneResources() : ResourceLibrary("inkstone") {
        addStrings(kLanguageTraditionalChinese,
                   {{IDS_PROJNAME, L"Inkstone"},
                    {IDS_URL_CHECK, L"元件無法辨識網址正確性，請洽本行客服人員。"}});
        addStrings(kLanguageEnglish,
                   {{IDS_PROJNAME, L"Inkstone"},
                    {IDS_URL_CHECK, L"Can't identify the URL, please contact customer service."}});
        CIKEYLoginDlg::addResources(*this);
    }
};

}  // namespace

const keystead::platform::ResourceLibrary& resources() {
    static const InkstoneResources library;
    return library;
}

// Takes the function, not the table, so this line itself does not build the table.
const keystead::platform::CataloguedResources catalogued(&resources);

}  // namespace inkstone
