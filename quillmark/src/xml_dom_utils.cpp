// CXMLDOMUtils: the document, its loads and its exports.
#include "quillmark/xml_dom_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/temp_file.h"
#include "platform/text.h"
#include "xml_dom_helpers.h"

using keystead::com::Bstr;
using keystead::com::ComPtr;
using keystead::com::Variant;

namespace {

// The room the working copy's and the export file's paths had.
constexpr std::size_t kWorkingCopyPathSize = 260;
constexpr std::size_t kExportPathSize = 128;
constexpr const char* kWorkingCopyPrefix = "XML_createXSec-";
constexpr const char* kExportPrefix = "FennickDOMXml-";
constexpr const char* kTemporarySuffix = ".tmp";
// createUniqueFile's six characters.
constexpr std::size_t kUniquePart = 6;

std::size_t pathLength(const std::string& directory, const char* prefix) {
    return directory.size() + 1 + std::strlen(prefix) + kUniquePart + std::strlen(kTemporarySuffix);
}

bool exists(const char* path) {
    struct stat info {};
    return path && ::stat(path, &info) == 0;
}

}  // namespace

HRESULT createTemplateDocument(ComPtr<IXMLDOMDocument>& document) {
    HRESULT hr = CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IXMLDOMDocument, document.putVoid());
    if (FAILED(hr) || !document) {
        return FAILED(hr) ? hr : E_FAIL;
    }
    document->put_async(VARIANT_FALSE);
    document->put_preserveWhiteSpace(VARIANT_TRUE);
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
    m_pIDOMDocument.reset();
    for (const std::string& path : {m_chTmpXMLFile, m_exportFile}) {
        if (!path.empty()) {
            ::unlink(path.c_str());
        }
    }
    if (m_apartmentEntered) {
        CoUninitialize();
    }
}

void CXMLDOMUtils::setErrMsg(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(m_chErrMsg, sizeof m_chErrMsg, format, arguments);
    va_end(arguments);
}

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

void CXMLDOMUtils::keepWorkingCopy(const char* templateFile) {
    // A copy that cannot be made is passed over, as the load stands without it.
    if (m_tempDirectory.empty() ||
        pathLength(m_tempDirectory, kWorkingCopyPrefix) >= kWorkingCopyPathSize) {
        return;
    }
    if (m_chTmpXMLFile.empty()) {
        m_chTmpXMLFile = keystead::platform::createUniqueFile(m_tempDirectory, kWorkingCopyPrefix,
                                                              kTemporarySuffix);
        if (m_chTmpXMLFile.empty()) {
            return;
        }
    }
    if (!templateFile) {
        Variant destination(Bstr::fromUtf8(m_chTmpXMLFile));
        m_pIDOMDocument->save(destination);
        return;
    }
    int out = keystead::platform::openForRewrite(m_chTmpXMLFile);
    int in = ::open(templateFile, O_RDONLY | O_CLOEXEC);
    if (in >= 0 && out >= 0) {
        char buffer[65536];
        for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;) {
            if (::write(out, buffer, static_cast<std::size_t>(n)) != n) {
                break;
            }
        }
    }
    if (in >= 0) {
        ::close(in);
    }
    if (out >= 0) {
        ::close(out);
    }
}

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
        VARIANT_BOOL parsed = VARIANT_FALSE;
        Variant source(Bstr::fromUtf8(templateFile));
        HRESULT hr = m_pIDOMDocument->load(source, &parsed);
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
        m_bXMLDocLoaded = true;
        keepWorkingCopy(templateFile);
        return 0;
    } catch (...) {
        setErrMsg("CXMLDOMUtils::createXDOMDocByFile -> unknown error");
        return 99;
    }
}

int CXMLDOMUtils::createXDOMDocByString(const wchar_t* templateContent) {
    try {
        m_bXMLDocLoaded = false;
        if (int rc = iniInterface(); rc != 0) {
            return rc;
        }
        VARIANT_BOOL parsed = VARIANT_FALSE;
        Bstr text(templateContent ? templateContent : L"");
        HRESULT hr = m_pIDOMDocument->loadXML(text.get(), &parsed);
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
        keepWorkingCopy(nullptr);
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
        Variant destination(Bstr::fromUtf8(path ? path : ""));
        HRESULT hr = m_pIDOMDocument->save(destination);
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

bool CXMLDOMUtils::exportFilePath(std::string& path) {
    if (m_tempDirectory.empty()) {
        setErrMsg("CXMLDOMUtils::getXDOMDocByString -> TEMP is not set");
        return false;
    }
    if (pathLength(m_tempDirectory, kExportPrefix) >= kExportPathSize) {
        setErrMsg("CXMLDOMUtils::getXDOMDocByString -> TEMP is longer than %u bytes",
                  static_cast<unsigned>(kExportPathSize - 1 - pathLength("", kExportPrefix)));
        return false;
    }
    if (m_exportFile.empty()) {
        m_exportFile =
            keystead::platform::createUniqueFile(m_tempDirectory, kExportPrefix, kTemporarySuffix);
        if (m_exportFile.empty()) {
            setErrMsg("CXMLDOMUtils::getXDOMDocByString -> error during open %s/%sXXXXXX%s",
                      m_tempDirectory.c_str(), kExportPrefix, kTemporarySuffix);
            return false;
        }
    }
    path = m_exportFile;
    return true;
}

int CXMLDOMUtils::prepareByteExport() {
    std::string path;
    return exportFilePath(path) ? 0 : 3;
}

int CXMLDOMUtils::getXDOMDocByString(char* pchXMLString, int* length) {
    try {
        if (!m_bXMLDocLoaded) {
            setErrMsg("CXMLDOMUtils::getXDOMDocByString -> XML document not found");
            return 19;
        }
        std::string path;
        if (!exportFilePath(path)) {
            return 3;
        }
        if (int rc = getXDOMDocByFile(path.c_str()); rc != 0) {
            return rc;
        }
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            setErrMsg("CXMLDOMUtils::getXDOMDocByString -> error during _stat %s", path.c_str());
            return 3;
        }
        if (info.st_size > 0x7FFFFFFF) {
            setErrMsg("CXMLDOMUtils::getXDOMDocByString -> error during _stat %s", path.c_str());
            return 3;
        }
        int size = static_cast<int>(info.st_size);
        if (!pchXMLString) {
            *length = size;
            return 0;
        }
        if (*length < size) {
            setErrMsg("CXMLDOMUtils::getXDOMDocByString -> pchXMLString buffer size not enough");
            return 2;
        }
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            setErrMsg("CXMLDOMUtils::getXDOMDocByString -> error during fopen %s", path.c_str());
            return 3;
        }
        int done = 0;
        while (done < size) {
            ssize_t n = ::read(fd, pchXMLString + done, static_cast<std::size_t>(size - done));
            if (n <= 0) {
                break;
            }
            done += static_cast<int>(n);
        }
        ::close(fd);
        if (done != size) {
            setErrMsg("CXMLDOMUtils::getXDOMDocByString -> error during fread %s", path.c_str());
            return 3;
        }
        return 0;
    } catch (...) {
        setErrMsg("CXMLDOMUtils::getXDOMDocByString -> unknown error");
        return 99;
    }
}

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
