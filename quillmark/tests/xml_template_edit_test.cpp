// CXMLDOMUtils: adding objects and references, removing KeyValue.
#include <string>

#include "template_fixture.h"

namespace {

using keystead::com::Bstr;
using keystead::com::ComPtr;
using quillmark::testing::kPrefixedTemplate;
using quillmark::testing::kUnprefixedTemplate;
using quillmark::testing::TemplateTest;

// Edits signature templates through CXMLDOMUtils and compares the serialised result with the
// expected text. Each case loads a template, finds the Signature by its Id, adds an Object or a
// Reference or removes a KeyValue, and exports the document again. Added elements take over the
// prefix and namespace of the signature they go into, whatever prefix they came with. In the tests
// of refused additions the document is exported before and after, to show that nothing was left
// half done.
const std::string kDsig = "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"";

class TemplateEdit : public TemplateTest {
protected:
    // Uses the wide export, so the result is UTF-8 whatever encoding the document declares. adopt
    // takes over the BSTR and frees it.
    static std::string xmlOf(CXMLDOMUtils& utils) {
        BSTR xml = nullptr;
        EXPECT_EQ(utils.getXDOMDocByString(&xml), 0) << utils.getErrMsg();
        return Bstr::adopt(xml).utf8();
    }
    // The Signature element's text as the wide export gives it.
    static std::string signatureXml(CXMLDOMUtils& utils) {
        std::string xml = xmlOf(utils);
        auto start = xml.find("<ds:Signature");
        if (start == std::string::npos) {
            start = xml.find("<Signature");
        }
        // rfind finds the end tag with or without a prefix, and 10 is the length of "Signature>",
        // so the cut ends just behind it. The document must contain a Signature element.
        return xml.substr(start, xml.rfind("Signature>") + 10 - start);
    }
};

// Built from kDsig when the program starts, so it has to stay below it: constants of one source
// file are initialised in the order of their definitions.
const std::string kSignatureStart = "<ds:Signature " + kDsig + " Id=\"sig\">";
// Repeats the children of the signature in kPrefixedTemplate as they are serialised; a change to
// that template has to be made here as well.
const std::string kSignatureBody =
    "<ds:SignedInfo><ds:CanonicalizationMethod "
    "Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
    "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>"
    "</ds:SignedInfo><ds:SignatureValue/>"
    "<ds:KeyInfo><ds:KeyName>k</ds:KeyName><ds:KeyValue/></ds:KeyInfo>";

// One call of addObjNode2SigNode and its result. A null or empty id or encoding stands for an
// attribute that is to be left out.
struct ObjectCase {
    const char* name;
    const char* content;
    const char* id;
    const char* mime;
    const char* encoding;
    std::string object;  // the Object element as it is then serialised
};

class AddObject : public TemplateEdit, public ::testing::WithParamInterface<ObjectCase> {};

TEST_P(AddObject, LastChildOfTheSignatureWithXmlOrTextContent) {
    const ObjectCase& c = GetParam();
    CXMLDOMUtils utils;
    ASSERT_EQ(load(utils, kPrefixedTemplate), 0);
    ASSERT_EQ(utils.addObjNode2SigNode("sig", c.content, c.id, c.mime, c.encoding), 0)
        << utils.getErrMsg();
    // The whole signature is compared, so the new Object has to be the last child, must not
    // declare the ds namespace again, and must leave its siblings as they were.
    EXPECT_EQ(signatureXml(utils), kSignatureStart + kSignatureBody + c.object + "</ds:Signature>");
}

// The declaration and the comment stand before the root element and must not reach the Object,
// which takes in the root alone. The &amp; shows that the content is neither unescaped nor escaped
// twice.
const char* const kOrder = "<?xml version=\"1.0\"?><!--c--><Pay a=\"1\"><To>B&amp;C</To></Pay>";

// The MIME type decides how content goes in. Exactly "text/xml" or "application/xml" has it parsed
// and added as elements; "Text/XML" or no type adds it as text, so <Pay/> becomes &lt;Pay/&gt;.
// Null content with a text type still gives an Object, written with a start and an end tag. The
// attributes come out in the order Id, Encoding, MimeType, which is not the order of the
// arguments.
INSTANTIATE_TEST_SUITE_P(
    Objects, AddObject,
    ::testing::Values(ObjectCase{"XmlContent", kOrder, "obj", "text/xml", "UTF-8",
                                 "<ds:Object Id=\"obj\" Encoding=\"UTF-8\" MimeType=\"text/xml\">"
                                 "<Pay a=\"1\"><To>B&amp;C</To></Pay></ds:Object>"},
                      ObjectCase{"ApplicationXml", "<Pay/>", nullptr, "application/xml", nullptr,
                                 "<ds:Object MimeType=\"application/xml\"><Pay/></ds:Object>"},
                      ObjectCase{"OtherLetterCaseIsText", "<Pay/>", "", "Text/XML", "",
                                 "<ds:Object MimeType=\"Text/XML\">&lt;Pay/&gt;</ds:Object>"},
                      ObjectCase{"NoMimeIsText", "a<b>&c", "o", nullptr, nullptr,
                                 "<ds:Object Id=\"o\">a&lt;b&gt;&amp;c</ds:Object>"},
                      ObjectCase{
                          "EmptyContent", nullptr, nullptr, "text/plain", "base64",
                          "<ds:Object Encoding=\"base64\" MimeType=\"text/plain\"></ds:Object>"}),
    [](const auto& info) { return std::string(info.param.name); });

// Content that does not parse gives 17, and so does an empty string under an XML type, as it has
// no root element. An Id that fits no signature gives 19. "order" does exist in the template, but
// on the Order element, so a matching Id alone is not enough.
TEST_F(TemplateEdit, RefusalsLeaveTheDocumentUnchanged) {
    struct Case {
        const char* signatureId;
        const char* content;
        const char* mime;
        int code;
        std::string text;  // its start
    } cases[] = {
        {"sig", "<Pay>", "text/xml", 17,
         "CXMLDOMUtils::addObjNode2SigNode -> error during loadXML, Code = 0x"},
        {"sig", "", "text/xml", 17,
         "CXMLDOMUtils::addObjNode2SigNode -> error during loadXML, Code = 0x"},
        {"nosuch", "<Pay/>", "text/xml", 19,
         "CXMLDOMUtils::addObjNode2SigNode -> Signature id=\"nosuch\" not found"},
        {"order", "x", nullptr, 19,
         "CXMLDOMUtils::addObjNode2SigNode -> Signature id=\"order\" not found"},
    };
    for (const Case& c : cases) {
        CXMLDOMUtils utils;
        ASSERT_EQ(load(utils, kPrefixedTemplate), 0);
        // Taken before the call, so that an Object added and then given up would show in the
        // comparison below.
        std::string before = xmlOf(utils);
        EXPECT_EQ(utils.addObjNode2SigNode(c.signatureId, c.content, "o", c.mime, nullptr), c.code);
        EXPECT_EQ(std::string(utils.getErrMsg()).rfind(c.text, 0), 0u) << utils.getErrMsg();
        EXPECT_EQ(xmlOf(utils), before);
    }
    // With no template loaded the answer is also 19, but the text names the document and not the
    // signature.
    CXMLDOMUtils unloaded;
    EXPECT_EQ(unloaded.addObjNode2SigNode("sig", "x", nullptr, nullptr, nullptr), 19);
    EXPECT_STREQ(unloaded.getErrMsg(),
                 "CXMLDOMUtils::addObjNode2SigNode -> XML document not found");
}

// The Reference is given without prefix or namespace and comes out with ds on each element. The
// comment, the CDATA section and the processing instruction are left out, while plain text is
// kept, including the line breaks and the indentation within Transforms.
TEST_F(TemplateEdit, ReferenceTakesTheSignedInfoPrefixAndDropsCommentsAndCData) {
    CXMLDOMUtils utils;
    ASSERT_EQ(load(utils, kPrefixedTemplate), 0);
    ASSERT_EQ(utils.addRefNode2SigNode(
                  "sig",
                  "<Reference URI=\"#order\"><!-- why --><Transforms>\n  <Transform "
                  "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>\n"
                  "</Transforms><![CDATA[x]]><DigestMethod "
                  "Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><DigestValue/>"
                  "<?pi x?></Reference>"),
              0)
        << utils.getErrMsg();
    std::string xml = signatureXml(utils);
    // The match starts at SignatureMethod and runs to the end tag of SignedInfo, which fixes the
    // place too: the Reference follows what was there and is the last child.
    EXPECT_NE(
        xml.find("<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>"
                 "<ds:Reference URI=\"#order\"><ds:Transforms>\n  <ds:Transform "
                 "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>\n"
                 "</ds:Transforms><ds:DigestMethod "
                 "Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><ds:DigestValue/>"
                 "</ds:Reference></ds:SignedInfo>"),
        std::string::npos)
        << xml;
    // The copies are in the signature's namespace, as a reader of the text sees them.
    ComPtr<IXMLDOMDocument> reread;
    ASSERT_EQ(createTemplateDocument(reread), S_OK);
    IXMLDOMNode* found = nullptr;
    ASSERT_EQ(utils.getSigNodeBySigID("sig", &found), 0);
    // The lookup hands out a reference that the caller must release; adopt takes it over without
    // adding another. The raw pointer is then cleared and used for the next lookup.
    ComPtr<IXMLDOMNode> signature = ComPtr<IXMLDOMNode>::adopt(found);
    found = nullptr;
    ASSERT_EQ(utils.getSigInfoNodeBySigNode(signature.get(), &found), 0);
    ComPtr<IXMLDOMNode> signedInfo = ComPtr<IXMLDOMNode>::adopt(found);
    ComPtr<IXMLDOMNode> reference;
    ASSERT_EQ(signedInfo->get_lastChild(reference.put()), S_OK);
    Bstr uri;
    // The given Reference was in no namespace, so this shows that the copy was created in the
    // signature's namespace and did not just get a name that begins with ds.
    ASSERT_EQ(reference->get_namespaceURI(uri.put()), S_OK);
    EXPECT_EQ(uri.utf8(), "http://www.w3.org/2000/09/xmldsig#");
}

// The opposite direction: the Reference arrives with the prefix ds and has to lose it, because the
// signature uses the default namespace.
TEST_F(TemplateEdit, UnprefixedSignatureGetsUnprefixedAdditionsInItsNamespace) {
    CXMLDOMUtils utils;
    ASSERT_EQ(load(utils, kUnprefixedTemplate), 0);
    std::string reference = "<ds:Reference " + kDsig + " URI=\"\"><ds:DigestValue/></ds:Reference>";
    ASSERT_EQ(utils.addRefNode2SigNode("sig", reference.c_str()), 0) << utils.getErrMsg();
    ASSERT_EQ(utils.addObjNode2SigNode("sig", "data", "o", nullptr, nullptr), 0)
        << utils.getErrMsg();
    // The xmlns:ds attribute stays on the copied Reference although no element uses it now:
    // attributes are copied as they are. The Reference goes into SignedInfo, the Object behind
    // SignatureValue.
    EXPECT_EQ(xmlOf(utils),
              "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig\"><SignedInfo>"
              "<Reference xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" URI=\"\"><DigestValue/>"
              "</Reference></SignedInfo><SignatureValue/><Object Id=\"o\">data</Object>"
              "</Signature>\n");
}

// The three ways to be refused: a fragment that does not parse gives 17, an unknown signature Id
// gives 19, and a signature without a SignedInfo to hold the Reference gives 19 with a text of its
// own.
TEST_F(TemplateEdit, ReferenceRefusals) {
    struct Case {
        const char* document;
        const char* signatureId;
        const char* reference;
        int code;
        std::string text;
    } cases[] = {
        {kPrefixedTemplate, "sig", "<Reference URI=\"\">", 17,
         "CXMLDOMUtils::addRefNode2SigNode -> error during loadXML, Code = 0x"},
        {kPrefixedTemplate, "nosuch", "<Reference/>", 19,
         "CXMLDOMUtils::addRefNode2SigNode -> Signature id=\"nosuch\" not found"},
        {"<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig\"/>", "sig",
         "<Reference/>", 19, "CXMLDOMUtils::addRefNode2SigNode -> SignedInfo not found"},
    };
    for (const Case& c : cases) {
        CXMLDOMUtils utils;
        ASSERT_EQ(load(utils, c.document), 0);
        std::string before = xmlOf(utils);
        EXPECT_EQ(utils.addRefNode2SigNode(c.signatureId, c.reference), c.code);
        EXPECT_EQ(std::string(utils.getErrMsg()).rfind(c.text, 0), 0u) << utils.getErrMsg();
        EXPECT_EQ(xmlOf(utils), before);
    }
}

// Without a KeyInfo the answer is 19. With a KeyInfo but no KeyValue the removal itself fails, and
// the answer is 3 with the error of removeChild. With two KeyValues one call removes the first: v
// goes and w stays, so a caller that wants both gone has to call again.
TEST_F(TemplateEdit, KeyValueRemoval) {
    struct Case {
        std::string signature;
        int code;
        std::string text;
        std::string after;
    } cases[] = {
        {"<ds:Signature " + kDsig + " Id=\"sig\"><ds:SignedInfo/></ds:Signature>", 19,
         "CXMLDOMUtils::delKeyValueNodeBySigNode -> keyinfo node not found in specific signature "
         "node",
         ""},
        {"<ds:Signature " + kDsig +
             " Id=\"sig\"><ds:KeyInfo><ds:KeyName/></ds:KeyInfo></ds:Signature>",
         3, "CXMLDOMUtils::delKeyValueNodeBySigNode -> error 80070057 during removeChild", ""},
        {"<ds:Signature " + kDsig +
             " Id=\"sig\"><ds:KeyInfo><ds:KeyName>n</ds:KeyName><ds:KeyValue>v</ds:KeyValue>"
             "<ds:KeyValue>w</ds:KeyValue></ds:KeyInfo></ds:Signature>",
         0, "",
         "<ds:Signature " + kDsig +
             " Id=\"sig\"><ds:KeyInfo><ds:KeyName>n</ds:KeyName><ds:KeyValue>w</ds:KeyValue>"
             "</ds:KeyInfo></ds:Signature>\n"},
    };
    for (const Case& c : cases) {
        CXMLDOMUtils utils;
        ASSERT_EQ(load(utils, c.signature), 0);
        IXMLDOMNode* found = nullptr;
        ASSERT_EQ(utils.getSigNodeBySigID("sig", &found), 0);
        ComPtr<IXMLDOMNode> signature = ComPtr<IXMLDOMNode>::adopt(found);
        EXPECT_EQ(utils.delKeyValueNodeBySigNode(signature.get()), c.code);
        // A refused case is judged by its text and a successful one by the document, so "after" is
        // left empty in the refused cases.
        if (c.code) {
            EXPECT_EQ(utils.getErrMsg(), c.text);
        } else {
            EXPECT_EQ(xmlOf(utils), c.after);
        }
    }
}

// appendNewNodePrefixChanged makes the copy with the new prefix. With no parent to append it to,
// it passes the copy to the caller, who then owns it.
TEST_F(TemplateEdit, CopyWithoutAParentHandsBackTheCopy) {
    CXMLDOMUtils utils;
    ASSERT_EQ(load(utils, kPrefixedTemplate), 0);
    ComPtr<IXMLDOMDocument> fragment;
    ASSERT_EQ(createTemplateDocument(fragment), S_OK);
    VARIANT_BOOL ok = VARIANT_FALSE;
    // Has a prefixed element, an element without a prefix, a prefixed attribute and text, to show
    // which of them the new prefix reaches.
    Bstr text(L"<p:A xmlns:p=\"urn:p\" p:x=\"1\">t<B/></p:A>");
    ASSERT_EQ(fragment->loadXML(text.get(), &ok), S_OK);
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(fragment->get_documentElement(root.put()), S_OK);
    IXMLDOMNode* copy = nullptr;
    ASSERT_EQ(utils.appendNewNodePrefixChanged("q", root.get(), &copy), 0) << utils.getErrMsg();
    ComPtr<IXMLDOMNode> owned = ComPtr<IXMLDOMNode>::adopt(copy);
    Bstr xml;
    ASSERT_EQ(owned->get_xml(xml.put()), S_OK);
    // Both elements take q, p:A as well as the plain B. The attribute p:x keeps its prefix, which
    // is why the declaration of p has to be copied along with it.
    EXPECT_EQ(xml.utf8(), "<q:A xmlns:p=\"urn:p\" p:x=\"1\">t<q:B/></q:A>");
}

}  // namespace
