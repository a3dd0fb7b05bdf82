// The DOM's implementation classes over libxml2.
//
// Ownership: a Document owns its libxml2 documents (the current one and any
// it replaced while nodes of it were still held), the nodes it created or
// that were removed from its tree and not yet attached again (orphans), and
// frees them all when its last reference goes. Each node object holds one
// reference on the Document whose tree holds its node, so a node keeps its
// document alive; when a subtree moves into another Document, the node
// objects inside it move their reference along. A libxml2 node has at most
// one node object, found through its _private field.
#pragma once

#include <libxml/tree.h>

#include <atomic>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/com_support.h"
#include "platform/xmldom.h"

namespace keystead::xml {

class Document;

// The implementation behind a node interface (reached by QueryInterface
// with IID_NodeImplementation, for the nodes a caller hands back).
class NodeBase {
public:
    NodeBase(Document* owner, xmlNodePtr node);
    NodeBase(const NodeBase&) = delete;
    NodeBase& operator=(const NodeBase&) = delete;

    xmlNodePtr node() const { return node_; }
    Document* owner() const { return owner_; }
    virtual IXMLDOMNode* asNode() = 0;
    virtual void addRef() = 0;
    virtual void release() = 0;
    // The namespace declaration this attribute object stands for, if any.
    virtual xmlNsPtr namespaceDeclaration() const { return nullptr; }
    // Moves the object's document reference to another Document.
    void rebind(Document* owner);

protected:
    virtual ~NodeBase();
    // The Document's own node object holds no reference on itself.
    void detachFromOwnerReference() { ownsOwnerReference_ = false; }

    xmlNodePtr node_;
    Document* owner_;

private:
    bool ownsOwnerReference_ = true;
};

inline constexpr IID IID_NodeImplementation = {
    0x5B1E7C2A, 0x41D9, 0x4F0B, {0x9E, 0x6A, 0x2C, 0x7D, 0x31, 0x88, 0x0F, 0x14}};

// The implementation of a node a caller passed in (one reference taken), or
// NULL for a node of another DOM.
NodeBase* implementationOf(IXMLDOMNode* node);

// The node object of a libxml2 node (a new reference), made on first use.
// The document node of a document that was replaced gives NULL.
IXMLDOMNode* wrap(xmlNodePtr node);
// The document object of a libxml2 document (a new reference); NULL for a
// document that a later load replaced.
IXMLDOMNode* documentNodeOf(xmlDocPtr doc);
// A namespace declaration of an element, shown as an attribute.
IXMLDOMNode* wrapNamespaceDeclaration(NodeBase* element, xmlNsPtr ns);

// The Document that holds a libxml2 document's nodes.
Document* ownerOf(xmlNodePtr node);

// Text conversions between BSTR and libxml2's UTF-8.
std::string utf8Of(BSTR text);
HRESULT returnText(const std::string& utf8, BSTR* out);
HRESULT returnText(const xmlChar* utf8, BSTR* out);

// The XML declaration of a document as it was given, or none.
struct Declaration {
    bool present = false;
    std::string version = "1.0";
    std::string encoding;  // empty: none declared
    int standalone = -1;   // -1 not declared, 0 "no", 1 "yes"
};
// Reads the XML declaration at the start of text (ASCII-compatible bytes).
Declaration sniffDeclaration(std::string_view text);
// Reads the XML declaration at the start of a file's bytes in any of the
// encodings a parser detects (UTF-8 with or without BOM, UTF-16).
Declaration sniffDeclarationBytes(std::string_view bytes);

// What a failed parse left for IXMLDOMParseError.
struct ParseErrorInfo {
    LONG code = 0;
    LONG line = 0;
    LONG linePosition = 0;
    LONG filePosition = 0;
    std::string reason;
    std::string url;
    std::string sourceText;
};

struct ParseOptions {
    bool preserveWhiteSpace = false;
    bool ignoreDeclaredEncoding = false;  // the text is UTF-8 already
};

// Parses bytes; a document, or NULL and the first error.
xmlDocPtr parseMemory(std::string_view bytes, const ParseOptions& options, ParseErrorInfo& error);
// Parses a local file.
xmlDocPtr parseFile(const std::string& path, const ParseOptions& options, ParseErrorInfo& error);

// Parses what a stream reads until its end; the declaration of its bytes.
xmlDocPtr parseStream(IStream* stream, const ParseOptions& options, ParseErrorInfo& error,
                      Declaration& declaration);

// Serialises a document under its declaration: the declared encoding
// (UTF-8 when none; "UTF-16" as little-endian), no byte order mark.
bool serializeDocument(xmlDocPtr doc, const Declaration& declaration, std::string& out);
// The document or a node as UTF-8 text (declaration without change of
// encoding) for the xml property.
bool serializeUtf8(xmlDocPtr doc, const Declaration& declaration, std::string& out);
bool serializeNodeUtf8(xmlNodePtr node, std::string& out);

HRESULT createParseError(const ParseErrorInfo& info, IXMLDOMParseError** out);
HRESULT createNodeList(NodeBase* parent, IXMLDOMNodeList** out);
HRESULT createAttributeMap(NodeBase* element, IXMLDOMNamedNodeMap** out);

// libxml2 set up once, its error output silenced while the DOM works.
void initialize();
class QuietErrors {
public:
    QuietErrors();
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;
    ~QuietErrors();

private:
    void* genericContext_;
    xmlGenericErrorFunc generic_;
    void* structuredContext_;
    xmlStructuredErrorFunc structured_;
};

HRESULT createDocument(REFIID riid, void** object);

// What a Document keeps for its node objects and tree edits.
struct DocumentState {
    xmlDocPtr current = nullptr;
    // Documents a load replaced while node objects of them were alive.
    std::vector<xmlDocPtr> replaced;
    // Nodes outside any tree: created and not attached, or removed.
    std::unordered_set<xmlNodePtr> orphans;
    // Elements made by createElement whose names wait for the namespace
    // scope of the tree they are attached to.
    std::unordered_set<xmlNodePtr> pendingNames;
    // Node objects (other than the document's own) that refer to it.
    long liveNodes = 0;
    // Counts tree edits, so node lists know when their cached place is stale.
    unsigned long treeVersion = 0;
};
DocumentState& stateOf(Document* document);
void addDocumentRef(Document* document);
void releaseDocument(Document* document);

// Moves child (of any Document of this DOM) to be a child of parent, before
// reference (NULL: last). S_OK, or E_INVALIDARG / E_FAIL for a move the
// tree does not allow.
HRESULT moveNode(xmlNodePtr parent, xmlNodePtr child, xmlNodePtr reference);
// Takes child out of its parent; it becomes an orphan of its Document.
void detachNode(xmlNodePtr child);

}  // namespace keystead::xml
