/*
 * Runs the modal choice of one certificate out of several candidates. setUISelectCert builds the
 * dialog on its stack, lends it the caller's array and starts it. OnInitDialog makes the columns
 * and then the rows, and OnOK turns the selected row back into a candidate index. Both ends depend
 * on m_rows: rows are appended to the list in its order, so a row's position on screen is also its
 * position in m_rows. The index travels back only through the dialog object, which must therefore
 * outlive DoModal.
 */
#include "pickwell/certificate_db_client_ui.h"

#include <cwchar>
#include <iterator>
#include <string>

#include "pickwell/pickwell_resources.h"
#include "platform/text.h"
#include "toolkit/my_cert_context.h"

namespace {

using keystead::platform::toWide;

}  // namespace

CCertificateDBClientCOMDlg::CCertificateDBClientCOMDlg()
    : Dialog(pickwell::resources(), pickwell::IDD_SELECT_CERTIFICATE) {}

// The result points into the one member buffer, so a second call overwrites the text of the first.
// OnOK therefore keeps its caption in a string of its own while the message lies in the buffer.
const wchar_t* CCertificateDBClientCOMDlg::loadText(UINT id) {
    const std::wstring text = LoadString(id);
    // wcsncpy writes no terminator when the text has 129 characters or more, so the last of the
    // 130 places is set by hand.
    std::wcsncpy(m_wchText, text.c_str(), std::size(m_wchText) - 1);
    m_wchText[std::size(m_wchText) - 1] = L'\0';
    return m_wchText;
}

// The strings for 0 to 3 follow the row's key usage; another value leaves the cell empty and the
// row is still shown.
std::wstring CCertificateDBClientCOMDlg::keyUsageText(int keyUsage) const {
    switch (keyUsage) {
        case 0:
            return LoadString(pickwell::IDS_USAGE_UNDEFINED);
        case 1:
            return LoadString(pickwell::IDS_USAGE_SIGNATURE);
        case 2:
            return LoadString(pickwell::IDS_USAGE_ENCRYPTION);
        case 3:
            return LoadString(pickwell::IDS_USAGE_BOTH);
        default:
            return {};
    }
}

BOOL CCertificateDBClientCOMDlg::OnInitDialog() {
    using namespace pickwell;
    // The caption is the template's, which carries string 101 of each
    // language.
    static constexpr UINT kHeaders[6] = {IDS_COLUMN_SUBJECT,    IDS_COLUMN_ISSUER,
                                         IDS_COLUMN_SERIAL,     IDS_COLUMN_KEY_USAGE,
                                         IDS_COLUMN_NOT_BEFORE, IDS_COLUMN_NOT_AFTER};
    for (int column = 0; column < 6; ++column) {
        ListViewInsertColumn(IDC_CERT_LIST, column, LoadString(kHeaders[column]),
                             kColumnWidths[column]);
    }
    SetDlgItemTextW(IDOK, LoadString(IDS_OK));
    SetDlgItemTextW(IDCANCEL, LoadString(IDS_CANCEL));
    // A failed fill has already shown its own message box, so the window is only taken down here.
    if (init_CertInfo2ListCtrl() != 0) {
        DestroyWindow();
    }
    return TRUE;
}

int CCertificateDBClientCOMDlg::init_CertInfo2ListCtrl() {
    using namespace pickwell;
    try {
        ListViewDeleteAllItems(IDC_CERT_LIST);
        m_rows = candidateRows(m_pCandidates, m_iCandidateCount);
        for (const CandidateRow& row : m_rows) {
            std::wstring subject = toWide(row.subjectCN);
            if (row.expired) {
                // The mark and its leading space count towards the limit: together 10 characters,
                // they leave room for 245 of the name. A mark of 255 or more would leave no room
                // for the name at all.
                const std::wstring mark = L" " + LoadString(IDS_EXPIRED_MARK);
                // The name gives way so that the mark always shows.
                const std::size_t room =
                    mark.size() < kMaxSubjectCharacters ? kMaxSubjectCharacters - mark.size() : 0;
                if (subject.size() > room) {
                    subject.resize(room);
                }
                subject += mark;
            } else if (subject.size() > kMaxSubjectCharacters) {
                subject.resize(kMaxSubjectCharacters);
            }
            const int at =
                ListViewInsertItem(IDC_CERT_LIST, ListViewGetItemCount(IDC_CERT_LIST), subject);
            ListViewSetItemText(IDC_CERT_LIST, at, 1, toWide(row.issuerCN));
            ListViewSetItemText(IDC_CERT_LIST, at, 2, toWide(row.serialNumber));
            ListViewSetItemText(IDC_CERT_LIST, at, 3, keyUsageText(row.keyUsage));
            ListViewSetItemText(IDC_CERT_LIST, at, 4, toWide(row.notBefore));
            ListViewSetItemText(IDC_CERT_LIST, at, 5, toWide(row.notAfter));
        }
        return 0;
    } catch (...) {
        MessageBox(L"CCertificateDBClientCOMDlg::init_CertInfo2ListCtrl -> Unknown error",
                   LoadString(IDS_ERROR_CAPTION), MB_ICONERROR);
        return 99;
    }
}

void CCertificateDBClientCOMDlg::OnOK() {
    using namespace pickwell;
    const std::vector<int> selected = ListViewGetSelectedItems(IDC_CERT_LIST);
    if (selected.empty()) {
        ListViewSetSelectedItem(IDC_CERT_LIST, -1);
        const std::wstring caption = LoadString(IDS_MESSAGE_CAPTION);
        MessageBoxW(GetSafeHwnd(), loadText(IDS_PLEASE_SELECT), caption.c_str(),
                    MB_ICONINFORMATION);
        return;
    }
    if (selected.size() > 1) {
        ListViewSetSelectedItem(IDC_CERT_LIST, -1);
        MessageBoxW(GetSafeHwnd(), loadText(IDS_ONLY_ONE), nullptr, MB_ICONINFORMATION);
        return;
    }
    // The row number goes through m_rows because unreadable candidates have no row, so row 1 may
    // well be candidate 2.
    m_iSelectedIndex = candidateOfRow(m_rows, selected.front());
    if (m_iSelectedIndex < 0 || m_iSelectedIndex >= m_iCandidateCount || !m_pCandidates) {
        m_iSelectedIndex = -1;
        return;
    }
    CMyCertContext certificate;
    certificate.setCertContext(m_pCandidates[m_iSelectedIndex], false);
    if (m_bBlockExpiredCert && certificate.IsCertExpired() != 0) {
        MessageBoxW(GetSafeHwnd(), loadText(IDS_EXPIRED_REFUSED), nullptr, MB_ICONINFORMATION);
        return;
    }
    EndDialog(IDOK);
}

void CCertificateDBClientCOMDlg::OnCancel() {
    EndDialog(IDCANCEL);
}

// Cancelling is no failure: the result is 0 and *index stays -1, so a caller must look at both.
int CCertificateDBClientUI::setUISelectCert(PCCERT_CONTEXT* candidates, int count, int* index) {
    try {
        if (index) {
            *index = -1;
        }
        if (!index || !candidates || count <= 0) {
            return 0;
        }
        CCertificateDBClientCOMDlg dialog;
        dialog.m_pCandidates = candidates;
        dialog.m_iCandidateCount = count;
        dialog.m_bBlockExpiredCert = blockExpiredCert();
        if (dialog.DoModal() == IDOK) {
            *index = dialog.m_iSelectedIndex;
        }
        return 0;
    } catch (...) {
        fail(99, "CCertificateDBClientUI::setUISelectCert -> unknown error");
        return 99;
    }
}
