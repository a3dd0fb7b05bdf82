// The control's daily log under a fixed clock: the lines its members write
// and skip, the file name of the day of setLogFile, and directories that do
// not exist or cannot be written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "pickwell_page.h"
#include "testing/virtual_clock.h"

namespace pickwell::testing {
namespace {

using keystead::testing::utcTime;
using keystead::testing::VirtualClock;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class PickwellLog : public PickwellPage {
protected:
    void SetUp() override {
        PickwellPage::SetUp();
        logs_ = TestEnvironment::instance().makeDirectory("logs");
        // Certificates valid around the clock's fixed instant.
        CertificateSpec spec = person("Alice");
        spec.notBefore = utcTime(2020, 1, 1);
        spec.notAfter = utcTime(2030, 1, 1);
        alice_ = add("alice.cer", spec, "Keystead Token CSP");
    }

    // 3 March 2021, 09:05:03 in Taipei.
    VirtualClock clock_{static_cast<std::int64_t>(utcTime(2021, 3, 3, 1, 5, 3)) * 1000};
    std::string logs_;
    std::optional<IssuedCertificate> alice_;
};

TEST_F(PickwellLog, LinesOfSuccessesAndFailures) {
    // Off until setLogFile.
    EXPECT_EQ(select(L"selectCertificate_Ex", {3}).code(), 1);
    EXPECT_TRUE(std::filesystem::is_empty(logs_));

    Answer answer = page_->call(L"setLogFile", {wide(logs_), L"pick"});
    ASSERT_EQ(answer.code(), 0);
    EXPECT_EQ(answer.hr, S_OK);
    EXPECT_TRUE(std::filesystem::is_empty(logs_));  // setLogFile writes no line

    ASSERT_EQ(select(L"selectCertificate").code(), 0);
    const std::string certificate = utf8(page_->text(L"certificate"));
    clock_.advance(2000);
    EXPECT_EQ(select(L"selectCertificate_Ex", {3}).code(), 1);
    ASSERT_EQ(select(L"selectCertificateBySubject_Ex", {L"CN=Alice", 1}).code(), 0);
    EXPECT_EQ(select(L"selectCertificateBySubjectCN", {L"Nobody"}).code(), 4);
    ASSERT_EQ(page_->call(L"init").code(), 0);
    ASSERT_EQ(page_->put(L"TokenProvider", L"{Keystead Token CSP}"), S_OK);
    EXPECT_EQ(page_->put(L"TokenProvider", L"{x"), S_FALSE);
    // Members without a log line: the puts but TokenProvider, the PIN
    // change, the gets, the messages.
    EXPECT_EQ(page_->put(L"TokenType", 5), S_FALSE);
    page_->putSwitch(L"ShowExpiredCert", true);
    page_->call(L"changeTokenPIN", {L"dkck201.dll", L"12", L"34"});
    page_->call(L"getErrMsgByErrCode", {4});
    page_->get(L"serialNumber");
    clock_.advance(24ull * 3600 * 1000);  // the next day: still the same file
    ASSERT_EQ(page_->call(L"getCertificateInfo", {wide(alice_->base64Lines())}).code(), 0);

    const std::string expected =
        "[Info  ]    2021/03/03 09:05:03 >> selectCertificate success! [" + certificate +
        "] >> rtn = 0\n"
        "[Error ]    2021/03/03 09:05:05 >> CPickwellCtrl::selectCertificate_Ex -> error invalid "
        "parameter(KeyUsage)! >> rtn = 1\n"
        "[Info  ]    2021/03/03 09:05:05 >> selectCertificateBySubject_Ex[CN=Alice][1] success! [" +
        certificate +
        "] >> rtn = 0\n"
        "[Error ]    2021/03/03 09:05:05 >> CPickwellCtrl::selectCertificateBySubjectCN -> "
        " >> rtn = 4\n"
        "[Info  ]    2021/03/03 09:05:05 >> init success! >> rtn = 0\n"
        "[Info  ]    2021/03/03 09:05:05 >> put_TokenProvider[{Keystead Token CSP}] success! >> "
        "rtn = 0\n"
        "[Error ]    2021/03/03 09:05:05 >> CPickwellCtrl::setMultipleTokenProviderRestriction -> "
        "CCertificateDBClient::parsingMultipleCriteria -> MultipleCriteria setting format error "
        ">> rtn = 1\n"
        "[Info  ]    2021/03/04 09:05:05 >> getCertificateInfo success! [" +
        alice_->base64Lines() + "] >> rtn = 0\n";
    EXPECT_EQ(readFile(logs_ + "/20210303-pick.log"), expected);
    EXPECT_EQ(std::filesystem::status(logs_ + "/20210303-pick.log").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(logs_), {}), 1);
}

// A directory that does not exist: -1 and its text, and the lines that
// follow go to the same name in the current directory.
TEST_F(PickwellLog, MissingDirectoryGivesMinusOne) {
    const std::string cwd = TestEnvironment::instance().makeDirectory("cwd");
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    // On a fresh object nothing is written anywhere.
    Answer answer = page_->call(L"setLogFile", {wide(logs_ + "/missing"), L"pick"});
    EXPECT_EQ(answer.code(), -1);
    EXPECT_EQ(answer.hr, S_FALSE);
    EXPECT_EQ(page_->lastError(),
              L"CPickwellCtrl::setLogFile -> setting log file full path error!");
    EXPECT_EQ(select(L"selectCertificate_Ex", {9}).code(), 1);
    EXPECT_TRUE(std::filesystem::is_empty(cwd));

    // With logging on, a failing setLogFile moves the lines to the current
    // directory. A regular file is no directory either.
    ASSERT_EQ(page_->call(L"setLogFile", {wide(logs_), L"pick"}).code(), 0);
    keystead::testing::writeFile(logs_ + "/plain", std::string("x"));
    EXPECT_EQ(page_->call(L"setLogFile", {wide(logs_ + "/plain"), L"pick"}).code(), -1);
    EXPECT_EQ(select(L"selectCertificate_Ex", {9}).code(), 1);
    EXPECT_NE(readFile(cwd + "/20210303-pick.log").find("rtn = 1\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(logs_ + "/20210303-pick.log"));
}

// A log file that cannot be written loses its lines; the members work on.
TEST_F(PickwellLog, UnwritableLogLosesLinesOnly) {
    ASSERT_EQ(page_->call(L"setLogFile", {wide(logs_), L"pick"}).code(), 0);
    std::filesystem::create_directory(logs_ + "/20210303-pick.log");
    EXPECT_EQ(select(L"selectCertificate").code(), 0);
    EXPECT_EQ(select(L"selectCertificate_Ex", {4}).code(), 1);
    // A link in place of the file is never followed.
    std::filesystem::remove(logs_ + "/20210303-pick.log");
    const std::string target = logs_ + "/target";
    std::filesystem::create_symlink(target, logs_ + "/20210303-pick.log");
    EXPECT_EQ(select(L"selectCertificate").code(), 0);
    EXPECT_FALSE(std::filesystem::exists(target));
}

// Names that would leave the directory, or exceed the limits, are refused.
TEST_F(PickwellLog, BadNamesAreRefused) {
    const std::wstring longDirectory = wide(logs_) + L"/" + std::wstring(200, L'd');
    for (const std::wstring& name :
         {std::wstring(L"../escape"), std::wstring(L"a/b"), std::wstring(300, L'n')}) {
        EXPECT_EQ(page_->call(L"setLogFile", {wide(logs_), name}).code(), -1) << utf8(name);
    }
    EXPECT_EQ(page_->call(L"setLogFile", {longDirectory, L"pick"}).code(), -1);
    EXPECT_EQ(select(L"selectCertificate_Ex", {3}).code(), 1);
    EXPECT_TRUE(std::filesystem::is_empty(logs_));
}

}  // namespace
}  // namespace pickwell::testing
