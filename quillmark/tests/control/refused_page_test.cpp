// Every member of Quillmark's dispatch table called from a page on no
// allowed host: nothing of the file system is read, written or created (an
// inotify watch over the page's files, the log folder and TEMP sees no
// event), the token sees no call, and the members that would reach a file,
// TEMP, the log or the token answer 61.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quillmark_page.h"

namespace quillmark::testing {
namespace {

using keystead::testing::Arg;

// What an inotify watch over some directories has seen since it began.
class FileSystemWatch {
public:
    explicit FileSystemWatch(const std::vector<std::string>& directories)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const std::string& directory : directories) {
            EXPECT_GE(inotify_add_watch(fd_, directory.c_str(), IN_ALL_EVENTS), 0) << directory;
        }
    }
    ~FileSystemWatch() { ::close(fd_); }
    FileSystemWatch(const FileSystemWatch&) = delete;
    FileSystemWatch& operator=(const FileSystemWatch&) = delete;

    // The names of the entries that saw an event ("." for a directory
    // itself), read without waiting.
    std::set<std::string> touched() {
        std::set<std::string> names;
        alignas(inotify_event) char buffer[65536];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                names.insert(event->len ? event->name : ".");
                at += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }

private:
    int fd_;
};

struct MemberCall {
    const wchar_t* name;
    WORD kind;  // DISPATCH_METHOD, DISPATCH_PROPERTYGET or DISPATCH_PROPERTYPUT
    std::vector<Arg> arguments;
    bool refused;  // answers 61
};

class QuillmarkRefusedPage : public QuillmarkPage {};

TEST_F(QuillmarkRefusedPage, EveryMemberReachesNoFileTokenOrLog) {
    const std::string files = work_ + "/files";
    const std::string logs = work_ + "/logs";
    const std::string temp = std::getenv("TEMP");
    for (const std::string& directory : {files, logs}) {
        ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    }
    writeFile(files + "/template.xml", transferTemplate());
    writeFile(files + "/object.xml", kOrder);
    writeFile(files + "/kept.xml", "kept");
    // The state an allowed page leaves: the page check and token passed,
    // a template, a log; then the same object finds itself on another page.
    ASSERT_EQ(initSecCtrl().code(), 0);
    ASSERT_EQ(page_->call(L"setLogFile", {wide(logs), L"quill"}).code(), 0);
    ASSERT_EQ(
        page_->call(L"createTemplateByString", {wide(transferTemplate()), kSignatureId}).code(), 0);
    sitePage(L"https://phish.example.net/sign.html");
    tokens_.startTracing();
    FileSystemWatch watch({files, logs, temp});

    const std::wstring file = wide(files);
    const std::vector<MemberCall> members = {
        {L"createTemplateByFile", DISPATCH_METHOD, {file + L"/template.xml", kSignatureId}, true},
        {L"createTemplateByString",
         DISPATCH_METHOD,
         {wide(transferTemplate()), kSignatureId},
         true},
        {L"addURIDocumentByFile", DISPATCH_METHOD, {L"doc", file + L"/object.xml"}, true},
        {L"addURIDocumentByString", DISPATCH_METHOD, {L"doc", wide(kOrder)}, true},
        {L"addObjectByFile",
         DISPATCH_METHOD,
         {file + L"/object.xml", L"o", L"text/xml", L""},
         true},
        {L"addObjectByString", DISPATCH_METHOD, {wide(kOrder), L"o", L"text/xml", L""}, true},
        {L"addReference", DISPATCH_METHOD, {wide(referenceTemplate("", true))}, true},
        {L"sign", DISPATCH_METHOD, {certificate()}, true},
        {L"getSignedDocumentByFile", DISPATCH_METHOD, {file + L"/kept.xml"}, true},
        {L"getSignedDocumentByString", DISPATCH_METHOD, {}, true},
        {L"get_Result", DISPATCH_METHOD, {}, false},
        {L"result", DISPATCH_PROPERTYGET, {}, false},
        {L"LastErrorStr", DISPATCH_PROPERTYGET, {}, false},
        {L"setLogFile", DISPATCH_METHOD, {file, L"phish"}, true},
        {L"PWDCatch", DISPATCH_PROPERTYPUT, {Arg::flag(true)}, false},
        {L"getErrMsgByErrCode", DISPATCH_METHOD, {LONG{61}}, false},
        {L"SignedDocumentStringEncoding", DISPATCH_PROPERTYPUT, {L"UTF-8"}, false},
        {L"initSecCtrl", DISPATCH_METHOD, {L"dkck201.dll"}, true},
        {L"EnableLoginAgency", DISPATCH_PROPERTYPUT, {LONG{-1}}, false},
        {L"ShowGR", DISPATCH_METHOD, {}, false},
        {L"LoginAgencyType", DISPATCH_PROPERTYPUT, {LONG{4}}, false},
        {L"getRegistryValueStr",
         DISPATCH_METHOD,
         {currentUserKey(), L"Software\\Keystead", L"Value"},
         false},
        {L"FullPath", DISPATCH_PROPERTYGET, {}, false},
        {L"setLanguage", DISPATCH_METHOD, {L"en_US"}, false},
    };
    std::set<DISPID> covered;
    for (const MemberCall& member : members) {
        SCOPED_TRACE(narrow(member.name));
        covered.insert(page_->id(member.name));
        if (std::wstring(member.name) == L"ShowGR") {
            op_.nextDialog([](ui::DialogDriver& d) { d.window().pressKey(ui::Key::Escape); });
        }
        std::vector<const VARIANT*> arguments;
        for (const Arg& argument : member.arguments) {
            arguments.push_back(&argument.value);
        }
        const std::size_t boxes = op_.messageBoxes().size();
        const Answer answer = page_->invoke(member.name, member.kind, arguments);
        if (member.refused) {
            EXPECT_EQ(answer.code(), 61);
            EXPECT_EQ(answer.hr, S_FALSE);
            ASSERT_EQ(op_.messageBoxes().size(), boxes + 1);
            EXPECT_EQ(op_.messageBoxes().back().text,
                      L"Can't identify the URL, please contact customer service.");
            if (std::wstring(member.name) != L"initSecCtrl") {
                EXPECT_EQ(page_->lastError(),
                          L"CQuillmarkCtrl::" + std::wstring(member.name) +
                              L" -> Can't identify the URL, please contact customer service.");
            }
        } else {
            EXPECT_EQ(op_.messageBoxes().size(), boxes);
        }
    }
    // The table holds every member: no other DISPID answers any call.
    for (DISPID dispid = 1; dispid <= 64; ++dispid) {
        if (covered.count(dispid)) {
            continue;
        }
        const keystead::com::Variant value(LONG{0});
        for (WORD kind : {DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT}) {
            EXPECT_EQ(
                page_
                    ->invoke(dispid, kind,
                             kind == DISPATCH_PROPERTYPUT ? std::vector<const VARIANT*>{&value}
                                                          : std::vector<const VARIANT*>{})
                    .hr,
                DISP_E_MEMBERNOTFOUND)
                << "member " << dispid << " is missing from the table";
        }
    }

    EXPECT_EQ(watch.touched(), std::set<std::string>{});
    EXPECT_EQ(readFile(files + "/kept.xml"), "kept");
    EXPECT_EQ(tokens_.tracedCalls(), std::vector<std::string>{});

    // Back on an allowed page the same object reads and writes again.
    sitePage(L"https://localhost/ebank/sign.html");
    EXPECT_EQ(page_->call(L"createTemplateByFile", {file + L"/template.xml", kSignatureId}).code(),
              0)
        << error();
    EXPECT_EQ(page_->call(L"getSignedDocumentByFile", {file + L"/out.xml"}).code(), 0) << error();
    EXPECT_NE(readFile(files + "/out.xml").find("0123-456789"), std::string::npos);
}

}  // namespace
}  // namespace quillmark::testing
