// The platform's XML DOM: the DOMDocument class, created with
// CoCreateInstance(CLSID_DOMDocument, ..., IID_IXMLDOMDocument, ...), and the
// IXMLDOM* interfaces in COM's binary layout (the full tables of function
// pointers in their standard order, so a slot is where any COM client looks
// for it). Implemented over libxml2 (platform/xml).
//
// What the implementation does and does not do is listed in
// platform/xml/README.md; in short: no network, no DTD (a document with a
// DOCTYPE is refused with a parse error), no external entity, no XSLT,
// XPath in selectSingleNode only; the members a signature template needs are implemented and the
// others answer E_NOTIMPL.
#pragma once

#include <string>

#include "platform/com.h"
#include "platform/export.h"

// Declares the binary contract between COM clients and the XML DOM: node type numbers, interface
// identifiers, the interfaces themselves and the error codes they report. A client obtains a
// document, fills it through load, loadXML or loadXmlUtf8, and on failure reads the
// IXMLDOMParseError from get_parseError. After a successful parse it moves from the document to
// elements, attributes and text, which share the IXMLDOMNode slots, while lists and attribute maps
// are separate IDispatch objects. New nodes come from the document's create methods and join the
// tree only when inserted. Calls go by table position, so declaration order and base classes are
// as binding as the signatures.
enum DOMNodeType {
    NODE_INVALID = 0,
    NODE_ELEMENT = 1,
    NODE_ATTRIBUTE = 2,
    NODE_TEXT = 3,
    NODE_CDATA_SECTION = 4,
    NODE_ENTITY_REFERENCE = 5,
    NODE_ENTITY = 6,
    NODE_PROCESSING_INSTRUCTION = 7,
    NODE_COMMENT = 8,
    NODE_DOCUMENT = 9,
    NODE_DOCUMENT_TYPE = 10,
    NODE_DOCUMENT_FRAGMENT = 11,
    NODE_NOTATION = 12,
};

// The version-independent DOMDocument class.
inline constexpr CLSID CLSID_DOMDocument = {
    0xF6D90F11, 0x9C73, 0x11D3, {0xB3, 0x2E, 0x00, 0xC0, 0x4F, 0x99, 0x0B, 0xB4}};

// Builds the IIDs of one family, which differ only in their first 32 bits. For 0x2933BF80 the
// result is {2933BF80-7B36-11D2-B20E-00C04F983E60}. QueryInterface identifies an interface by all
// 16 bytes, so one changed digit makes existing clients ask for something the DOM does not know.
// The macro is undefined after its last use and does not reach files that include this header.
#define KEYSTEAD_DOM_IID(n)                                \
    {                                                      \
        n, 0x7B36, 0x11D2, {                               \
            0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60 \
        }                                                  \
    }
inline constexpr IID IID_IXMLDOMNode = KEYSTEAD_DOM_IID(0x2933BF80);
inline constexpr IID IID_IXMLDOMDocument = KEYSTEAD_DOM_IID(0x2933BF81);
inline constexpr IID IID_IXMLDOMNodeList = KEYSTEAD_DOM_IID(0x2933BF82);
inline constexpr IID IID_IXMLDOMNamedNodeMap = KEYSTEAD_DOM_IID(0x2933BF83);
inline constexpr IID IID_IXMLDOMCharacterData = KEYSTEAD_DOM_IID(0x2933BF84);
inline constexpr IID IID_IXMLDOMAttribute = KEYSTEAD_DOM_IID(0x2933BF85);
inline constexpr IID IID_IXMLDOMElement = KEYSTEAD_DOM_IID(0x2933BF86);
inline constexpr IID IID_IXMLDOMText = KEYSTEAD_DOM_IID(0x2933BF87);
inline constexpr IID IID_IXMLDOMComment = KEYSTEAD_DOM_IID(0x2933BF88);
inline constexpr IID IID_IXMLDOMProcessingInstruction = KEYSTEAD_DOM_IID(0x2933BF89);
inline constexpr IID IID_IXMLDOMCDATASection = KEYSTEAD_DOM_IID(0x2933BF8A);
#undef KEYSTEAD_DOM_IID
// The parse-error interface lies outside the numbering used above, so its identifier is written
// out in full.
inline constexpr IID IID_IXMLDOMParseError = {
    0x3EFAA426, 0x272F, 0x11D2, {0x83, 0x6F, 0x00, 0x00, 0xF8, 0x7A, 0x77, 0x82}};

// The interfaces name one another in a circle: a node returns its owner document, and the document
// derives from the node. Incomplete types are enough here because the signatures only use pointers
// to them.
struct IXMLDOMNode;
struct IXMLDOMDocument;
struct IXMLDOMNodeList;
struct IXMLDOMNamedNodeMap;
struct IXMLDOMElement;
struct IXMLDOMAttribute;
struct IXMLDOMText;
struct IXMLDOMComment;
struct IXMLDOMCDATASection;
struct IXMLDOMProcessingInstruction;
struct IXMLDOMParseError;
// Never handed out here; declared for the slots that name them.
struct IXMLDOMDocumentType;
struct IXMLDOMImplementation;
struct IXMLDOMDocumentFragment;
struct IXMLDOMEntityReference;

// The seven IDispatch slots come first, so these 36 methods occupy slots 7 to 42, counted from
// zero, and every derived node interface starts its own at 43. Inserting, removing or reordering a
// method here shifts all of those too, and an already built client would then call the wrong
// function without any error. A virtual destructor would also take up table space; lifetime is
// governed by AddRef and Release instead.
struct IXMLDOMNode : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_nodeName(BSTR* name) = 0;
    // The result is a VARIANT because not every node has a value: in the DOM an element's
    // nodeValue is null, and its content is in its child nodes. By COM's rules the caller clears a
    // returned VARIANT, frees a returned BSTR and releases a returned interface pointer.
    virtual HRESULT STDMETHODCALLTYPE get_nodeValue(VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_nodeValue(VARIANT value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_nodeType(DOMNodeType* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_parentNode(IXMLDOMNode** parent) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_childNodes(IXMLDOMNodeList** children) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_firstChild(IXMLDOMNode** child) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_lastChild(IXMLDOMNode** child) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_previousSibling(IXMLDOMNode** sibling) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_nextSibling(IXMLDOMNode** sibling) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_attributes(IXMLDOMNamedNodeMap** attributes) = 0;
    // The reference child is a VARIANT so that a caller can pass no node at all; in the DOM a null
    // reference means inserting at the end, as appendChild does.
    virtual HRESULT STDMETHODCALLTYPE insertBefore(IXMLDOMNode* newChild, VARIANT refChild,
                                                   IXMLDOMNode** outNewChild) = 0;
    virtual HRESULT STDMETHODCALLTYPE replaceChild(IXMLDOMNode* newChild, IXMLDOMNode* oldChild,
                                                   IXMLDOMNode** outOldChild) = 0;
    virtual HRESULT STDMETHODCALLTYPE removeChild(IXMLDOMNode* child, IXMLDOMNode** oldChild) = 0;
    virtual HRESULT STDMETHODCALLTYPE appendChild(IXMLDOMNode* newChild,
                                                  IXMLDOMNode** outNewChild) = 0;
    // COM's VARIANT_BOOL uses -1 for true, not 1, so a result must be tested against VARIANT_FALSE
    // or VARIANT_TRUE. Comparing it with TRUE fails even when the answer is yes.
    virtual HRESULT STDMETHODCALLTYPE hasChildNodes(VARIANT_BOOL* has) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ownerDocument(IXMLDOMDocument** document) = 0;
    virtual HRESULT STDMETHODCALLTYPE cloneNode(VARIANT_BOOL deep, IXMLDOMNode** clone) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_nodeTypeString(BSTR* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_text(BSTR* text) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_text(BSTR text) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_specified(VARIANT_BOOL* specified) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_definition(IXMLDOMNode** definition) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_nodeTypedValue(VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_nodeTypedValue(VARIANT value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_dataType(VARIANT* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_dataType(BSTR type) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_xml(BSTR* xml) = 0;
    // This holds slot 35. It has to stay declared even though no XSLT is offered, since dropping
    // it would move selectNodes and selectSingleNode from 36 and 37 to 35 and 36.
    virtual HRESULT STDMETHODCALLTYPE transformNode(IXMLDOMNode* stylesheet, BSTR* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE selectNodes(BSTR query, IXMLDOMNodeList** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE selectSingleNode(BSTR query, IXMLDOMNode** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_parsed(VARIANT_BOOL* parsed) = 0;
    // These three split a qualified name. For an element written ds:Signature, get_nodeName gives
    // "ds:Signature", get_prefix "ds" and get_baseName "Signature"; the URI is the one bound to ds
    // at that point of the document.
    virtual HRESULT STDMETHODCALLTYPE get_namespaceURI(BSTR* uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_prefix(BSTR* prefix) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_baseName(BSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE transformNodeToObject(IXMLDOMNode* stylesheet,
                                                            VARIANT output) = 0;
};

// A document is itself a node, so appendChild and selectSingleNode can be called on it directly.
// Its own 33 methods fill slots 43 to 75.
struct IXMLDOMDocument : IXMLDOMNode {
    virtual HRESULT STDMETHODCALLTYPE get_doctype(IXMLDOMDocumentType** type) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_implementation(IXMLDOMImplementation** impl) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_documentElement(IXMLDOMElement** element) = 0;
    virtual HRESULT STDMETHODCALLTYPE putref_documentElement(IXMLDOMElement* element) = 0;
    // A node made by one of the create methods belongs to this document but has no parent; it
    // shows up in the tree only after a call such as appendChild or insertBefore.
    virtual HRESULT STDMETHODCALLTYPE createElement(BSTR tagName, IXMLDOMElement** element) = 0;
    virtual HRESULT STDMETHODCALLTYPE createDocumentFragment(IXMLDOMDocumentFragment** f) = 0;
    virtual HRESULT STDMETHODCALLTYPE createTextNode(BSTR data, IXMLDOMText** text) = 0;
    virtual HRESULT STDMETHODCALLTYPE createComment(BSTR data, IXMLDOMComment** comment) = 0;
    virtual HRESULT STDMETHODCALLTYPE createCDATASection(BSTR data,
                                                         IXMLDOMCDATASection** cdata) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    createProcessingInstruction(BSTR target, BSTR data, IXMLDOMProcessingInstruction** pi) = 0;
    virtual HRESULT STDMETHODCALLTYPE createAttribute(BSTR name, IXMLDOMAttribute** attr) = 0;
    virtual HRESULT STDMETHODCALLTYPE createEntityReference(BSTR name,
                                                            IXMLDOMEntityReference** ref) = 0;
    virtual HRESULT STDMETHODCALLTYPE getElementsByTagName(BSTR tagName,
                                                           IXMLDOMNodeList** list) = 0;
    // The only create method with a namespace parameter. The others take just a name or data, so
    // an element or attribute that must carry a namespace URI is made here.
    virtual HRESULT STDMETHODCALLTYPE createNode(VARIANT type, BSTR name, BSTR namespaceURI,
                                                 IXMLDOMNode** node) = 0;
    virtual HRESULT STDMETHODCALLTYPE nodeFromID(BSTR id, IXMLDOMNode** node) = 0;
    // Success is reported twice: the HRESULT covers the call, and the flag says whether a document
    // was parsed. A caller should check both, because a success HRESULT such as S_FALSE also
    // passes SUCCEEDED. The details are then read through get_parseError.
    virtual HRESULT STDMETHODCALLTYPE load(VARIANT source, VARIANT_BOOL* successful) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_readyState(LONG* state) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_parseError(IXMLDOMParseError** error) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_url(BSTR* url) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_async(VARIANT_BOOL* async) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_async(VARIANT_BOOL async) = 0;
    virtual HRESULT STDMETHODCALLTYPE abort() = 0;
    virtual HRESULT STDMETHODCALLTYPE loadXML(BSTR xml, VARIANT_BOOL* successful) = 0;
    virtual HRESULT STDMETHODCALLTYPE save(VARIANT destination) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_validateOnParse(VARIANT_BOOL* validate) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_validateOnParse(VARIANT_BOOL validate) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_resolveExternals(VARIANT_BOOL* resolve) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_resolveExternals(VARIANT_BOOL resolve) = 0;
    // Whitespace handling is a parse setting, so it is chosen before load or loadXML. It matters
    // for signed XML: canonicalisation keeps whitespace between elements, so a tree that dropped
    // it yields a different digest.
    virtual HRESULT STDMETHODCALLTYPE get_preserveWhiteSpace(VARIANT_BOOL* preserve) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_preserveWhiteSpace(VARIANT_BOOL preserve) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_onreadystatechange(VARIANT handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ondataavailable(VARIANT handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ontransformnode(VARIANT handler) = 0;
};

// nextNode and reset work on a position kept in the list object, so two loops over the same
// pointer disturb each other. get_item takes an index from 0 to length - 1.
struct IXMLDOMNodeList : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_item(LONG index, IXMLDOMNode** item) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_length(LONG* length) = 0;
    virtual HRESULT STDMETHODCALLTYPE nextNode(IXMLDOMNode** next) = 0;
    virtual HRESULT STDMETHODCALLTYPE reset() = 0;
    // The enumerator arrives as a plain IUnknown, so the caller must query it for the enumeration
    // interface it wants. The double underscore comes from a property whose own name is _newEnum.
    virtual HRESULT STDMETHODCALLTYPE get__newEnum(IUnknown** enumerator) = 0;
};

// Not interchangeable with IXMLDOMNodeList despite the shared method names: get_item is slot 10
// here and slot 7 there, and nextNode is 14 against 9.
struct IXMLDOMNamedNodeMap : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE getNamedItem(BSTR name, IXMLDOMNode** item) = 0;
    virtual HRESULT STDMETHODCALLTYPE setNamedItem(IXMLDOMNode* item, IXMLDOMNode** old) = 0;
    virtual HRESULT STDMETHODCALLTYPE removeNamedItem(BSTR name, IXMLDOMNode** removed) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_item(LONG index, IXMLDOMNode** item) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_length(LONG* length) = 0;
    // Looks an item up by local name and namespace URI, so the match does not depend on the prefix
    // a document happens to use, whereas getNamedItem takes the name as one string.
    virtual HRESULT STDMETHODCALLTYPE getQualifiedItem(BSTR baseName, BSTR namespaceURI,
                                                       IXMLDOMNode** item) = 0;
    virtual HRESULT STDMETHODCALLTYPE removeQualifiedItem(BSTR baseName, BSTR namespaceURI,
                                                          IXMLDOMNode** removed) = 0;
    virtual HRESULT STDMETHODCALLTYPE nextNode(IXMLDOMNode** next) = 0;
    virtual HRESULT STDMETHODCALLTYPE reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE get__newEnum(IUnknown** enumerator) = 0;
};

struct IXMLDOMElement : IXMLDOMNode {
    virtual HRESULT STDMETHODCALLTYPE get_tagName(BSTR* name) = 0;
    // A VARIANT can hold null for a missing attribute. A BSTR could not make that distinction,
    // since COM treats a null BSTR as an empty string.
    virtual HRESULT STDMETHODCALLTYPE getAttribute(BSTR name, VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE setAttribute(BSTR name, VARIANT value) = 0;
    virtual HRESULT STDMETHODCALLTYPE removeAttribute(BSTR name) = 0;
    virtual HRESULT STDMETHODCALLTYPE getAttributeNode(BSTR name, IXMLDOMAttribute** attr) = 0;
    virtual HRESULT STDMETHODCALLTYPE setAttributeNode(IXMLDOMAttribute* attr,
                                                       IXMLDOMAttribute** old) = 0;
    virtual HRESULT STDMETHODCALLTYPE removeAttributeNode(IXMLDOMAttribute* attr,
                                                          IXMLDOMAttribute** removed) = 0;
    // This is slot 50, while the document's method of the same name is slot 55. The two interfaces
    // are siblings, so a pointer to one must not be cast to the other.
    virtual HRESULT STDMETHODCALLTYPE getElementsByTagName(BSTR name, IXMLDOMNodeList** list) = 0;
    virtual HRESULT STDMETHODCALLTYPE normalize() = 0;
};

struct IXMLDOMAttribute : IXMLDOMNode {
    virtual HRESULT STDMETHODCALLTYPE get_name(BSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_value(VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_value(VARIANT value) = 0;
};

// Offsets count characters from zero. These eight methods fill slots 43 to 50, which the text,
// comment and CDATA interfaces inherit.
struct IXMLDOMCharacterData : IXMLDOMNode {
    virtual HRESULT STDMETHODCALLTYPE get_data(BSTR* data) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_data(BSTR data) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_length(LONG* length) = 0;
    virtual HRESULT STDMETHODCALLTYPE substringData(LONG offset, LONG count, BSTR* data) = 0;
    virtual HRESULT STDMETHODCALLTYPE appendData(BSTR data) = 0;
    virtual HRESULT STDMETHODCALLTYPE insertData(LONG offset, BSTR data) = 0;
    virtual HRESULT STDMETHODCALLTYPE deleteData(LONG offset, LONG count) = 0;
    // Equals deleteData followed by insertData at the same offset: on "abcdef", offset 2, count 3
    // and data "X" give "abXf".
    virtual HRESULT STDMETHODCALLTYPE replaceData(LONG offset, LONG count, BSTR data) = 0;
};

struct IXMLDOMText : IXMLDOMCharacterData {
    // On "abcdef", offset 2 leaves "ab" in this node and returns a new node holding "cdef".
    virtual HRESULT STDMETHODCALLTYPE splitText(LONG offset, IXMLDOMText** rightHand) = 0;
};

// Adds no slots to IXMLDOMCharacterData; the separate type goes with its own IID.
struct IXMLDOMComment : IXMLDOMCharacterData {};

// Derives from the text interface, so splitText stays at slot 51 for CDATA sections as well.
struct IXMLDOMCDATASection : IXMLDOMText {};

// Derives from the plain node, not from IXMLDOMCharacterData, and get_target comes first. get_data
// is therefore slot 44 here but 43 there.
struct IXMLDOMProcessingInstruction : IXMLDOMNode {
    virtual HRESULT STDMETHODCALLTYPE get_target(BSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_data(BSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_data(BSTR value) = 0;
};

// Not a node: its methods start at slot 7, straight after IDispatch.
struct IXMLDOMParseError : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_errorCode(LONG* code) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_url(BSTR* url) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_reason(BSTR* reason) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_srcText(BSTR* text) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_line(LONG* line) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_linepos(LONG* position) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_filepos(LONG* position) = 0;
};

// Parse-error codes of this DOM (IXMLDOMParseError::get_errorCode): a
// libxml2 error number n is reported as XMLDOM_E_PARSE_BASE + n; the DOM's
// own refusals have codes of their own.
#define XMLDOM_E_PARSE_BASE ((LONG)0xC00C0000L)
// The cast matters where long has 64 bits: the literal alone is the positive 3222073345, while
// get_errorCode yields the 32-bit -1072893951, and the two would never compare equal. These codes
// start 0xF001 (61441) above the base, so they stay distinct from base + n as long as n is smaller
// than that.
#define XMLDOM_E_DTD_PROHIBITED ((LONG)0xC00CF001L)
#define XMLDOM_E_TOO_DEEP ((LONG)0xC00CF002L)
#define XMLDOM_E_CANNOT_OPEN ((LONG)0xC00CF003L)
#define XMLDOM_E_NOT_LOCAL ((LONG)0xC00CF004L)

namespace keystead::xml {

// IXMLDOMDocument::loadXML for text the caller has already turned into
// UTF-8 and hands over, so that a large document's wide text need not stand
// beside the tree parsed from it. As with loadXML, the declared encoding is
// not applied to the bytes. E_INVALIDARG for a document that is not this
// DOM's.
KEYSTEAD_PLATFORM_API HRESULT loadXmlUtf8(IXMLDOMDocument* document, std::string text,
                                          VARIANT_BOOL* successful);

}  // namespace keystead::xml
