// The matching rules on their own: criteria lists, splitting, the provider
// restriction and the name comparisons.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"

namespace keystead::testing {
namespace {

// Exercises the engine's parsing and comparison rules directly, without setting up a certificate
// store. Table rows pair an input with its expected result; the TEST_P bodies read a row through
// GetParam, and the instantiation lists below them supply the rows. Name comparisons share one
// certificate built in memory, which the fixture creates before a test and frees after it. A
// criteria list that parses belongs to the caller and goes back through freeMultipleCriteriaArray
// with the count it came with.
struct ListCase {
    const char* label;
    const char* text;
    int code;
    std::vector<std::string> items;
};

class CriteriaList : public ::testing::TestWithParam<ListCase> {};

TEST_P(CriteriaList, ParsesItemsInBraces) {
    CCertificateDBClient engine("MY");
    // This pointer and the -7 below are values the parser would not produce, so the failure branch
    // can tell "left alone" from "reset to null or zero". The pointer is only compared there,
    // never followed.
    char** list = reinterpret_cast<char**>(0x1);  // untouched on a format error
    int count = -7;
    const int rc = engine.parsingMultipleCriteria(GetParam().text, &list, &count);
    EXPECT_EQ(GetParam().code, rc);
    if (rc == 0) {
        // Copies exactly count C strings, so a count that is too high would read past the list and
        // one that is too low would fail the comparison.
        std::vector<std::string> items(list, list + count);
        EXPECT_EQ(GetParam().items, items);
        EXPECT_EQ(0, engine.freeMultipleCriteriaArray(list, count));
    } else {
        EXPECT_EQ(reinterpret_cast<char**>(0x1), list);
        EXPECT_EQ(-7, count);
        EXPECT_STREQ(
            "CCertificateDBClient::parsingMultipleCriteria -> MultipleCriteria setting format "
            "error",
            engine.getErrMsg());
    }
}

// Outer braces are supplied only when both are absent: "Bank A}{Bank B" reads as two items, but
// "{a}b" and "{Bank A" fail. Spaces inside braces are kept. An empty item fails the whole list,
// even after a good one. The last argument turns the label into the test name, so labels must be
// unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Texts, CriteriaList,
    ::testing::Values(
        ListCase{"OneWithoutBraces", "Bank A", 0, {"Bank A"}},
        ListCase{"Two", "{Bank A}{Bank B}", 0, {"Bank A", "Bank B"}},
        ListCase{"WordsBetweenIgnored", "{Bank A} and {Bank B}", 0, {"Bank A", "Bank B"}},
        ListCase{"OuterBracesAdded", "Bank A}{Bank B", 0, {"Bank A", "Bank B"}},
        ListCase{"KeptAsWritten", "{ CN=A, O=B }", 0, {" CN=A, O=B "}},
        ListCase{"EmptyItem", "{Bank A}{}", 1, {}}, ListCase{"Nested", "{{Bank A}}", 1, {}},
        ListCase{"ClosedTwice", "{Bank A}}", 1, {}}, ListCase{"StillOpen", "{Bank A", 1, {}},
        ListCase{"OnlyBraces", "{}", 1, {}}, ListCase{"OpenAtEnd", "{a}{", 1, {}},
        ListCase{"TextAfterLastItem", "{a}b", 1, {}}, ListCase{"EmptyText", "", 1, {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(CriteriaList, LongListsOfAnyContent) {
    CCertificateDBClient engine("MY");
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        // Each item is 300 equal letters plus "%s%n", 304 characters in all. A fixed-size buffer,
        // or use of the item as a format string, would break here.
        text += "{" + std::string(300, static_cast<char>('a' + i % 26)) + "%s%n}";
    }
    char** list = nullptr;
    int count = 0;
    ASSERT_EQ(0, engine.parsingMultipleCriteria(text.c_str(), &list, &count));
    EXPECT_EQ(2000, count);
    // Item 25 has the letter 'a' + 25 = 'z', and its percent signs must come back as plain text.
    EXPECT_EQ(std::string(300, 'z') + "%s%n", list[25]);
    engine.freeMultipleCriteriaArray(list, count);
}

// The found field counts delimiters, not parts: "a,b,c" has two delimiters and three parts.
struct SplitCase {
    const char* text;
    const char* delimiter;
    bool keepEmpty;
    int found;
    std::vector<std::string> parts;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, AppendsThePartsAndCountsTheDelimiters) {
    // The entry already present shows that splitString appends to the vector instead of clearing
    // it.
    std::vector<std::string> parts{"before"};
    EXPECT_EQ(GetParam().found,
              CCertificateDBClient::splitString(GetParam().text, GetParam().delimiter, parts,
                                                GetParam().keepEmpty));
    std::vector<std::string> expected{"before"};
    expected.insert(expected.end(), GetParam().parts.begin(), GetParam().parts.end());
    EXPECT_EQ(expected, parts);
}

// Without keepEmpty, empty parts in the middle or at the end are dropped, but a leading one stays:
// ",Bank A" still gives "" and "Bank A". An empty text or an empty delimiter gives no parts and a
// count of 0, even with keepEmpty set.
INSTANTIATE_TEST_SUITE_P(Texts, Split,
                         ::testing::Values(SplitCase{"a,b,c", ",", false, 2, {"a", "b", "c"}},
                                           SplitCase{"Lee,", ",", false, 1, {"Lee"}},
                                           SplitCase{"Lee,", ",", true, 1, {"Lee", ""}},
                                           SplitCase{",Bank A", ",", false, 1, {"", "Bank A"}},
                                           SplitCase{"a,,b", ",", false, 2, {"a", "b"}},
                                           SplitCase{"a,,b", ",", true, 2, {"a", "", "b"}},
                                           SplitCase{"whole", ",", false, 0, {"whole"}},
                                           SplitCase{"a::b", "::", false, 1, {"a", "b"}},
                                           SplitCase{"", ",", true, 0, {}},
                                           SplitCase{"a,b", "", true, 0, {}}));

// With no restriction set, even a null or empty provider name passes. Once a list is set, the
// empty name fails, and an entry must match in full and in case.
TEST(ProviderRestriction, EmptyPassesEverythingAndEntriesMatchWhole) {
    CCertificateDBClient engine("MY");
    EXPECT_TRUE(engine.isMatchedProvider(""));
    EXPECT_TRUE(engine.isMatchedProvider(nullptr));
    ASSERT_EQ(0, engine.setMultipleTokenProviderRestriction(
                     "{Microsoft Enhanced Cryptographic Provider v1.0}"));
    EXPECT_TRUE(engine.isMatchedProvider("Microsoft Enhanced Cryptographic Provider v1.0"));
    EXPECT_FALSE(engine.isMatchedProvider("Microsoft Strong Cryptographic Provider v1.0"));
    EXPECT_FALSE(engine.isMatchedProvider("microsoft enhanced cryptographic provider v1.0"));
    EXPECT_FALSE(engine.isMatchedProvider(""));
}

class NameComparison : public ::testing::Test {
protected:
    void SetUp() override {
        CertificateSpec spec;
        spec.subject = {{"C", "TW"}, {"O", "Bank A"}, {"CN", "User A"}};
        spec.issuer = Name{{"C", "TW"}, {"O", "台灣銀行"}, {"CN", "Issuing CA"}};
        const Bytes der = IssuedCertificate(spec).der();
        // The context keeps its own copy of the encoded bytes, so der may go out of scope when
        // SetUp returns.
        context = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                               static_cast<DWORD>(der.size()));
        ASSERT_NE(nullptr, context);
    }
    void TearDown() override { CertFreeCertificateContext(context); }

    bool issuerMatches(const char* criterion) {
        // Starts as true so that a mismatch has to be written by the engine. A mismatch is not an
        // error: the return code stays 0 and only the flag tells.
        bool matched = true;
        EXPECT_EQ(0, engine.compareIssuerString(context, criterion, &matched));
        return matched;
    }
    bool subjectMatches(const char* criterion) {
        bool matched = true;
        EXPECT_EQ(0, engine.compareSubjectString(context, criterion, &matched));
        return matched;
    }

    CCertificateDBClient engine{"MY"};
    PCCERT_CONTEXT context = nullptr;
};

// Comma, semicolon and comma with a space count as the same separator on both sides. The issuer
// criterion must then cover the whole name, while the subject criterion may be any run of it, in
// printed order.
TEST_F(NameComparison, IssuerIsExactAndSubjectASubstring) {
    EXPECT_TRUE(issuerMatches("C=TW,O=台灣銀行,CN=Issuing CA"));
    EXPECT_TRUE(issuerMatches("C=TW;O=台灣銀行;CN=Issuing CA"));
    EXPECT_TRUE(issuerMatches("C=TW, O=台灣銀行, CN=Issuing CA"));
    EXPECT_FALSE(issuerMatches("CN=Issuing CA"));
    EXPECT_FALSE(issuerMatches("c=TW,O=台灣銀行,CN=Issuing CA"));
    EXPECT_FALSE(issuerMatches(""));

    EXPECT_TRUE(subjectMatches("CN=User A"));
    EXPECT_TRUE(subjectMatches("O=Bank A,CN=User A"));
    EXPECT_TRUE(subjectMatches("O=Bank A;CN=User A"));
    EXPECT_FALSE(subjectMatches("CN=User B"));
    // A doubled comma is not folded into one, so this text does not occur in the subject.
    EXPECT_FALSE(subjectMatches("O=Bank A,,CN=User A"));
}

TEST_F(NameComparison, CriteriaOfAnyLengthAndContent) {
    const std::string huge(100000, 'x');
    EXPECT_FALSE(issuerMatches(huge.c_str()));
    EXPECT_FALSE(subjectMatches((huge + ",%s%n;\"").c_str()));
    // No criterion is the empty text, which every subject holds (the control
    // refuses empty criteria before they reach the engine).
    EXPECT_TRUE(subjectMatches(nullptr));
}

}  // namespace
}  // namespace keystead::testing
