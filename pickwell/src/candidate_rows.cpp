/*
 * Turns certificate candidates into rows of text for a list, and a chosen row back into its
 * candidate. Unreadable candidates get no row, so row numbers and candidate numbers can differ.
 */
#include "pickwell/candidate_rows.h"

#include "toolkit/my_cert_context.h"

namespace {

// A std::string must not be built from a null pointer.
std::string textOf(const char* text) {
    return text ? text : "";
}

}  // namespace

std::vector<CandidateRow> candidateRows(PCCERT_CONTEXT* candidates, int count) {
    std::vector<CandidateRow> rows;
    for (int i = 0; candidates && i < count; ++i) {
        CMyCertContext certificate;
        if (certificate.setCertContext(candidates[i], false) != 0) {
            continue;
        }
        CandidateRow row;
        // If candidate 1 of three is unreadable, rows 0 and 1 hold 0 and 2.
        row.candidate = i;
        row.subjectCN = textOf(certificate.subjectCN());
        row.expired = certificate.IsCertExpired() != 0;
        row.issuerCN = textOf(certificate.issuerCN());
        row.serialNumber = textOf(certificate.serialNumber());
        row.keyUsage = certificate.keyUsage();
        row.notBefore = textOf(certificate.before());
        row.notAfter = textOf(certificate.after());
        rows.push_back(std::move(row));
    }
    return rows;
}

// A row outside the list gives -1, which is no candidate.
int candidateOfRow(const std::vector<CandidateRow>& rows, int row) {
    if (row < 0 || static_cast<std::size_t>(row) >= rows.size()) {
        return -1;
    }
    return rows[static_cast<std::size_t>(row)].candidate;
}
