/*
 * Maps reference URIs to documents, held as file URLs in two parallel lists where equal indexes
 * belong together. A document is registered by its path, or as text, which is first written to a
 * temporary file that the object owns and then registered by that file's path. Lookups walk the
 * list and compare the whole URI exactly. The methods that return int give 0 on success and
 * otherwise a code, with the reason in the error text.
 */
#include "quillmark/xml_ref_uri_map.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/clock.h"
#include "platform/temp_file.h"
#include "toolkit/page_file.h"

namespace {

// The file name of a text document had a buffer of this many bytes.
constexpr std::size_t kNameBufferSize = 512;

}  // namespace

CXMLRefURIMap::CXMLRefURIMap() {
    m_chErrMsg[0] = '\0';
}

CXMLRefURIMap::~CXMLRefURIMap() = default;

// Empties the two lists and their counts together, so that equal indexes still match. The files
// made from text are not touched and still count towards the limits.
int CXMLRefURIMap::clear_Map() {
    try {
        m_ppchRefURI.clear();
        m_ppchDocPath.clear();
        m_iRefURICount = m_iDocPathCount = 0;
        return 0;
    } catch (...) {
        setErrMsg("CXMLRefURIMap::clear_Map -> Unknown error");
        return 99;
    }
}

// Registers a document that must exist at this moment; it is looked up with stat but not opened.
// On each failure both lists keep the length they had.
int CXMLRefURIMap::add_RefURIDocPath2Map(const char* referenceURI, const char* documentPath) {
    try {
        struct stat info {};
        if (!documentPath || ::stat(documentPath, &info) != 0) {
            setErrMsg("CXMLRefURIMap::add_URIDocPath2Map -> The document file(%s) is not exist.",
                      documentPath ? documentPath : "");
            return 20;
        }
        // A null URI is stored as the empty string, so null and "" are the same key and only one
        // of them can be registered.
        std::string uri = referenceURI ? referenceURI : "";
        // A second registration of a URI is refused with 99 and the first one stays. The
        // comparison is exact, so "A.xml" and "a.xml" are two entries.
        for (const std::string& registered : m_ppchRefURI) {
            if (registered == uri) {
                setErrMsg(
                    "CXMLRefURIMap::add_URIDocPath2Map -> The reference URI(%s) has already "
                    "exist.",
                    uri.c_str());
                return 99;
            }
        }
        std::string url;
        try {
            url = std::string("file:///") + documentPath;
        } catch (const std::bad_alloc&) {
            setErrMsg(
                "CXMLRefURIMap::add_URIDocPath2Map -> document path tmp string memory allocate "
                "error during malloc");
            return 2;
        }
        // The inner handlers exist to report lack of memory as 2; the outer one would turn it into
        // 99.
        try {
            m_ppchRefURI.push_back(uri);
        } catch (const std::bad_alloc&) {
            setErrMsg(
                "CXMLRefURIMap::add_URIDocPath2Map -> reference URI array memory allocate error "
                "during malloc");
            return 2;
        }
        try {
            m_ppchDocPath.push_back(std::move(url));
        } catch (const std::bad_alloc&) {
            m_ppchRefURI.pop_back();  // both lists keep equal counts
            setErrMsg(
                "CXMLRefURIMap::add_URIDocPath2Map -> document path array memory allocate error "
                "during malloc");
            return 2;
        }
        m_iRefURICount = static_cast<int>(m_ppchRefURI.size());
        m_iDocPathCount = static_cast<int>(m_ppchDocPath.size());
        return 0;
    } catch (...) {
        setErrMsg("CXMLRefURIMap::add_RefURIDocPath2Map -> Unknown error");
        return 99;
    }
}

// Checks the directory, the name length and the limits before it creates a file, so a call refused
// for one of these leaves nothing on disk.
int CXMLRefURIMap::add_RefURIDocString2Map(const char* referenceURI, const char* documentContent) {
    try {
        const std::string directory = keystead::platform::temporaryDirectory();
        const char* temp = directory.c_str();
        if (!*temp) {
            setErrMsg("CXMLRefURIMap::add_RefURIDocString2Map -> TEMP is not set");
            return 3;
        }
        // Named by the time in seconds as before, and made unique so that two
        // documents of the same second keep a file each.
        char prefix[32];
        // The longest int has 11 characters with its sign, so with the dash and the NUL 13 of the
        // 32 bytes are used.
        std::snprintf(prefix, sizeof prefix, "%d-",
                      static_cast<int>(keystead::platform::unixTime()));
        std::string pattern = std::string(temp) + "/" + prefix + "XXXXXX.xml";
        // The pattern serves the length check and the error text, while the real name comes from
        // the created file. For time 1700000000 the part after the directory has 1 + 11 + 10 = 22
        // characters, so the directory may have 512 - 1 - 22 = 489.
        if (pattern.size() >= kNameBufferSize) {
            setErrMsg(
                "CXMLRefURIMap::add_RefURIDocString2Map -> TEMP is too long for a document file "
                "name (%u bytes at most)",
                static_cast<unsigned>(kNameBufferSize - 1 - (pattern.size() - std::strlen(temp))));
            return 3;
        }
        // Null content counts as length 0 and gives an empty file.
        const std::size_t length = documentContent ? std::strlen(documentContent) : 0;
        // The length is compared with the room left rather than added to the sum, which could
        // overflow. The room cannot go below zero, as each accepted text fits into it. Were the
        // limit 100 with 70 used, 30 would pass and 31 would not.
        if (m_ownFiles.size() >= kMaxTextDocuments || length > kMaxTextDocumentBytes - m_ownBytes) {
            setErrMsg(
                "CXMLRefURIMap::add_RefURIDocString2Map -> the documents given as text would "
                "exceed %zu files or %zu bytes in all",
                kMaxTextDocuments, kMaxTextDocumentBytes);
            return 3;
        }
        keystead::platform::TemporaryFile file =
            keystead::platform::TemporaryFile::create(temp, prefix, ".xml");
        if (!file) {
            setErrMsg("CXMLRefURIMap::add_RefURIDocString2Map -> error during fopen(%s)",
                      pattern.c_str());
            return 3;
        }
        // Written through the descriptor that created the file.
        if (!keystead::toolkit::writeAll(file.fd(), std::string_view(documentContent, length))) {
            setErrMsg("CXMLRefURIMap::add_RefURIDocString2Map -> error during fwrite(%s)",
                      file.path().c_str());
            return 3;
        }
        // The name is copied out here because the file object is moved away before the path is
        // registered.
        const std::string name = file.path();
        file.closeDescriptor();  // no descriptor held per document
        // The object takes over the file, since lookups hand out its path long after this call has
        // returned.
        m_ownFiles.push_back(std::move(file));
        m_ownBytes += length;
        return add_RefURIDocPath2Map(referenceURI, name.c_str());
    } catch (...) {
        setErrMsg("CXMLRefURIMap::add_RefURIDocString2Map -> Unknown error");
        return 99;
    }
}

// With a null buffer only the length is given, without the NUL. No capacity is passed in, so a
// caller has to ask first and then bring length + 1 bytes. An unknown URI gives 99 and length 0.
int CXMLRefURIMap::get_DocPathByRefURI(const char* referenceURI, char* buffer, int* length) {
    try {
        *length = 0;
        std::string uri = referenceURI ? referenceURI : "";
        for (std::size_t i = 0; i < m_ppchRefURI.size(); ++i) {
            if (m_ppchRefURI[i] == uri) {
                const std::string& url = m_ppchDocPath[i];
                *length = static_cast<int>(url.size());
                if (buffer) {
                    std::memcpy(buffer, url.c_str(), url.size() + 1);
                }
                return 0;
            }
        }
        setErrMsg("CXMLRefURIMap::get_DocPathByRefURI ->The entry(%s) isn't exist.", uri.c_str());
        return 99;
    } catch (...) {
        setErrMsg("CXMLRefURIMap::get_DocPathByRefURI -> Unknown error");
        return 99;
    }
}

// Asks for the length, makes room and asks again for the text. The pointer leads into
// m_pchDocPath, so it holds only until the next call, and the caller must not free it. Null means
// an unregistered URI or an error.
char* CXMLRefURIMap::GetDocPathByRefURI(const char* referenceURI) {
    try {
        m_pchDocPath.clear();
        int length = 0;
        if (get_DocPathByRefURI(referenceURI, nullptr, &length) != 0) {
            return nullptr;
        }
        try {
            // One more than the length, because the second call copies the NUL as well.
            m_pchDocPath.assign(static_cast<std::size_t>(length) + 1, '\0');
        } catch (const std::bad_alloc&) {
            setErrMsg(
                "CXMLRefURIMap::GetDocPathByRefURI -> document path memory allocate error during "
                "malloc");
            return nullptr;
        }
        if (get_DocPathByRefURI(referenceURI, m_pchDocPath.data(), &length) != 0) {
            return nullptr;
        }
        return m_pchDocPath.data();
    } catch (...) {
        setErrMsg("CXMLRefURIMap::GetDocPathByRefURI -> Unknown error");
        return nullptr;
    }
}
