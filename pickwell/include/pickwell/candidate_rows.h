// The rows a chooser shows for the candidates of a selection. A candidate
// that cannot be read gets no row, so a row number is not a candidate
// index: each row carries the index of the candidate it stands for, and a
// chosen row maps back through it.
#pragma once

#include <string>
#include <vector>

#include "platform/crypt.h"

struct CandidateRow {
    int candidate = -1;  // index among the candidates the chooser was given
    std::string subjectCN;
    bool expired = false;
    std::string issuerCN;
    std::string serialNumber;
    int keyUsage = 0;  // the class of CMyCertContext
    std::string notBefore;
    std::string notAfter;
};

// One row per readable candidate, in the candidates' order.
std::vector<CandidateRow> candidateRows(PCCERT_CONTEXT* candidates, int count);

// The candidate index of a row, or -1 for a row number outside the rows.
int candidateOfRow(const std::vector<CandidateRow>& rows, int row);
