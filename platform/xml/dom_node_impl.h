// NodeImpl<Interface>: IUnknown, IDispatch and IXMLDOMNode over one libxml2
// node, the base of every node class (the document's included).
#pragma once

#include <libxml/tree.h>

#include <string>

#include "dom_internal.h"
#include "platform/com_object.h"

namespace keystead::xml {

// IDispatch of the DOM objects: they are driven through their tables, not
// by name.
template <class Interface>
class DispatchStub : public com::WithoutTypeInfo<Interface, E_NOTIMPL> {
public:
    // No name is known, so a script-style caller fails here, before it has an identifier to pass
    // to Invoke.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }
};

// A reference-counted object with one interface (lists, parse error).
template <class Interface>
class SimpleObject : public com::UnknownImpl<DispatchStub<Interface>> {
protected:
    // Supplied by the concrete class; answersTo compares requests with it, so one template serves
    // objects of different interfaces.
    virtual const IID& interfaceId() const = 0;

private:
    bool answersTo(REFIID riid) const override {
        return IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, interfaceId());
    }
};

// Names of a node as the DOM reports them.
struct NodeNames {
    // For an element p:item these hold "p:item", "p", "item" and the address bound to p. Nodes
    // without a namespace leave prefix and namespaceUri empty, and text or comment nodes fill
    // qualified alone.
    std::string qualified;
    std::string prefix;
    std::string local;
    std::string namespaceUri;
};
// In these functions a non-null declaration takes precedence: node is then the element that
// carries it, and the answer describes the declaration as an attribute.
NodeNames namesOf(xmlNodePtr node, xmlNsPtr declaration);
DOMNodeType domTypeOf(xmlNodePtr node, xmlNsPtr declaration);
// The value of a text-like node or attribute; false for nodes without one.
bool valueOf(xmlNodePtr node, xmlNsPtr declaration, std::string& value);

// Shared behaviour of IXMLDOMNode, implemented once in dom_nodes.cpp.
struct NodeOperations {
    // The operations take NodeBase and not the template, so their bodies are compiled once instead
    // of for each interface. They must ask namespaceDeclaration() before trusting the node's type.
    static HRESULT nodeName(NodeBase& self, BSTR* name);
    static HRESULT nodeValue(NodeBase& self, VARIANT* value);
    // Attributes, namespace declarations and text-like nodes accept a value; elements and
    // documents return E_FAIL.
    static HRESULT putNodeValue(NodeBase& self, VARIANT value);
    static HRESULT nodeType(NodeBase& self, DOMNodeType* type);
    // which is a Relative value. A missing relative gives S_FALSE with a null result, not an
    // error.
    static HRESULT relative(NodeBase& self, int which, IXMLDOMNode** out);
    static HRESULT childNodes(NodeBase& self, IXMLDOMNodeList** out);
    static HRESULT attributes(NodeBase& self, IXMLDOMNamedNodeMap** out);
    // An empty or null reference appends, otherwise it must be a child of self. A child that
    // already has a place in a tree is taken out of it first.
    static HRESULT insertBefore(NodeBase& self, IXMLDOMNode* child, VARIANT reference,
                                IXMLDOMNode** out);
    // The removed node stays with its document as an orphan and can be inserted again.
    static HRESULT removeChild(NodeBase& self, IXMLDOMNode* child, IXMLDOMNode** out);
    static HRESULT appendChild(NodeBase& self, IXMLDOMNode* child, IXMLDOMNode** out);
    static HRESULT hasChildNodes(NodeBase& self, VARIANT_BOOL* has);
    static HRESULT ownerDocument(NodeBase& self, IXMLDOMDocument** out);
    static HRESULT cloneNode(NodeBase& self, VARIANT_BOOL deep, IXMLDOMNode** out);
    static HRESULT nodeTypeString(NodeBase& self, BSTR* out);
    static HRESULT text(NodeBase& self, BSTR* out);
    static HRESULT putText(NodeBase& self, BSTR text);
    static HRESULT xml(NodeBase& self, BSTR* out);
    static HRESULT namespaceUri(NodeBase& self, BSTR* out);
    static HRESULT prefix(NodeBase& self, BSTR* out);
    static HRESULT baseName(NodeBase& self, BSTR* out);
    static HRESULT selectSingleNode(NodeBase& self, BSTR query, IXMLDOMNode** out);
};

enum Relative { kParent, kFirstChild, kLastChild, kPreviousSibling, kNextSibling };

// Joins the COM side, which counts references and answers interfaces, with NodeBase, through which
// the tree code reaches the libxml2 node. The methods below mostly forward to NodeOperations with
// this object as self.
template <class Interface>
class NodeImpl : public com::UnknownImpl<DispatchStub<Interface>>, public NodeBase {
public:
    NodeImpl(Document* owner, xmlNodePtr node) : NodeBase(owner, node) {}

    // These three let code that holds a NodeBase pointer reach the COM identity and its count, so
    // both views share a single lifetime.
    IXMLDOMNode* asNode() override { return this; }
    void addRef() override { this->AddRef(); }
    void release() override { this->Release(); }

    // IID_NodeImplementation answers the NodeBase side (see dom_internal.h).
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object && IsEqualIID(riid, IID_NodeImplementation)) {
            // The pointer handed out is cast to NodeBase before it becomes void*, because that
            // base lies at another address than the interface. implementationOf casts back to
            // exactly this type and owes the reference taken here.
            this->AddRef();
            *object = static_cast<NodeBase*>(this);
            return S_OK;
        }
        return com::UnknownImpl<DispatchStub<Interface>>::QueryInterface(riid, object);
    }

    HRESULT STDMETHODCALLTYPE get_nodeName(BSTR* v) override {
        return NodeOperations::nodeName(*this, v);
    }
    HRESULT STDMETHODCALLTYPE get_nodeValue(VARIANT* v) override {
        return NodeOperations::nodeValue(*this, v);
    }
    HRESULT STDMETHODCALLTYPE put_nodeValue(VARIANT v) override {
        return NodeOperations::putNodeValue(*this, v);
    }
    HRESULT STDMETHODCALLTYPE get_nodeType(DOMNodeType* v) override {
        return NodeOperations::nodeType(*this, v);
    }
    HRESULT STDMETHODCALLTYPE get_parentNode(IXMLDOMNode** v) override {
        return NodeOperations::relative(*this, kParent, v);
    }
    HRESULT STDMETHODCALLTYPE get_childNodes(IXMLDOMNodeList** v) override {
        return NodeOperations::childNodes(*this, v);
    }
    HRESULT STDMETHODCALLTYPE get_firstChild(IXMLDOMNode** v) override {
        return NodeOperations::relative(*this, kFirstChild, v);
    }
    HRESULT STDMETHODCALLTYPE get_lastChild(IXMLDOMNode** v) override {
        return NodeOperations::relative(*this, kLastChild, v);
    }
    HRESULT STDMETHODCALLTYPE get_previousSibling(IXMLDOMNode** v) override {
        return NodeOperations::relative(*this, kPreviousSibling, v);
    }
    HRESULT STDMETHODCALLTYPE get_nextSibling(IXMLDOMNode** v) override {
        return NodeOperations::relative(*this, kNextSibling, v);
    }
    HRESULT STDMETHODCALLTYPE get_attributes(IXMLDOMNamedNodeMap** v) override {
        return NodeOperations::attributes(*this, v);
    }
    HRESULT STDMETHODCALLTYPE insertBefore(IXMLDOMNode* child, VARIANT reference,
                                           IXMLDOMNode** out) override {
        return NodeOperations::insertBefore(*this, child, reference, out);
    }
    HRESULT STDMETHODCALLTYPE replaceChild(IXMLDOMNode*, IXMLDOMNode*, IXMLDOMNode** out) override {
        return notImplemented(out);
    }
    HRESULT STDMETHODCALLTYPE removeChild(IXMLDOMNode* child, IXMLDOMNode** out) override {
        return NodeOperations::removeChild(*this, child, out);
    }
    HRESULT STDMETHODCALLTYPE appendChild(IXMLDOMNode* child, IXMLDOMNode** out) override {
        return NodeOperations::appendChild(*this, child, out);
    }
    HRESULT STDMETHODCALLTYPE hasChildNodes(VARIANT_BOOL* v) override {
        return NodeOperations::hasChildNodes(*this, v);
    }
    HRESULT STDMETHODCALLTYPE get_ownerDocument(IXMLDOMDocument** v) override {
        return NodeOperations::ownerDocument(*this, v);
    }
    HRESULT STDMETHODCALLTYPE cloneNode(VARIANT_BOOL deep, IXMLDOMNode** v) override {
        return NodeOperations::cloneNode(*this, deep, v);
    }
    HRESULT STDMETHODCALLTYPE get_nodeTypeString(BSTR* v) override {
        return NodeOperations::nodeTypeString(*this, v);
    }
    HRESULT STDMETHODCALLTYPE get_text(BSTR* v) override { return NodeOperations::text(*this, v); }
    HRESULT STDMETHODCALLTYPE put_text(BSTR v) override {
        return NodeOperations::putText(*this, v);
    }
    // Documents with a DTD are refused, so no attribute comes from a declared default and the
    // answer is the same for all nodes.
    HRESULT STDMETHODCALLTYPE get_specified(VARIANT_BOOL* v) override {
        if (!v) {
            return E_INVALIDARG;
        }
        *v = VARIANT_TRUE;
        return S_OK;
    }
    // A definition would come from a DTD, so there is none to return: null with S_FALSE.
    HRESULT STDMETHODCALLTYPE get_definition(IXMLDOMNode** v) override {
        if (!v) {
            return E_INVALIDARG;
        }
        *v = nullptr;
        return S_FALSE;
    }
    // Nodes carry no data type, as get_dataType reports, so the typed value is the plain text
    // value.
    HRESULT STDMETHODCALLTYPE get_nodeTypedValue(VARIANT* v) override {
        return NodeOperations::nodeValue(*this, v);
    }
    HRESULT STDMETHODCALLTYPE put_nodeTypedValue(VARIANT) override { return E_NOTIMPL; }
    // VT_NULL with S_FALSE means that no type is set, which a caller can tell from a failure.
    HRESULT STDMETHODCALLTYPE get_dataType(VARIANT* v) override {
        if (!v) {
            return E_INVALIDARG;
        }
        VariantInit(v);
        v->vt = VT_NULL;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE put_dataType(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_xml(BSTR* v) override { return NodeOperations::xml(*this, v); }
    HRESULT STDMETHODCALLTYPE transformNode(IXMLDOMNode*, BSTR* v) override {
        return notImplemented(v);
    }
    HRESULT STDMETHODCALLTYPE selectNodes(BSTR, IXMLDOMNodeList** v) override {
        return notImplemented(v);
    }
    HRESULT STDMETHODCALLTYPE selectSingleNode(BSTR query, IXMLDOMNode** v) override {
        return NodeOperations::selectSingleNode(*this, query, v);
    }
    HRESULT STDMETHODCALLTYPE get_parsed(VARIANT_BOOL* v) override {
        if (!v) {
            return E_INVALIDARG;
        }
        *v = VARIANT_TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_namespaceURI(BSTR* v) override {
        return NodeOperations::namespaceUri(*this, v);
    }
    HRESULT STDMETHODCALLTYPE get_prefix(BSTR* v) override {
        return NodeOperations::prefix(*this, v);
    }
    HRESULT STDMETHODCALLTYPE get_baseName(BSTR* v) override {
        return NodeOperations::baseName(*this, v);
    }
    HRESULT STDMETHODCALLTYPE transformNodeToObject(IXMLDOMNode*, VARIANT) override {
        return E_NOTIMPL;
    }

protected:
    // The interfaces beyond IXMLDOMNode that this object answers to.
    virtual bool supports(REFIID riid) const = 0;

    // Requests that reach this point are matched against the two interfaces common to nodes, then
    // left to the concrete class through supports().
    bool answersTo(REFIID riid) const override {
        return IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_IXMLDOMNode) ||
               supports(riid);
    }

    // Clears the result before failing, so a caller that releases its pointer regardless does not
    // release an uninitialised one. A null out is accepted.
    template <class T>
    static HRESULT notImplemented(T** out) {
        if (out) {
            *out = nullptr;
        }
        return E_NOTIMPL;
    }
};

}  // namespace keystead::xml
