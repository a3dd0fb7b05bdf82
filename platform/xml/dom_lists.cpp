// Child lists, attribute maps and the parse error object.
#include <libxml/tree.h>

#include "dom_internal.h"
#include "dom_node_impl.h"

namespace keystead::xml {

namespace {

// Holds one reference on a node object.
class HeldNode {
public:
    // The holder takes its own reference and drops it in the destructor, so node must not be null.
    // Copying is disabled because two holders of one reference would release it twice.
    explicit HeldNode(NodeBase* node) : node_(node) { node_->addRef(); }
    HeldNode(const HeldNode&) = delete;
    HeldNode& operator=(const HeldNode&) = delete;
    ~HeldNode() { node_->release(); }
    NodeBase* operator->() const { return node_; }
    NodeBase* get() const { return node_; }

private:
    NodeBase* node_;
};

// Turns a lookup result into the DOM's two success codes: S_OK for a node, S_FALSE with a null
// pointer for none. Both pass SUCCEEDED(), so callers have to test the code or the pointer. No
// AddRef happens here; the pointer goes out with the reference it came with.
HRESULT hand(IXMLDOMNode* node, IXMLDOMNode** out) {
    *out = node;
    return node ? S_OK : S_FALSE;
}

// The live list of a node's children; attributes have none here.
class NodeList : public SimpleObject<IXMLDOMNodeList> {
public:
    explicit NodeList(NodeBase* parent) : parent_(parent) {}

    HRESULT STDMETHODCALLTYPE get_item(LONG index, IXMLDOMNode** item) override {
        if (!item) {
            return E_INVALIDARG;
        }
        *item = nullptr;
        // A negative index counts as not found. It has to stop here, because at(-1) would restart
        // its walk, take no step and return the first child.
        if (index < 0) {
            return S_FALSE;
        }
        return hand(wrap(at(index)), item);
    }
    HRESULT STDMETHODCALLTYPE get_length(LONG* length) override {
        if (!length) {
            return E_INVALIDARG;
        }
        // The count is cached per treeVersion, so repeated calls on an unchanged tree cost no
        // walk. This relies on every change to a child list also changing that number.
        unsigned long version = stateOf(parent_->owner()).treeVersion;
        if (!lengthKnown_ || lengthVersion_ != version) {
            length_ = 0;
            for (xmlNodePtr child = first(); child; child = child->next) {
                ++length_;
            }
            lengthKnown_ = true;
            lengthVersion_ = version;
        }
        *length = length_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE nextNode(IXMLDOMNode** next) override {
        if (!next) {
            return E_INVALIDARG;
        }
        *next = nullptr;
        // started_ tells a walk that has not begun from one that has ended, since cursor_ is null
        // in both. With children A and B the calls give A, B, then null until reset().
        if (!started_) {
            cursor_ = first();
            started_ = true;
        } else if (cursor_) {
            // A cursor that was moved out of this list ends the walk.
            cursor_ = cursor_->parent == parent_->node() ? cursor_->next : nullptr;
        }
        return hand(wrap(cursor_), next);
    }
    HRESULT STDMETHODCALLTYPE reset() override {
        started_ = false;
        cursor_ = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get__newEnum(IUnknown** enumerator) override {
        if (enumerator) {
            *enumerator = nullptr;
        }
        return E_NOTIMPL;
    }

protected:
    const IID& interfaceId() const override { return IID_IXMLDOMNodeList; }

private:
    xmlNodePtr first() const {
        xmlNodePtr node = parent_->node();
        // libxml2 stores an attribute's value as text nodes below it, and without this test they
        // would appear as list entries. A namespace declaration has no child nodes of its own
        // either.
        if (parent_->namespaceDeclaration() || node->type == XML_ATTRIBUTE_NODE) {
            return nullptr;
        }
        return node->children;
    }

    // Sequential reads by index cost one step each.
    xmlNodePtr at(LONG index) {
        unsigned long version = stateOf(parent_->owner()).treeVersion;
        // The remembered place is reused only if the tree is unchanged and the wanted index is not
        // behind it, because the walk only goes forward. In a long list, at(6) after at(5) takes
        // one step, while at(2) starts over from the first child.
        if (!placeNode_ || placeVersion_ != version || placeIndex_ > index) {
            placeNode_ = first();
            placeIndex_ = 0;
            placeVersion_ = version;
        }
        // With three children, at(7) stops with placeIndex_ at 3 and placeNode_ null. That null
        // also makes the next call start over.
        while (placeNode_ && placeIndex_ < index) {
            placeNode_ = placeNode_->next;
            ++placeIndex_;
        }
        return placeNode_;
    }

    HeldNode parent_;
    bool started_ = false;
    xmlNodePtr cursor_ = nullptr;
    xmlNodePtr placeNode_ = nullptr;
    LONG placeIndex_ = 0;
    unsigned long placeVersion_ = 0;
    // Needed beside lengthVersion_, whose initial 0 could equal a real treeVersion and pass off
    // the initial length_ as a count.
    bool lengthKnown_ = false;
    LONG length_ = 0;
    unsigned long lengthVersion_ = 0;
};

// An element's attributes: its namespace declarations first, then its
// attributes, each in document order.
class AttributeMap : public SimpleObject<IXMLDOMNamedNodeMap> {
public:
    // The node must be an element: the methods read nsDef and properties without testing its type,
    // and libxml2 lays out other kinds, such as attributes, differently there.
    explicit AttributeMap(NodeBase* element) : element_(element) {}

    HRESULT STDMETHODCALLTYPE getNamedItem(BSTR name, IXMLDOMNode** item) override {
        if (!item) {
            return E_INVALIDARG;
        }
        *item = nullptr;
        std::string wanted = utf8Of(name);
        xmlNodePtr element = element_->node();
        // Names are compared in qualified form, prefix included. A declaration is not a node in
        // libxml2, so it is wrapped together with the element that carries it.
        for (xmlNsPtr ns = element->nsDef; ns; ns = ns->next) {
            if (namesOf(element, ns).qualified == wanted) {
                return hand(wrapNamespaceDeclaration(element_.get(), ns), item);
            }
        }
        for (xmlAttrPtr attribute = element->properties; attribute; attribute = attribute->next) {
            // xmlAttr and xmlNode begin with the same fields, type among them, which is what lets
            // an attribute travel as an xmlNodePtr.
            auto* node = reinterpret_cast<xmlNodePtr>(attribute);
            if (namesOf(node, nullptr).qualified == wanted) {
                return hand(wrap(node), item);
            }
        }
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE setNamedItem(IXMLDOMNode*, IXMLDOMNode** old) override {
        if (old) {
            *old = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE removeNamedItem(BSTR, IXMLDOMNode** removed) override {
        if (removed) {
            *removed = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_item(LONG index, IXMLDOMNode** item) override {
        if (!item) {
            return E_INVALIDARG;
        }
        *item = nullptr;
        if (index < 0) {
            return S_FALSE;
        }
        return hand(itemAt(index), item);
    }
    HRESULT STDMETHODCALLTYPE get_length(LONG* length) override {
        if (!length) {
            return E_INVALIDARG;
        }
        // This has to cover the same two lists as itemAt(), so that every index from 0 to length -
        // 1 finds an item.
        LONG count = 0;
        xmlNodePtr element = element_->node();
        for (xmlNsPtr ns = element->nsDef; ns; ns = ns->next) {
            ++count;
        }
        for (xmlAttrPtr attribute = element->properties; attribute; attribute = attribute->next) {
            ++count;
        }
        *length = count;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE getQualifiedItem(BSTR baseName, BSTR namespaceUri,
                                               IXMLDOMNode** item) override {
        if (!item) {
            return E_INVALIDARG;
        }
        *item = nullptr;
        std::string local = utf8Of(baseName);
        std::string uri = utf8Of(namespaceUri);
        // Matches local name and namespace URI, whatever the prefix. Only properties are searched,
        // so a declaration that getNamedItem() would find gives S_FALSE here.
        for (xmlAttrPtr attribute = element_->node()->properties; attribute;
             attribute = attribute->next) {
            auto* node = reinterpret_cast<xmlNodePtr>(attribute);
            NodeNames names = namesOf(node, nullptr);
            if (names.local == local && names.namespaceUri == uri) {
                return hand(wrap(node), item);
            }
        }
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE removeQualifiedItem(BSTR, BSTR, IXMLDOMNode** removed) override {
        if (removed) {
            *removed = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE nextNode(IXMLDOMNode** next) override {
        if (!next) {
            return E_INVALIDARG;
        }
        *next = nullptr;
        // cursor_ is a position across both lists, not a node, so each call walks from the start.
        // It moves on even when nothing is found, and reset() puts it back to 0.
        return hand(itemAt(cursor_++), next);
    }
    HRESULT STDMETHODCALLTYPE reset() override {
        cursor_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get__newEnum(IUnknown** enumerator) override {
        if (enumerator) {
            *enumerator = nullptr;
        }
        return E_NOTIMPL;
    }

protected:
    const IID& interfaceId() const override { return IID_IXMLDOMNamedNodeMap; }

private:
    IXMLDOMNode* itemAt(LONG index) {
        xmlNodePtr element = element_->node();
        for (xmlNsPtr ns = element->nsDef; ns; ns = ns->next) {
            // The index counts down through both lists as one sequence. With two declarations and
            // three attributes, index 3 is down to 1 after the declarations and reaches 0 at the
            // second attribute.
            if (index-- == 0) {
                return wrapNamespaceDeclaration(element_.get(), ns);
            }
        }
        for (xmlAttrPtr attribute = element->properties; attribute; attribute = attribute->next) {
            if (index-- == 0) {
                return wrap(reinterpret_cast<xmlNodePtr>(attribute));
            }
        }
        return nullptr;
    }

    HeldNode element_;
    LONG cursor_ = 0;
};

// Read-only answers from its own copy of the ParseErrorInfo, so the caller's struct may go away
// after construction.
class ParseError : public SimpleObject<IXMLDOMParseError> {
public:
    explicit ParseError(const ParseErrorInfo& info) : info_(info) {}

    HRESULT STDMETHODCALLTYPE get_errorCode(LONG* code) override {
        return number(info_.code, code);
    }
    HRESULT STDMETHODCALLTYPE get_url(BSTR* url) override { return returnText(info_.url, url); }
    HRESULT STDMETHODCALLTYPE get_reason(BSTR* reason) override {
        return returnText(info_.reason, reason);
    }
    HRESULT STDMETHODCALLTYPE get_srcText(BSTR* text) override {
        return returnText(info_.sourceText, text);
    }
    HRESULT STDMETHODCALLTYPE get_line(LONG* line) override { return number(info_.line, line); }
    HRESULT STDMETHODCALLTYPE get_linepos(LONG* position) override {
        return number(info_.linePosition, position);
    }
    HRESULT STDMETHODCALLTYPE get_filepos(LONG* position) override {
        return number(info_.filePosition, position);
    }

protected:
    const IID& interfaceId() const override { return IID_IXMLDOMParseError; }

private:
    static HRESULT number(LONG value, LONG* out) {
        if (!out) {
            return E_INVALIDARG;
        }
        *out = value;
        return S_OK;
    }

    ParseErrorInfo info_;
};

}  // namespace

HRESULT createNodeList(NodeBase* parent, IXMLDOMNodeList** out) {
    // A new object starts with a count of one, and that reference becomes the caller's, hence no
    // AddRef. The list holds parent, which must not be null, until its own last release.
    if (!out) {
        return E_INVALIDARG;
    }
    *out = new NodeList(parent);
    return S_OK;
}

HRESULT createAttributeMap(NodeBase* element, IXMLDOMNamedNodeMap** out) {
    if (!out) {
        return E_INVALIDARG;
    }
    *out = new AttributeMap(element);
    return S_OK;
}

HRESULT createParseError(const ParseErrorInfo& info, IXMLDOMParseError** out) {
    if (!out) {
        return E_INVALIDARG;
    }
    *out = new ParseError(info);
    return S_OK;
}

}  // namespace keystead::xml
