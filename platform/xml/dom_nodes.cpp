// The node classes, the node objects' lifetime and the tree edits.
#include <libxml/tree.h>
#include <libxml/xmlstring.h>
#include <libxml/xpath.h>

#include <cstring>
#include <vector>

#include "dom_internal.h"
#include "dom_node_impl.h"
#include "platform/text.h"

namespace keystead::xml {

// ---------------------------------------------------------------------------
// Node objects

NodeBase::NodeBase(Document* owner, xmlNodePtr node) : node_(node), owner_(owner) {}

// The comparison matters for a namespace declaration's object: it shares the node of its element,
// whose _private points to the element's object and must survive.
NodeBase::~NodeBase() {
    if (node_ && node_->_private == static_cast<void*>(this)) {
        node_->_private = nullptr;
    }
    if (ownsOwnerReference_ && owner_) {
        // The count drops before the release, since that release may be the last and end the
        // document's state.
        --stateOf(owner_).liveNodes;
        releaseDocument(owner_);
    }
}

// Called when a node moves to another document, so that its object keeps the right one alive. The
// new reference is taken before the old one is given up; an unchanged owner is left alone.
void NodeBase::rebind(Document* owner) {
    if (!ownsOwnerReference_ || owner == owner_) {
        return;
    }
    addDocumentRef(owner);
    ++stateOf(owner).liveNodes;
    Document* old = owner_;
    owner_ = owner;
    --stateOf(old).liveNodes;
    releaseDocument(old);
}

// Node objects other than the document take their reference on creation.
static void takeOwnerReference(NodeBase& node) {
    // Each such object keeps its document alive and is counted in liveNodes; ~NodeBase undoes
    // both.
    addDocumentRef(node.owner());
    ++stateOf(node.owner()).liveNodes;
}

namespace {

std::string asText(const xmlChar* value) {
    return value ? reinterpret_cast<const char*>(value) : "";
}

// libxml2 returns a newly allocated string, freed here after the copy. For an element it is the
// joined text of its descendants, for an attribute the value.
std::string contentOf(xmlNodePtr node) {
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

template <class Interface>
class OwnedNode : public NodeImpl<Interface> {
public:
    OwnedNode(Document* owner, xmlNodePtr node) : NodeImpl<Interface>(owner, node) {
        takeOwnerReference(*this);
    }
};

// Text and comment data (IXMLDOMCharacterData).
template <class Interface>
class CharacterData : public OwnedNode<Interface> {
public:
    using OwnedNode<Interface>::OwnedNode;

    HRESULT STDMETHODCALLTYPE get_data(BSTR* data) override {
        return returnText(contentOf(this->node_), data);
    }
    // The temporary string lives until the call ends, by which time libxml2 has copied it. For
    // text and comments the content is taken literally, so "&amp;" stays five characters. A null
    // BSTR clears the content.
    HRESULT STDMETHODCALLTYPE put_data(BSTR data) override {
        xmlNodeSetContent(this->node_, BAD_CAST utf8Of(data).c_str());
        return S_OK;
    }
    // Counts characters rather than UTF-8 bytes: "é" takes two bytes and counts as 1.
    HRESULT STDMETHODCALLTYPE get_length(LONG* length) override {
        if (!length) {
            return E_INVALIDARG;
        }
        *length = xmlUTF8Strlen(this->node_->content ? this->node_->content : BAD_CAST "");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE substringData(LONG, LONG, BSTR* data) override {
        return this->notImplemented(data);
    }
    HRESULT STDMETHODCALLTYPE appendData(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE insertData(LONG, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE deleteData(LONG, LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE replaceData(LONG, LONG, BSTR) override { return E_NOTIMPL; }
};

// One class covers text and CDATA, since IXMLDOMCDATASection extends IXMLDOMText. The node's type
// decides in supports() whether the CDATA interface is admitted.
class TextNode : public CharacterData<IXMLDOMCDATASection> {
public:
    using CharacterData::CharacterData;
    HRESULT STDMETHODCALLTYPE splitText(LONG, IXMLDOMText** right) override {
        return notImplemented(right);
    }

protected:
    bool supports(REFIID riid) const override {
        return IsEqualIID(riid, IID_IXMLDOMCharacterData) || IsEqualIID(riid, IID_IXMLDOMText) ||
               (node_->type == XML_CDATA_SECTION_NODE && IsEqualIID(riid, IID_IXMLDOMCDATASection));
    }
};

class CommentNode : public CharacterData<IXMLDOMComment> {
public:
    using CharacterData::CharacterData;

protected:
    bool supports(REFIID riid) const override {
        return IsEqualIID(riid, IID_IXMLDOMCharacterData) || IsEqualIID(riid, IID_IXMLDOMComment);
    }
};

class ProcessingInstructionNode : public OwnedNode<IXMLDOMProcessingInstruction> {
public:
    using OwnedNode::OwnedNode;
    // libxml2 stores the target of a processing instruction as the node's name and the rest as its
    // content.
    HRESULT STDMETHODCALLTYPE get_target(BSTR* name) override {
        return returnText(node_->name, name);
    }
    HRESULT STDMETHODCALLTYPE get_data(BSTR* value) override {
        return returnText(contentOf(node_), value);
    }
    HRESULT STDMETHODCALLTYPE put_data(BSTR value) override {
        xmlNodeSetContent(node_, BAD_CAST utf8Of(value).c_str());
        return S_OK;
    }

protected:
    bool supports(REFIID riid) const override {
        return IsEqualIID(riid, IID_IXMLDOMProcessingInstruction);
    }
};

// Fallback for node types without a class of their own in wrap(), such as entity references; it
// offers nothing beyond IXMLDOMNode.
class OtherNode : public OwnedNode<IXMLDOMNode> {
public:
    using OwnedNode::OwnedNode;

protected:
    bool supports(REFIID) const override { return false; }
};

// An attribute (libxml2 xmlAttr), or a namespace declaration of an element
// shown as the attribute that declared it.
class AttributeNode : public OwnedNode<IXMLDOMAttribute> {
public:
    AttributeNode(Document* owner, xmlNodePtr node) : OwnedNode(owner, node) {}
    // node_ is the element here, as libxml2 has no node for a declaration. Hence node()->type says
    // element, and operations must look at namespaceDeclaration() first. The reference keeps the
    // element's object alive as long as this one.
    AttributeNode(NodeBase* element, xmlNsPtr declaration)
        : OwnedNode(element->owner(), element->node()),
          element_(element),
          declaration_(declaration) {
        element_->addRef();
    }
    ~AttributeNode() override {
        if (element_) {
            element_->release();
        }
    }

    // Null for a real attribute, which is how the shared operations tell the two forms apart.
    xmlNsPtr namespaceDeclaration() const override { return declaration_; }

    HRESULT STDMETHODCALLTYPE get_name(BSTR* name) override { return get_nodeName(name); }
    HRESULT STDMETHODCALLTYPE get_value(VARIANT* value) override { return get_nodeValue(value); }
    HRESULT STDMETHODCALLTYPE put_value(VARIANT value) override { return put_nodeValue(value); }

protected:
    bool supports(REFIID riid) const override { return IsEqualIID(riid, IID_IXMLDOMAttribute); }

private:
    NodeBase* element_ = nullptr;
    xmlNsPtr declaration_ = nullptr;
};

// "xmlns" gives an empty prefix and "xmlns:a" gives "a"; for other names prefix is left as it was.
// Such names need their own path because libxml2 keeps declarations in nsDef, apart from the
// attributes.
bool isXmlnsName(const std::string& name, std::string& prefix) {
    if (name == "xmlns") {
        prefix.clear();
        return true;
    }
    if (name.rfind("xmlns:", 0) == 0) {
        prefix = name.substr(6);
        return true;
    }
    return false;
}

// libxml2 stores the local name and the namespace separately, so the name is put together again by
// namesOf and compared as written: "p:id" matches an attribute id whose namespace has the prefix
// p.
xmlAttrPtr findAttribute(xmlNodePtr element, const std::string& qualified) {
    for (xmlAttrPtr attribute = element->properties; attribute; attribute = attribute->next) {
        if (namesOf(reinterpret_cast<xmlNodePtr>(attribute), nullptr).qualified == qualified) {
            return attribute;
        }
    }
    return nullptr;
}

// Looks at the element's own declarations and not at those inherited from ancestors. An empty
// prefix finds the default namespace.
xmlNsPtr findDeclaration(xmlNodePtr element, const std::string& prefix) {
    for (xmlNsPtr ns = element->nsDef; ns; ns = ns->next) {
        std::string own = ns->prefix ? reinterpret_cast<const char*>(ns->prefix) : "";
        if (own == prefix) {
            return ns;
        }
    }
    return nullptr;
}

// Converts into a second variant, so the caller's value stays as it is: the number 5 becomes "5".
// The converted string is freed once it has been copied to text.
bool textOfVariant(const VARIANT& value, std::string& text) {
    VARIANT converted;
    VariantInit(&converted);
    if (FAILED(VariantChangeType(&converted, &value, 0, VT_BSTR))) {
        return false;
    }
    text = utf8Of(converted.bstrVal);
    VariantClear(&converted);
    return true;
}

class ElementNode : public OwnedNode<IXMLDOMElement> {
public:
    using OwnedNode::OwnedNode;

    HRESULT STDMETHODCALLTYPE get_tagName(BSTR* name) override { return get_nodeName(name); }
    HRESULT STDMETHODCALLTYPE getAttribute(BSTR name, VARIANT* value) override {
        if (!value) {
            return E_INVALIDARG;
        }
        VariantInit(value);
        std::string qualified = utf8Of(name);
        std::string prefix;
        std::string text;
        bool found = false;
        if (isXmlnsName(qualified, prefix)) {
            if (xmlNsPtr ns = findDeclaration(node_, prefix)) {
                text = ns->href ? reinterpret_cast<const char*>(ns->href) : "";
                found = true;
            }
        } else if (xmlAttrPtr attribute = findAttribute(node_, qualified)) {
            text = contentOf(reinterpret_cast<xmlNodePtr>(attribute));
            found = true;
        }
        // A missing attribute is VT_NULL with S_FALSE, distinct from an empty one, which is an
        // empty string with S_OK.
        if (!found) {
            value->vt = VT_NULL;
            return S_FALSE;
        }
        value->vt = VT_BSTR;
        return returnText(text, &value->bstrVal);
    }
    HRESULT STDMETHODCALLTYPE setAttribute(BSTR name, VARIANT value) override {
        std::string qualified = utf8Of(name);
        std::string text;
        if (!textOfVariant(value, text)) {
            return E_INVALIDARG;
        }
        std::string prefix;
        if (isXmlnsName(qualified, prefix)) {
            // The default declaration has no prefix to check. xmlValidateNCName returns 0 for a
            // valid name.
            if (!prefix.empty() && xmlValidateNCName(BAD_CAST prefix.c_str(), 0) != 0) {
                return E_FAIL;
            }
            // The address is replaced inside the existing structure, so nodes that point to it
            // move to the new namespace with it. text is a separate copy, so freeing the old
            // address first is harmless.
            if (xmlNsPtr ns = findDeclaration(node_, prefix)) {
                xmlFree(const_cast<xmlChar*>(ns->href));
                ns->href = xmlStrdup(BAD_CAST text.c_str());
                return S_OK;
            }
            return xmlNewNs(node_, BAD_CAST text.c_str(),
                            prefix.empty() ? nullptr : BAD_CAST prefix.c_str())
                       ? S_OK
                       : E_FAIL;
        }
        // Checked before anything is stored, as libxml2 would accept a malformed name and write it
        // out unchanged.
        if (xmlValidateQName(BAD_CAST qualified.c_str(), 0) != 0) {
            return E_FAIL;
        }
        if (xmlAttrPtr attribute = findAttribute(node_, qualified)) {
            // Passing the attribute's own namespace and name makes libxml2 change it in place
            // instead of adding a second one, so an object that wraps it stays valid.
            return xmlSetNsProp(node_, attribute->ns, attribute->name, BAD_CAST text.c_str())
                       ? S_OK
                       : E_FAIL;
        }
        // libxml2 splits a prefixed name when the prefix is in scope. Otherwise the attribute
        // keeps "p:id" as its name with no namespace, the case for which namesOf and resolveName
        // look for a colon.
        return xmlSetProp(node_, BAD_CAST qualified.c_str(), BAD_CAST text.c_str()) ? S_OK : E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE removeAttribute(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE getAttributeNode(BSTR name, IXMLDOMAttribute** out) override {
        if (!out) {
            return E_INVALIDARG;
        }
        *out = nullptr;
        xmlAttrPtr attribute = findAttribute(node_, utf8Of(name));
        if (!attribute) {
            return S_FALSE;
        }
        // wrap() hands over a reference, which adopt takes without adding another; the interface
        // returned to the caller holds its own.
        com::ComPtr<IXMLDOMNode> node =
            com::ComPtr<IXMLDOMNode>::adopt(wrap(reinterpret_cast<xmlNodePtr>(attribute)));
        return node->QueryInterface(IID_IXMLDOMAttribute, reinterpret_cast<void**>(out));
    }
    HRESULT STDMETHODCALLTYPE setAttributeNode(IXMLDOMAttribute*, IXMLDOMAttribute** o) override {
        return notImplemented(o);
    }
    HRESULT STDMETHODCALLTYPE removeAttributeNode(IXMLDOMAttribute*,
                                                  IXMLDOMAttribute** o) override {
        return notImplemented(o);
    }
    HRESULT STDMETHODCALLTYPE getElementsByTagName(BSTR, IXMLDOMNodeList** o) override {
        return notImplemented(o);
    }
    HRESULT STDMETHODCALLTYPE normalize() override { return E_NOTIMPL; }

protected:
    bool supports(REFIID riid) const override { return IsEqualIID(riid, IID_IXMLDOMElement); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Names and values

NodeNames namesOf(xmlNodePtr node, xmlNsPtr declaration) {
    NodeNames names;
    // A declaration is named like the attribute that wrote it: prefix a gives "xmlns:a" with local
    // name "a", while the default one is plain "xmlns" with no prefix.
    if (declaration) {
        names.namespaceUri = "http://www.w3.org/2000/xmlns/";
        if (declaration->prefix) {
            names.prefix = "xmlns";
            names.local = asText(declaration->prefix);
            names.qualified = "xmlns:" + names.local;
        } else {
            names.local = names.qualified = "xmlns";
        }
        return names;
    }
    switch (node->type) {
        case XML_ELEMENT_NODE:
        case XML_ATTRIBUTE_NODE: {
            std::string name = asText(node->name);
            if (node->ns) {
                names.prefix = asText(node->ns->prefix);
                names.local = name;
                names.namespaceUri = asText(node->ns->href);
                // A default namespace has no prefix, so the qualified name is then the local name
                // without a colon.
                names.qualified = names.prefix.empty() ? name : names.prefix + ":" + name;
            } else if (auto colon = name.find(':'); colon != std::string::npos) {
                // A qualified name whose prefix is not (yet) declared in scope.
                names.prefix = name.substr(0, colon);
                names.local = name.substr(colon + 1);
                names.qualified = name;
            } else {
                names.local = names.qualified = name;
            }
            break;
        }
        case XML_TEXT_NODE:
            names.qualified = "#text";
            break;
        case XML_CDATA_SECTION_NODE:
            names.qualified = "#cdata-section";
            break;
        case XML_COMMENT_NODE:
            names.qualified = "#comment";
            break;
        case XML_DOCUMENT_NODE:
            names.qualified = "#document";
            break;
        case XML_DOCUMENT_FRAG_NODE:
            names.qualified = "#document-fragment";
            break;
        case XML_PI_NODE:
        case XML_ENTITY_REF_NODE:
            names.qualified = names.local = asText(node->name);
            break;
        default:
            break;
    }
    return names;
}

// The values also index the name table in nodeTypeString, where NODE_INVALID, being 0, selects the
// empty string.
DOMNodeType domTypeOf(xmlNodePtr node, xmlNsPtr declaration) {
    if (declaration) {
        return NODE_ATTRIBUTE;
    }
    switch (node->type) {
        case XML_ELEMENT_NODE:
            return NODE_ELEMENT;
        case XML_ATTRIBUTE_NODE:
            return NODE_ATTRIBUTE;
        case XML_TEXT_NODE:
            return NODE_TEXT;
        case XML_CDATA_SECTION_NODE:
            return NODE_CDATA_SECTION;
        case XML_ENTITY_REF_NODE:
            return NODE_ENTITY_REFERENCE;
        case XML_PI_NODE:
            return NODE_PROCESSING_INSTRUCTION;
        case XML_COMMENT_NODE:
            return NODE_COMMENT;
        case XML_DOCUMENT_NODE:
            return NODE_DOCUMENT;
        case XML_DOCUMENT_FRAG_NODE:
            return NODE_DOCUMENT_FRAGMENT;
        default:
            return NODE_INVALID;
    }
}

// The declaration is tested first, because its node is an element and would be reported as having
// no value.
bool valueOf(xmlNodePtr node, xmlNsPtr declaration, std::string& value) {
    if (declaration) {
        value = asText(declaration->href);
        return true;
    }
    switch (node->type) {
        case XML_ATTRIBUTE_NODE:
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            value = contentOf(node);
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------
// Wrapping

Document* ownerOf(xmlNodePtr node) {
    // Requires a node that belongs to a document whose _private has been set to its Document.
    return static_cast<Document*>(node->doc->_private);
}

// On success the caller owes one release(). An object that does not answer IID_NodeImplementation,
// such as another library's node, gives null and is refused as an argument.
NodeBase* implementationOf(IXMLDOMNode* node) {
    if (!node) {
        return nullptr;
    }
    void* implementation = nullptr;
    if (FAILED(node->QueryInterface(IID_NodeImplementation, &implementation))) {
        return nullptr;
    }
    return static_cast<NodeBase*>(implementation);
}

// Returns the node's one object with a reference for the caller, making it on first use. Null
// gives null, so callers can pass a missing relative straight in.
IXMLDOMNode* wrap(xmlNodePtr node) {
    if (!node) {
        return nullptr;
    }
    if (node->type == XML_DOCUMENT_NODE) {
        return documentNodeOf(reinterpret_cast<xmlDocPtr>(node));
    }
    // _private is a plain pointer without a reference of its own; ~NodeBase clears it. While the
    // object lives, repeated requests give the same one, which keeps COM identity.
    if (node->_private) {
        NodeBase* existing = static_cast<NodeBase*>(node->_private);
        existing->addRef();
        return existing->asNode();
    }
    Document* owner = ownerOf(node);
    NodeBase* made = nullptr;
    switch (node->type) {
        case XML_ELEMENT_NODE:
            made = new ElementNode(owner, node);
            break;
        case XML_ATTRIBUTE_NODE:
            made = new AttributeNode(owner, node);
            break;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            made = new TextNode(owner, node);
            break;
        case XML_COMMENT_NODE:
            made = new CommentNode(owner, node);
            break;
        case XML_PI_NODE:
            made = new ProcessingInstructionNode(owner, node);
            break;
        default:
            made = new OtherNode(owner, node);
            break;
    }
    // Registered so that later calls find it. The new object is returned without addRef, unlike
    // the existing one above, because its first reference goes to the caller.
    node->_private = made;
    return made->asNode();
}

// The result is not entered in _private, which belongs to the element's object, so two calls for
// one declaration give two objects.
IXMLDOMNode* wrapNamespaceDeclaration(NodeBase* element, xmlNsPtr ns) {
    return new AttributeNode(element, ns);
}

std::string utf8Of(BSTR text) {
    if (!text) {
        return {};
    }
    // The length comes from the BSTR and not from a terminator, so embedded zero characters are
    // kept.
    return platform::toUtf8(std::wstring_view(text, SysStringLen(text)));
}

// Empty text becomes an allocated empty BSTR, not null, so a null result means that memory ran
// out. On success the caller frees the string.
HRESULT returnText(const std::string& utf8, BSTR* out) {
    if (!out) {
        return E_INVALIDARG;
    }
    std::wstring wide = platform::toWide(utf8);
    *out = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT returnText(const xmlChar* utf8, BSTR* out) {
    return returnText(asText(utf8), out);
}

// ---------------------------------------------------------------------------
// Tree edits

namespace {

bool canHoldChildren(xmlNodePtr node) {
    return node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE ||
           node->type == XML_DOCUMENT_FRAG_NODE;
}

// Attributes, documents and document fragments are refused, so a fragment cannot be inserted in
// place of its children.
bool canBeChild(xmlNodePtr node) {
    switch (node->type) {
        case XML_ELEMENT_NODE:
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
        case XML_ENTITY_REF_NODE:
            return true;
        default:
            return false;
    }
}

// Follows the parents upwards; the top of a detached subtree has none, so the walk ends with
// false.
bool inDocumentTree(xmlNodePtr node) {
    for (; node; node = node->parent) {
        if (node->type == XML_DOCUMENT_NODE) {
            return true;
        }
    }
    return false;
}

// Links by hand because xmlAddChild can merge neighbouring text nodes and free the one passed in,
// leaving its object with a dead pointer. The child must be unlinked already and the reference, if
// given, a child of parent.
void link(xmlNodePtr parent, xmlNodePtr child, xmlNodePtr reference) {
    child->parent = parent;
    if (reference) {
        child->next = reference;
        // With children A and B, inserting C before B gives A, C, B: both neighbours are corrected
        // and parent->last stays B. Without a left neighbour the child becomes the first one.
        child->prev = reference->prev;
        if (reference->prev) {
            reference->prev->next = child;
        } else {
            parent->children = child;
        }
        reference->prev = child;
    } else {
        child->next = nullptr;
        child->prev = parent->last;
        if (parent->last) {
            parent->last->next = child;
        } else {
            parent->children = child;
        }
        parent->last = child;
    }
}

// Every element and attribute of a subtree, root first, without recursion.
template <class Visit>
void forEachInSubtree(xmlNodePtr root, Visit&& visit) {
    std::vector<xmlNodePtr> stack{root};
    while (!stack.empty()) {
        xmlNodePtr node = stack.back();
        stack.pop_back();
        // Runs before the attributes and children are read, so a visitor may rename or rebind the
        // node but must not change its links.
        visit(node);
        if (node->type != XML_ELEMENT_NODE) {
            continue;
        }
        for (xmlAttrPtr attribute = node->properties; attribute; attribute = attribute->next) {
            visit(reinterpret_cast<xmlNodePtr>(attribute));
        }
        // Pushed from last to first, so the first child is popped next and the visits follow
        // document order.
        for (xmlNodePtr child = node->last; child; child = child->prev) {
            stack.push_back(child);
        }
    }
}

// Turns a name stored as written into a local name with a namespace: "p:item" becomes "item" bound
// to p. xmlSearchNs climbs the ancestors, so the element must be in its place. An undeclared
// prefix leaves the name unchanged.
void resolveName(xmlNodePtr element) {
    std::string name = asText(element->name);
    auto colon = name.find(':');
    if (colon == std::string::npos) {
        xmlNsPtr ns = xmlSearchNs(element->doc, element, nullptr);
        // An empty address, as in xmlns="", means no namespace, so nothing is bound.
        if (ns && ns->href && *ns->href) {
            element->ns = ns;
        }
    } else {
        std::string prefix = name.substr(0, colon);
        std::string local = name.substr(colon + 1);
        if (xmlNsPtr ns = xmlSearchNs(element->doc, element, BAD_CAST prefix.c_str())) {
            xmlNodeSetName(element, BAD_CAST local.c_str());
            element->ns = ns;
        }
    }
    for (xmlAttrPtr attribute = element->properties; attribute; attribute = attribute->next) {
        std::string attributeName = asText(attribute->name);
        auto at = attributeName.find(':');
        // Attributes without a prefix do not take the default namespace, and those already bound
        // need nothing.
        if (attribute->ns || at == std::string::npos) {
            continue;
        }
        std::string prefix = attributeName.substr(0, at);
        if (xmlNsPtr ns = xmlSearchNs(element->doc, element, BAD_CAST prefix.c_str())) {
            xmlNodeSetName(reinterpret_cast<xmlNodePtr>(attribute),
                           BAD_CAST attributeName.substr(at + 1).c_str());
            attribute->ns = ns;
        }
    }
}

}  // namespace

// Inserts child before reference, or last when that is null, moving it from its old place or
// document. The checks come before the first change, so a refused move leaves both trees as they
// were.
HRESULT moveNode(xmlNodePtr parent, xmlNodePtr child, xmlNodePtr reference) {
    if (!parent || !child) {
        return E_INVALIDARG;
    }
    if (!canHoldChildren(parent) || !canBeChild(child)) {
        return E_FAIL;
    }
    // The node is asked to stand before itself. Unlinking it would take away the reference point,
    // so this is settled as success without a change.
    if (reference == child) {
        return S_OK;
    }
    if (reference && reference->parent != parent) {
        return E_INVALIDARG;
    }
    for (xmlNodePtr ancestor = parent; ancestor; ancestor = ancestor->parent) {
        if (ancestor == child) {
            return E_FAIL;  // a node cannot hold itself
        }
    }
    if (parent->type == XML_DOCUMENT_NODE) {
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE ||
            child->type == XML_ENTITY_REF_NODE) {
            return E_FAIL;
        }
        xmlNodePtr root = xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(parent));
        // root may be the child itself, which is how the document element can be moved among the
        // comments around it.
        if (child->type == XML_ELEMENT_NODE && root && root != child) {
            return E_FAIL;  // one document element only
        }
    }
    Document* from = ownerOf(child);
    Document* to = ownerOf(parent);
    // Both documents are held for the whole move: rebinding node objects below may drop the last
    // other reference to the source, whose state is still used after that.
    addDocumentRef(from);
    addDocumentRef(to);
    if (child->parent) {
        xmlUnlinkNode(child);
    } else {
        // A node without a parent is listed among its document's orphans; the entry has to go
        // before the tree takes the node over.
        stateOf(from).orphans.erase(child);
    }
    HRESULT result = S_OK;
    // Nodes point to strings and namespaces of their document, so a move between documents needs
    // libxml2's adoption first; it returns 0 on success.
    if (child->doc != parent->doc &&
        xmlDOMWrapAdoptNode(nullptr, child->doc, child, parent->doc, parent, 0) != 0) {
        result = E_FAIL;
    }
    if (SUCCEEDED(result)) {
        link(parent, child, reference);
        // Both trees may have changed. Within one document the version rises by two, so it shows
        // that something changed and not how many edits there were.
        ++stateOf(to).treeVersion;
        ++stateOf(from).treeVersion;
        if (from != to) {
            DocumentState& source = stateOf(from);
            DocumentState& target = stateOf(to);
            // Objects already made for nodes of the subtree still refer to the old document and
            // are moved over; names awaiting resolution change lists along with their nodes.
            forEachInSubtree(child, [&](xmlNodePtr node) {
                if (node->_private) {
                    static_cast<NodeBase*>(node->_private)->rebind(to);
                }
                if (!source.pendingNames.empty() && source.pendingNames.erase(node)) {
                    target.pendingNames.insert(node);
                }
            });
        }
        DocumentState& target = stateOf(to);
        // Pending names wait until their subtree hangs below a document node, since the
        // declaration of a prefix may come from an ancestor added later.
        if (!target.pendingNames.empty() && inDocumentTree(parent)) {
            forEachInSubtree(child, [&](xmlNodePtr node) {
                if (target.pendingNames.erase(node)) {
                    resolveName(node);
                }
            });
        }
    } else {
        // The child was unlinked before adoption failed, so it is listed as an orphan of the
        // source again rather than lost.
        stateOf(from).orphans.insert(child);
    }
    releaseDocument(to);
    releaseDocument(from);
    return result;
}

// Takes the node out without freeing it, as objects may still refer to it. Listing it as an orphan
// is what moveNode relies on for a node without a parent. The child must be non-null and linked.
void detachNode(xmlNodePtr child) {
    xmlUnlinkNode(child);
    DocumentState& state = stateOf(ownerOf(child));
    state.orphans.insert(child);
    ++state.treeVersion;
}

// ---------------------------------------------------------------------------
// IXMLDOMNode

HRESULT NodeOperations::nodeName(NodeBase& self, BSTR* name) {
    return returnText(namesOf(self.node(), self.namespaceDeclaration()).qualified, name);
}

HRESULT NodeOperations::nodeValue(NodeBase& self, VARIANT* value) {
    if (!value) {
        return E_INVALIDARG;
    }
    VariantInit(value);
    std::string text;
    // Elements and documents have no value: VT_NULL with S_FALSE, as for a missing attribute.
    if (!valueOf(self.node(), self.namespaceDeclaration(), text)) {
        value->vt = VT_NULL;
        return S_FALSE;
    }
    value->vt = VT_BSTR;
    return returnText(text, &value->bstrVal);
}

HRESULT NodeOperations::putNodeValue(NodeBase& self, VARIANT value) {
    std::string text;
    if (!textOfVariant(value, text)) {
        return E_INVALIDARG;
    }
    xmlNodePtr node = self.node();
    // Comes before the switch, which would see the element's type. As in setAttribute, the nodes
    // bound to this declaration follow the new address.
    if (xmlNsPtr declaration = self.namespaceDeclaration()) {
        xmlFree(const_cast<xmlChar*>(declaration->href));
        declaration->href = xmlStrdup(BAD_CAST text.c_str());
        return S_OK;
    }
    switch (node->type) {
        case XML_ATTRIBUTE_NODE: {
            auto* attribute = reinterpret_cast<xmlAttrPtr>(node);
            // The value is set through the owning element, so a detached attribute cannot be
            // changed this way.
            if (!attribute->parent) {
                return E_FAIL;
            }
            // Namespace and name together identify this attribute, so a namesake in another
            // namespace is not touched.
            return xmlSetNsProp(attribute->parent, attribute->ns, attribute->name,
                                BAD_CAST text.c_str())
                       ? S_OK
                       : E_FAIL;
        }
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            xmlNodeSetContent(node, BAD_CAST text.c_str());
            return S_OK;
        default:
            return E_FAIL;
    }
}

HRESULT NodeOperations::nodeType(NodeBase& self, DOMNodeType* type) {
    if (!type) {
        return E_INVALIDARG;
    }
    *type = domTypeOf(self.node(), self.namespaceDeclaration());
    return S_OK;
}

HRESULT NodeOperations::relative(NodeBase& self, int which, IXMLDOMNode** out) {
    if (!out) {
        return E_INVALIDARG;
    }
    *out = nullptr;
    xmlNodePtr node = self.node();
    // libxml2 links attributes by parent and next like other nodes; without this test those links
    // would show up as relatives. For a declaration they would be the element's.
    if (self.namespaceDeclaration() || node->type == XML_ATTRIBUTE_NODE) {
        return S_FALSE;  // attributes stand outside the tree
    }
    xmlNodePtr found = nullptr;
    switch (which) {
        case kParent:
            found = node->parent;
            break;
        case kFirstChild:
            found = node->children;
            break;
        case kLastChild:
            found = node->last;
            break;
        case kPreviousSibling:
            found = node->prev;
            break;
        case kNextSibling:
            found = node->next;
            break;
        default:
            break;
    }
    *out = wrap(found);
    return *out ? S_OK : S_FALSE;
}

HRESULT NodeOperations::childNodes(NodeBase& self, IXMLDOMNodeList** out) {
    return createNodeList(&self, out);
}

HRESULT NodeOperations::attributes(NodeBase& self, IXMLDOMNamedNodeMap** out) {
    if (!out) {
        return E_INVALIDARG;
    }
    *out = nullptr;
    // Elements alone have attributes. Other nodes give null with S_FALSE, so a caller can walk
    // mixed nodes without meeting an error.
    if (self.namespaceDeclaration() || self.node()->type != XML_ELEMENT_NODE) {
        return S_FALSE;
    }
    return createAttributeMap(&self, out);
}

namespace {

// The node an argument names, with one reference.
class PassedNode {
public:
    // The reference taken by implementationOf is released in the destructor, so each early return
    // stays balanced. Copying is disabled because a copy would release it twice.
    explicit PassedNode(IXMLDOMNode* node) : implementation_(implementationOf(node)) {}
    PassedNode(const PassedNode&) = delete;
    PassedNode& operator=(const PassedNode&) = delete;
    ~PassedNode() {
        if (implementation_) {
            implementation_->release();
        }
    }
    NodeBase* get() const { return implementation_; }

private:
    NodeBase* implementation_;
};

HRESULT insert(NodeBase& self, IXMLDOMNode* child, xmlNodePtr reference, IXMLDOMNode** out) {
    if (out) {
        *out = nullptr;
    }
    PassedNode passed(child);
    if (!passed.get()) {
        return E_INVALIDARG;
    }
    // For a declaration node() is its element, so going on would move that element, or insert into
    // it, instead of touching the attribute.
    if (passed.get()->namespaceDeclaration() || self.namespaceDeclaration()) {
        return E_FAIL;
    }
    HRESULT hr = moveNode(self.node(), passed.get()->node(), reference);
    // The result is the pointer the caller passed in, with a reference of its own.
    if (SUCCEEDED(hr) && out) {
        child->AddRef();
        *out = child;
    }
    return hr;
}

}  // namespace

HRESULT NodeOperations::insertBefore(NodeBase& self, IXMLDOMNode* child, VARIANT reference,
                                     IXMLDOMNode** out) {
    const VARIANT* ref = &reference;
    // Script callers may pass the argument by reference; one level is unwrapped.
    if (ref->vt == (VT_BYREF | VT_VARIANT) && ref->pvarVal) {
        ref = ref->pvarVal;
    }
    if (ref->vt == VT_EMPTY || ref->vt == VT_NULL) {
        return insert(self, child, nullptr, out);
    }
    if (ref->vt != VT_DISPATCH && ref->vt != VT_UNKNOWN) {
        return E_INVALIDARG;
    }
    com::ComPtr<IXMLDOMNode> node;
    // An IDispatch pointer is an IUnknown too, so punkVal serves both variant types admitted
    // above.
    if (!ref->punkVal || FAILED(ref->punkVal->QueryInterface(IID_IXMLDOMNode, node.putVoid()))) {
        return E_INVALIDARG;
    }
    PassedNode passed(node.get());
    if (!passed.get()) {
        return E_INVALIDARG;
    }
    return insert(self, child, passed.get()->node(), out);
}

HRESULT NodeOperations::appendChild(NodeBase& self, IXMLDOMNode* child, IXMLDOMNode** out) {
    return insert(self, child, nullptr, out);
}

HRESULT NodeOperations::removeChild(NodeBase& self, IXMLDOMNode* child, IXMLDOMNode** out) {
    if (out) {
        *out = nullptr;
    }
    PassedNode passed(child);
    // The parent test alone is not enough: an attribute's parent is its element, and a declaration
    // stands for the element itself, which would then be detached.
    if (!passed.get() || passed.get()->namespaceDeclaration() ||
        passed.get()->node()->parent != self.node() ||
        passed.get()->node()->type == XML_ATTRIBUTE_NODE) {
        return E_INVALIDARG;
    }
    detachNode(passed.get()->node());
    if (out) {
        child->AddRef();
        *out = child;
    }
    return S_OK;
}

HRESULT NodeOperations::hasChildNodes(NodeBase& self, VARIANT_BOOL* has) {
    if (!has) {
        return E_INVALIDARG;
    }
    // The type test is needed because libxml2 keeps an attribute's value as child text nodes,
    // which are not children here.
    bool any = !self.namespaceDeclaration() && self.node()->type != XML_ATTRIBUTE_NODE &&
               self.node()->children;
    *has = any ? VARIANT_TRUE : VARIANT_FALSE;
    return any ? S_OK : S_FALSE;
}

HRESULT NodeOperations::ownerDocument(NodeBase& self, IXMLDOMDocument** out) {
    if (!out) {
        return E_INVALIDARG;
    }
    *out = nullptr;
    if (self.node()->type == XML_DOCUMENT_NODE) {
        return S_FALSE;
    }
    // documentNodeOf returns a reference that adopt takes over; the query below adds the one the
    // caller receives.
    com::ComPtr<IXMLDOMNode> document =
        com::ComPtr<IXMLDOMNode>::adopt(documentNodeOf(self.node()->doc));
    if (!document) {
        // The node belongs to a document that a later load replaced.
        return S_FALSE;
    }
    return document->QueryInterface(IID_IXMLDOMDocument, reinterpret_cast<void**>(out));
}

HRESULT NodeOperations::cloneNode(NodeBase& self, VARIANT_BOOL deep, IXMLDOMNode** out) {
    if (!out) {
        return E_INVALIDARG;
    }
    *out = nullptr;
    xmlNodePtr node = self.node();
    if (self.namespaceDeclaration() || node->type == XML_DOCUMENT_NODE ||
        node->type == XML_ATTRIBUTE_NODE) {
        return E_NOTIMPL;
    }
    // 1 copies the whole subtree; 2 copies the node with its attributes and namespaces but without
    // children.
    xmlNodePtr copy = xmlDocCopyNode(node, node->doc, deep ? 1 : 2);
    if (!copy) {
        return E_OUTOFMEMORY;
    }
    // The copy has no parent, so it is listed as an orphan of the same document, as moveNode
    // expects when it is inserted later.
    stateOf(ownerOf(copy)).orphans.insert(copy);
    *out = wrap(copy);
    return S_OK;
}

HRESULT NodeOperations::nodeTypeString(NodeBase& self, BSTR* out) {
    static const char* const names[] = {"",
                                        "element",
                                        "attribute",
                                        "text",
                                        "cdatasection",
                                        "entityreference",
                                        "entity",
                                        "processinginstruction",
                                        "comment",
                                        "document",
                                        "documenttype",
                                        "documentfragment",
                                        "notation"};
    // The table follows the numbering of DOMNodeType: 1 is "element", 3 is "text", 9 is
    // "document".
    return returnText(names[domTypeOf(self.node(), self.namespaceDeclaration())], out);
}

HRESULT NodeOperations::text(NodeBase& self, BSTR* out) {
    if (xmlNsPtr declaration = self.namespaceDeclaration()) {
        return returnText(declaration->href, out);
    }
    return returnText(contentOf(self.node()), out);
}

HRESULT NodeOperations::putText(NodeBase& self, BSTR text) {
    xmlNodePtr node = self.node();
    if (self.namespaceDeclaration() || node->type == XML_ATTRIBUTE_NODE) {
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_BSTR;
        // The string is borrowed from the caller, so the variant is not cleared; putNodeValue
        // copies the text.
        value.bstrVal = text;
        return putNodeValue(self, value);
    }
    switch (node->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            xmlNodeSetContent(node, BAD_CAST utf8Of(text).c_str());
            return S_OK;
        case XML_ELEMENT_NODE: {
            // The children are taken out (node objects may still refer to
            // them), then one text node holds the text.
            while (node->children) {
                // Removes the first child until none is left; each becomes an orphan.
                detachNode(node->children);
            }
            std::string content = utf8Of(text);
            // The text is stored literally, without reading entity references in it, and empty
            // text still yields one empty text node.
            xmlNodePtr child = xmlNewDocTextLen(node->doc, BAD_CAST content.data(),
                                                static_cast<int>(content.size()));
            if (!child) {
                return E_OUTOFMEMORY;
            }
            // Direct links suffice because the child list has just been emptied.
            child->parent = node;
            node->children = node->last = child;
            ++stateOf(ownerOf(node)).treeVersion;
            return S_OK;
        }
        default:
            return E_NOTIMPL;
    }
}

HRESULT NodeOperations::xml(NodeBase& self, BSTR* out) {
    if (!out) {
        return E_INVALIDARG;
    }
    *out = nullptr;
    std::string text;
    if (xmlNsPtr declaration = self.namespaceDeclaration()) {
        NodeNames names = namesOf(self.node(), declaration);
        // The serialiser cannot write a lone declaration, so its text is put together here.
        // Escaping keeps it valid as an attribute: a&b is written as a&amp;b.
        xmlChar* escaped = xmlEncodeSpecialChars(nullptr, declaration->href);
        text = names.qualified + "=\"" + asText(escaped) + "\"";
        xmlFree(escaped);
    } else if (!serializeNodeUtf8(self.node(), text)) {
        return E_FAIL;
    }
    return returnText(text, out);
}

HRESULT NodeOperations::namespaceUri(NodeBase& self, BSTR* out) {
    return returnText(namesOf(self.node(), self.namespaceDeclaration()).namespaceUri, out);
}

HRESULT NodeOperations::prefix(NodeBase& self, BSTR* out) {
    return returnText(namesOf(self.node(), self.namespaceDeclaration()).prefix, out);
}

HRESULT NodeOperations::baseName(NodeBase& self, BSTR* out) {
    return returnText(namesOf(self.node(), self.namespaceDeclaration()).local, out);
}

// Gives S_OK with the first match, S_FALSE when the expression matches nothing, and E_FAIL when it
// is invalid or yields something other than nodes, such as count(item).
HRESULT NodeOperations::selectSingleNode(NodeBase& self, BSTR query, IXMLDOMNode** out) {
    if (!out) {
        return E_INVALIDARG;
    }
    *out = nullptr;
    xmlNodePtr node = self.node();
    if (!node || self.namespaceDeclaration() || !node->doc) {
        return E_FAIL;
    }
    const std::string expression = utf8Of(query);
    QuietErrors quiet;
    xmlXPathContextPtr context = xmlXPathNewContext(node->doc);
    if (!context) {
        return E_OUTOFMEMORY;
    }
    // Relative expressions start at this node; one that begins with a slash starts at the root of
    // the tree.
    context->node = node;
    xmlXPathObjectPtr result = xmlXPathEvalExpression(BAD_CAST expression.c_str(), context);
    HRESULT hr = E_FAIL;  // an expression that does not parse or gives no node set
    if (result && result->type == XPATH_NODESET) {
        hr = S_FALSE;
        const xmlNodeSetPtr nodes = result->nodesetval;
        // The first node in document order; namespace nodes are XPath's own copies.
        if (nodes && nodes->nodeNr > 0 && nodes->nodeTab[0]->type != XML_NAMESPACE_DECL) {
            *out = wrap(nodes->nodeTab[0]);
            hr = *out ? S_OK : E_FAIL;
        }
    }
    // Frees the result set but not the document's nodes in it, so the object made by wrap() stays
    // valid. A null result is accepted.
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(context);
    return hr;
}

}  // namespace keystead::xml
