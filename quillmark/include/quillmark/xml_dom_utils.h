// CXMLDOMUtils: the one XML document of the XML signature client, held in
// the platform's DOM: the template loads and the exports, the lookups of
// one XML-Signature element, and the edits that add references and objects.
//
// Codes: 0 success, 2 a buffer too small or an element that cannot be
// made, 3 process error, 17 input that does not parse or lacks a URI,
// 18 template format error, 19 data not found, 99 other error. Each failure
// leaves one line in getErrMsg(); a success leaves it unchanged.
//
// Node out-arguments receive one reference that the caller releases; they
// must hold none when the call is made and are set only when something is
// found.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/com_support.h"
#include "platform/temp_file.h"
#include "platform/xmldom.h"
#include "toolkit/error_text.h"

class CXMLDOMUtils {
public:
    CXMLDOMUtils();
    ~CXMLDOMUtils();
    CXMLDOMUtils(const CXMLDOMUtils&) = delete;
    CXMLDOMUtils& operator=(const CXMLDOMUtils&) = delete;

    // --- the document
    // Replaces the document by a new, empty one: 0 or 99.
    int iniInterface();
    const char* getErrMsg() const { return m_chErrMsg; }
    // 0 (isType tells), 3 or 99.
    int checkNodeType(IXMLDOMNode* node, int nodeType, bool* isType);
    // 0, 19 (no such file), 18 (does not parse) or the code of iniInterface.
    int createXDOMDocByFile(const char* templateFile);
    // 0, 18 or the code of iniInterface.
    int createXDOMDocByString(const wchar_t* templateContent);
    // The same for text already in UTF-8 that the caller hands over, so
    // that a large document's wide text need not stand beside its tree.
    int createXDOMDocByUtf8(std::string text);
    // Saves the document to path: 0, 19 or 18.
    int getXDOMDocByFile(const char* path);
    // The bytes the DOM saves: with pchXMLString NULL the size in *length;
    // else at most *length bytes, no terminator. 0, 19, 18, 3 or 2.
    int getXDOMDocByString(char* pchXMLString, int* length);
    // The same bytes from one save: a new buffer of the size and a zero in
    // text, the size in *length. The codes of the two-call protocol; failed
    // tells which step a failure was in (the save and size, the buffer,
    // which gives 2 without a text, or the read).
    enum class ByteExportStep { Size, Buffer, Bytes };
    int getXDOMDocBytes(std::unique_ptr<char[]>& text, int* length, ByteExportStep* failed);
    // Lets the document's tree go after a byte export, whose file then stands
    // for it (the document counts as loaded); restoreFromByteExport parses it
    // back from that file: 0, or the load's code (18) with the document not
    // loaded.
    void setAsideForByteExport();
    int restoreFromByteExport();
    // The document as wide text; the caller frees the BSTR. 0, 19 or 18.
    int getXDOMDocByString(BSTR* xml);
    // Makes the file that the byte export saves through, as its first call
    // would: 0, or 3 with the text getXDOMDocByString gives when the
    // temporary directory cannot hold it. Lets a caller refuse before it
    // asks the user for anything.
    int prepareByteExport();
    bool isLoaded() const { return m_bXMLDocLoaded; }

    // --- lookups (never change the document)
    int checkNodeBaseName(IXMLDOMNode* node, const char* name, bool* isName);
    int checkNameSpaceURI(IXMLDOMNode* node, const char* namespaceName, bool* inNamespace);
    // Depth-first, parent before children: the first element whose "Id" is id.
    int getNodeByID(const char* id, IXMLDOMNode* start, IXMLDOMNode** found);
    int getSigNodeBySigID(const char* signatureId, IXMLDOMNode** signature);
    int getSigInfoNodeBySigNode(IXMLDOMNode* signature, IXMLDOMNode** signedInfo);
    int getSignatureValueNodeBySigNode(IXMLDOMNode* signature, IXMLDOMNode** signatureValue);
    // Every child element named Reference, in document order.
    int getRefElmtAryBySignedInfo(IXMLDOMNode* signedInfo,
                                  std::vector<keystead::com::ComPtr<IXMLDOMNode>>& list,
                                  int* count);
    // The URI split at its first "#" (not the first character); the lengths
    // with NULL buffers, then the parts (no terminators, except the whole
    // URI when it has no fragment part).
    int getRefURIEx(IXMLDOMNode* reference, char* pchRefURI, int* uriLength, char* pchRefURIExt,
                    int* extLength);
    // Changes nothing; always 0.
    int changeSingleReferenceURI(IXMLDOMNode* reference, const char* uri);

    // --- edits
    int addObjNode2SigNode(const char* signatureId, const char* objectDocContent,
                           const char* objectId, const char* objectMime, const char* objectEncode);
    int addRefNode2SigNode(const char* signatureId, const char* referenceTemplate);
    int delKeyValueNodeBySigNode(IXMLDOMNode* signature);
    // Copies source under *parent (or, with *parent none, into *parent), each
    // element named prefix:baseName (baseName alone with no prefix).
    int appendNewNodePrefixChanged(const char* prefix, IXMLDOMNode* source, IXMLDOMNode** parent);

    // The working copy of the last template that loaded ("" before one).
    const std::string& workingCopyPath() const { return m_workingCopy.path(); }

private:
    keystead::control::ErrorTextWriter setErrMsg{m_chErrMsg};
    int findChildElement(IXMLDOMNode* parent, const char* name, IXMLDOMNode** found,
                         const char* operation);
    int walkForId(const std::wstring& id, IXMLDOMNode* node, IXMLDOMNode** found);
    // The walk over parent's children in document order. visit answers 0 to
    // go on; any other answer ends the walk and is its result, kChildFound
    // ending it with 0. A child list or length that cannot be had writes
    // "CXMLDOMUtils::<operation> -> error %x during get_childNodes<suffix>"
    // (get_length likewise) and gives 3 before any child is visited.
    static constexpr int kChildFound = -1000;
    int walkChildren(IXMLDOMNode* parent, const char* operation, const char* suffix,
                     const std::function<int(keystead::com::ComPtr<IXMLDOMNode>& child)>& visit);
    // Whether node is an element whose base name is name: 0 with the
    // answer in matches, or the code of the check that failed.
    int checkElementName(IXMLDOMNode* node, const char* name, bool* matches);
    // The Signature element of signatureId for an operation that edits it:
    // 19 with the operation's text when there is no document or no such
    // Signature.
    int findSignature(const char* operation, const char* signatureId,
                      keystead::com::ComPtr<IXMLDOMNode>& signature);
    int parseFragment(const char* operation, const char* text,
                      keystead::com::ComPtr<IXMLDOMDocument>& fragment,
                      keystead::com::ComPtr<IXMLDOMElement>& root);
    // Copies the template read through templateFd (-1: the document as the
    // DOM saves it) onto the working copy.
    void keepWorkingCopy(int templateFd);
    // The export file, made on first use; NULL with the text when TEMP does
    // not allow it.
    const keystead::platform::TemporaryFile* exportFile();
    // The DOM's save into the file of fd, from its start, cut at the end.
    HRESULT saveTo(int fd);
    // The byte export's save and size, and its read of size bytes.
    int saveByteExport(int& size);
    int readByteExport(char* buffer, int size);

    char m_chErrMsg[512];
    keystead::com::ComPtr<IXMLDOMDocument> m_pIDOMDocument;
    bool m_bXMLDocLoaded = false;
    // Each instance has its own files in the temporary directory, made on
    // first use, used through the descriptors that created them and removed
    // with the instance.
    std::string m_tempDirectory;  // found at construction; "" when none is usable
    keystead::platform::TemporaryFile m_workingCopy;
    keystead::platform::TemporaryFile m_exportFile;
    bool m_apartmentEntered = false;
};

// The XML-Signature namespace of Signature elements.
inline constexpr const char* kXmlSignatureNamespace = "http://www.w3.org/2000/09/xmldsig#";

// Creates a DOM document with the template settings: asynchronous loading
// off, white space preserved, external resolution and validation off.
HRESULT createTemplateDocument(keystead::com::ComPtr<IXMLDOMDocument>& document);
