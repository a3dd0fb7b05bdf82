// CXMLDOMUtils: the document, its loads and its exports.
#include "quillmark/xml_dom_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <cerrno>

#include "descriptor_stream.h"
#include "platform/text.h"
#include "toolkit/page_file.h"
#include "xml_dom_helpers.h"

using keystead::com::Bstr;
using keystead::com::ComPtr;
using keystead::com::Variant;

namespace {

// The room the working copy's and the export file's paths had.
constexpr std::size_t kWorkingCopyPathSize = 260;
// The size counts the closing NUL, so a path has 127 characters at most.
constexpr std::size_t kExportPathSize = 128;
constexpr const char* kWorkingCopyPrefix = "XML_createXSec-";
constexpr const char* kExportPrefix = "FennickDOMXml-";
constexpr const char* kTemporarySuffix = ".tmp";
// The six random characters of a temporary file's name.
constexpr std::size_t kUniquePart = 6;

// Gives the length of the whole path without its NUL: directory, one slash, prefix, six random
// characters and suffix. As the NUL is left out, callers refuse when the result is equal to the
// buffer size, not only when it is above it. With kExportPrefix and an empty directory it is 0 + 1
// + 14 + 6 + 4 = 25.
std::size_t pathLength(const std::string& directory, const char* prefix) {
    return directory.size() + 1 + std::strlen(prefix) + kUniquePart + std::strlen(kTemporarySuffix);
}

// A null path gives false. So does a path that stat cannot reach for some other reason, such as a
// directory without search permission, and symbolic links are followed.
bool exists(const char* path) {
    struct stat info {};
    return path && ::stat(path, &info) == 0;
}

}  // namespace

// Creates an empty document and sets how it parses, before anything is loaded into it. A creation
// that reports success but yields no pointer becomes E_FAIL, so S_OK means that the pointer can be
// used.
HRESULT createTemplateDocument(ComPtr<IXMLDOMDocument>& document) {
    HRESULT hr = CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IXMLDOMDocument, document.putVoid());
    if (FAILED(hr) || !document) {
        return FAILED(hr) ? hr : E_FAIL;
    }
    // With async off, load returns only when parsing has ended, so callers can read the parsed
    // flag and the parse error straight after it.
    document->put_async(VARIANT_FALSE);
    // White space between elements is part of what an XML signature digests. Were it dropped at
    // the load, the text saved for signing would differ from the text that was given.
    document->put_preserveWhiteSpace(VARIANT_TRUE);
    // External definitions are not fetched and no schema or DTD check is made, so a load asks only
    // for well-formed text.
    document->put_resolveExternals(VARIANT_FALSE);
    document->put_validateOnParse(VARIANT_FALSE);
    return S_OK;
}

CXMLDOMUtils::CXMLDOMUtils() {
    CoInitialize(nullptr);
    m_apartmentEntered = true;
    m_chErrMsg[0] = '\0';
    m_tempDirectory = keystead::platform::temporaryDirectory();
}

CXMLDOMUtils::~CXMLDOMUtils() {
    // The document is a COM object, so it has to be released before CoUninitialize leaves the
    // apartment. As a member it would otherwise be released after this body has run, which is too
    // late.
    m_pIDOMDocument.reset();
    if (m_apartmentEntered) {
        CoUninitialize();
    }
}

// Replaces the held document with a new empty one, and returns 0 or 99. After a failure no
// document is held, which is why the loads set m_bXMLDocLoaded to false before they call this.
int CXMLDOMUtils::iniInterface() {
    try {
        m_pIDOMDocument.reset();
        HRESULT hr = createTemplateDocument(m_pIDOMDocument);
        if (FAILED(hr)) {
            m_pIDOMDocument.reset();
            setErrMsg("CXMLDOMUtils::iniInterface -> error %d during CoCreateInstance",
                      static_cast<int>(hr));
            return 99;
        }
        return 0;
    } catch (...) {
        setErrMsg("CXMLDOMUtils::iniInterface -> unknown error");
        return 99;
    }
}

// The answer is false from the start, so a caller that gets 3 or 99 never finds a stale true in
// isType. A null node counts as E_INVALIDARG and gives 3.
int CXMLDOMUtils::checkNodeType(IXMLDOMNode* node, int nodeType, bool* isType) {
    try {
        *isType = false;
        DOMNodeType type = NODE_INVALID;
        HRESULT hr = node ? node->get_nodeType(&type) : E_INVALIDARG;
        if (hr != S_OK) {
            setErrMsg("CXMLDOMUtils::checkNodeType -> error %x during get_nodeTypeString",
                      static_cast<unsigned>(hr));
            return 3;
        }
        *isType = static_cast<int>(type) == nodeType;
        return 0;
    } catch (...) {
        setErrMsg("CXMLDOMUtils::checkNodeType -> unknown error");
        return 99;
    }
}

// Needs a held document and a descriptor that can be written and moved to its start. Results other
// than S_OK are handed back as they are, so callers compare with S_OK and do not use FAILED, which
// would let S_FALSE pass.
HRESULT CXMLDOMUtils::saveTo(int fd) {
    // Written from the start through the descriptor, then cut where the new
    // text ends.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return E_FAIL;
    }
    quillmark::detail::DescriptorStream stream(fd);
    HRESULT hr = m_pIDOMDocument->save(stream.asVariant());
    if (hr != S_OK) {
        return hr;
    }
    // The offset after the save is the length of the new text, as the stream writes through this
    // same descriptor. When 700 bytes are saved over a file of 900, the cut removes the last 200,
    // which would otherwise follow the closing tag.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    return end >= 0 && ::ftruncate(fd, end) == 0 ? S_OK : E_FAIL;
}

// Puts a copy of the loaded document into a temporary file. A descriptor of zero or more has its
// bytes copied as they are, while a negative one means that the document came as text and is saved
// from the tree.
void CXMLDOMUtils::keepWorkingCopy(int templateFd) {
    // A copy that cannot be made is passed over, as the load stands without it.
    if (m_tempDirectory.empty() ||
        pathLength(m_tempDirectory, kWorkingCopyPrefix) >= kWorkingCopyPathSize) {
        return;
    }
    // One file serves all loads of this object. A later copy overwrites it from the start and is
    // then cut to length, so a shorter document leaves nothing of a longer one behind.
    if (!m_workingCopy) {
        m_workingCopy = keystead::platform::TemporaryFile::create(
            m_tempDirectory, kWorkingCopyPrefix, kTemporarySuffix);
        if (!m_workingCopy) {
            return;
        }
    }
    if (templateFd < 0) {
        saveTo(m_workingCopy.fd());
        return;
    }
    // The parser has already read through templateFd, so its offset is no longer at the start.
    // Without the rewind the copy would miss what the parser consumed.
    if (::lseek(templateFd, 0, SEEK_SET) != 0 || ::lseek(m_workingCopy.fd(), 0, SEEK_SET) != 0) {
        return;
    }
    // The copy goes through 64 KiB at a time and copied adds up the length for the final cut. With
    // full reads, a file of 150000 bytes takes 65536, 65536 and 18928.
    char buffer[65536];
    off_t copied = 0;
    for (ssize_t n; (n = ::read(templateFd, buffer, sizeof buffer)) > 0; copied += n) {
        if (!keystead::toolkit::writeAll(m_workingCopy.fd(),
                                         std::string_view(buffer, static_cast<std::size_t>(n)))) {
            return;
        }
    }
    ::ftruncate(m_workingCopy.fd(), copied);
}

// Returns 19 for a path that does not exist, 18 for a file that cannot be opened or parsed, and 99
// for the rest. The previous document is dropped before the path is looked at, so a wrong path
// also leaves nothing loaded.
int CXMLDOMUtils::createXDOMDocByFile(const char* templateFile) {
    try {
        m_bXMLDocLoaded = false;
        if (int rc = iniInterface(); rc != 0) {
            return rc;
        }
        if (!exists(templateFile)) {
            setErrMsg("CXMLDOMUtils::createXDOMDocByFile -> file %s not found",
                      templateFile ? templateFile : "");
            return 19;
        }
        // Read through one descriptor of a regular file: a FIFO, a device or
        // a directory is refused without waiting on it.
        keystead::platform::FileDescriptor file =
            keystead::toolkit::openPageFile(templateFile, keystead::toolkit::PageFileUse::Read);
        // The message has the same form as the one for a parse failure, with line and character 0,
        // so a reader of error texts meets one format for both kinds of 18.
        if (!file) {
            setErrMsg(
                "CXMLDOMUtils::createXDOMDocByFile -> error during load File = %s, Code = 0x%x, "
                "Source = Line : 0; Char : 0, Error Description = The file cannot be opened: %s "
                "(%s)",
                templateFile, static_cast<unsigned>(XMLDOM_E_CANNOT_OPEN), templateFile,
                std::strerror(errno));
            return 18;
        }
        VARIANT_BOOL parsed = VARIANT_FALSE;
        quillmark::detail::DescriptorStream source(file.get());
        HRESULT hr = m_pIDOMDocument->load(source.asVariant(), &parsed);
        // Malformed text makes load return S_FALSE, which FAILED would not catch, so both the
        // exact result and the parsed flag are tested.
        if (hr != S_OK || parsed != VARIANT_TRUE) {
            quillmark::detail::ParseFailure failure =
                quillmark::detail::parseFailureOf(m_pIDOMDocument.get());
            setErrMsg(
                "CXMLDOMUtils::createXDOMDocByFile -> error during load File = %s, Code = 0x%x, "
                "Source = Line : %ld; Char : %ld, Error Description = %s",
                templateFile, static_cast<unsigned>(failure.code), static_cast<long>(failure.line),
                static_cast<long>(failure.position), failure.reason.c_str());
            return 18;
        }
        // The flag is set before the working copy is made, because the outcome of the copy does
        // not change the result of the load.
        m_bXMLDocLoaded = true;
        keepWorkingCopy(file.get());
        return 0;
    } catch (...) {
        setErrMsg("CXMLDOMUtils::createXDOMDocByFile -> unknown error");
        return 99;
    }
}

// Turns the wide text into UTF-8 and leaves the rest to createXDOMDocByUtf8, whose messages carry
// this method's name. Null is taken as empty text.
int CXMLDOMUtils::createXDOMDocByString(const wchar_t* templateContent) {
    try {
        return createXDOMDocByUtf8(
            keystead::platform::toUtf8(templateContent ? templateContent : L""));
    } catch (...) {
        setErrMsg("CXMLDOMUtils::createXDOMDocByString -> unknown error");
        return 99;
    }
}

// The text is taken by value and moved on, so a caller that moves its string in has no second copy
// of a large document made here.
int CXMLDOMUtils::createXDOMDocByUtf8(std::string text) {
    try {
        m_bXMLDocLoaded = false;
        if (int rc = iniInterface(); rc != 0) {
            return rc;
        }
        VARIANT_BOOL parsed = VARIANT_FALSE;
        HRESULT hr = keystead::xml::loadXmlUtf8(m_pIDOMDocument.get(), std::move(text), &parsed);
        if (hr != S_OK || parsed != VARIANT_TRUE) {
            quillmark::detail::ParseFailure failure =
                quillmark::detail::parseFailureOf(m_pIDOMDocument.get());
            setErrMsg(
                "CXMLDOMUtils::createXDOMDocByString -> error during loadXML, Code = 0x%x, "
                "Source = Line : %ld; Char : %ld, Error Description = %s",
                static_cast<unsigned>(failure.code), static_cast<long>(failure.line),
                static_cast<long>(failure.position), failure.reason.c_str());
            return 18;
        }
        m_bXMLDocLoaded = true;
        // There is no template descriptor to copy from, so -1 asks for a copy saved from the tree.
        keepWorkingCopy(-1);
        return 0;
    } catch (...) {
        setErrMsg("CXMLDOMUtils::createXDOMDocByString -> unknown error");
        return 99;
    }
}

int CXMLDOMUtils::getXDOMDocByFile(const char* path) {
    try {
        if (!m_bXMLDocLoaded) {
            setErrMsg("CXMLDOMUtils::getXDOMDocByFile -> XML document not found");
            return 19;
        }
        // A regular file only, never through a symbolic link.
        keystead::platform::FileDescriptor file = keystead::toolkit::openPageFile(
            path ? path : "", keystead::toolkit::PageFileUse::Write);
        // errno is read directly after the failed open, before another call can change it. EACCES
        // and EPERM are reported as E_ACCESSDENIED, other reasons as E_FAIL.
        HRESULT hr = !file ? (errno == EACCES || errno == EPERM ? E_ACCESSDENIED : E_FAIL)
                           : saveTo(file.get());
        if (hr != S_OK) {
            setErrMsg("CXMLDOMUtils::getXDOMDocByFile -> error %x during save",
                      static_cast<unsigned>(hr));
            return 18;
        }
        return 0;
    } catch (...) {
        setErrMsg("CXMLDOMUtils::getXDOMDocByFile -> unknown error");
        return 99;
    }
}

// Gives the export file, created at the first call and reused after that, or null with the error
// text set. The pointer refers to a member, so the caller does not own it and must not keep it
// longer than this object.
const keystead::platform::TemporaryFile* CXMLDOMUtils::exportFile() {
    if (m_tempDirectory.empty()) {
        setErrMsg("CXMLDOMUtils::getXDOMDocByString -> TEMP is not set");
        return nullptr;
    }
    // The fixed parts take 25 characters, so a directory of 102 gives 127 and passes, while one of
    // 103 gives 128 and is refused. The message computes the same limit as 128 - 1 - 25 = 102.
    if (pathLength(m_tempDirectory, kExportPrefix) >= kExportPathSize) {
        setErrMsg("CXMLDOMUtils::getXDOMDocByString -> TEMP is longer than %u bytes",
                  static_cast<unsigned>(kExportPathSize - 1 - pathLength("", kExportPrefix)));
        return nullptr;
    }
    if (!m_exportFile) {
        m_exportFile = keystead::platform::TemporaryFile::create(m_tempDirectory, kExportPrefix,
                                                                 kTemporarySuffix);
        if (!m_exportFile) {
            setErrMsg("CXMLDOMUtils::getXDOMDocByString -> error during open %s/%sXXXXXX%s",
                      m_tempDirectory.c_str(), kExportPrefix, kTemporarySuffix);
            return nullptr;
        }
    }
    return &m_exportFile;
}

// Lets a caller learn early whether an export file can be made. The file stays open in the object,
// and saveByteExport later writes to that same one.
int CXMLDOMUtils::prepareByteExport() {
    return exportFile() ? 0 : 3;
}

// Saves the tree to the export file and gives its length. size is set only on success, and the
// file then holds the text that readByteExport and restoreFromByteExport read.
int CXMLDOMUtils::saveByteExport(int& size) {
    if (!m_bXMLDocLoaded) {
        setErrMsg("CXMLDOMUtils::getXDOMDocByString -> XML document not found");
        return 19;
    }
    const keystead::platform::TemporaryFile* file = exportFile();
    if (!file) {
        return 3;
    }
    // Saved and read back through the descriptor that created the file.
    if (HRESULT hr = saveTo(file->fd()); hr != S_OK) {
        setErrMsg("CXMLDOMUtils::getXDOMDocByFile -> error %x during save",
                  static_cast<unsigned>(hr));
        return 18;
    }
    struct stat info {};
    // 0x7FFFFFFF is 2147483647, the largest int, so the cast below keeps the exact size.
    if (::fstat(file->fd(), &info) != 0 || info.st_size > 0x7FFFFFFF) {
        setErrMsg("CXMLDOMUtils::getXDOMDocByString -> error during _stat %s",
                  file->path().c_str());
        return 3;
    }
    size = static_cast<int>(info.st_size);
    return 0;
}

// Reads exactly size bytes and adds no NUL. pread takes its own offset, which matters because the
// save left the descriptor at the end of the text, where a plain read would find nothing. An
// interrupted read is repeated, and a file that ends early gives 3.
int CXMLDOMUtils::readByteExport(char* buffer, int size) {
    int done = 0;
    while (done < size) {
        ssize_t n =
            ::pread(m_exportFile.fd(), buffer + done, static_cast<std::size_t>(size - done), done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<int>(n);
    }
    if (done != size) {
        setErrMsg("CXMLDOMUtils::getXDOMDocByString -> error during fread %s",
                  m_exportFile.path().c_str());
        return 3;
    }
    return 0;
}

// Meant to be called twice: a null buffer asks for the length, then length carries the buffer's
// capacity in. Both calls save the document anew. The length counts no NUL and none is written, so
// a capacity equal to the size is enough.
int CXMLDOMUtils::getXDOMDocByString(char* pchXMLString, int* length) {
    try {
        int size = 0;
        if (int rc = saveByteExport(size); rc != 0) {
            return rc;
        }
        if (!pchXMLString) {
            *length = size;
            return 0;
        }
        if (*length < size) {
            setErrMsg("CXMLDOMUtils::getXDOMDocByString -> pchXMLString buffer size not enough");
            return 2;
        }
        return readByteExport(pchXMLString, size);
    } catch (...) {
        setErrMsg("CXMLDOMUtils::getXDOMDocByString -> unknown error");
        return 99;
    }
}

// Does in one save what the two calls of getXDOMDocByString do in two. failed is set before each
// step, so after an error, or an exception, it names the step that was under way.
int CXMLDOMUtils::getXDOMDocBytes(std::unique_ptr<char[]>& text, int* length,
                                  ByteExportStep* failed) {
    try {
        *failed = ByteExportStep::Size;
        int size = 0;
        if (int rc = saveByteExport(size); rc != 0) {
            return rc;
        }
        *failed = ByteExportStep::Buffer;
        // The extra zeroed byte closes the text with a NUL that length does not count. size is
        // widened before the 1 is added, so the largest int does not overflow.
        text.reset(new (std::nothrow) char[static_cast<std::size_t>(size) + 1]());
        // No error text is set here. The caller recognises this case by ByteExportStep::Buffer and
        // words its own message.
        if (!text) {
            return 2;
        }
        *failed = ByteExportStep::Bytes;
        if (int rc = readByteExport(text.get(), size); rc != 0) {
            text.reset();
            return rc;
        }
        *length = size;
        return 0;
    } catch (...) {
        setErrMsg("CXMLDOMUtils::getXDOMDocByString -> unknown error");
        return 99;
    }
}

// Only the tree goes: the loaded flag and the export file stay. Until restoreFromByteExport or a
// new load has run, no method that works on the tree may be called.
void CXMLDOMUtils::setAsideForByteExport() {
    m_pIDOMDocument.reset();
}

// Rebuilds the tree from the export file, so it brings back the document as the last
// saveByteExport wrote it. A rewind or load that fails gives 18 without setting an error text.
int CXMLDOMUtils::restoreFromByteExport() {
    try {
        m_bXMLDocLoaded = false;
        if (int rc = iniInterface(); rc != 0) {
            return rc;
        }
        // The save left the offset at the end of the text, so the parser would see an empty file
        // without this rewind.
        if (!m_exportFile || ::lseek(m_exportFile.fd(), 0, SEEK_SET) != 0) {
            return 18;
        }
        VARIANT_BOOL parsed = VARIANT_FALSE;
        quillmark::detail::DescriptorStream source(m_exportFile.fd());
        if (m_pIDOMDocument->load(source.asVariant(), &parsed) != S_OK || parsed != VARIANT_TRUE) {
            return 18;
        }
        m_bXMLDocLoaded = true;
        return 0;
    } catch (...) {
        return 99;
    }
}

// Takes the text straight from the tree, without the export file. On success the caller owns the
// BSTR and has to free it.
int CXMLDOMUtils::getXDOMDocByString(BSTR* xml) {
    try {
        if (!m_bXMLDocLoaded) {
            setErrMsg("CXMLDOMUtils::getXDOMDocByString -> XML document not found");
            return 19;
        }
        HRESULT hr = m_pIDOMDocument->get_xml(xml);
        if (hr != S_OK) {
            setErrMsg("CXMLDOMUtils::getXDOMDocByString -> -> error %x during get_xml",
                      static_cast<unsigned>(hr));
            return 18;
        }
        return 0;
    } catch (...) {
        setErrMsg("CXMLDOMUtils::getXDOMDocByString -> unknown error");
        return 99;
    }
}
