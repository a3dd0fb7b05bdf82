// CXMLRefURIMap: registrations, lookups and the files of text documents.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/temp_file.h"
#include "quillmark/xml_ref_uri_map.h"
#include "template_fixture.h"

namespace {

using quillmark::testing::filesIn;
using quillmark::testing::readFile;
using quillmark::testing::TemplateTest;
using quillmark::testing::writeFile;

using RefUriMap = TemplateTest;

// A reference URI is bound to a document once. A second registration gives 99 and changes nothing,
// and the lookups hand the path back as a file URL.
TEST_F(RefUriMap, RegistrationsAndLookups) {
    std::string first = directory_ + "/first doc.xml";
    std::string second = directory_ + "/second.xml";
    writeFile(first, "<a/>");
    writeFile(second, "<b/>");
    CXMLRefURIMap map;
    ASSERT_EQ(map.clear_Map(), 0);
    ASSERT_EQ(map.add_RefURIDocPath2Map("payment", first.c_str()), 0) << map.getErrMsg();
    EXPECT_STREQ(map.GetDocPathByRefURI("payment"), ("file:///" + first).c_str());

    // The first registration stays in force.
    EXPECT_EQ(map.add_RefURIDocPath2Map("payment", second.c_str()), 99);
    EXPECT_STREQ(map.getErrMsg(),
                 "CXMLRefURIMap::add_URIDocPath2Map -> The reference URI(payment) has already "
                 "exist.");
    EXPECT_STREQ(map.GetDocPathByRefURI("payment"), ("file:///" + first).c_str());

    // A missing document is 20, also for a URI already registered.
    std::string missing = directory_ + "/missing.xml";
    // "payment" is already taken and would give 99, so the 20 shows that the document is looked
    // for before the URI is.
    for (const char* uri : {"payment", "other"}) {
        EXPECT_EQ(map.add_RefURIDocPath2Map(uri, missing.c_str()), 20);
        EXPECT_EQ(map.getErrMsg(), "CXMLRefURIMap::add_URIDocPath2Map -> The document file(" +
                                       missing + ") is not exist.");
    }

    // Letter case makes another key.
    ASSERT_EQ(map.add_RefURIDocPath2Map("Payment", second.c_str()), 0);
    EXPECT_STREQ(map.GetDocPathByRefURI("Payment"), ("file:///" + second).c_str());
    // The entries are "payment" and "Payment"; none of the refused registrations was counted.
    EXPECT_EQ(map.size(), 2);

    int length = -1;
    EXPECT_EQ(map.get_DocPathByRefURI("Payment", nullptr, &length), 0);
    EXPECT_EQ(length, static_cast<int>(("file:///" + second).size()));

    EXPECT_EQ(map.GetDocPathByRefURI("unknown"), nullptr);
    EXPECT_STREQ(map.getErrMsg(),
                 "CXMLRefURIMap::get_DocPathByRefURI ->The entry(unknown) isn't exist.");
    // The two lookups report a miss differently: the one above returns a null pointer, this one
    // returns 99 and sets the length, still that of "Payment", to 0.
    EXPECT_EQ(map.get_DocPathByRefURI("unknown", nullptr, &length), 99);
    EXPECT_EQ(length, 0);
}

// A document given as text is written to a file in TEMP that lives as long as the map. Two
// registrations in quick succession must not share a name, or the second text would overwrite the
// first.
TEST_F(RefUriMap, TextDocumentsOfOneSecondKeepAFileEach) {
    std::string temp = std::getenv("TEMP");
    // Counted beforehand, because the refused registration returns no path by which a leftover
    // file could be looked up.
    const std::size_t before = filesIn(temp);
    std::string firstPath, secondPath;
    {
        CXMLRefURIMap map;
        ASSERT_EQ(map.add_RefURIDocString2Map("one", "<a>\xE7\xB0\xBD</a>"), 0) << map.getErrMsg();
        ASSERT_EQ(map.add_RefURIDocString2Map("two", "<b/>"), 0) << map.getErrMsg();
        firstPath = std::string(map.GetDocPathByRefURI("one")).substr(8);
        secondPath = std::string(map.GetDocPathByRefURI("two")).substr(8);
        EXPECT_NE(firstPath, secondPath);
        for (const std::string& path : {firstPath, secondPath}) {
            EXPECT_EQ(path.rfind(temp + "/", 0), 0u) << path;
            EXPECT_EQ(path.substr(path.size() - 4), ".xml");
            struct stat info {};
            ASSERT_EQ(::lstat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        }
        // The text is stored byte for byte, with no newline added at the end.
        EXPECT_EQ(readFile(firstPath), "<a>\xE7\xB0\xBD</a>");
        EXPECT_EQ(readFile(secondPath), "<b/>");
        // A text document under a URI already taken: refused.
        EXPECT_EQ(map.add_RefURIDocString2Map("one", "<c/>"), 99);
    }
    // The files go with the map, also the one of the refused registration.
    struct stat info {};
    EXPECT_NE(::lstat(firstPath.c_str(), &info), 0);
    EXPECT_NE(::lstat(secondPath.c_str(), &info), 0);
    EXPECT_EQ(filesIn(temp), before);

    // No usable directory: TEMP unset, TMP missing, TMPDIR and the last
    // place writable by others.
    unsetenv("TEMP");
    setenv("TMP", (temp + "/missing").c_str(), 1);
    const std::string open = temp + "/open";
    // The mode given at creation is reduced by the umask, so chmod sets 0777 afterwards to make
    // the directory really writable by others.
    std::filesystem::create_directory(open);
    ::chmod(open.c_str(), 0777);
    setenv("TMPDIR", open.c_str(), 1);
    keystead::platform::setLastTemporaryDirectory(open);
    CXMLRefURIMap map;
    EXPECT_EQ(map.add_RefURIDocString2Map("three", "<c/>"), 3);
    EXPECT_STREQ(map.getErrMsg(), "CXMLRefURIMap::add_RefURIDocString2Map -> TEMP is not set");
    keystead::platform::setLastTemporaryDirectory("/tmp");
    // A directory too long for the name: four levels of 125 characters.
    std::string tooLong = temp;
    // Split into levels because common file systems limit one name to 255 bytes. Four times a
    // slash and 125 letters add 504 bytes to TEMP.
    for (int level = 0; level < 4; ++level) {
        tooLong += "/" + std::string(125, 't');
    }
    std::filesystem::create_directories(tooLong);
    ::chmod(tooLong.c_str(), 0700);
    setenv("TEMP", tooLong.c_str(), 1);
    EXPECT_EQ(map.add_RefURIDocString2Map("three", "<c/>"), 3);
    EXPECT_EQ(std::string(map.getErrMsg())
                  .rfind("CXMLRefURIMap::add_RefURIDocString2Map -> TEMP is too long", 0),
              0u);
    setenv("TEMP", temp.c_str(), 1);
    // Neither refused text left an entry in the map.
    EXPECT_EQ(map.size(), 0);
}

// A page cannot fill TEMP: past the map's bound (files or bytes) a text
// document is refused with 3 and written nowhere.
TEST_F(RefUriMap, TextDocumentsAreBounded) {
    const std::string temp = std::getenv("TEMP");
    const std::size_t before = filesIn(temp);
    // The limits stand here as figures and in the loops as constants, so a changed limit has to be
    // brought in line here too.
    const std::string refused =
        "CXMLRefURIMap::add_RefURIDocString2Map -> the documents given as text would exceed "
        "1024 files or 67108864 bytes in all";
    {
        CXMLRefURIMap map;
        // A quarter of 67108864 is 16777216 bytes. Four such texts fill the bound exactly and are
        // accepted, so a fifth of a single byte is refused for the bytes, with the number of files
        // still far below 1024.
        const std::string quarter(CXMLRefURIMap::kMaxTextDocumentBytes / 4, 'q');
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(
                map.add_RefURIDocString2Map(("big" + std::to_string(i)).c_str(), quarter.c_str()),
                0)
                << map.getErrMsg();
        }
        EXPECT_EQ(map.add_RefURIDocString2Map("one byte more", "x"), 3);
        EXPECT_EQ(map.getErrMsg(), refused);
        EXPECT_EQ(filesIn(temp), before + 4);
        EXPECT_EQ(map.size(), 4);
    }
    // The bound counts for each map, so a new one starts from nothing. The first map has gone with
    // its four files, which makes `before` the right base for the last count again.
    CXMLRefURIMap map;
    for (std::size_t i = 0; i < CXMLRefURIMap::kMaxTextDocuments; ++i) {
        // 1024 texts of 4 bytes make 4096 bytes, so here it is the number of files that reaches
        // its bound.
        ASSERT_EQ(map.add_RefURIDocString2Map(std::to_string(i).c_str(), "<a/>"), 0)
            << map.getErrMsg();
    }
    EXPECT_EQ(map.add_RefURIDocString2Map("one file more", "<a/>"), 3);
    EXPECT_EQ(map.getErrMsg(), refused);
    EXPECT_EQ(filesIn(temp), before + CXMLRefURIMap::kMaxTextDocuments);
}

}  // namespace
