// CXMLDOMUtils: template loads, the working copy and the exports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/temp_file.h"
#include "template_fixture.h"

namespace {

using quillmark::testing::kPrefixedTemplate;
using quillmark::testing::readFile;
using quillmark::testing::TemplateTest;
using quillmark::testing::writeFile;

using XmlDomUtils = TemplateTest;

// A load by path that finds no file gives 19 and also drops the template loaded before it: all
// three exports then answer 19, as they would on an instance that never had a document.
TEST_F(XmlDomUtils, MissingFileUnloadsWhatWasLoaded) {
    CXMLDOMUtils utils;
    ASSERT_EQ(load(utils, kPrefixedTemplate), 0);
    std::string missing = directory_ + "/missing.xml";
    EXPECT_EQ(utils.createXDOMDocByFile(missing.c_str()), 19);
    EXPECT_EQ(std::string(utils.getErrMsg()),
              "CXMLDOMUtils::createXDOMDocByFile -> file " + missing + " not found");
    int length = 0;
    BSTR xml = nullptr;
    EXPECT_EQ(utils.getXDOMDocByString(nullptr, &length), 19);
    EXPECT_EQ(utils.getXDOMDocByString(&xml), 19);
    EXPECT_EQ(utils.getXDOMDocByFile((directory_ + "/out.xml").c_str()), 19);
    // getErrMsg holds the text of the latest failure, so this one comes from the file export and
    // no longer from the load.
    EXPECT_STREQ(utils.getErrMsg(), "CXMLDOMUtils::getXDOMDocByFile -> XML document not found");
}

// A document that does not parse gives 18, not the 19 of a missing file, and the text passes on
// what the parser reported. Here </a> comes while <b> is still open on the second line, hence
// "Line : 2".
TEST_F(XmlDomUtils, SyntaxErrorsGiveTheParsersCodeLineAndPosition) {
    CXMLDOMUtils utils;
    std::string path = directory_ + "/bad.xml";
    writeFile(path, "<a>\n<b></a>");
    EXPECT_EQ(utils.createXDOMDocByFile(path.c_str()), 18);
    std::string file = utils.getErrMsg();
    // rfind with start position 0 can match nowhere but at the beginning, so it serves as a
    // starts-with test. The rest of the parser's code is left open; position and description are
    // looked for separately.
    EXPECT_EQ(file.rfind("CXMLDOMUtils::createXDOMDocByFile -> error during load File = " + path +
                             ", Code = 0xc00c",
                         0),
              0u)
        << file;
    EXPECT_NE(file.find("Source = Line : 2; Char : "), std::string::npos) << file;
    EXPECT_NE(file.find("Error Description = "), std::string::npos) << file;

    // A DOCTYPE inside the root element is not well formed. The text road has its own message: it
    // names loadXML and carries no file name.
    EXPECT_EQ(load(utils, "<a><!DOCTYPE x></a>"), 18);
    std::string text = utils.getErrMsg();
    EXPECT_EQ(
        text.rfind("CXMLDOMUtils::createXDOMDocByString -> error during loadXML, Code = 0x", 0), 0u)
        << text;
    EXPECT_NE(text.find("Source = Line : 1; Char : "), std::string::npos) << text;
    // A failed parse leaves no document behind either, so even the size query is refused.
    int length = 0;
    EXPECT_EQ(utils.getXDOMDocByString(nullptr, &length), 19);
}

// A successful load writes a working copy into TEMP, and the instance removes it when it is
// destroyed. The inner block ends both instances early so that the removal can be seen; the two
// paths are kept in strings outside it because they are needed afterwards.
TEST_F(XmlDomUtils, EachInstanceKeepsItsOwnWorkingCopyUntilItGoes) {
    std::string path = directory_ + "/template.xml";
    writeFile(path, kPrefixedTemplate);
    std::string first, second;
    {
        CXMLDOMUtils one, two;
        ASSERT_EQ(one.createXDOMDocByFile(path.c_str()), 0) << one.getErrMsg();
        ASSERT_EQ(load(two, "<b/>"), 0);
        first = one.workingCopyPath();
        second = two.workingCopyPath();
        ASSERT_FALSE(first.empty());
        EXPECT_NE(first, second);
        EXPECT_EQ(first.rfind(std::string(std::getenv("TEMP")) + "/XML_createXSec-", 0), 0u);
        struct stat info {};
        // lstat reports a symbolic link as itself, so S_ISREG holds for a real file and not for a
        // link that leads to one. Mode 0600 keeps the copy readable by its owner alone.
        ASSERT_EQ(::lstat(first.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(readFile(first), kPrefixedTemplate);  // a file template is copied unchanged
        EXPECT_EQ(readFile(second), "<b/>\n");          // a text template as the DOM saves it

        // A failed load leaves the last good copy.
        EXPECT_EQ(load(one, "<broken"), 18);
        EXPECT_EQ(readFile(first), kPrefixedTemplate);
    }
    // lstat would still succeed on a dangling link, so its failure means that nothing at all is
    // left under the name.
    struct stat info {};
    EXPECT_NE(::lstat(first.c_str(), &info), 0);
    EXPECT_NE(::lstat(second.c_str(), &info), 0);
}

// A call with a null buffer stores the size needed, a second call fills the buffer. The size
// counts bytes in the encoding that the document declares: the one character of <a> takes three
// bytes in the UTF-8 given to load and two in the Big5 that comes out.
TEST_F(XmlDomUtils, ByteExportTwoCallProtocol) {
    CXMLDOMUtils utils;
    ASSERT_EQ(load(utils, "<?xml version=\"1.0\" encoding=\"Big5\"?><a>\xE7\xB0\xBD</a>"), 0);
    const std::string expected = "<?xml version=\"1.0\" encoding=\"Big5\"?>\n<a>\xC3\xB1</a>\n";
    int length = -1;
    ASSERT_EQ(utils.getXDOMDocByString(nullptr, &length), 0);
    ASSERT_EQ(length, static_cast<int>(expected.size()));

    // One byte more than the export needs, filled with '#': the last one shows whether anything is
    // written past the reported length.
    std::string buffer(expected.size() + 1, '#');
    // A buffer one byte short is refused with 2 instead of receiving a cut text.
    int small = length - 1;
    EXPECT_EQ(utils.getXDOMDocByString(buffer.data(), &small), 2);
    EXPECT_STREQ(utils.getErrMsg(),
                 "CXMLDOMUtils::getXDOMDocByString -> pchXMLString buffer size not enough");
    int exact = length;
    ASSERT_EQ(utils.getXDOMDocByString(buffer.data(), &exact), 0);
    EXPECT_EQ(exact, length);  // unchanged
    EXPECT_EQ(buffer.substr(0, expected.size()), expected);
    EXPECT_EQ(buffer.back(), '#');  // no terminator written

    // The wide export keeps encoding="Big5" in the declaration although a BSTR holds UTF-16, so
    // the character reads back here as its three UTF-8 bytes.
    BSTR wide = nullptr;
    ASSERT_EQ(utils.getXDOMDocByString(&wide), 0);
    EXPECT_EQ(keystead::com::Bstr::adopt(wide).utf8(),
              "<?xml version=\"1.0\" encoding=\"Big5\"?>\n<a>\xE7\xB0\xBD</a>\n");

    std::string saved = directory_ + "/saved.xml";
    ASSERT_EQ(utils.getXDOMDocByFile(saved.c_str()), 0);
    EXPECT_EQ(readFile(saved), expected);
    // A directory cannot be saved over as a file. The 80004005 in the text is the HRESULT E_FAIL.
    EXPECT_EQ(utils.getXDOMDocByFile(directory_.c_str()), 18);
    EXPECT_STREQ(utils.getErrMsg(), "CXMLDOMUtils::getXDOMDocByFile -> error 80004005 during save");
}

// An unusable TEMP stops the byte export but not the load. prepareByteExport and the size query
// both give 3 with the same text, which names getXDOMDocByString in either case.
TEST_F(XmlDomUtils, ByteExportRefusesATempItCannotUse) {
    // Copied into a string at once: the pointer from getenv may no longer be valid after the
    // setenv calls below.
    const std::string temp = std::getenv("TEMP");
    // The slash and 110 letters alone make 111 bytes, so the path passes the limit of 102 however
    // short TEMP is. The directory exists with mode 0700, which leaves its length as the ground
    // for the refusal.
    const std::string tooLong = temp + "/" + std::string(110, 'd');
    std::filesystem::create_directory(tooLong);
    ::chmod(tooLong.c_str(), 0700);
    struct Case {
        const char* value;  // NULL: no usable directory at all
        const char* text;
    };
    for (const Case& c :
         {Case{nullptr, "CXMLDOMUtils::getXDOMDocByString -> TEMP is not set"},
          Case{tooLong.c_str(),
               "CXMLDOMUtils::getXDOMDocByString -> TEMP is longer than 102 bytes"}}) {
        if (c.value) {
            setenv("TEMP", c.value, 1);
        } else {
            // Unsetting TEMP is not enough. TMP, TMPDIR and the last directory are further places
            // for a temporary file, so each is removed or pointed at a directory that does not
            // exist.
            unsetenv("TEMP");
            unsetenv("TMP");
            unsetenv("TMPDIR");
            keystead::platform::setLastTemporaryDirectory(temp + "/missing");
        }
        // A new instance for each case, so that no file or text of the previous one can stand in
        // for this one's.
        CXMLDOMUtils utils;
        EXPECT_EQ(load(utils, "<a/>"), 0);  // the working copy is passed over
        EXPECT_EQ(utils.prepareByteExport(), 3);
        EXPECT_STREQ(utils.getErrMsg(), c.text);
        int length = 0;
        EXPECT_EQ(utils.getXDOMDocByString(nullptr, &length), 3);
        EXPECT_STREQ(utils.getErrMsg(), c.text);
    }
    // Environment and last directory belong to the whole process; TEMP and the last directory are
    // put back for the tests that run later.
    keystead::platform::setLastTemporaryDirectory("/tmp");
    setenv("TEMP", temp.c_str(), 1);
}

// The template and the file a page names to save to are regular files: a
// FIFO is refused at once (nothing waits for its other end), and no save
// goes through a symbolic link.
TEST_F(XmlDomUtils, PageFilesAreRegularFilesAndNeverLinks) {
    const std::string fifo = directory_ + "/fifo";
    const std::string victim = directory_ + "/victim";
    const std::string link = directory_ + "/link";
    const std::string dangling = directory_ + "/dangling";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    writeFile(victim, "victim");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    // The target of this link does not exist. A save that followed the link would create it, which
    // the last check of the test would notice.
    ASSERT_EQ(::symlink((directory_ + "/created-through-a-link").c_str(), dangling.c_str()), 0);

    CXMLDOMUtils utils;
    // /dev/zero never comes to an end, so a load that read until the end of the file would not
    // return. All three kinds of path give the same code.
    for (const std::string& path : {fifo, directory_, std::string("/dev/zero")}) {
        EXPECT_EQ(utils.createXDOMDocByFile(path.c_str()), 18) << path;
        EXPECT_EQ(std::string(utils.getErrMsg())
                      .rfind("CXMLDOMUtils::createXDOMDocByFile -> error during load File = " +
                                 path + ", Code = 0xc00cf003",
                             0),
                  0u)
            << utils.getErrMsg();
    }
    // The saves need a document: without one they would answer 19 before the path mattered.
    ASSERT_EQ(load(utils, kPrefixedTemplate), 0);
    // A reader on the FIFO, so that a writer could open it.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const std::string& path : {fifo, link, dangling}) {
        EXPECT_EQ(utils.getXDOMDocByFile(path.c_str()), 18) << path;
    }
    char byte;
    // read gives 0 when no writer has the FIFO open and -1 when one does but has written nothing;
    // 1 would be a byte of the export.
    EXPECT_LE(::read(reader, &byte, 1), 0) << "written into the FIFO";
    ::close(reader);
    EXPECT_EQ(readFile(victim), "victim");
    struct stat info {};
    EXPECT_NE(::lstat((directory_ + "/created-through-a-link").c_str(), &info), 0);
}

// The working copy and the export file are used through the descriptors
// that created them: a name replaced by a symbolic link between two calls
// leads nothing anywhere.
TEST_F(XmlDomUtils, TemporaryFilesAreNotReopenedByName) {
    const std::string victim = directory_ + "/victim";
    writeFile(victim, "victim");
    CXMLDOMUtils utils;
    ASSERT_EQ(load(utils, "<a/>"), 0);
    // The first export creates the export file, so that both temporary files exist before their
    // names are replaced.
    ASSERT_EQ(bytesOf(utils), "<a/>\n");
    const std::string temp = std::getenv("TEMP");
    std::vector<std::string> planted = {utils.workingCopyPath()};
    // The working copy's path can be asked for; the export file has to be found by the prefix of
    // its name.
    for (const auto& entry : std::filesystem::directory_iterator(temp)) {
        if (entry.path().filename().string().rfind("FennickDOMXml-", 0) == 0) {
            planted.push_back(entry.path().string());
        }
    }
    ASSERT_EQ(planted.size(), 2u);
    for (const std::string& path : planted) {
        // unlink takes away the name alone. The file itself lives on while a descriptor is open,
        // and the name is then free for the link.
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    }
    // This load rewrites the working copy and the next export rewrites the export file. Had either
    // been opened by name, the new text would have landed in victim.
    ASSERT_EQ(load(utils, "<b>second</b>"), 0);
    EXPECT_EQ(bytesOf(utils), "<b>second</b>\n");
    EXPECT_EQ(readFile(victim), "victim");
}

TEST_F(XmlDomUtils, CheckNodeTypeOfATextNode) {
    CXMLDOMUtils utils;
    ASSERT_EQ(load(utils, "<a>text</a>"), 0);
    IXMLDOMNode* element = nullptr;
    ASSERT_EQ(utils.getNodeByID("x", nullptr, &element), 0);  // nothing with that Id
    EXPECT_EQ(element, nullptr);

    // The text node comes from a document of the test's own; checkNodeType judges the node it is
    // given and does not need it to belong to the template loaded in utils.
    keystead::com::ComPtr<IXMLDOMDocument> document;
    ASSERT_EQ(createTemplateDocument(document), S_OK);
    VARIANT_BOOL ok = VARIANT_FALSE;
    keystead::com::Bstr xml(L"<a>text</a>");
    ASSERT_EQ(document->loadXML(xml.get(), &ok), S_OK);
    keystead::com::ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(document->get_documentElement(root.put()), S_OK);
    keystead::com::ComPtr<IXMLDOMNode> text;
    ASSERT_EQ(root->get_firstChild(text.put()), S_OK);
    // Set to the opposite of the expected answer, so that a result never written would fail;
    // before the second call it is false for the same reason. Type 1 is the DOM's number for an
    // element, while a text node has 3.
    bool isType = true;
    EXPECT_EQ(utils.checkNodeType(text.get(), 1, &isType), 0);
    EXPECT_FALSE(isType);
    EXPECT_EQ(utils.checkNodeType(root.get(), 1, &isType), 0);
    EXPECT_TRUE(isType);
}

}  // namespace
