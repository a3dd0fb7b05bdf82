// The DOMDocument class: loading, saving, creating nodes, the settings and
// the parse error, and its class object for CoCreateInstance.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "../com/builtin_classes.h"
#include "dom_internal.h"
#include "dom_node_impl.h"

namespace keystead::xml {

// Each load parses into a fresh libxml2 document, and finishLoad hands it to adopt, which swaps it
// in as the current tree and settles what happens to the old one. The create methods make nodes
// belonging to the current document but outside its tree, recorded in state_.orphans so that they
// are freed even when no caller attaches them. The declaration is kept beside the tree because
// save and get_xml need it to write the document out again.
class Document : public NodeImpl<IXMLDOMDocument> {
public:
    // The base is built with no owner and no node, since neither exists yet. A reference on itself
    // would keep the count from ever reaching zero, so it is switched off before owner_ is set.
    // The adopt call then finds no earlier document and just installs the empty one, so
    // state_.current is not NULL from here on.
    Document() : NodeImpl(nullptr, nullptr) {
        detachFromOwnerReference();
        owner_ = this;
        adopt(newEmptyDocument());
    }

    ~Document() override {
        // Orphans go before the documents: a libxml2 node can hold strings from its document's
        // dictionary, and freeing it looks at that document.
        for (xmlNodePtr orphan : state_.orphans) {
            freeOrphan(orphan);
        }
        // Node objects hold a reference on the Document, so none is left to point into these trees
        // by the time this runs.
        for (xmlDocPtr doc : state_.replaced) {
            xmlFreeDoc(doc);
        }
        xmlFreeDoc(state_.current);
        // The base class destructors still run after this body, and node_ pointed to the document
        // just freed.
        node_ = nullptr;
    }

    DocumentState& state() { return state_; }

    // IXMLDOMDocument
    HRESULT STDMETHODCALLTYPE get_doctype(IXMLDOMDocumentType** type) override {
        if (!type) {
            return E_INVALIDARG;
        }
        *type = nullptr;
        return S_FALSE;  // a document type declaration is never accepted
    }
    HRESULT STDMETHODCALLTYPE get_implementation(IXMLDOMImplementation** impl) override {
        return notImplemented(impl);
    }
    HRESULT STDMETHODCALLTYPE get_documentElement(IXMLDOMElement** element) override {
        if (!element) {
            return E_INVALIDARG;
        }
        *element = nullptr;
        // A new document, or one left by a failed load, has no root and answers S_FALSE with a
        // NULL element.
        xmlNodePtr root = xmlDocGetRootElement(state_.current);
        if (!root) {
            return S_FALSE;
        }
        com::ComPtr<IXMLDOMNode> node = com::ComPtr<IXMLDOMNode>::adopt(wrap(root));
        return node->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(element));
    }
    HRESULT STDMETHODCALLTYPE putref_documentElement(IXMLDOMElement*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE createElement(BSTR tagName, IXMLDOMElement** element) override {
        if (!element) {
            return E_INVALIDARG;
        }
        *element = nullptr;
        std::string name = utf8Of(tagName);
        // xmlValidateQName returns 0 for a valid name, so "item" and "p:item" pass while an empty
        // name or "a b" gives E_FAIL.
        if (xmlValidateQName(BAD_CAST name.c_str(), 0) != 0) {
            return E_FAIL;
        }
        xmlNodePtr node = xmlNewDocNode(state_.current, nullptr, BAD_CAST name.c_str(), nullptr);
        if (!node) {
            return E_OUTOFMEMORY;
        }
        // This does not go through orphan() because an element is also entered in pendingNames:
        // "p:item" is stored as given, with no namespace, until the element is attached where the
        // prefix can be looked up.
        state_.orphans.insert(node);
        state_.pendingNames.insert(node);
        return created(node, IID_IXMLDOMElement, element);
    }
    HRESULT STDMETHODCALLTYPE createDocumentFragment(IXMLDOMDocumentFragment** f) override {
        return notImplemented(f);
    }
    HRESULT STDMETHODCALLTYPE createTextNode(BSTR data, IXMLDOMText** text) override {
        if (!text) {
            return E_INVALIDARG;
        }
        *text = nullptr;
        std::string content = utf8Of(data);
        // The content is taken as plain characters, not markup: "a < b" stays as it is in the tree
        // and is escaped when serialised.
        xmlNodePtr node = xmlNewDocTextLen(state_.current, BAD_CAST content.data(),
                                           static_cast<int>(content.size()));
        return orphan(node, IID_IXMLDOMText, text);
    }
    HRESULT STDMETHODCALLTYPE createComment(BSTR data, IXMLDOMComment** comment) override {
        if (!comment) {
            return E_INVALIDARG;
        }
        *comment = nullptr;
        // The temporary UTF-8 string lives until the end of this statement, which is enough
        // because libxml2 copies the content.
        xmlNodePtr node = xmlNewDocComment(state_.current, BAD_CAST utf8Of(data).c_str());
        return orphan(node, IID_IXMLDOMComment, comment);
    }
    HRESULT STDMETHODCALLTYPE createCDATASection(BSTR data, IXMLDOMCDATASection** c) override {
        if (!c) {
            return E_INVALIDARG;
        }
        *c = nullptr;
        std::string content = utf8Of(data);
        xmlNodePtr node = xmlNewCDataBlock(state_.current, BAD_CAST content.data(),
                                           static_cast<int>(content.size()));
        return orphan(node, IID_IXMLDOMCDATASection, c);
    }
    HRESULT STDMETHODCALLTYPE createProcessingInstruction(
        BSTR target, BSTR data, IXMLDOMProcessingInstruction** pi) override {
        if (!pi) {
            return E_INVALIDARG;
        }
        *pi = nullptr;
        std::string name = utf8Of(target);
        // A target may not contain a colon, hence the NCName check: "xml-stylesheet" passes, "a:b"
        // gives E_FAIL.
        if (xmlValidateNCName(BAD_CAST name.c_str(), 0) != 0) {
            return E_FAIL;
        }
        xmlNodePtr node =
            xmlNewDocPI(state_.current, BAD_CAST name.c_str(), BAD_CAST utf8Of(data).c_str());
        return orphan(node, IID_IXMLDOMProcessingInstruction, pi);
    }
    HRESULT STDMETHODCALLTYPE createAttribute(BSTR, IXMLDOMAttribute** a) override {
        return notImplemented(a);
    }
    HRESULT STDMETHODCALLTYPE createEntityReference(BSTR, IXMLDOMEntityReference** r) override {
        return notImplemented(r);
    }
    HRESULT STDMETHODCALLTYPE getElementsByTagName(BSTR, IXMLDOMNodeList** list) override {
        return notImplemented(list);
    }
    HRESULT STDMETHODCALLTYPE createNode(VARIANT, BSTR, BSTR, IXMLDOMNode** node) override {
        return notImplemented(node);
    }
    HRESULT STDMETHODCALLTYPE nodeFromID(BSTR, IXMLDOMNode** node) override {
        return notImplemented(node);
    }

    // Accepts a stream object or a BSTR path. A source of another type returns E_INVALIDARG and
    // leaves the current tree, URL and parse error as they were; otherwise the outcome goes
    // through finishLoad, which replaces the tree even when parsing failed.
    HRESULT STDMETHODCALLTYPE load(VARIANT source, VARIANT_BOOL* successful) override {
        if (successful) {
            *successful = VARIANT_FALSE;
        }
        const VARIANT* value = &source;
        // Script callers often pass a variant by reference; one level of that is unwrapped, here
        // and in save.
        if (value->vt == (VT_BYREF | VT_VARIANT) && value->pvarVal) {
            value = value->pvarVal;
        }
        if (com::ComPtr<IStream> stream = streamOf(*value)) {
            // A stream has no address, so the URL of an earlier load must not remain.
            url_.clear();
            ParseErrorInfo error;
            Declaration declaration;
            xmlDocPtr doc = parseStream(stream.get(), options(), error, declaration);
            return finishLoad(doc, declaration, error, successful);
        }
        if (value->vt != VT_BSTR) {
            return E_INVALIDARG;
        }
        std::string path = utf8Of(value->bstrVal);
        // The URL is stored as the caller wrote it, before the prefix is cut off, so get_url
        // returns it unchanged even after a failed load.
        url_ = path;
        ParseErrorInfo error;
        xmlDocPtr doc = nullptr;
        Declaration declaration;
        if (path.rfind("file://", 0) == 0) {
            path.erase(0, 7);
        }
        // Any scheme still present after that means a remote source. No parse is tried: doc stays
        // NULL and finishLoad reports this error like a parse failure.
        if (path.find("://") != std::string::npos) {
            error.code = XMLDOM_E_NOT_LOCAL;
            error.reason = "Only a local file is loaded: " + url_;
            error.url = url_;
        } else {
            doc = parseFile(path, options(), error);
            if (doc) {
                declaration = declarationOfFile(path);
            }
        }
        return finishLoad(doc, declaration, error, successful);
    }
    HRESULT STDMETHODCALLTYPE get_readyState(LONG* state) override {
        if (!state) {
            return E_INVALIDARG;
        }
        *state = 4;  // loading is synchronous: always complete
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_parseError(IXMLDOMParseError** error) override {
        return createParseError(parseError_, error);
    }
    HRESULT STDMETHODCALLTYPE get_url(BSTR* url) override {
        if (!url) {
            return E_INVALIDARG;
        }
        *url = nullptr;
        if (url_.empty()) {
            return S_FALSE;
        }
        return returnText(url_, url);
    }
    HRESULT STDMETHODCALLTYPE get_async(VARIANT_BOOL* v) override { return get(async_, v); }
    HRESULT STDMETHODCALLTYPE put_async(VARIANT_BOOL v) override { return put(async_, v); }
    // Loading finishes before load returns, so there is never anything to stop.
    HRESULT STDMETHODCALLTYPE abort() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE loadXML(BSTR xml, VARIANT_BOOL* successful) override {
        return loadUtf8(utf8Of(xml), successful);
    }
    // Shared by loadXML and loadXmlUtf8; takes text that is already UTF-8.
    HRESULT loadUtf8(std::string text, VARIANT_BOOL* successful) {
        if (successful) {
            *successful = VARIANT_FALSE;
        }
        url_.clear();
        ParseOptions parseOptions = options();
        // The declaration may name another encoding than the bytes now have: text declaring UTF-16
        // arrives here as UTF-8, and obeying the declaration would misread it. The declared name
        // is still kept, through sniffDeclaration, for a later save.
        parseOptions.ignoreDeclaredEncoding = true;
        ParseErrorInfo error;
        xmlDocPtr doc = parseMemory(text, parseOptions, error);
        Declaration declaration;
        if (doc) {
            declaration = sniffDeclaration(text);
        }
        return finishLoad(doc, declaration, error, successful);
    }
    HRESULT STDMETHODCALLTYPE save(VARIANT destination) override {
        const VARIANT* value = &destination;
        if (value->vt == (VT_BYREF | VT_VARIANT) && value->pvarVal) {
            value = value->pvarVal;
        }
        com::ComPtr<IStream> stream = streamOf(*value);
        if (!stream && (value->vt != VT_BSTR || SysStringLen(value->bstrVal) == 0)) {
            return E_INVALIDARG;
        }
        std::string bytes;
        // Serialising to memory comes before the open, because O_TRUNC empties an existing file: a
        // document that cannot be serialised leaves that file untouched.
        if (!serializeDocument(state_.current, declaration_, bytes)) {
            return E_FAIL;
        }
        if (stream) {
            return writeStream(stream.get(), bytes);
        }
        std::string path = utf8Of(value->bstrVal);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            return errno == EACCES || errno == EPERM ? E_ACCESSDENIED : E_FAIL;
        }
        bool written = true;
        // A write may take only part of the data: with 100 bytes and a first result of 60, the
        // next call starts at offset 60 with 40 left. An interrupted call is repeated with the
        // same offset.
        for (std::size_t done = 0; done < bytes.size();) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                written = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // Some file systems report a failed write only at close, so its result counts too.
        if (::close(fd) != 0) {
            written = false;
        }
        return written ? S_OK : E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE get_validateOnParse(VARIANT_BOOL* v) override {
        return get(validateOnParse_, v);
    }
    HRESULT STDMETHODCALLTYPE put_validateOnParse(VARIANT_BOOL v) override {
        return put(validateOnParse_, v);
    }
    HRESULT STDMETHODCALLTYPE get_resolveExternals(VARIANT_BOOL* v) override {
        return get(resolveExternals_, v);
    }
    HRESULT STDMETHODCALLTYPE put_resolveExternals(VARIANT_BOOL v) override {
        return put(resolveExternals_, v);
    }
    HRESULT STDMETHODCALLTYPE get_preserveWhiteSpace(VARIANT_BOOL* v) override {
        return get(preserveWhiteSpace_, v);
    }
    HRESULT STDMETHODCALLTYPE put_preserveWhiteSpace(VARIANT_BOOL v) override {
        return put(preserveWhiteSpace_, v);
    }
    HRESULT STDMETHODCALLTYPE put_onreadystatechange(VARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ondataavailable(VARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ontransformnode(VARIANT) override { return E_NOTIMPL; }

    // Returns UTF-8 serialisation converted to a BSTR, whatever encoding is declared; save is the
    // one that converts the bytes.
    HRESULT STDMETHODCALLTYPE get_xml(BSTR* xml) override {
        if (!xml) {
            return E_INVALIDARG;
        }
        *xml = nullptr;
        std::string text;
        if (!serializeUtf8(state_.current, declaration_, text)) {
            return E_FAIL;
        }
        return returnText(text, xml);
    }

protected:
    bool supports(REFIID riid) const override { return IsEqualIID(riid, IID_IXMLDOMDocument); }

private:
    static xmlDocPtr newEmptyDocument() {
        xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
        if (!doc) {
            // Throws instead of returning NULL because adopt dereferences the document at once.
            throw std::bad_alloc();
        }
        return doc;
    }

    static void freeOrphan(xmlNodePtr orphan) {
        // A node with a parent belongs to a tree that will free it; freeing it here as well would
        // be a double free.
        if (orphan->parent) {
            return;
        }
        // An attribute is an xmlAttr, a different structure from xmlNode, and has its own release
        // function.
        if (orphan->type == XML_ATTRIBUTE_NODE) {
            xmlFreeProp(reinterpret_cast<xmlAttrPtr>(orphan));
        } else {
            xmlFreeNode(orphan);
        }
    }

    // Makes doc the current document; the one it replaces is freed, or kept
    // while node objects may still refer to its nodes.
    void adopt(xmlDocPtr doc) {
        // Takes ownership of doc, which must not be NULL. The back pointer is what documentNodeOf
        // uses to find this object from a libxml2 document.
        doc->_private = this;
        xmlDocPtr old = state_.current;
        state_.current = doc;
        node_ = reinterpret_cast<xmlNodePtr>(doc);
        // Bumped on every swap, so node lists that cached a position in the old tree see that it
        // is stale.
        ++state_.treeVersion;
        if (!old) {
            return;
        }
        // With no node objects alive, nobody can reach the old tree or the orphans, so both go
        // now, orphans first. If a caller still holds a node of document A while B is loaded, A
        // moves to replaced and the destructor frees it.
        if (state_.liveNodes == 0) {
            for (xmlNodePtr orphan : state_.orphans) {
                freeOrphan(orphan);
            }
            state_.orphans.clear();
            state_.pendingNames.clear();
            xmlFreeDoc(old);
        } else {
            state_.replaced.push_back(old);
        }
    }

    // Common end of every load; takes ownership of doc. On failure the previous tree is lost too:
    // an empty document takes its place and the error is kept for get_parseError. S_FALSE passes
    // SUCCEEDED(), so callers must compare with S_OK or look at successful.
    HRESULT finishLoad(xmlDocPtr doc, const Declaration& declaration, ParseErrorInfo& error,
                       VARIANT_BOOL* successful) {
        if (!doc) {
            parseError_ = error;
            declaration_ = Declaration();
            adopt(newEmptyDocument());
            return S_FALSE;
        }
        parseError_ = ParseErrorInfo();
        declaration_ = declaration;
        adopt(doc);
        if (successful) {
            *successful = VARIANT_TRUE;
        }
        return S_OK;
    }

    // The stream a load or save was given (VT_UNKNOWN or VT_DISPATCH), or none.
    static com::ComPtr<IStream> streamOf(const VARIANT& value) {
        IUnknown* object = value.vt == VT_UNKNOWN    ? value.punkVal
                           : value.vt == VT_DISPATCH ? value.pdispVal
                                                     : nullptr;
        com::ComPtr<IStream> stream;
        if (object) {
            // An object without IStream leaves the pointer empty, and callers then treat the
            // variant as not being a stream.
            object->QueryInterface(IID_IStream, stream.putVoid());
        }
        return stream;
    }

    static HRESULT writeStream(IStream* stream, const std::string& bytes) {
        // Write takes a 32-bit ULONG size, so larger data is split: 2.5 GiB goes out as pieces of
        // 1, 1 and 0.5 GiB if each is taken whole.
        constexpr std::size_t kChunk = 1u << 30;
        for (std::size_t done = 0; done < bytes.size();) {
            const auto size = static_cast<ULONG>(std::min(kChunk, bytes.size() - done));
            ULONG written = 0;
            HRESULT hr = stream->Write(bytes.data() + done, size, &written);
            // A stream that reports success but takes nothing would otherwise keep this loop
            // running for ever.
            if (FAILED(hr) || written == 0) {
                return FAILED(hr) ? hr : E_FAIL;
            }
            done += written;
        }
        return S_OK;
    }

    // Reads the start of the file again after the parse, up to 1024 bytes. If it cannot be opened
    // or is empty, the result is a default Declaration, meaning none was given.
    static Declaration declarationOfFile(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return {};
        }
        char head[1024];
        ssize_t n = ::read(fd, head, sizeof head);
        ::close(fd);
        return n > 0 ? sniffDeclarationBytes(std::string_view(head, static_cast<std::size_t>(n)))
                     : Declaration();
    }

    // Only the white space setting reaches the parser; the validation and external entity settings
    // are left out on purpose of being stored only.
    ParseOptions options() const {
        ParseOptions parseOptions;
        parseOptions.preserveWhiteSpace = preserveWhiteSpace_;
        return parseOptions;
    }

    template <class T>
    HRESULT created(xmlNodePtr node, REFIID riid, T** out) {
        // wrap returns a reference that this pointer takes over and drops on return.
        // QueryInterface adds the caller's own, so the caller ends up with exactly one.
        com::ComPtr<IXMLDOMNode> object = com::ComPtr<IXMLDOMNode>::adopt(wrap(node));
        return object->QueryInterface(riid, reinterpret_cast<void**>(out));
    }
    template <class T>
    HRESULT orphan(xmlNodePtr node, REFIID riid, T** out) {
        if (!node) {
            return E_OUTOFMEMORY;
        }
        // Recorded before the node object is made, so the Document already owns the node if that
        // step fails.
        state_.orphans.insert(node);
        return created(node, riid, out);
    }

    static HRESULT get(bool value, VARIANT_BOOL* out) {
        if (!out) {
            return E_INVALIDARG;
        }
        *out = value ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    static HRESULT put(bool& value, VARIANT_BOOL in) {
        // Any non-zero value counts as true and reads back as VARIANT_TRUE: putting 1 gives -1
        // from the getter.
        value = in != VARIANT_FALSE;
        return S_OK;
    }

    DocumentState state_;
    Declaration declaration_;
    ParseErrorInfo parseError_;
    std::string url_;
    // Stored as set; loading is always synchronous, and no DTD is ever read
    // or validated against, whatever these say.
    bool async_ = true;
    bool validateOnParse_ = true;
    bool resolveExternals_ = true;
    bool preserveWhiteSpace_ = false;
};

// The header only forward-declares Document; this function and the next two let code without the
// class definition use it.
DocumentState& stateOf(Document* document) {
    return document->state();
}

void addDocumentRef(Document* document) {
    document->AddRef();
}

void releaseDocument(Document* document) {
    document->Release();
}

IXMLDOMNode* documentNodeOf(xmlDocPtr doc) {
    // The cast is valid because adopt stored a Document pointer; storing a pointer to one of its
    // bases would break it. A replaced document still has its back pointer but is no longer
    // current, so it gives NULL.
    auto* document = static_cast<Document*>(doc->_private);
    if (!document || document->state().current != doc) {
        return nullptr;
    }
    document->AddRef();
    return document;
}

HRESULT loadXmlUtf8(IXMLDOMDocument* document, std::string text, VARIANT_BOOL* successful) {
    // A NULL pointer or a document object of another implementation ends as E_INVALIDARG.
    auto* own = dynamic_cast<Document*>(document);
    if (!own) {
        return E_INVALIDARG;
    }
    return com::guard([&] { return own->loadUtf8(std::move(text), successful); });
}

HRESULT createDocument(REFIID riid, void** object) {
    if (!object) {
        return E_POINTER;
    }
    *object = nullptr;
    return com::guard([&]() -> HRESULT {
        // Must come before the constructor, which already creates a libxml2 document.
        initialize();
        // The smart pointer takes over the first reference; if the interface asked for is not
        // supported, its release destroys the new document.
        com::ComPtr<IXMLDOMDocument> document = com::ComPtr<IXMLDOMDocument>::adopt(new Document());
        return document->QueryInterface(riid, object);
    });
}

namespace {

// The class object of DOMDocument: creation without aggregation.
class DocumentClassFactory : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // A static object: the counts have no effect.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (object) {
            *object = nullptr;
        }
        // The result pointer is cleared before this check, so a refused aggregation also leaves it
        // NULL.
        if (outer) {
            return CLASS_E_NOAGGREGATION;
        }
        return createDocument(riid, object);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

HRESULT documentClassObject(REFIID riid, void** object) {
    static DocumentClassFactory factory;
    return factory.QueryInterface(riid, object);
}

// The value is of no interest; its initialiser registers the class during static initialisation,
// so the class is known without an explicit call.
const bool registered = [] {
    com::registerBuiltinClass(CLSID_DOMDocument, &documentClassObject);
    return true;
}();

}  // namespace

}  // namespace keystead::xml
