// CXMLDOMUtils: finding the parts of one XML-Signature element.
#include <cstring>

#include "quillmark/xml_dom_utils.h"
#include "xml_dom_helpers.h"

using keystead::com::Bstr;
using keystead::com::ComPtr;
using keystead::com::Variant;
using quillmark::detail::wide;

namespace {

// The URI attribute's text had a buffer of this many bytes.
constexpr int kUriBufferSize = 512;

// A null wanted text matches nothing, not even an empty name. The comparison covers the whole text
// and is case-sensitive, so "signature" does not match "Signature". The conversion may throw,
// which the callers' catch blocks turn into 99.
bool sameText(const Bstr& value, const char* wanted) {
    return wanted && value.view() == wide(wanted);
}

}  // namespace

// The answer is set to false before the node is asked, so a caller that reads isName after code 3
// or 99 sees no match. isName itself must point to a bool.
int CXMLDOMUtils::checkNodeBaseName(IXMLDOMNode* node, const char* name, bool* isName) {
    try {
        *isName = false;
        Bstr baseName;
        // A null node takes the path of a failed call, with E_INVALIDARG in the text and code 3.
        // Only S_OK counts as an answer, so S_FALSE, which MSXML gives for a node without a name
        // such as text, is an error here too.
        HRESULT hr = node ? node->get_baseName(baseName.put()) : E_INVALIDARG;
        if (hr != S_OK) {
            setErrMsg("CXMLDOMUtils::checkNodeBaseName -> error %x during get_baseName",
                      static_cast<unsigned>(hr));
            return 3;
        }
        *isName = sameText(baseName, name);
        return 0;
    } catch (...) {
        setErrMsg("CXMLDOMUtils::checkNodeBaseName -> unknown error");
        return 99;
    }
}

// Works like checkNodeBaseName, but on the namespace. A prefix plays no part, because the URI that
// it is bound to is compared.
int CXMLDOMUtils::checkNameSpaceURI(IXMLDOMNode* node, const char* namespaceName,
                                    bool* inNamespace) {
    try {
        *inNamespace = false;
        Bstr uri;
        HRESULT hr = node ? node->get_namespaceURI(uri.put()) : E_INVALIDARG;
        // S_FALSE ends here as well, so a node that reports no namespace that way gives code 3 and
        // not a plain false.
        if (hr != S_OK) {
            setErrMsg("CXMLDOMUtils::checkNameSpaceURI -> error %x during get_namespaceURI",
                      static_cast<unsigned>(hr));
            return 3;
        }
        *inNamespace = sameText(uri, namespaceName);
        return 0;
    } catch (...) {
        setErrMsg("CXMLDOMUtils::checkNameSpaceURI -> unknown error");
        return 99;
    }
}

// One node of the search of getNodeByID and then its children.
int CXMLDOMUtils::walkForId(const std::wstring& id, IXMLDOMNode* node, IXMLDOMNode** found) {
    // A failure on this node is kept here instead of being returned at once, so that its children
    // are still searched.
    int pending = 0;
    bool isElement = false;
    if (checkNodeType(node, NODE_ELEMENT, &isElement) != 0) {
        pending = 3;
    } else if (isElement) {
        // Attributes are asked of elements only. The document node that a search without a start
        // begins with skips this block and goes straight on to its children.
        ComPtr<IXMLDOMNamedNodeMap> attributes;
        HRESULT hr = node->get_attributes(attributes.put());
        if (hr != S_OK || !attributes) {
            setErrMsg("CXMLDOMUtils::getNodeByID -> error %x during get_attributes",
                      static_cast<unsigned>(hr));
            pending = 3;
        } else {
            ComPtr<IXMLDOMNode> attribute;
            // The attribute name is matched as written, so "ID" or "id" does not count. An element
            // without the attribute is no error, and pending stays 0.
            Bstr name(L"Id");
            if (attributes->getNamedItem(name.get(), attribute.put()) == S_OK && attribute) {
                Variant value;
                hr = attribute->get_nodeValue(&value);
                if (hr != S_OK) {
                    setErrMsg("CXMLDOMUtils::getNodeByID -> error %x during get_nodeValue",
                              static_cast<unsigned>(hr));
                    pending = 3;
                } else if (value.vt == VT_BSTR &&
                           std::wstring_view(value.bstrVal, SysStringLen(value.bstrVal)) == id) {
                    // The caller gets a reference of its own and must release it. Returning here
                    // skips the children, so the first match in document order, parents before
                    // children, wins.
                    node->AddRef();
                    *found = node;
                    return 0;
                }
            }
        }
    }
    // A node with children answers for them; a failed check of a leaf
    // stands.
    bool searched = false;
    // The lambda relies on found pointing to null when the search starts. With a pointer already
    // there, the first child visited would end the walk as if it had matched.
    const int rc = walkChildren(node, "getNodeByID", "", [&](ComPtr<IXMLDOMNode>& child) {
        searched = true;
        // An error in one child's subtree ends the whole search, and later siblings are not
        // visited.
        if (int last = walkForId(id, child.get(), found); last != 0) {
            return last;
        }
        // walkForId answers 0 both for a match and for none, so the pointer tells them apart.
        // kChildFound stops this level, walkChildren turns it into 0, and the level above repeats
        // the test until the recursion has unwound.
        return *found ? kChildFound : 0;
    });
    if (rc != 0) {
        return rc;
    }
    // For example, an element whose get_attributes failed gives 3 when it is a leaf, but 0 when it
    // has two children that were searched without a match or an error.
    return searched ? 0 : pending;
}

// The visitor steers the loop by its answer: 0 goes on, kChildFound stops with success, and other
// values stop and are returned as the error. operation and suffix only fill the error texts, so
// the caller's name appears in them. Exceptions pass through to the caller.
int CXMLDOMUtils::walkChildren(IXMLDOMNode* parent, const char* operation, const char* suffix,
                               const std::function<int(ComPtr<IXMLDOMNode>& child)>& visit) {
    ComPtr<IXMLDOMNodeList> children;
    HRESULT hr = parent ? parent->get_childNodes(children.put()) : E_INVALIDARG;
    if (hr != S_OK || !children) {
        setErrMsg("CXMLDOMUtils::%s -> error %x during get_childNodes%s", operation,
                  static_cast<unsigned>(hr), suffix);
        return 3;
    }
    LONG length = 0;
    hr = children->get_length(&length);
    if (hr != S_OK) {
        setErrMsg("CXMLDOMUtils::%s -> error %x during get_length%s", operation,
                  static_cast<unsigned>(hr), suffix);
        return 3;
    }
    for (LONG i = 0; i < length; ++i) {
        ComPtr<IXMLDOMNode> child;
        // A child that the list does not hand over ends the walk early with 0, just as if the end
        // of the list had been reached.
        if (children->nextNode(child.put()) != S_OK || !child) {
            break;
        }
        // The child is passed as a reference to the smart pointer, so a visitor may detach or move
        // it to keep the node. Otherwise it is released at the end of this round.
        if (int answer = visit(child); answer != 0) {
            return answer == kChildFound ? 0 : answer;
        }
    }
    return 0;
}

int CXMLDOMUtils::checkElementName(IXMLDOMNode* node, const char* name, bool* matches) {
    *matches = false;
    bool isElement = false;
    if (int rc = checkNodeType(node, NODE_ELEMENT, &isElement); rc != 0) {
        return rc;
    }
    // The type is checked first because text and comment nodes between the elements have no base
    // name, and asking them would give code 3. They are simply no match.
    return isElement ? checkNodeBaseName(node, name, matches) : 0;
}

int CXMLDOMUtils::getNodeByID(const char* id, IXMLDOMNode* start, IXMLDOMNode** found) {
    try {
        ComPtr<IXMLDOMNode> node;
        if (!start) {
            if (!m_bXMLDocLoaded) {
                setErrMsg("CXMLDOMUtils::getNodeByID -> XML document not found");
                return 19;
            }
            m_pIDOMDocument.queryInterface(IID_IXMLDOMNode, node);
        } else {
            node = ComPtr<IXMLDOMNode>(start);
        }
        if (!id) {
            // An absent Id equals nothing: the search finds nothing.
            return 0;
        }
        // The same depth-first search as one query over the DOM's tree (no
        // node object per node visited); the walk stands in for an Id that
        // no XPath literal can quote, or a query the DOM does not answer.
        const std::string_view text(id);
        const char quote = text.find('"') == std::string_view::npos    ? '"'
                           : text.find('\'') == std::string_view::npos ? '\''
                                                                       : '\0';
        if (quote != '\0') {
            const std::string query =
                std::string("(descendant-or-self::*[@Id=") + quote + id + quote + "])[1]";
            Bstr expression = Bstr::fromUtf8(query);
            ComPtr<IXMLDOMNode> match;
            HRESULT hr = node->selectSingleNode(expression.get(), match.put());
            if (hr == S_OK || hr == S_FALSE) {
                *found = match.detach();
                return 0;
            }
        }
        return walkForId(wide(id), node.get(), found);
    } catch (...) {
        setErrMsg("CXMLDOMUtils::getNodeByID -> unknown error");
        return 99;
    }
}

int CXMLDOMUtils::getSigNodeBySigID(const char* signatureId, IXMLDOMNode** signature) {
    try {
        if (!m_bXMLDocLoaded) {
            setErrMsg("CXMLDOMUtils::getSigNodeBySigID -> XML document not found");
            return 19;
        }
        IXMLDOMNode* found = nullptr;
        if (int rc = getNodeByID(signatureId, nullptr, &found); rc != 0) {
            return rc;
        }
        // The search has already added a reference, so adopt takes it over without adding another.
        // Each early return below then releases the node.
        ComPtr<IXMLDOMNode> element = ComPtr<IXMLDOMNode>::adopt(found);
        if (!element) {
            return 0;
        }
        bool isSignature = false;
        if (int rc = checkNodeBaseName(element.get(), "Signature", &isSignature); rc != 0) {
            return rc;
        }
        // An Id that belongs to some other element gives 0 and leaves signature untouched, so the
        // caller has to set it to null beforehand to recognise "not found". A later element with
        // the same Id is not tried.
        if (!isSignature) {
            return 0;
        }
        bool inNamespace = false;
        if (int rc = checkNameSpaceURI(element.get(), kXmlSignatureNamespace, &inNamespace);
            rc != 0) {
            return rc;
        }
        if (inNamespace) {
            *signature = element.detach();
        }
        return 0;
    } catch (...) {
        setErrMsg("CXMLDOMUtils::getSigNodeBySigID -> unknown error");
        return 99;
    }
}

// The first direct child element named name, for the two single lookups.
int CXMLDOMUtils::findChildElement(IXMLDOMNode* parent, const char* name, IXMLDOMNode** found,
                                   const char* operation) {
    if (!m_bXMLDocLoaded) {
        setErrMsg("CXMLDOMUtils::%s -> XML document not found", operation);
        return 19;
    }
    // Only direct children are visited and only the base name is compared, so both SignedInfo and
    // ds:SignedInfo match. Without a match the answer is 0 and found keeps its old value; with
    // one, the reference passes to the caller.
    return walkChildren(parent, operation, "", [&](ComPtr<IXMLDOMNode>& child) {
        bool isName = false;
        if (int rc = checkElementName(child.get(), name, &isName); rc != 0) {
            return rc;
        }
        if (!isName) {
            return 0;
        }
        *found = child.detach();
        return kChildFound;
    });
}

int CXMLDOMUtils::getSigInfoNodeBySigNode(IXMLDOMNode* signature, IXMLDOMNode** signedInfo) {
    try {
        return findChildElement(signature, "SignedInfo", signedInfo, "getSigInfoNodeBySigNode");
    } catch (...) {
        setErrMsg("CXMLDOMUtils::getSigInfoNodeBySigNode -> unknown error");
        return 99;
    }
}

int CXMLDOMUtils::getSignatureValueNodeBySigNode(IXMLDOMNode* signature,
                                                 IXMLDOMNode** signatureValue) {
    try {
        return findChildElement(signature, "SignatureValue", signatureValue,
                                "getSignatureValueNodeBySigNode");
    } catch (...) {
        setErrMsg("CXMLDOMUtils::getSignatureValueNodeBySigNode -> unknown error");
        return 99;
    }
}

int CXMLDOMUtils::getRefElmtAryBySignedInfo(IXMLDOMNode* signedInfo,
                                            std::vector<ComPtr<IXMLDOMNode>>& list, int* count) {
    // Collected in a local list first, so the caller's list is replaced in one step and not filled
    // while the walk may still fail.
    std::vector<ComPtr<IXMLDOMNode>> found;
    try {
        if (!m_bXMLDocLoaded) {
            setErrMsg("CXMLDOMUtils::getRefElmtAryBySignedInfo -> XML document not found");
            return 19;
        }
        // A child list that cannot be had leaves list and count alone; a
        // failed check ends the walk with the References found so far.
        bool walked = false;
        const int rc = walkChildren(
            signedInfo, "getRefElmtAryBySignedInfo", "", [&](ComPtr<IXMLDOMNode>& child) {
                walked = true;
                bool isReference = false;
                if (int check = checkElementName(child.get(), "Reference", &isReference);
                    check != 0) {
                    return check;
                }
                if (isReference) {
                    // Moving the pointer hands its reference to the list, so the node outlives
                    // this round of the loop.
                    found.push_back(std::move(child));
                }
                return 0;
            });
        // If two References are followed by a child whose check fails, walked is true, so count
        // becomes 2 and that check's code is still returned. A SignedInfo without children gives 0
        // and count 0.
        if (rc != 0 && !walked) {
            return rc;
        }
        *count = static_cast<int>(found.size());
        list = std::move(found);
        return rc;
    } catch (const std::bad_alloc&) {
        setErrMsg(
            "CXMLDOMUtils::getRefElmtAryBySignedInfo -> Array of Reference Element buffer memory "
            "allocation failed");
        list.clear();
        *count = 0;
        return 2;
    } catch (...) {
        setErrMsg("CXMLDOMUtils::getRefElmtAryBySignedInfo -> unknown error");
        return 99;
    }
}

int CXMLDOMUtils::getRefURIEx(IXMLDOMNode* reference, char* pchRefURI, int* uriLength,
                              char* pchRefURIExt, int* extLength) {
    try {
        ComPtr<IXMLDOMNamedNodeMap> attributes;
        HRESULT hr = reference ? reference->get_attributes(attributes.put()) : E_INVALIDARG;
        if (hr != S_OK || !attributes) {
            setErrMsg("CXMLDOMUtils::getRefURIEx -> error %x during get_attributes",
                      static_cast<unsigned>(hr));
            return 3;
        }
        ComPtr<IXMLDOMNode> attribute;
        Bstr name(L"URI");
        if (attributes->getNamedItem(name.get(), attribute.put()) != S_OK || !attribute) {
            setErrMsg("CXMLDOMUtils::getRefURIEx -> Reference doesn't have attribute URI");
            return 17;
        }
        Variant value;
        hr = attribute->get_nodeValue(&value);
        if (hr != S_OK || value.vt != VT_BSTR) {
            setErrMsg("CXMLDOMUtils::getRefURIEx -> error %x during get_nodeValue",
                      static_cast<unsigned>(hr));
            return 3;
        }
        // The string is taken over from the variant, which is then marked empty. Without that mark
        // both owners would free the same BSTR.
        std::string uri = Bstr::adopt(value.bstrVal).utf8();
        value.vt = VT_EMPTY;
        // The URI had a buffer of 512 bytes: a longer one is refused, not cut.
        if (uri.size() >= static_cast<std::size_t>(kUriBufferSize) ||
            uri.find('\0') != std::string::npos) {
            setErrMsg("CXMLDOMUtils::getRefURIEx -> URI of %u bytes, longer than %d",
                      static_cast<unsigned>(uri.size()), kUriBufferSize - 1);
            return 2;
        }
        int n = static_cast<int>(uri.size());
        auto hash = uri.find('#');
        // Splits at the first '#', which stays with the second part: "order.xml#part1" has n = 15
        // and k = 9, giving "order.xml" and "#part1" of 6 bytes. A '#' at position 0, as in
        // "#obj", is not split off, and the whole text goes to the first part.
        if (hash != std::string::npos && hash >= 1) {
            int k = static_cast<int>(hash);
            // One missing buffer is enough to make this a question for the two lengths, and
            // nothing is copied.
            if (!pchRefURI || !pchRefURIExt) {
                *uriLength = k;
                *extLength = n - k;
                return 0;
            }
            // Both sizes are checked before the first copy, so a refusal leaves both buffers
            // unchanged.
            if (*uriLength < k) {
                setErrMsg("CXMLDOMUtils::getRefURIEx -> pchRefURI buffer size not enough");
                return 2;
            }
            if (*extLength < n - k) {
                setErrMsg("CXMLDOMUtils::getRefURIEx -> pchRefURIExt buffer size not enough");
                return 2;
            }
            // Exactly the two parts, however large the caller's buffers are.
            std::memcpy(pchRefURI, uri.data(), static_cast<std::size_t>(k));
            std::memcpy(pchRefURIExt, uri.data() + k, static_cast<std::size_t>(n - k));
            return 0;
        }
        *extLength = 0;
        if (!pchRefURI) {
            *uriLength = n;
            return 0;
        }
        if (*uriLength < n) {
            setErrMsg("CXMLDOMUtils::getRefURIEx -> pchRefURI buffer size not enough");
            return 2;
        }
        std::memcpy(pchRefURI, uri.c_str(), static_cast<std::size_t>(n) + 1);
        return 0;
    } catch (...) {
        setErrMsg("CXMLDOMUtils::getRefURIEx -> unknown error");
        return 99;
    }
}

int CXMLDOMUtils::changeSingleReferenceURI(IXMLDOMNode* /*reference*/, const char* /*uri*/) {
    return 0;
}
