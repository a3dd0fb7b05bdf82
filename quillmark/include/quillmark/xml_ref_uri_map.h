// CXMLRefURIMap: the local documents the page names for Reference URIs,
// each as a "file:///" URL, in registration order. A document given as text
// is first written to a file of its own in the temporary directory, which
// the map removes when it goes.
//
// Codes: 0 success, 2 no memory, 3 a file for a text document that cannot
// be made or written, or one more than the map takes (kMaxTextDocuments
// files, kMaxTextDocumentBytes in all), 20 no such document file, 99 a URI
// already registered, an unknown URI, or an unexpected error.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/temp_file.h"
#include "toolkit/error_text.h"

class CXMLRefURIMap {
public:
    // What one map writes to TEMP for documents given as text, at most: a
    // page cannot fill the disk through it.
    static constexpr std::size_t kMaxTextDocuments = 1024;
    static constexpr std::size_t kMaxTextDocumentBytes = std::size_t{64} << 20;

    CXMLRefURIMap();
    virtual ~CXMLRefURIMap();
    CXMLRefURIMap(const CXMLRefURIMap&) = delete;
    CXMLRefURIMap& operator=(const CXMLRefURIMap&) = delete;

    int clear_Map();
    int add_RefURIDocPath2Map(const char* referenceURI, const char* documentPath);
    int add_RefURIDocString2Map(const char* referenceURI, const char* documentContent);
    // The URL's length in *length; with a buffer (at least *length + 1
    // bytes) also the URL and its terminator.
    int get_DocPathByRefURI(const char* referenceURI, char* buffer, int* length);
    // The URL in the map's own buffer (valid until the next call), or NULL.
    char* GetDocPathByRefURI(const char* referenceURI);
    const char* getErrMsg() const { return m_chErrMsg; }

    int size() const { return m_iRefURICount; }

private:
    keystead::control::ErrorTextWriter setErrMsg{m_chErrMsg};

    std::vector<std::string> m_ppchRefURI;
    std::vector<std::string> m_ppchDocPath;
    int m_iRefURICount = 0;
    int m_iDocPathCount = 0;
    char m_chErrMsg[512];
    std::vector<char> m_pchDocPath;
    // The files written for documents given as text, and their bytes.
    std::vector<keystead::platform::TemporaryFile> m_ownFiles;
    std::size_t m_ownBytes = 0;
};
