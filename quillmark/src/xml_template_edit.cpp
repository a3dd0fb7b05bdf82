// CXMLDOMUtils: adding references and objects to the template, removing the
// KeyValue of a signature.
#include <cstring>
#include <string>

#include "quillmark/xml_dom_utils.h"
#include "xml_dom_helpers.h"

using keystead::com::Bstr;
using keystead::com::ComPtr;
using keystead::com::Variant;
using quillmark::detail::wide;

namespace {

// Null and the empty string both count as not given, so no attribute with an empty value is
// written for them.
bool given(const char* text) {
    return text && *text;
}

// The MIME types whose content is parsed as XML, exactly as written.
bool isXmlMime(const char* mime) {
    // strcmp allows no variation: text/xml; charset=utf-8 or TEXT/XML is treated as plain text,
    // and so is null.
    return mime &&
           (std::strcmp(mime, "text/xml") == 0 || std::strcmp(mime, "application/xml") == 0);
}

// A prefix the DOM reports; none when it reports none or an empty one.
std::string prefixOf(IXMLDOMNode* node, HRESULT& hr) {
    Bstr prefix;
    // hr goes back to the caller because an empty result alone does not tell a missing prefix from
    // an error. addObjNode2SigNode carries on without a prefix in both cases, while
    // addRefNode2SigNode stops unless hr is S_OK.
    hr = node->get_prefix(prefix.put());
    return hr == S_OK ? prefix.utf8() : std::string();
}

}  // namespace

// Parses text into a new fragment document: 0, 99 (no document), 17 (does
// not parse) or 3 (no document element), with the operation's texts.
int CXMLDOMUtils::parseFragment(const char* operation, const char* text,
                                ComPtr<IXMLDOMDocument>& fragment, ComPtr<IXMLDOMElement>& root) {
    HRESULT hr = createTemplateDocument(fragment);
    if (FAILED(hr)) {
        setErrMsg("CXMLDOMUtils::%s -> error %d during CoCreateInstance", operation,
                  static_cast<int>(hr));
        return 99;
    }
    VARIANT_BOOL parsed = VARIANT_FALSE;
    Bstr content(wide(text));
    hr = fragment->loadXML(content.get(), &parsed);
    // loadXML reports text that is not well formed with S_FALSE, which FAILED would not catch, so
    // both hr and parsed are compared with their success values.
    if (hr != S_OK || parsed != VARIANT_TRUE) {
        quillmark::detail::ParseFailure failure = quillmark::detail::parseFailureOf(fragment.get());
        setErrMsg(
            "CXMLDOMUtils::%s -> error during loadXML, Code = 0x%x, Source = Line : %ld; Char : "
            "%ld, Error Description = %s",
            operation, static_cast<unsigned>(failure.code), static_cast<long>(failure.line),
            static_cast<long>(failure.position), failure.reason.c_str());
        return 17;
    }
    hr = fragment->get_documentElement(root.put());
    if (hr != S_OK || !root) {
        setErrMsg("CXMLDOMUtils::%s -> error %x during get_documentElement", operation,
                  static_cast<unsigned>(hr));
        return 3;
    }
    return 0;
}

// Shared start of the two add methods; operation is the method name put into the messages. Returns
// 19 both when no document is loaded and when the ID is not found. On success signature is not
// null and holds its own reference.
int CXMLDOMUtils::findSignature(const char* operation, const char* signatureId,
                                ComPtr<IXMLDOMNode>& signature) {
    if (!m_bXMLDocLoaded) {
        setErrMsg("CXMLDOMUtils::%s -> XML document not found", operation);
        return 19;
    }
    IXMLDOMNode* found = nullptr;
    if (int rc = getSigNodeBySigID(signatureId, &found); rc != 0) {
        return rc;
    }
    signature = ComPtr<IXMLDOMNode>::adopt(found);
    // A lookup that finds nothing still returns 0, so the node itself has to be tested.
    if (!signature) {
        setErrMsg("CXMLDOMUtils::%s -> Signature id=\"%s\" not found", operation,
                  signatureId ? signatureId : "");
        return 19;
    }
    return 0;
}

// Builds the Object completely, with its attributes and content, and appends it to the Signature
// as the last step. A failure before that, such as content that does not parse, leaves the
// document as it was.
int CXMLDOMUtils::addObjNode2SigNode(const char* signatureId, const char* objectDocContent,
                                     const char* objectId, const char* objectMime,
                                     const char* objectEncode) {
    try {
        ComPtr<IXMLDOMNode> signature;
        if (int rc = findSignature("addObjNode2SigNode", signatureId, signature); rc != 0) {
            return rc;
        }
        // Under an unprefixed Signature the Object takes no prefix either, so
        // it is in the Signature's (default) namespace.
        HRESULT hr = S_OK;
        std::string prefix = prefixOf(signature.get(), hr);
        // With the Signature prefix ds the element is named ds:Object, without a prefix just
        // Object.
        std::string name = prefix.empty() ? "Object" : prefix + ":Object";
        ComPtr<IXMLDOMElement> object;
        Bstr objectName = Bstr::fromUtf8(name);
        hr = m_pIDOMDocument->createElement(objectName.get(), object.put());
        if (hr != S_OK || !object) {
            setErrMsg("CXMLDOMUtils::addObjNode2SigNode -> error %x during CreateInstance 2",
                      static_cast<unsigned>(hr));
            return 2;
        }
        const std::pair<const wchar_t*, const char*> attributes[] = {
            {L"Id", objectId}, {L"Encoding", objectEncode}, {L"MimeType", objectMime}};
        // Attributes whose value is null or empty are left out instead of being written empty.
        for (const auto& [attributeName, value] : attributes) {
            if (given(value)) {
                Bstr nameText(attributeName);
                object->setAttribute(nameText.get(), Variant(wide(value).c_str()));
            }
        }
        ComPtr<IXMLDOMNode> appended;
        // The content becomes a single text node, so markup in it stays text: <a/> is written out
        // as &lt;a/&gt;.
        if (!isXmlMime(objectMime)) {
            ComPtr<IXMLDOMText> text;
            Bstr content(wide(objectDocContent));
            hr = m_pIDOMDocument->createTextNode(content.get(), text.put());
            if (hr != S_OK || !text) {
                setErrMsg("CXMLDOMUtils::addObjNode2SigNode -> error %x during createTextNode",
                          static_cast<unsigned>(hr));
                return 2;
            }
            hr = object->appendChild(text.get(), appended.put());
            if (hr != S_OK) {
                setErrMsg(
                    "CXMLDOMUtils::addObjNode2SigNode -> error %x during "
                    "pIDOMElementObj->appendChild 2",
                    static_cast<unsigned>(hr));
                return 3;
            }
        } else {
            ComPtr<IXMLDOMDocument> fragment;
            ComPtr<IXMLDOMElement> root;
            // XML content has to be a complete document with one root element. Only that root goes
            // into the Object; a declaration or comments outside it are left behind.
            if (int rc = parseFragment("addObjNode2SigNode", objectDocContent, fragment, root);
                rc != 0) {
                return rc;
            }
            hr = object->appendChild(root.get(), appended.put());
            if (hr != S_OK) {
                setErrMsg(
                    "CXMLDOMUtils::addObjNode2SigNode -> error %x during "
                    "pIDOMElementObj->appendChild 1",
                    static_cast<unsigned>(hr));
                return 3;
            }
        }
        // Drops the reference to the content node before the same pointer receives the next
        // result.
        appended.reset();
        hr = signature->appendChild(object.get(), appended.put());
        if (hr != S_OK) {
            setErrMsg(
                "CXMLDOMUtils::addObjNode2SigNode -> error %x during pIDOMNodeSig->appendChild",
                static_cast<unsigned>(hr));
            return 3;
        }
        return 0;
    } catch (...) {
        setErrMsg("CXMLDOMUtils::addObjNode2SigNode -> unknown error");
        return 99;
    }
}

// Adds a Reference given as XML text to SignedInfo. It is copied node by node instead of moved, as
// the Object content is, because its elements have to take the prefix that SignedInfo uses.
int CXMLDOMUtils::addRefNode2SigNode(const char* signatureId, const char* referenceTemplate) {
    try {
        ComPtr<IXMLDOMNode> signature;
        if (int rc = findSignature("addRefNode2SigNode", signatureId, signature); rc != 0) {
            return rc;
        }
        IXMLDOMNode* found = nullptr;
        if (int rc = getSigInfoNodeBySigNode(signature.get(), &found); rc != 0) {
            return rc;
        }
        ComPtr<IXMLDOMNode> signedInfo = ComPtr<IXMLDOMNode>::adopt(found);
        // A Signature without SignedInfo gives return code 0 and a null node, which becomes 19
        // here.
        if (!signedInfo) {
            setErrMsg("CXMLDOMUtils::addRefNode2SigNode -> SignedInfo not found");
            return 19;
        }
        HRESULT hr = S_OK;
        std::string prefix = prefixOf(signedInfo.get(), hr);
        if (hr != S_OK) {
            setErrMsg("CXMLDOMUtils::addRefNode2SigNode -> error %x during get_prefix",
                      static_cast<unsigned>(hr));
            return 3;
        }
        ComPtr<IXMLDOMDocument> fragment;
        ComPtr<IXMLDOMElement> root;
        if (int rc = parseFragment("addRefNode2SigNode", referenceTemplate, fragment, root);
            rc != 0) {
            return rc;
        }
        ComPtr<IXMLDOMNode> source;
        root.queryInterface(IID_IXMLDOMNode, source);
        // Not null, so the copy is appended to SignedInfo and the pointer itself does not change.
        IXMLDOMNode* parent = signedInfo.get();
        // An unprefixed SignedInfo gives unprefixed copies.
        return appendNewNodePrefixChanged(prefix.empty() ? nullptr : prefix.c_str(), source.get(),
                                          &parent);
    } catch (...) {
        setErrMsg("CXMLDOMUtils::addRefNode2SigNode -> unknown error");
        return 99;
    }
}

// Copies source and everything below it into m_pIDOMDocument and gives each element the new prefix
// in place of its own. With the prefix ds, Reference containing x:Transforms becomes ds:Reference
// containing ds:Transforms; a null prefix removes prefixes. If *parent is set the copy is appended
// to it, otherwise *parent receives the copy and the caller has to release it.
int CXMLDOMUtils::appendNewNodePrefixChanged(const char* prefix, IXMLDOMNode* source,
                                             IXMLDOMNode** parent) {
    try {
        DOMNodeType type = NODE_INVALID;
        // A null source gets an error code of its own, so it takes the same way out as a failed
        // call.
        HRESULT hr = source ? source->get_nodeType(&type) : E_INVALIDARG;
        if (hr != S_OK) {
            setErrMsg("CXMLDOMUtils::appendNewNodePrefixChanged -> error %x during get_nodeType",
                      static_cast<unsigned>(hr));
            return 3;
        }
        int pending = 0;
        ComPtr<IXMLDOMNode> copy;
        if (type == NODE_ELEMENT) {
            Bstr baseName;
            hr = source->get_baseName(baseName.put());
            if (hr == E_INVALIDARG) {
                setErrMsg(
                    "CXMLDOMUtils::appendNewNodePrefixChanged -> error %x during get_baseName",
                    static_cast<unsigned>(hr));
                return 3;
            }
            // The base name is the name without its prefix, so an old prefix cannot end up behind
            // the new one.
            std::wstring name = prefix ? wide(prefix) + L":" + std::wstring(baseName.view())
                                       : std::wstring(baseName.view());
            ComPtr<IXMLDOMElement> element;
            Bstr elementName(name);
            hr = m_pIDOMDocument->createElement(elementName.get(), element.put());
            if (hr != S_OK || !element) {
                setErrMsg(
                    "CXMLDOMUtils::appendNewNodePrefixChanged -> error %x during createElement",
                    static_cast<unsigned>(hr));
                return 2;
            }
            ComPtr<IXMLDOMNamedNodeMap> attributes;
            hr = source->get_attributes(attributes.put());
            if (hr != S_OK || !attributes) {
                setErrMsg(
                    "CXMLDOMUtils::appendNewNodePrefixChanged -> error %x during get_attributes",
                    static_cast<unsigned>(hr));
                return 3;
            }
            LONG count = 0;
            hr = attributes->get_length(&count);
            if (hr != S_OK) {
                setErrMsg("CXMLDOMUtils::appendNewNodePrefixChanged -> error %x during get_length",
                          static_cast<unsigned>(hr));
                return 3;
            }
            for (LONG i = 0; i < count; ++i) {
                ComPtr<IXMLDOMNode> attribute;
                Bstr attributeName;
                Variant value;
                // The chain stops at the first call that fails and remembers its name, so one
                // message serves all four steps. Attributes are set under their full node name, so
                // unlike elements they keep the prefix they had.
                const char* failed = nullptr;
                if ((hr = attributes->get_item(i, attribute.put())) != S_OK || !attribute) {
                    failed = "get_item";
                } else if ((hr = attribute->get_nodeName(attributeName.put())) != S_OK) {
                    failed = "get_nodeName";
                } else if ((hr = attribute->get_nodeValue(&value)) != S_OK) {
                    failed = "get_nodeValue";
                } else if ((hr = element->setAttribute(attributeName.get(), value)) != S_OK) {
                    failed = "setAttribute";
                }
                if (failed) {
                    setErrMsg("CXMLDOMUtils::appendNewNodePrefixChanged -> error %x during %s",
                              static_cast<unsigned>(hr), failed);
                    pending = 3;
                    break;
                }
            }
            element.queryInterface(IID_IXMLDOMNode, copy);
        } else if (type == NODE_TEXT) {
            Variant value;
            hr = source->get_nodeValue(&value);
            // bstrVal may be read only when the variant really holds a string, so the type is
            // tested along with hr.
            if (hr != S_OK || value.vt != VT_BSTR) {
                setErrMsg(
                    "CXMLDOMUtils::appendNewNodePrefixChanged -> error %x during get_nodeValue",
                    static_cast<unsigned>(hr));
                return 3;
            }
            ComPtr<IXMLDOMText> text;
            hr = m_pIDOMDocument->createTextNode(value.bstrVal, text.put());
            if (hr != S_OK || !text) {
                setErrMsg(
                    "CXMLDOMUtils::appendNewNodePrefixChanged -> error %x during createElement",
                    static_cast<unsigned>(hr));
                return 2;
            }
            // As in the element branch, copy ends up holding the new node through the common
            // interface, so the code below need not know its type.
            text.queryInterface(IID_IXMLDOMNode, copy);
        } else {
            // Comments, CDATA sections, processing instructions: not copied.
            return 0;
        }

        // The node is attached before its children are copied, so the tree grows from the top down
        // and nodes already added stay if a later one fails. In the other branch the new ComPtr
        // adds a reference, and detach hands that one to the caller while copy keeps its own.
        if (*parent) {
            ComPtr<IXMLDOMNode> appended;
            hr = (*parent)->appendChild(copy.get(), appended.put());
            if (hr != S_OK) {
                setErrMsg("CXMLDOMUtils::appendNewNodePrefixChanged -> error %x during appendChild",
                          static_cast<unsigned>(hr));
                return 3;
            }
        } else {
            *parent = ComPtr<IXMLDOMNode>(copy.get()).detach();
        }
        // A text node has no children to copy, so the recursion ends here.
        if (type != NODE_ELEMENT) {
            return pending;
        }

        bool copiedAny = false;
        const int rc =
            walkChildren(source, "appendNewNodePrefixChanged", "", [&](ComPtr<IXMLDOMNode>& child) {
                // A local pointer, because the method takes the address of one. It is not null, so
                // the child is appended under copy, and copy keeps its ownership.
                IXMLDOMNode* childParent = copy.get();
                copiedAny = true;
                return appendNewNodePrefixChanged(prefix, child.get(), &childParent);
            });
        if (rc != 0) {
            return rc;
        }
        return copiedAny ? 0 : pending;
    } catch (...) {
        setErrMsg("CXMLDOMUtils::appendNewNodePrefixChanged -> unknown error");
        return 99;
    }
}

// Searches in two steps, for KeyInfo among the children of the signature and for KeyValue among
// the children of KeyInfo, and removes the KeyValue. The rest of KeyInfo, such as certificate
// data, stays.
int CXMLDOMUtils::delKeyValueNodeBySigNode(IXMLDOMNode* signature) {
    try {
        if (!m_bXMLDocLoaded) {
            setErrMsg("CXMLDOMUtils::delKeyValueNodeBySigNode -> XML document not found");
            return 19;
        }
        // A failed check of a child gives -1: not found, not a process error.
        auto findChild = [&](IXMLDOMNode* parent, const char* name, const char* suffix,
                             ComPtr<IXMLDOMNode>& found) {
            return walkChildren(parent, "delKeyValueNodeBySigNode", suffix,
                                [&](ComPtr<IXMLDOMNode>& child) {
                                    bool isName = false;
                                    if (checkElementName(child.get(), name, &isName) != 0) {
                                        return -1;
                                    }
                                    if (!isName) {
                                        return 0;
                                    }
                                    // The node is moved into found, which keeps it alive after the
                                    // walk has ended.
                                    found = std::move(child);
                                    return kChildFound;
                                });
        };
        ComPtr<IXMLDOMNode> keyInfo;
        int rc = findChild(signature, "KeyInfo", "", keyInfo);
        // 3 is passed on as an error of the walk itself. Other results that yield no KeyInfo,
        // including a failed name check, become 19 below.
        if (rc == 3) {
            return 3;
        }
        if (rc != 0 || !keyInfo) {
            setErrMsg(
                "CXMLDOMUtils::delKeyValueNodeBySigNode -> keyinfo node not found in specific "
                "signature node");
            return 19;
        }
        ComPtr<IXMLDOMNode> keyValue;
        if (findChild(keyInfo.get(), "KeyValue", "2", keyValue) == 3) {
            return 3;
        }
        ComPtr<IXMLDOMNode> removed;
        // The result of the removal decides the return code, also when the search left keyValue
        // null. removed receives the detached node and releases it at the end of the method.
        HRESULT hr = keyInfo->removeChild(keyValue.get(), removed.put());
        if (hr != S_OK) {
            setErrMsg("CXMLDOMUtils::delKeyValueNodeBySigNode -> error %x during removeChild",
                      static_cast<unsigned>(hr));
            return 3;
        }
        return 0;
    } catch (...) {
        setErrMsg("CXMLDOMUtils::delKeyValueNodeBySigNode -> unknown error");
        return 99;
    }
}
