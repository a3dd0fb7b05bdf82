// The selection engine on the store road: filters, criteria, the choice
// among several, and the result fields.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace keystead::testing {
namespace {

namespace ku = key_usage;

// The spec comes in by value, so the caller's own spec keeps its dates. Both arguments are offsets
// in days from now: -100 and -1 give a certificate that ended yesterday, 1 and 100 one that is not
// valid yet.
CertificateSpec expiring(CertificateSpec spec, long fromDays, long toDays) {
    spec.notBefore = daysFromNow(fromDays);
    spec.notAfter = daysFromNow(toDays);
    return spec;
}

// GoogleTest builds a new fixture object for each test, so switches, results and the asked counter
// never carry over from one test to the next.
class Selection : public StoreFixture {
protected:
    // Built before SetUp names the store directory. That works because the engine looks for the
    // store when a selection first needs it, not when it is constructed.
    ScriptedEngine engine;
};

TEST_F(Selection, SeveralCandidatesAskTheChooserAndCancelKeepsTheResults) {
    add("1.cer", person("Alice"));
    add("2.cer", person("Bob"));
    add("3.cer", person("Carol"));
    // The chooser's index counts from 0, so 2 means the third candidate. The file names fix the
    // order, which makes that Carol.
    engine.answer = 2;
    ASSERT_EQ(0, engine.selectCertificate(1)) << engine.getErrMsg();
    EXPECT_EQ((std::vector<std::string>{"Alice", "Bob", "Carol"}), engine.offered);
    // Copied into a std::string, so the later comparisons hold the text as it was now and do not
    // depend on what the engine does with its own buffer.
    const std::string chosen = engine.subjectName();
    EXPECT_EQ("C=TW,O=Bank A,CN=Carol", chosen);

    // The scripted chooser still returns 0 here; the index -1 alone says that nothing was chosen.
    // The engine turns that into 28 and leaves the earlier results in place.
    engine.answer = -1;
    EXPECT_EQ(28, engine.selectCertificate(1));
    EXPECT_EQ(chosen, engine.subjectName());
    // An index outside the candidates chooses nothing.
    engine.answer = 3;
    // Three candidates have the indexes 0 to 2, so 3 is the first one outside.
    EXPECT_EQ(28, engine.selectCertificate(1));
    // A code other than 0 from the chooser is handed through unchanged and outweighs the index: 0
    // would be Alice, yet the results still describe Carol.
    engine.answerCode = 99;
    engine.answer = 0;
    EXPECT_EQ(99, engine.selectCertificate(1));
    EXPECT_EQ(chosen, engine.subjectName());
}

// The zone is set before the selection because the start and end dates are expected in local time.
// It is unset again at the end, since the environment belongs to the whole test process.
TEST_F(Selection, ResultFieldsDescribeTheChosenCertificate) {
    ::setenv("TZ", "Asia/Taipei", 1);
    ::tzset();
    // Both usage bits are set, yet the text expected below is "Sign" alone: the signature bit
    // decides when a certificate has both.
    CertificateSpec spec = person("王小明", ku::kDigitalSignature | ku::kKeyEncipherment);
    // The leading zero byte must survive into the printed serial, "00A1B2". The searches by serial
    // ignore such zeros, but the result field does not drop them.
    spec.serial = {0x00, 0xA1, 0xB2};
    spec.notBefore = utcTime(2020, 1, 1);
    spec.notAfter = utcTime(2099, 1, 1);
    spec.key = KeyPair::rsa(1024);
    const IssuedCertificate certificate = add("one.cer", spec);
    // Usage 0 filters nothing, and a single remaining candidate is taken without asking the
    // chooser, which would have answered -1.
    ASSERT_EQ(0, engine.selectCertificate(0)) << engine.getErrMsg();
    EXPECT_EQ(0, engine.asked);
    // The result is text, so it is decoded first; the bytes must be exactly those of the file in
    // the store.
    EXPECT_EQ(certificate.der(), opensslDecode(engine.certificate()));
    EXPECT_STREQ("00A1B2", engine.serialNumber());
    EXPECT_STREQ("C=TW,O=Bank A,CN=Bank A CA", engine.issuerName());
    EXPECT_STREQ("C=TW,O=Bank A,CN=王小明", engine.subjectName());
    EXPECT_STREQ("Sign", engine.keyUsageText());
    // Midnight UTC is 08:00 in Taipei, which is eight hours ahead, hence 080000 at the end of both
    // dates.
    EXPECT_STREQ("20200101080000", engine.startDate());
    EXPECT_STREQ("20990101080000", engine.endDate());
    EXPECT_EQ(1024, engine.rsaKeyLength());
    ::unsetenv("TZ");
    ::tzset();
}

// The key is decoded for the chosen certificate only, and its length is
// the one OpenSSL reads from the same certificate, for every kind of key.
TEST_F(Selection, KeyLengthOfTheChosenCertificateIsExact) {
    struct KeyCase {
        const char* commonName;
        KeyPair key;
    };
    const KeyCase cases[] = {{"rsa 1024", KeyPair::rsa(1024)},
                             {"rsa 3072", KeyPair::rsa(3072)},
                             {"ec p-256", KeyPair::ec()}};
    // The expected lengths are read by OpenSSL from the issued certificates instead of being
    // written down, so the EC case needs no figure of its own.
    std::vector<int> expected;
    int file = 0;
    for (const KeyCase& c : cases) {
        CertificateSpec spec = person(c.commonName);
        spec.key = c.key;
        const IssuedCertificate certificate = add(std::to_string(file++) + ".cer", spec);
        expected.push_back(EVP_PKEY_get_bits(X509_get0_pubkey(certificate.get())));
    }
    // Selecting starts only after all the files exist, so a length taken from the wrong candidate,
    // or left from the previous selection, would show. Each criterion fits one subject only; with
    // two matches the chooser would be asked, and its default answer -1 would give 28.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string subject = std::string("CN=") + cases[i].commonName;
        ASSERT_EQ(0, engine.selectCertificateBySubject(subject.c_str(), 0)) << engine.getErrMsg();
        EXPECT_EQ(expected[i], engine.rsaKeyLength()) << cases[i].commonName;
    }
}

// The source stays open between selections; what a file holds now is what
// the next selection sees.
TEST_F(Selection, ASelectionOnAnOpenSourceSeesFilesChangedSinceTheLast) {
    add("1.cer", person("Ann"));
    add("2.cer", person("Ben"));
    add("3.cer", person("Cid"));
    // Two selections come before the files change, so the source is open and has already been read
    // when the changes are made.
    ASSERT_EQ(0, engine.selectCertificateBySubject("CN=Ben", 0)) << engine.getErrMsg();
    ASSERT_EQ(0, engine.selectCertificateBySubject("CN=Cid", 0)) << engine.getErrMsg();

    add("1.cer", person("Ann Lee"));  // another size
    add("2.cer", person("Bob"));      // the same size
    // The replaced file has the size of the old one, so its size cannot reveal the change. The
    // modification time is moved 60 seconds ahead, which makes it differ even when both writes
    // fall within one tick of the file system's clock. The first entry leaves the access time
    // alone.
    const timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 60, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, (directory + "/2.cer").c_str(), later, 0));
    ASSERT_EQ(0, std::remove((directory + "/3.cer").c_str()));

    EXPECT_EQ(0, engine.selectCertificateBySubject("CN=Ann Lee", 0));
    EXPECT_STREQ("C=TW,O=Bank A,CN=Ann Lee", engine.subjectName());
    EXPECT_EQ(0, engine.selectCertificateBySubject("CN=Bob", 0));
    EXPECT_STREQ("C=TW,O=Bank A,CN=Bob", engine.subjectName());
    // The names from before the change must be gone: Ben was overwritten and Cid's file was
    // removed. Finding either would mean that the engine answered from what it had read earlier.
    EXPECT_EQ(4, engine.selectCertificateBySubject("CN=Ben", 0));
    EXPECT_EQ(4, engine.selectCertificateBySubject("CN=Cid", 0));
    EXPECT_TRUE(engine.isSourceOpen());
}

// One parameter set: the usage passed to the selection and the common names that must remain, in
// store order.
struct UsageCase {
    int keyUsage;
    std::vector<std::string> offered;
};

class KeyUsageFilter : public Selection, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(KeyUsageFilter, KeepsTheClassesAsked) {
    add("1.cer", person("sign", ku::kDigitalSignature));
    add("2.cer", person("encrypt", ku::kKeyEncipherment));
    add("3.cer", person("none", std::nullopt));
    // With both bits this one counts as a signing certificate only. It is expected for usage 1 and
    // must be missing for usage 2.
    add("4.cer", person("sign too", ku::kDigitalSignature | ku::kKeyEncipherment));
    engine.answer = 0;
    const int rc = engine.selectCertificate(GetParam().keyUsage);
    // With one candidate left the chooser is not asked and engine.offered stays empty, so the
    // result is checked through the subject name instead.
    if (GetParam().offered.size() == 1) {
        EXPECT_EQ(0, rc);
        EXPECT_EQ(0, engine.asked);
        EXPECT_EQ("C=TW,O=Bank A,CN=" + GetParam().offered[0], engine.subjectName());
    } else {
        EXPECT_EQ(0, rc);
        EXPECT_EQ(GetParam().offered, engine.offered);
    }
}

// Usage 7 is expected to filter as little as 0 does. The certificate without a key usage appears
// only in these two cases, never for 1 or 2.
INSTANTIATE_TEST_SUITE_P(Usages, KeyUsageFilter,
                         ::testing::Values(UsageCase{1, {"sign", "sign too"}},
                                           UsageCase{2, {"encrypt"}},
                                           UsageCase{0, {"sign", "encrypt", "none", "sign too"}},
                                           UsageCase{7, {"sign", "encrypt", "none", "sign too"}}));

TEST_F(Selection, LatestExpiringIsTakenAndATieKeepsTheFirst) {
    CertificateSpec early = expiring(person("early"), -1, 100);
    CertificateSpec late = expiring(person("late"), -1, 200);
    // Copied from the finished spec, so both end dates are identical. A second call of daysFromNow
    // could fall in a later second and there would be no tie.
    CertificateSpec lateToo = late;
    lateToo.subject = {{"CN", "late too"}};
    add("1.cer", early);
    add("2.cer", late);
    add("3.cer", lateToo);
    // With this switch the engine decides by itself among several candidates, so the chooser is
    // not asked although three certificates pass the filter.
    engine.setSelectLatestCert(true);
    ASSERT_EQ(0, engine.selectCertificate(0));
    EXPECT_EQ(0, engine.asked);
    EXPECT_STREQ("C=TW,O=Bank A,CN=late", engine.subjectName());
}

// Blocking is on by default and is not switched off here. A single expired certificate would give
// 8 under the same switches, but one picked as the latest of several is delivered: the end 10 days
// ago wins over the one 50 days ago.
TEST_F(Selection, LatestOfSeveralExpiredIsDeliveredWithoutTheBlock) {
    add("1.cer", expiring(person("older"), -100, -50));
    add("2.cer", expiring(person("newer"), -100, -10));
    engine.setSelectLatestCert(true);
    ASSERT_EQ(0, engine.selectCertificate(0)) << engine.getErrMsg();
    EXPECT_STREQ("C=TW,O=Bank A,CN=newer", engine.subjectName());
}

// The two switches and the code expected from a store whose only certificate is expired.
struct ExpiryCase {
    const char* label;
    bool show;
    bool block;
    int code;
};

class ExpiredSingle : public Selection, public ::testing::WithParamInterface<ExpiryCase> {};

// Showing is decided before blocking. When expired certificates are not shown, the only candidate
// drops out and the answer is 4 whatever the block says; the block matters only for a certificate
// that is shown.
TEST_P(ExpiredSingle, FollowsShowAndBlock) {
    add("1.cer", expiring(person("expired"), -100, -1));
    engine.setShowExpiredCert(GetParam().show);
    engine.setBlockExpiredCert(GetParam().block);
    EXPECT_EQ(GetParam().code, engine.selectCertificate(0));
    if (GetParam().code == 8) {
        EXPECT_STREQ("Certificate is Expired!", engine.getErrMsg());
        // The engine is new and has chosen nothing before, so a blocked certificate must leave the
        // result empty.
        EXPECT_EQ(nullptr, engine.certificate());
    }
    if (GetParam().code == 0) {
        EXPECT_STREQ("C=TW,O=Bank A,CN=expired", engine.subjectName());
    }
}

// The labels become part of the test names, so they must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Switches, ExpiredSingle,
                         ::testing::Values(ExpiryCase{"ShownAndBlocked", true, true, 8},
                                           ExpiryCase{"ShownNotBlocked", true, false, 0},
                                           ExpiryCase{"NotShown", false, true, 4},
                                           ExpiryCase{"NotShownNotBlocked", false, false, 4}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Selection, NotShownExpiredDropsOutBeforeTheChooser) {
    add("1.cer", expiring(person("expired"), -100, -1));
    add("2.cer", person("valid"));
    // Switching off expired certificates also removes one whose validity starts tomorrow, so a
    // single candidate remains and the chooser is not needed.
    add("3.cer", expiring(person("not yet"), 1, 100));
    engine.setShowExpiredCert(false);
    ASSERT_EQ(0, engine.selectCertificate(0));
    EXPECT_EQ(0, engine.asked);
    EXPECT_STREQ("C=TW,O=Bank A,CN=valid", engine.subjectName());
}

struct SerialCase {
    Bytes serial;
    const char* criterion;
    bool found;
};

class SerialSearch : public Selection, public ::testing::WithParamInterface<SerialCase> {};

// Serial and criterion are compared as hexadecimal text without leading zeros and without regard
// to case. The bytes 00 A1 B2 print as "00A1B2"; that and "0000a1B2" both come down to the same
// digits.
TEST_P(SerialSearch, IgnoresCaseAndLeadingZeros) {
    CertificateSpec spec = person("serial");
    spec.serial = GetParam().serial;
    add("1.cer", spec);
    EXPECT_EQ(GetParam().found ? 0 : 4, engine.selectCertificateBySerialNum(GetParam().criterion));
}

// After the zeros are dropped the whole text must agree. The serial 01 02 becomes "102", so "102"
// finds it, while "0102FF" has digits too many and the zero at the end of "1020" counts.
INSTANTIATE_TEST_SUITE_P(Serials, SerialSearch,
                         ::testing::Values(SerialCase{{0x00, 0xA1, 0xB2}, "a1b2", true},
                                           SerialCase{{0x00, 0xA1, 0xB2}, "00A1B2", true},
                                           SerialCase{{0x00, 0xA1, 0xB2}, "0000a1B2", true},
                                           SerialCase{{0x00}, "000", true},
                                           SerialCase{{0x00}, "", true},
                                           SerialCase{{0x01, 0x02}, "0102FF", false},
                                           SerialCase{{0x01, 0x02}, "102", true},
                                           SerialCase{{0x01, 0x02}, "1020", false}));

TEST_F(Selection, SerialAndIssuerCriteriaOfAnyLengthAndContent) {
    CertificateSpec spec = person("serial");
    spec.serial = {0x01};
    add("1.cer", spec);
    // 100000 zeros followed by 1 still mean the serial 1, so the criterion may be far longer than
    // any real serial and must not be cut.
    const std::string huge = std::string(100000, '0') + "1";
    ASSERT_EQ(0, engine.selectCertificateBySerialNum(huge.c_str()));
    EXPECT_STREQ("01", engine.serialNumber());
    // Texts that would do harm if they were used as a format, copied into a fixed buffer or
    // expected to be valid UTF-8. They must simply match nothing.
    for (const std::string& odd : {std::string("%s%n%x"), std::string(70000, 'F'),
                                   std::string("\xE7\x8E\x8B\xFF\x01"), std::string()}) {
        EXPECT_EQ(4, engine.selectCertificateBySerialNum(odd.c_str())) << odd.substr(0, 20);
        // The serial is the right one here, so the miss comes from the issuer text alone.
        EXPECT_EQ(4, engine.getCertificate(odd.c_str(), "01"));
        EXPECT_EQ(4, engine.selectCertificateBySubjectCN(odd.c_str(), 0));
    }
    // A null criterion is answered like one that matches nothing, with 4.
    EXPECT_EQ(4, engine.selectCertificateBySerialNum(nullptr));
}

// A common name with a NUL inside is never taken for the shorter name
// before the NUL.
TEST_F(Selection, ACommonNameWithANulIsNotTheNameBeforeIt) {
    // The length 10 covers five letters, the NUL and four letters. Without it the string would end
    // at the NUL and the certificate would really be named Alice.
    add("1.cer", person(std::string("Alice\0Chen", 10)));
    EXPECT_EQ(4, engine.selectCertificateBySubjectCN("Alice", 0));
    EXPECT_EQ(4, engine.selectCertificateBySubject("C=TW, O=Bank A, CN=Alice", 0));
}

// Both certificates carry the serial 42, and the expired one comes first in store order.
TEST_F(Selection, SerialSearchEndsAtTheFirstMatchEvenWhenExpired) {
    CertificateSpec old = expiring(person("old"), -100, -1);
    old.serial = {0x42};
    CertificateSpec renewed = person("renewed");
    renewed.serial = {0x42};
    add("1.cer", old);
    add("2.cer", renewed);
    engine.setShowExpiredCert(false);
    // The expired match ends the search although it may not be shown. The engine does not go on to
    // the valid certificate with the same serial, so the answer is 4.
    EXPECT_EQ(4, engine.selectCertificateBySerialNum("42"));
    engine.setShowExpiredCert(true);
    // Blocking must be off as well, because a shown expired certificate would otherwise be refused
    // with 8.
    engine.setBlockExpiredCert(false);
    ASSERT_EQ(0, engine.selectCertificateBySerialNum("42"));
    EXPECT_EQ(0, engine.asked);
    EXPECT_STREQ("C=TW,O=Bank A,CN=old", engine.subjectName());
}

// Unlike an expired match, a match of the wrong token type does not end the search: the first
// certificate has the serial but is passed over, and the second is taken.
TEST_F(Selection, SerialSearchPassesOverATokenTypeMismatch) {
    CertificateSpec soft = person("soft");
    soft.serial = {0x07};
    CertificateSpec token = person("token");
    token.serial = {0x07};
    add("1.cer", soft, "Microsoft Enhanced Cryptographic Provider v1.0");
    add("2.cer", token, "Token CSP");
    engine.setSelectTokenType(1);
    // Token types are known only when the CSP is asked for. Without this every certificate has
    // type 0 and the filter for type 1 would leave none.
    engine.setGetCSP(true);
    ASSERT_EQ(0, engine.selectCertificateBySerialNum("07"));
    EXPECT_STREQ("C=TW,O=Bank A,CN=token", engine.subjectName());
}

TEST_F(Selection, GetCertificateWantsTheExactIssuer) {
    CertificateSpec a = person("a");
    a.serial = {0x10};
    a.issuer = Name{{"C", "TW"}, {"O", "Bank A"}, {"CN", "Bank A CA"}};
    CertificateSpec b = person("b");
    b.serial = {0x10};
    b.issuer = Name{{"C", "TW"}, {"O", "Bank B"}, {"CN", "Bank B CA"}};
    add("1.cer", a);
    add("2.cer", b);
    // Both certificates have the serial 10, so only the issuer tells them apart. The subject still
    // says Bank A because person() sets it and only the issuer was replaced.
    ASSERT_EQ(0, engine.getCertificate("C=TW,O=Bank B,CN=Bank B CA", "10"));
    EXPECT_STREQ("C=TW,O=Bank A,CN=b", engine.subjectName());
    // The comma form as the engine gives it back, and the X.500 form.
    ASSERT_EQ(0, engine.getCertificate(engine.issuerName(), "0010"));
    EXPECT_STREQ("C=TW,O=Bank A,CN=b", engine.subjectName());
    EXPECT_EQ(0, engine.getCertificate("C=TW, O=Bank A, CN=Bank A CA", "10"));
    EXPECT_STREQ("C=TW,O=Bank A,CN=a", engine.subjectName());
    // Part of the issuer name is not enough, although a search by subject accepts a part.
    EXPECT_EQ(4, engine.getCertificate("CN=Bank B CA", "10"));
    EXPECT_EQ(4, engine.getCertificate("C=TW,O=Bank B,CN=Bank B CA", "11"));
}

TEST_F(Selection, QuotedIssuerNameComesBackAsACriterion) {
    CertificateSpec spec = person("quoted");
    spec.serial = {0x21};
    spec.issuer = Name{{"C", "TW"}, {"O", "Bank, Ltd."}, {"CN", "CA \"One\""}};
    add("1.cer", spec);
    ASSERT_EQ(0, engine.selectCertificate(0)) << engine.getErrMsg();
    // The printed form puts quotes round a value with a comma or quotes in it, doubles the inner
    // quotes and drops the space after the comma even within the quotes. A criterion in this form
    // must find the certificate again.
    EXPECT_STREQ("C=TW,O=\"Bank,Ltd.\",CN=\"CA \"\"One\"\"\"", engine.issuerName());
    // A copy, because the first selection below fills the result fields anew and the second still
    // needs the text.
    const std::string issuer = engine.issuerName();
    EXPECT_EQ(0, engine.getCertificate(issuer.c_str(), "21")) << engine.getErrMsg();
    EXPECT_EQ(0, engine.selectCertificateByMultipleIssuer(issuer.c_str(), 0));
}

struct SubjectCase {
    const char* label;
    const char* criterion;
    std::vector<std::string> offered;  // empty: 4
};

class SubjectSearch : public Selection, public ::testing::WithParamInterface<SubjectCase> {};

// The criterion is looked for as a piece of the printed subject, so it may be a single part or
// several neighbouring ones.
TEST_P(SubjectSearch, FindsTheCriterionInThePrintedSubject) {
    CertificateSpec userA = person("User A");
    CertificateSpec userB = person("User B");
    userB.subject = {{"C", "TW"}, {"O", "Bank B"}, {"CN", "User B"}};
    CertificateSpec chinese = person("王小明");
    chinese.subject = {{"C", "TW"}, {"O", "台灣銀行"}, {"CN", "王小明"}};
    add("1.cer", userA);
    add("2.cer", userB);
    add("3.cer", chinese);
    engine.answer = 0;
    const int rc = engine.selectCertificateBySubject(GetParam().criterion, 0);
    const auto& offered = GetParam().offered;
    if (offered.empty()) {
        EXPECT_EQ(4, rc);
    } else if (offered.size() == 1) {
        ASSERT_EQ(0, rc);
        EXPECT_EQ(0, engine.asked);
        // The table holds only common names while the engine prints the whole subject, so the name
        // is looked for within it.
        EXPECT_NE(nullptr, std::strstr(engine.subjectName(), offered[0].c_str()));
    } else {
        ASSERT_EQ(0, rc);
        EXPECT_EQ(offered, engine.offered);
    }
}

// Semicolons may stand for the commas between parts. Case matters, and so does order: the subject
// prints O before CN, so "CN=User A,O=Bank A" occurs in none.
INSTANTIATE_TEST_SUITE_P(
    Criteria, SubjectSearch,
    ::testing::Values(SubjectCase{"CommonNamePart", "CN=User A", {"User A"}},
                      SubjectCase{"CommaForm", "C=TW,O=Bank B,CN=User B", {"User B"}},
                      SubjectCase{"SemicolonForm", "O=Bank B;CN=User B", {"User B"}},
                      SubjectCase{"Country", "C=TW", {"User A", "User B", "王小明"}},
                      SubjectCase{"Chinese", "O=台灣銀行,CN=王小明", {"王小明"}},
                      SubjectCase{"CaseSensitive", "cn=User A", {}},
                      SubjectCase{"WrongOrder", "CN=User A,O=Bank A", {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Selection, SubjectCommonNameIsComparedWhole) {
    CertificateSpec chinese = person("王小明");
    add("1.cer", chinese);
    add("2.cer", person("王小明 2"));
    ASSERT_EQ(0, engine.selectCertificateBySubjectCN("王小明", 0));
    EXPECT_EQ(0, engine.asked);
    EXPECT_STREQ("C=TW,O=Bank A,CN=王小明", engine.subjectName());
    // The first two characters of a three-character name find nothing, just as the longer name was
    // not offered above.
    EXPECT_EQ(4, engine.selectCertificateBySubjectCN("王小", 0));
}

TEST_F(Selection, MultipleIssuersMatchAnyOfTheList) {
    CertificateSpec a = person("a");
    a.issuer = Name{{"C", "TW"}, {"O", "Bank A"}, {"CN", "CA 1"}};
    CertificateSpec b = person("b");
    b.issuer = Name{{"C", "TW"}, {"O", "Bank B"}, {"CN", "CA 2"}};
    CertificateSpec c = person("c");
    c.issuer = Name{{"C", "TW"}, {"O", "Bank C"}, {"CN", "CA 3"}};
    add("1.cer", a);
    add("2.cer", b);
    add("3.cer", c);
    // The candidates keep the order of the store, not that of the list: CA 3 is named first, but a
    // is offered before c, so index 1 means c.
    engine.answer = 1;
    ASSERT_EQ(0, engine.selectCertificateByMultipleIssuer(
                     "{C=TW,O=Bank C,CN=CA 3}{C=TW,O=Bank A,CN=CA 1}", 0));
    EXPECT_EQ((std::vector<std::string>{"a", "c"}), engine.offered);
    EXPECT_STREQ("C=TW,O=Bank A,CN=c", engine.subjectName());
    // A text without braces is one issuer.
    ASSERT_EQ(0, engine.selectCertificateByMultipleIssuer("C=TW,O=Bank B,CN=CA 2", 0));
    EXPECT_STREQ("C=TW,O=Bank A,CN=b", engine.subjectName());
    // A brace left open after a complete group makes the whole list invalid. The selection fails
    // with 1 and does not use the part it could read.
    EXPECT_EQ(1, engine.selectCertificateByMultipleIssuer("{C=TW,O=Bank B,CN=CA 2}{", 0));
    EXPECT_STREQ(
        "CCertificateDBClient::parsingMultipleCriteria -> MultipleCriteria setting format error",
        engine.getErrMsg());
}

// The provider given to add() is written to a key file next to the certificate. The certificate
// without such a file has no provider, so none of the restrictions below lets it through.
TEST_F(Selection, ProviderRestrictionAndTokenTypeUseTheKeyLinks) {
    add("1.cer", person("soft"), "Microsoft Enhanced Cryptographic Provider v1.0");
    add("2.cer", person("card"), "HiPKI Smart Card CSP");
    add("3.cer", person("other card"), "Other Card CSP");
    add("4.cer", person("no key"));
    engine.answer = 0;

    ASSERT_EQ(0, engine.setMultipleTokenProviderRestriction(
                     "{HiPKI Smart Card CSP}{Microsoft Enhanced Cryptographic Provider v1.0}"));
    // Setting a restriction also switches on asking for the CSP, since providers can be compared
    // only when they are known.
    EXPECT_TRUE(engine.getCSP());
    ASSERT_EQ(0, engine.selectCertificate(0));
    EXPECT_EQ((std::vector<std::string>{"soft", "card"}), engine.offered);
    // A failing list keeps the restriction that stands.
    EXPECT_EQ(1, engine.setMultipleTokenProviderRestriction("{}"));
    ASSERT_EQ(0, engine.selectCertificate(0));
    EXPECT_EQ((std::vector<std::string>{"soft", "card"}), engine.offered);

    // A name that no certificate has does no harm to the rest of the list; one match remains and
    // is taken without the chooser.
    ASSERT_EQ(0, engine.setMultipleTokenProviderRestriction("{Other Card CSP}{Nobody}"));
    ASSERT_EQ(0, engine.selectCertificate(0));
    EXPECT_STREQ("C=TW,O=Bank A,CN=other card", engine.subjectName());
    // The list itself is well formed, so setting it succeeds. The selection then finds nothing
    // because provider names are compared whole and "Other Card" is only the start of one.
    EXPECT_EQ(0, engine.setMultipleTokenProviderRestriction("{Other Card}"));
    EXPECT_EQ(4, engine.selectCertificate(0));
}

TEST_F(Selection, TokenTypeFilter) {
    add("1.cer", person("soft"), "Microsoft Enhanced Cryptographic Provider v1.0");
    add("2.cer", person("card"), "HiPKI Smart Card CSP");
    add("3.cer", person("no key"));
    engine.answer = 0;
    engine.setGetCSP(true);
    engine.setSelectTokenType(2);
    ASSERT_EQ(0, engine.selectCertificate(0));
    EXPECT_STREQ("C=TW,O=Bank A,CN=soft", engine.subjectName());
    engine.setSelectTokenType(1);
    ASSERT_EQ(0, engine.selectCertificate(0));
    // Type 1 also takes in the certificate without a key link, so it is not limited to those with
    // a card provider.
    EXPECT_EQ((std::vector<std::string>{"card", "no key"}), engine.offered);
    // Without the CSP asked every certificate has token type 0.
    engine.setGetCSP(false);
    EXPECT_EQ(4, engine.selectCertificate(0));
}

TEST_F(Selection, ProviderSelectionComparesTheWholeName) {
    add("1.cer", person("soft"), "Microsoft Enhanced Cryptographic Provider v1.0");
    add("2.cer", person("base"), "Microsoft Base Cryptographic Provider v1.0");
    ASSERT_EQ(0,
              engine.selectCertificateByProvider("Microsoft Base Cryptographic Provider v1.0", 0));
    EXPECT_STREQ("C=TW,O=Bank A,CN=base", engine.subjectName());
    // Selecting by provider switches on asking for the CSP by itself; the test never calls
    // setGetCSP.
    EXPECT_TRUE(engine.getCSP());
    EXPECT_EQ(4, engine.selectCertificateByProvider("Microsoft", 0));
}

struct TextCase {
    const char* text;
    std::vector<std::string> offered;  // empty: 4
};

class SubjectText : public Selection, public ::testing::WithParamInterface<TextCase> {};

// The text is split at its commas. The first part must occur in the common name and at least one
// of the others in the subject.
TEST_P(SubjectText, CommonNameHoldsTheFirstPartAndTheSubjectAnother) {
    add("1.cer", person("Lee Ming"));
    CertificateSpec other = person("Lee Hua");
    other.subject = {{"C", "TW"}, {"O", "Bank B"}, {"CN", "Lee Hua"}};
    add("2.cer", other);
    engine.answer = 0;
    const int rc = engine.selectCertificateBySubject_Text(GetParam().text, 0);
    const auto& offered = GetParam().offered;
    if (offered.empty()) {
        EXPECT_EQ(4, rc);
    } else if (offered.size() == 1) {
        ASSERT_EQ(0, rc);
        EXPECT_NE(nullptr, std::strstr(engine.subjectName(), offered[0].c_str()));
    } else {
        ASSERT_EQ(0, rc);
        EXPECT_EQ(offered, engine.offered);
    }
}

// "Lee" and "Lee," find nothing because no second part is given. In ",Bank" the empty first part
// fits both names. "Lee,Bank C,Bank B" shows that one of the later parts is enough, while for
// "Ming,Bank B" the two conditions hold for different certificates.
INSTANTIATE_TEST_SUITE_P(Texts, SubjectText,
                         ::testing::Values(TextCase{"Lee,Bank A", {"Lee Ming"}},
                                           TextCase{"Lee", {}}, TextCase{"Lee,", {}},
                                           TextCase{",Bank", {"Lee Ming", "Lee Hua"}},
                                           TextCase{"Lee,Bank C,Bank B", {"Lee Hua"}},
                                           TextCase{"Ming,Bank B", {}}, TextCase{"", {}}));

TEST_F(Selection, SourceIsOpenedOnceUntilClosed) {
    add("1.cer", person("first"));
    ASSERT_EQ(0, engine.selectCertificate(0));
    EXPECT_TRUE(engine.isSourceOpen());
    // A file added while the source is open stays unseen, unlike a changed or removed one. There
    // is still one candidate and the chooser is not asked; only closing the store makes the next
    // selection list the directory again.
    add("2.cer", person("added later"));
    ASSERT_EQ(0, engine.selectCertificate(0));
    EXPECT_EQ(0, engine.asked);
    EXPECT_EQ(0, engine.closeCertStore());
    engine.answer = 1;
    ASSERT_EQ(0, engine.selectCertificate(0));
    EXPECT_EQ(1, engine.asked);
    EXPECT_STREQ("C=TW,O=Bank A,CN=added later", engine.subjectName());
}

TEST_F(Selection, MissingStoreGivesNinetyNine) {
    ::setenv("KEYSTEAD_CERT_STORE", (directory + "/absent").c_str(), 1);
    EXPECT_EQ(99, engine.selectCertificate(0));
    EXPECT_STREQ("CCertificateDBClient::openCertStore -> error 2 during CertOpenSystemStore",
                 engine.getErrMsg());
    // An opening that failed must not leave the source marked as open.
    EXPECT_FALSE(engine.isSourceOpen());
}

// Finding nothing is an answer and not a failure, so 4 comes without an error text.
TEST_F(Selection, EmptyStoreFindsNothingAndKeepsTheText) {
    EXPECT_EQ(4, engine.selectCertificate(0));
    EXPECT_STREQ("", engine.getErrMsg());
}

TEST_F(Selection, CertificateExpiryAndInformationOfAGivenCertificate) {
    const std::string valid = IssuedCertificate(person("valid")).base64Lines();
    const std::string expired =
        IssuedCertificate(expiring(person("expired"), -10, -1)).base64Lines();
    // The certificate is handed in as Base64 text with line breaks. The store is not needed for
    // these checks, and the source is still closed afterwards.
    EXPECT_EQ(0, engine.checkCertificateExpired(valid.c_str()));
    EXPECT_EQ(8, engine.checkCertificateExpired(expired.c_str()));
    EXPECT_EQ(3, engine.checkCertificateExpired("bm90IGEgY2VydGlmaWNhdGU="));
    EXPECT_STREQ(
        "CCertificateDBClient::checkCertificateExpired -> CMyCertContext::setCertContext "
        "-> error 8009310b durning CertCreateCertificateContext",
        engine.getErrMsg());
    EXPECT_FALSE(engine.isSourceOpen());

    ASSERT_EQ(0, engine.getCertificateInfo(valid.c_str()));
    EXPECT_STREQ("C=TW,O=Bank A,CN=valid", engine.subjectName());
    EXPECT_EQ(3, engine.getCertificateInfo("bm90IGEgY2VydGlmaWNhdGU="));
    EXPECT_STREQ(
        "CCertificateDBClient::getCertificateInfo -> CMyCertContext::setCertContext -> "
        "error 8009310b durning CertCreateCertificateContext",
        engine.getErrMsg());
    // The failed call before this left the fields of the last readable certificate untouched.
    EXPECT_STREQ("C=TW,O=Bank A,CN=valid", engine.subjectName());
    // A missing argument gives 1, which keeps it apart from the 3 for a text that holds no
    // certificate.
    EXPECT_EQ(1, engine.getCertificateInfo(nullptr));
}

TEST_F(Selection, FreshEngineUsesTheStoreAndTheDefaults) {
    EXPECT_FALSE(engine.usesPKCS11());
    EXPECT_TRUE(engine.blockExpiredCert());
    EXPECT_TRUE(engine.showExpiredCert());
    EXPECT_FALSE(engine.selectLatestCert());
    EXPECT_FALSE(engine.getCSP());
    EXPECT_EQ(0, engine.selectTokenType());
    EXPECT_EQ(nullptr, engine.certificate());
    EXPECT_EQ(0, engine.rsaKeyLength());
    // Giving a library name is enough to move the engine from the store to PKCS #11, and clearing
    // the name moves it back.
    EXPECT_EQ(0, engine.setPKCS11LibName("dkck201.dll"));
    EXPECT_TRUE(engine.usesPKCS11());
    EXPECT_EQ(0, engine.setPKCS11LibName(""));
    EXPECT_FALSE(engine.usesPKCS11());
}

// The engine's own chooser reads a row number on the console.
class ConsoleChooser : public StoreFixture, public ::testing::WithParamInterface<const char*> {
protected:
    // Standard input of the whole process is pointed at a file with the answer, and reopening it
    // for each test also clears an end of file left by the one before. The file lies in the store
    // directory but is not counted as a candidate. ASSERT needs a function returning void and
    // leaves only this helper, not the calling test.
    void answerOnStdin(const std::string& text) {
        const std::string path = directory + "/stdin";
        writeFile(path, text);
        ASSERT_NE(nullptr, std::freopen(path.c_str(), "r", stdin));
    }
};

TEST_F(ConsoleChooser, RowNumberSelectsItsCandidate) {
    add("1.cer", person("one"));
    add("2.cer", person("two"));
    add("3.cer", person("three"));
    answerOnStdin("3\n");
    // The plain class and not ScriptedEngine, so the chooser that runs is the engine's own.
    CCertificateDBClient engine("MY");
    ::testing::internal::CaptureStdout();
    const int rc = engine.selectCertificate(0);
    // The capture is ended before the first ASSERT, which could otherwise leave the test with the
    // output still redirected.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, rc) << engine.getErrMsg();
    // Rows are numbered from 1 on the console, so the answer 3 is the candidate at index 2.
    EXPECT_STREQ("C=TW,O=Bank A,CN=three", engine.subjectName());
    EXPECT_NE(std::string::npos, out.find("Certificate Num:[3]\n"));
    EXPECT_NE(std::string::npos, out.find("please input the number from 1 to 3:"));
    EXPECT_NE(std::string::npos, out.find("the Cert selected:3\n"));
}

// Two candidates make 1 and 2 the only valid answers. Anything else ends like a cancelled choice,
// with 28.
TEST_P(ConsoleChooser, AnythingButARowNumberChoosesNothing) {
    add("1.cer", person("one"));
    add("2.cer", person("two"));
    answerOnStdin(GetParam());
    CCertificateDBClient engine("MY");
    ::testing::internal::CaptureStdout();
    const int rc = engine.selectCertificate(0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(28, rc);
}

// 3 is one past the last row, "1x" starts with a valid number but does not end there, the empty
// text is an immediate end of input, and 99999999999 does not fit in a 32-bit int.
INSTANTIATE_TEST_SUITE_P(Keys, ConsoleChooser,
                         ::testing::Values("0\n", "3\n", "-1\n", "x\n", "1x\n", "", "99999999999\n",
                                           // A row number cut by the line buffer.
                                           "00000000000000000000000000000000000000000000000000"
                                           "00000000000000000000000000000000000000000000000001\n"));

}  // namespace
}  // namespace keystead::testing
