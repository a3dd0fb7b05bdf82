// CXMLRefURIMap: the local documents the page names for Reference URIs,
// each as a "file:///" URL, in registration order. A document given as text
// is first written to a file of its own in the temporary directory.
//
// Codes: 0 success, 2 no memory, 3 a file for a text document that cannot
// be made or written, 20 no such document file, 99 a URI already
// registered, an unknown URI, or an unexpected error.
#pragma once

#include <string>
#include <vector>

class CXMLRefURIMap {
public:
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
    void setErrMsg(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::vector<std::string> m_ppchRefURI;
    std::vector<std::string> m_ppchDocPath;
    int m_iRefURICount = 0;
    int m_iDocPathCount = 0;
    char m_chErrMsg[512];
    std::vector<char> m_pchDocPath;
};
