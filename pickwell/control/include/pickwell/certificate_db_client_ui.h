// The selection engine with its dialog chooser, and the dialog itself.
//
// CCertificateDBClientUI is the engine the control holds: when a selection
// ends with several candidates and SelectLatestCert is off, it runs
// CCertificateDBClientCOMDlg (template 103 of the "pickwell" resources),
// which lists one row per readable candidate in six columns (subject CN with
// an expired mark, issuer CN, serial, key usage, not before, not after) and
// accepts exactly one selected row; with BlockExpiredCert on it refuses an
// expired one. Texts follow the thread's UI language.
#pragma once

#include <vector>

#include "pickwell/candidate_rows.h"
#include "pickwell/certificate_db_client.h"
#include "platform/ui.h"

class CCertificateDBClientCOMDlg : public keystead::platform::ui::Dialog {
public:
    CCertificateDBClientCOMDlg();

    // Fills the list view with the candidates' rows: 0, or 99 (after a
    // message box) when a row cannot be made.
    int init_CertInfo2ListCtrl();

    // Set before DoModal; the candidates stay the caller's.
    PCCERT_CONTEXT* m_pCandidates = nullptr;
    int m_iCandidateCount = 0;
    // The candidate that OK last met as the single selected row; passed on
    // only when the dialog ends with IDOK.
    int m_iSelectedIndex = -1;
    bool m_bBlockExpiredCert = true;

    // Widths of the six columns, in pixels.
    static constexpr int kColumnWidths[6] = {140, 140, 150, 130, 100, 100};
    // The most characters that the subject column shows, expired mark included.
    static constexpr std::size_t kMaxSubjectCharacters = 255;

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;

private:
    // The string in the working buffer, cut to its size.
    const wchar_t* loadText(UINT id);
    std::wstring keyUsageText(int keyUsage) const;

    // The rows shown, each with the index of its candidate.
    std::vector<CandidateRow> m_rows;
    wchar_t m_wchText[130] = {};
};

class CCertificateDBClientUI : public CCertificateDBClient {
public:
    CCertificateDBClientUI() : CCertificateDBClient("MY") {}

    // The chooser: the dialog. *index is the chosen candidate or -1; 0, or
    // 99 after an exception (with its text in the engine's last error).
    int setUISelectCert(PCCERT_CONTEXT* candidates, int count, int* index);

    int getSelectCertByUI(PCCERT_CONTEXT* candidates, int count, int* index) override {
        return setUISelectCert(candidates, count, index);
    }
};
