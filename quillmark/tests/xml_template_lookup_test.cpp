// CXMLDOMUtils: the lookups of one XML-Signature element.
#include <string>
#include <vector>

#include "template_fixture.h"

namespace {

using keystead::com::Bstr;
using keystead::com::ComPtr;
using quillmark::testing::kPrefixedTemplate;
using quillmark::testing::TemplateTest;

// Spliced into the start tags below, where it binds the prefix ds to the XML-Signature namespace.
const char* const kDsig = "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"";

// The helpers read nodes through the DOM interfaces and not through CXMLDOMUtils, so that a lookup
// is not checked with its own code.
class TemplateLookup : public TemplateTest {
protected:
    static std::string nameOf(IXMLDOMNode* node) {
        Bstr name;
        EXPECT_EQ(node->get_nodeName(name.put()), S_OK);
        return name.utf8();
    }
    // The node has to be an element. The result of getAttribute is not looked at: without a string
    // in the variant the helper gives "", so a missing attribute reads like an empty one.
    static std::string attribute(IXMLDOMNode* node, const wchar_t* name) {
        ComPtr<IXMLDOMElement> element;
        EXPECT_EQ(node->QueryInterface(IID_IXMLDOMElement, element.putVoid()), S_OK);
        keystead::com::Variant value;
        Bstr attributeName(name);
        element->getAttribute(attributeName.get(), &value);
        return value.vt == VT_BSTR ? Bstr(value.bstrVal).utf8() : "";
    }
    // Needs a loaded document, since any code but 0 fails the test. A search that finds nothing
    // also gives 0, and the helper then returns a null pointer; a node that was found is owned by
    // the returned ComPtr.
    ComPtr<IXMLDOMNode> signature(CXMLDOMUtils& utils, const char* id = "sig") {
        IXMLDOMNode* found = nullptr;
        EXPECT_EQ(utils.getSigNodeBySigID(id, &found), 0) << utils.getErrMsg();
        return ComPtr<IXMLDOMNode>::adopt(found);
    }
};

// Elements that share an Id carry different `mark` values, which tell the test which of them came
// back.
struct IdCase {
    const char* name;
    const char* document;
    const char* id;
    const char* foundMark;  // the found element's "mark" attribute; NULL: none found
};

class NodeById : public TemplateLookup, public ::testing::WithParamInterface<IdCase> {};

TEST_P(NodeById, FirstInDocumentOrderParentBeforeChildrenExactText) {
    const IdCase& c = GetParam();
    CXMLDOMUtils utils;
    ASSERT_EQ(load(utils, c.document), 0) << utils.getErrMsg();
    IXMLDOMNode* found = nullptr;
    // Finding nothing is no failure: the call gives 0 and a null pointer, so this check holds for
    // every row of the table.
    ASSERT_EQ(utils.getNodeByID(c.id, nullptr, &found), 0) << utils.getErrMsg();
    ComPtr<IXMLDOMNode> node = ComPtr<IXMLDOMNode>::adopt(found);
    if (!c.foundMark) {
        EXPECT_EQ(node.get(), nullptr);
    } else {
        ASSERT_NE(node.get(), nullptr);
        EXPECT_EQ(attribute(node.get(), L"mark"), c.foundMark);
    }
}

// Document order decides, not depth: in DeepBeforeLaterSibling the c three levels down starts
// before d and wins. Ids are compared as parsed text, so a&amp;b is found by a&b, while case and
// blanks count; id and p:Id are other attributes than Id. An Id with both kinds of quotes matters
// because XPath 1.0 has no escape inside a literal, so such a value cannot be written as one.
INSTANTIATE_TEST_SUITE_P(
    Ids, NodeById,
    ::testing::Values(
        IdCase{"FirstOfTwo", "<r><a Id=\"x\" mark=\"1\"/><b Id=\"x\" mark=\"2\"/></r>", "x", "1"},
        IdCase{"ParentBeforeChild",
               "<r><a Id=\"x\" mark=\"outer\"><b Id=\"x\" mark=\"inner\"/></a></r>", "x", "outer"},
        IdCase{"DeepBeforeLaterSibling",
               "<r><a><b><c Id=\"x\" mark=\"deep\"/></b></a><d Id=\"x\" mark=\"late\"/></r>", "x",
               "deep"},
        IdCase{"OtherCase", "<r><a Id=\"X\" mark=\"1\"/></r>", "x", nullptr},
        IdCase{"LeadingBlank", "<r><a Id=\" x\" mark=\"1\"/></r>", "x", nullptr},
        IdCase{"TrailingBlank", "<r><a Id=\"x \" mark=\"1\"/></r>", "x", nullptr},
        IdCase{"LowerCaseAttributeName", "<r><a id=\"x\" mark=\"1\"/></r>", "x", nullptr},
        IdCase{"ChineseId", "<r><a Id=\"\xE7\xB0\xBD\" mark=\"1\"/></r>", "\xE7\xB0\xBD", "1"},
        IdCase{"PrefixedAttribute", "<r xmlns:p=\"urn:p\"><a p:Id=\"x\" mark=\"1\"/></r>", "x",
               nullptr},
        IdCase{"DoubleQuote", "<r><a Id='say \"x\"' mark=\"1\"/></r>", "say \"x\"", "1"},
        IdCase{"BothQuotes", "<r><a Id=\"it&apos;s &quot;x&quot;\" mark=\"1\"/></r>", "it's \"x\"",
               "1"},
        IdCase{"EntityInValue", "<r><a Id=\"a&amp;b\" mark=\"1\"/></r>", "a&b", "1"},
        IdCase{"NoSuchId", "<r><a Id=\"x\" mark=\"1\"/></r>", "y", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The Id is searched first and the element judged afterwards. If the first element with the Id is
// no Signature of the namespace, the search does not go on to a later one.
TEST_F(TemplateLookup, SignatureIsTheFirstElementWithTheIdInTheSignatureNamespace) {
    struct Case {
        const char* document;
        bool found;
    } cases[] = {
        {kPrefixedTemplate, true},
        // An Object with the Id comes first: nothing, although a Signature follows.
        {"<r><ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:Object "
         "Id=\"sig\"/></ds:Signature><ds:Signature "
         "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig\"/></r>",
         false},
        {"<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig\" Id=\"sig\"/>", false},
        {"<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig\"/>", true},
        {"<Signature Id=\"sig\"/>", false},
    };
    // The namespace must match to the last character: without its final '#' it is another one, and
    // no namespace at all fails too. The prefix does not matter, since ds: and the default
    // namespace are both found.
    for (const Case& c : cases) {
        CXMLDOMUtils utils;
        ASSERT_EQ(load(utils, c.document), 0) << c.document;
        EXPECT_EQ(signature(utils).get() != nullptr, c.found) << c.document;
    }
    // Without a document the lookup gives 19, which keeps "nothing loaded" apart from "nothing
    // found", where the code is 0.
    CXMLDOMUtils unloaded;
    IXMLDOMNode* found = nullptr;
    EXPECT_EQ(unloaded.getSigNodeBySigID("sig", &found), 19);
    EXPECT_STREQ(unloaded.getErrMsg(), "CXMLDOMUtils::getSigNodeBySigID -> XML document not found");
}

// The SignedInfo inside ds:Object comes first in the document but is a grandchild of the
// Signature, so it is passed over, as is the comment. Of the two direct children the earlier one
// is taken.
TEST_F(TemplateLookup, DirectChildrenOnlyAndTheFirstWins) {
    CXMLDOMUtils utils;
    ASSERT_EQ(load(utils, std::string("<ds:Signature ") + kDsig +
                              " Id=\"sig\"><ds:Object><ds:SignedInfo Id=\"deep\"/></ds:Object>"
                              "<!--c--><ds:SignedInfo Id=\"first\"/><ds:SignedInfo Id=\"second\"/>"
                              "</ds:Signature>"),
              0);
    ComPtr<IXMLDOMNode> sig = signature(utils);
    ASSERT_TRUE(sig);
    IXMLDOMNode* found = nullptr;
    ASSERT_EQ(utils.getSigInfoNodeBySigNode(sig.get(), &found), 0);
    ComPtr<IXMLDOMNode> signedInfo = ComPtr<IXMLDOMNode>::adopt(found);
    ASSERT_TRUE(signedInfo);
    EXPECT_EQ(attribute(signedInfo.get(), L"Id"), "first");
    // Still points to the node that signedInfo now owns; cleared so that the null checked below
    // cannot be confused with an old result.
    found = nullptr;
    EXPECT_EQ(utils.getSignatureValueNodeBySigNode(sig.get(), &found), 0);
    EXPECT_EQ(found, nullptr);  // none: 0 and no node
}

// The comment, the line break and ds:Other between the references are nodes of SignedInfo as well.
// They are skipped and not counted, so the count is 3 and the order that of the document.
TEST_F(TemplateLookup, ReferencesInDocumentOrder) {
    CXMLDOMUtils utils;
    ASSERT_EQ(load(utils, std::string("<ds:Signature ") + kDsig +
                              " Id=\"sig\"><ds:SignedInfo><ds:Reference URI=\"#a\"/><!--x-->"
                              "<ds:Reference URI=\"#b\"/>\n<ds:Other/><ds:Reference URI=\"#c\"/>"
                              "</ds:SignedInfo></ds:Signature>"),
              0);
    ComPtr<IXMLDOMNode> sig = signature(utils);
    IXMLDOMNode* found = nullptr;
    ASSERT_EQ(utils.getSigInfoNodeBySigNode(sig.get(), &found), 0);
    ComPtr<IXMLDOMNode> signedInfo = ComPtr<IXMLDOMNode>::adopt(found);
    std::vector<ComPtr<IXMLDOMNode>> references;
    int count = -1;
    ASSERT_EQ(utils.getRefElmtAryBySignedInfo(signedInfo.get(), references, &count), 0);
    // Both sizes are asserted before the loop, which indexes the vector up to 2.
    ASSERT_EQ(count, 3);
    ASSERT_EQ(references.size(), 3u);
    const char* uris[] = {"#a", "#b", "#c"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(attribute(references[i].get(), L"URI"), uris[i]);
    }
}

// The two lengths are what the size query has to report, without a terminator. extPart begins with
// the hash, which is kept when the URI is split.
struct UriCase {
    const char* name;
    std::string uri;
    int uriLength;
    int extLength;
    std::string uriPart;
    std::string extPart;
};

class ReferenceUri : public TemplateLookup, public ::testing::WithParamInterface<UriCase> {};

TEST_P(ReferenceUri, SplitAtTheFirstHashThatIsNotFirst) {
    const UriCase& c = GetParam();
    CXMLDOMUtils utils;
    IXMLDOMNode* found = nullptr;
    ASSERT_EQ(load(utils, "<r><Reference Id=\"ref\" URI=\"" + c.uri + "\"/></r>"), 0);
    ASSERT_EQ(utils.getNodeByID("ref", nullptr, &found), 0);
    ComPtr<IXMLDOMNode> reference = ComPtr<IXMLDOMNode>::adopt(found);
    int uriLength = -1, extLength = -1;
    // With both buffers null the call stores the two lengths and copies nothing.
    ASSERT_EQ(utils.getRefURIEx(reference.get(), nullptr, &uriLength, nullptr, &extLength), 0);
    EXPECT_EQ(uriLength, c.uriLength);
    EXPECT_EQ(extLength, c.extLength);
    // One byte more than each length, filled with zeros. The sizes passed to the next call leave
    // that byte out, so it ends the text for c_str() whether or not the call writes a terminator.
    std::string uri(static_cast<std::size_t>(uriLength) + 1, '\0');
    std::string ext(static_cast<std::size_t>(extLength) + 1, '\0');
    ASSERT_EQ(utils.getRefURIEx(reference.get(), uri.data(), &uriLength, ext.data(), &extLength),
              0);
    EXPECT_EQ(uri.c_str(), c.uriPart);
    EXPECT_EQ(ext.c_str(), c.extPart);
    // An empty URI is left out, because a buffer one byte shorter would have the size -1. For the
    // others one byte too few gives 2, and the text names the first buffer.
    if (uriLength > 0) {
        int small = uriLength - 1;
        EXPECT_EQ(utils.getRefURIEx(reference.get(), uri.data(), &small, ext.data(), &extLength),
                  2);
        EXPECT_STREQ(utils.getErrMsg(),
                     "CXMLDOMUtils::getRefURIEx -> pchRefURI buffer size not enough");
    }
}

// In payment#order-12345 the hash stands at index 7, so the parts have 7 and 12 characters. In
// #abcd it stands at index 0 and does not split: all 5 characters are the URI and the second part
// is empty. 511 characters are the longest URI accepted; the next test refuses 512.
INSTANTIATE_TEST_SUITE_P(Uris, ReferenceUri,
                         ::testing::Values(UriCase{"WithFragment", "payment#order-12345", 7, 12,
                                                   "payment", "#order-12345"},
                                           UriCase{"SameDocument", "#abcd", 5, 0, "#abcd", ""},
                                           UriCase{"NoHash", "payment", 7, 0, "payment", ""},
                                           UriCase{"Empty", "", 0, 0, "", ""},
                                           UriCase{"Longest", std::string(511, 'u'), 511, 0,
                                                   std::string(511, 'u'), ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// A Reference without the attribute gives 17, whereas an empty URI attribute is accepted above
// with two lengths of 0.
TEST_F(TemplateLookup, ReferenceUriRefusals) {
    struct Case {
        std::string reference;
        int code;
        std::string text;
    } cases[] = {
        {"<Reference Id=\"ref\"/>", 17,
         "CXMLDOMUtils::getRefURIEx -> Reference doesn't have attribute URI"},
        {"<Reference Id=\"ref\" URI=\"" + std::string(512, 'u') + "\"/>", 2,
         "CXMLDOMUtils::getRefURIEx -> URI of 512 bytes, longer than 511"},
    };
    for (const Case& c : cases) {
        CXMLDOMUtils utils;
        ASSERT_EQ(load(utils, c.reference), 0);
        IXMLDOMNode* found = nullptr;
        ASSERT_EQ(utils.getNodeByID("ref", nullptr, &found), 0);
        ComPtr<IXMLDOMNode> reference = ComPtr<IXMLDOMNode>::adopt(found);
        int uriLength = 0, extLength = 0;
        // The URI of 512 bytes is refused here, in the size query, before any buffer is offered;
        // its 2 is the same code as that of a buffer too small, so the text tells them apart.
        EXPECT_EQ(utils.getRefURIEx(reference.get(), nullptr, &uriLength, nullptr, &extLength),
                  c.code);
        EXPECT_EQ(utils.getErrMsg(), c.text);
    }
}

// The call answers 0 and leaves the document as it was, which a comparison of the exported bytes
// before and after shows.
TEST_F(TemplateLookup, ChangeSingleReferenceUriChangesNothing) {
    CXMLDOMUtils utils;
    ASSERT_EQ(load(utils, "<Reference Id=\"ref\" URI=\"doc#x\"/>"), 0);
    std::string before = bytesOf(utils);
    IXMLDOMNode* found = nullptr;
    ASSERT_EQ(utils.getNodeByID("ref", nullptr, &found), 0);
    ComPtr<IXMLDOMNode> reference = ComPtr<IXMLDOMNode>::adopt(found);
    // The new URI differs from doc#x before the hash, so a replaced attribute would be seen in the
    // export.
    EXPECT_EQ(utils.changeSingleReferenceURI(reference.get(), "file:////tmp/doc.xml#x"), 0);
    EXPECT_EQ(bytesOf(utils), before);
}

}  // namespace
