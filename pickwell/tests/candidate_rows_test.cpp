// Rows of the chooser: a candidate that cannot be read gets no row, and a
// chosen row maps back to the candidate it shows.
#include <gtest/gtest.h>

#include <vector>

#include "engine_fixture.h"
#include "pickwell/candidate_rows.h"

namespace keystead::testing {
namespace {

PCCERT_CONTEXT contextOf(const CertificateSpec& spec) {
    const Bytes der = IssuedCertificate(spec).der();
    return CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                        static_cast<DWORD>(der.size()));
}

CertificateSpec named(const std::string& commonName, long toDays = 10) {
    CertificateSpec spec;
    spec.subject = {{"CN", commonName}};
    spec.issuer = Name{{"CN", "Issuer"}};
    spec.notAfter = daysFromNow(toDays);
    spec.keyUsage = key_usage::kKeyEncipherment;
    return spec;
}

TEST(CandidateRows, UnreadableCandidateGetsNoRowAndRowsMapBack) {
    // Not a context of the platform: reading it fails.
    std::vector<unsigned char> foreign(256, 0);
    PCCERT_CONTEXT candidates[] = {contextOf(named("first")),
                                   reinterpret_cast<PCCERT_CONTEXT>(foreign.data()),
                                   contextOf(named("third", -1))};
    const std::vector<CandidateRow> rows = candidateRows(candidates, 3);
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ("first", rows[0].subjectCN);
    EXPECT_FALSE(rows[0].expired);
    EXPECT_EQ("third", rows[1].subjectCN);
    EXPECT_TRUE(rows[1].expired);
    EXPECT_EQ("Issuer", rows[1].issuerCN);
    EXPECT_EQ(2, rows[1].keyUsage);
    EXPECT_EQ(14u, rows[1].notAfter.size());
    // The second row shows the third candidate.
    EXPECT_EQ(0, candidateOfRow(rows, 0));
    EXPECT_EQ(2, candidateOfRow(rows, 1));
    EXPECT_EQ(-1, candidateOfRow(rows, 2));
    EXPECT_EQ(-1, candidateOfRow(rows, -1));
    CertFreeCertificateContext(candidates[0]);
    CertFreeCertificateContext(candidates[2]);
}

TEST(CandidateRows, NoCandidatesNoRows) {
    EXPECT_TRUE(candidateRows(nullptr, 3).empty());
    EXPECT_EQ(-1, candidateOfRow({}, 0));
}

}  // namespace
}  // namespace keystead::testing
