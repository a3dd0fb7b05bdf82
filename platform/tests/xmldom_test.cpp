// The XML DOM: creation through COM, loads and their parse errors, the
// safety refusals, save round trips and the node operations a signature
// template needs.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/com.h"
#include "platform/com_support.h"
#include "platform/xmldom.h"
#include "testing/environment.h"

namespace {

using keystead::com::Bstr;
using keystead::com::ComPtr;
using keystead::com::Variant;

// Binary mode keeps line ends and zero bytes as they are, so results can be compared byte for
// byte. A file that cannot be opened reads as "".
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and a load
// that follows sees the whole file.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Each test runs between one CoInitialize and its CoUninitialize. Interface pointers are locals of
// the test bodies, so they are released before TearDown leaves the apartment.
class XmlDom : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitialize(nullptr);
        directory_ = keystead::testing::TestEnvironment::instance().makeDirectory("xml");
    }
    void TearDown() override { CoUninitialize(); }

    // With async off, load has finished by the time it returns and its result can be checked at
    // once. White space is preserved because the save cases compare exact bytes, indentation
    // included.
    static ComPtr<IXMLDOMDocument> newDocument() {
        ComPtr<IXMLDOMDocument> document;
        EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IXMLDOMDocument, document.putVoid()),
                  S_OK);
        document->put_async(VARIANT_FALSE);
        document->put_preserveWhiteSpace(VARIANT_TRUE);
        document->put_resolveExternals(VARIANT_FALSE);
        document->put_validateOnParse(VARIANT_FALSE);
        return document;
    }
    // Both the HRESULT and the out flag must report success. The flag starts as VARIANT_FALSE, so
    // a call that never writes it counts as a failed load.
    static bool loadXml(IXMLDOMDocument* document, const wchar_t* text) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        Bstr xml(text);
        HRESULT hr = document->loadXML(xml.get(), &ok);
        return hr == S_OK && ok == VARIANT_TRUE;
    }
    static bool loadFile(IXMLDOMDocument* document, const std::string& path) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        Variant source(Bstr::fromUtf8(path));
        HRESULT hr = document->load(source, &ok);
        return hr == S_OK && ok == VARIANT_TRUE;
    }
    static std::string xmlOf(IXMLDOMNode* node) {
        Bstr xml;
        EXPECT_EQ(node->get_xml(xml.put()), S_OK);
        return xml.utf8();
    }
    // Returns the bytes that reached the disk, not the document's text, so encoding and byte order
    // mark can be checked.
    static std::string saved(IXMLDOMDocument* document, const std::string& path) {
        Variant destination(Bstr::fromUtf8(path));
        EXPECT_EQ(document->save(destination), S_OK);
        return readFile(path);
    }
    // Expects a loaded document: after a failed load get_documentElement answers S_FALSE and the
    // check here fails.
    static ComPtr<IXMLDOMElement> root(IXMLDOMDocument* document) {
        ComPtr<IXMLDOMElement> element;
        EXPECT_EQ(document->get_documentElement(element.put()), S_OK);
        return element;
    }
    // Takes the getter as a pointer to member, so one helper reads names, prefixes, namespaces and
    // text. The getter must answer S_OK even where the value is empty, as for the prefix of an
    // unprefixed element.
    static std::string text(HRESULT (IXMLDOMNode::*get)(BSTR*), IXMLDOMNode* node) {
        Bstr value;
        EXPECT_EQ((node->*get)(value.put()), S_OK);
        return value.utf8();
    }

    std::string directory_;
};

// Leaves the apartment SetUp entered to see creation fail, then enters it again. The second
// CoInitialize is also what TearDown's CoUninitialize pairs with.
TEST_F(XmlDom, CreatedByItsClassInAnApartmentOnly) {
    CoUninitialize();
    ComPtr<IXMLDOMDocument> document;
    EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IXMLDOMDocument, document.putVoid()),
              CO_E_NOTINITIALIZED);
    CoInitialize(nullptr);
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               unknown.putVoid()),
              S_OK);
    ASSERT_EQ(unknown.queryInterface(IID_IXMLDOMDocument, document), S_OK);
    ComPtr<IXMLDOMNode> node;
    EXPECT_EQ(unknown.queryInterface(IID_IXMLDOMNode, node), S_OK);
    // The node and document interfaces are one pointer, so the document's method table must begin
    // with the node's methods.
    EXPECT_EQ(static_cast<void*>(node.get()), static_cast<void*>(document.get()));
    ComPtr<IXMLDOMElement> notAnElement;
    EXPECT_EQ(unknown.queryInterface(IID_IXMLDOMElement, notAnElement), E_NOINTERFACE);
    // A COM client finds members in their standard slots: loadXML follows
    // IUnknown's 3, IDispatch's 4, IXMLDOMNode's 36 and 22 of the
    // document's own.
    using LoadXml = HRESULT (*)(IXMLDOMDocument*, BSTR, VARIANT_BOOL*);
    // The first word of the object points to its method table. Slots count from zero, so the 3 + 4
    // + 36 + 22 = 65 methods before loadXML put it at index 65; adding or reordering a method
    // ahead of it breaks binary clients.
    auto table = *reinterpret_cast<void***>(document.get());
    VARIANT_BOOL ok = VARIANT_FALSE;
    Bstr xml(L"<a/>");
    EXPECT_EQ(reinterpret_cast<LoadXml>(table[3 + 4 + 36 + 22])(document.get(), xml.get(), &ok),
              S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
}

// One load and its expected outcome. The last three fields matter for failing loads, and a line of
// 0 means that neither line nor position is checked.
struct ParseCase {
    const char* name;
    std::string bytes;
    // True hands the raw bytes to load, where byte order marks and declared encodings count. False
    // converts them from UTF-8 to wide text for loadXML.
    bool fromFile;
    bool parses;
    LONG code;  // 0: any libxml2 parse code
    LONG line;
    LONG position;
};

class XmlDomParse : public XmlDom, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(XmlDomParse, ParsesOrReportsWhereItStopped) {
    const ParseCase& c = GetParam();
    ComPtr<IXMLDOMDocument> document = newDocument();
    bool parsed;
    if (c.fromFile) {
        std::string path = directory_ + "/case.xml";
        writeFile(path, c.bytes);
        parsed = loadFile(document.get(), path);
    } else {
        // The temporary Bstr lives until the end of the full statement, so the pointer taken from
        // it stays valid during the call.
        parsed = loadXml(document.get(), Bstr::fromUtf8(c.bytes).get());
    }
    ASSERT_EQ(parsed, c.parses);
    ComPtr<IXMLDOMParseError> error;
    ASSERT_EQ(document->get_parseError(error.put()), S_OK);
    // Starting at -1 keeps a getter that writes nothing from passing as code 0, which stands for
    // success.
    LONG code = -1, line = -1, position = -1;
    Bstr reason;
    error->get_errorCode(&code);
    error->get_line(&line);
    error->get_linepos(&position);
    error->get_reason(reason.put());
    // The parse error object exists after a good load too; its code is then 0.
    if (c.parses) {
        EXPECT_EQ(code, 0);
        return;
    }
    EXPECT_NE(code, 0);
    if (c.code) {
        EXPECT_EQ(code, c.code) << reason.utf8();
    } else {
        // Compares just the upper 16 bits, which mark the error as a parser code. The lower half
        // may hold any of them, so the cases do not depend on which one the parser picks.
        EXPECT_EQ(code & 0xFFFF0000, XMLDOM_E_PARSE_BASE) << reason.utf8();
    }
    if (c.line) {
        EXPECT_EQ(line, c.line) << reason.utf8();
        EXPECT_EQ(position, c.position) << reason.utf8();
    }
    EXPECT_FALSE(reason.utf8().empty());
    ComPtr<IXMLDOMElement> none;
    // A failed load leaves no partial tree behind: there is no document element to fetch.
    EXPECT_EQ(document->get_documentElement(none.put()), S_FALSE);
}

// Each entity repeats the one below it several times, so the expanded size multiplies at every
// level. The expected code is the one for a prohibited DTD, so the refusal is for the declaration
// and not for the size reached.
const std::string kLaughs =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n"
    "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
    "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
    "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n"
    "<!ENTITY lol9 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">\n"
    "]>\n<lolz>&lol9;</lolz>";

// Builds depth elements inside one another: nested(2) is "<a><a></a></a>". The cases use 256 and
// 257 to pin both sides of the depth limit.
std::string nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += "<a>";
    }
    for (int i = 0; i < depth; ++i) {
        text += "</a>";
    }
    return text;
}

// Lines and positions count from 1. "UnclosedTag" stops at 3, 5, just past the four characters of
// "</a>" on the third line; "BadCharacterInName" stops at 1, 5, on the digit itself. The UTF-16
// case passes its length, 10, because the text holds zero bytes that would otherwise end it. A DTD
// is refused whether internal or external, from a file or from text.
INSTANTIATE_TEST_SUITE_P(
    Loads, XmlDomParse,
    ::testing::Values(
        ParseCase{"Utf8Text", "<a>\xE7\xB0\xBD</a>", false, true, 0, 0, 0},
        ParseCase{"Big5DeclaredFile", "<?xml version=\"1.0\" encoding=\"Big5\"?><a>\xC3\xB1</a>",
                  true, true, 0, 0, 0},
        ParseCase{"Utf16FileWithMark", std::string("\xFF\xFE<\0a\0/\0>\0", 10), true, true, 0, 0,
                  0},
        ParseCase{"UnclosedTag", "<a>\n  <b>\n</a>", false, false, 0, 3, 5},
        ParseCase{"BadCharacterInName", "<a><1/></a>", false, false, 0, 1, 5},
        ParseCase{"UndefinedPrefix", "<a><x:b/></a>", false, false, 0, 0, 0},
        ParseCase{"UndefinedEntity", "<a>&nbsp;</a>", false, false, 0, 0, 0},
        ParseCase{"Empty", "", false, false, 0, 0, 0},
        ParseCase{"InternalDtd", "<!DOCTYPE a [<!ELEMENT a ANY>]><a/>", false, false,
                  XMLDOM_E_DTD_PROHIBITED, 0, 0},
        ParseCase{"ExternalEntity",
                  "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>", true, false,
                  XMLDOM_E_DTD_PROHIBITED, 0, 0},
        ParseCase{"ExternalDtd", "<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/a.dtd\"><a/>", true,
                  false, XMLDOM_E_DTD_PROHIBITED, 0, 0},
        ParseCase{"EntityBomb", kLaughs, false, false, XMLDOM_E_DTD_PROHIBITED, 0, 0},
        ParseCase{"DeepestAllowed", nested(256), false, true, 0, 0, 0},
        ParseCase{"TooDeep", nested(257), false, false, XMLDOM_E_TOO_DEEP, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(XmlDom, LoadRefusesWhatIsNotALocalFile) {
    ComPtr<IXMLDOMDocument> document = newDocument();
    // One document serves all three loads, so each failure must also replace the error left by the
    // one before. A directory counts as a source that cannot be opened, just as a missing file
    // does.
    for (const std::string& source :
         {std::string("http://127.0.0.1:9/a.xml"), directory_ + "/missing.xml", directory_}) {
        EXPECT_FALSE(loadFile(document.get(), source)) << source;
        ComPtr<IXMLDOMParseError> error;
        document->get_parseError(error.put());
        LONG code = 0;
        error->get_errorCode(&code);
        EXPECT_EQ(code, source.rfind("http", 0) == 0 ? XMLDOM_E_NOT_LOCAL : XMLDOM_E_CANNOT_OPEN);
    }
}

TEST_F(XmlDom, LargeTextNodesParse) {
    // Beyond libxml2's default limit of ten million bytes for one text node.
    std::string big(12 * 1024 * 1024, 'x');
    std::string path = directory_ + "/big.xml";
    writeFile(path, "<a>" + big + "</a>");
    ComPtr<IXMLDOMDocument> document = newDocument();
    ASSERT_TRUE(loadFile(document.get(), path));
    EXPECT_EQ(text(&IXMLDOMNode::get_text, root(document.get()).get()).size(), big.size());
}

// Works for ASCII only, where the high byte of each UTF-16 unit is zero: "<a" becomes 3C 00 61 00.
std::string utf16le(const std::string& ascii) {
    std::string bytes;
    for (char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

// The source and saved bytes differ where saving normalizes: a mark is dropped, and a line feed
// follows the declaration and the root element.
struct SaveCase {
    const char* name;
    std::string source;  // loaded from a file
    std::string saved;   // the exact bytes save writes
};

class XmlDomSave : public XmlDom, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(XmlDomSave, WritesTheDeclaredEncodingWithoutAMark) {
    const SaveCase& c = GetParam();
    std::string in = directory_ + "/in.xml";
    writeFile(in, c.source);
    ComPtr<IXMLDOMDocument> document = newDocument();
    ASSERT_TRUE(loadFile(document.get(), in));
    std::string out = saved(document.get(), directory_ + "/out.xml");
    EXPECT_EQ(out, c.saved);
    // And what was saved loads back to the same document.
    ComPtr<IXMLDOMDocument> again = newDocument();
    ASSERT_TRUE(loadFile(again.get(), directory_ + "/out.xml"));
    // Compares the serialized text of both documents, so a character lost in the saved encoding
    // would show even if the file parsed.
    EXPECT_EQ(xmlOf(again.get()), xmlOf(document.get()));
}

// The references in the last case have to be written back as references. A raw line feed or tab in
// an attribute is read as a space by an XML parser, and a raw carriage return in text is read as a
// line feed, so writing the characters themselves would change the document on the next load. In
// "Big5Kept" the line break after the declaration shrinks from CR LF to LF.
INSTANTIATE_TEST_SUITE_P(
    RoundTrips, XmlDomSave,
    ::testing::Values(
        SaveCase{"NoDeclarationIsUtf8", "<a>\xE7\xB0\xBD</a>", "<a>\xE7\xB0\xBD</a>\n"},
        SaveCase{"Big5Kept", "<?xml version=\"1.0\" encoding=\"Big5\"?>\r\n<a b=\"\xC3\xB1\"/>",
                 "<?xml version=\"1.0\" encoding=\"Big5\"?>\n<a b=\"\xC3\xB1\"/>\n"},
        SaveCase{"Utf8MarkDropped", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a/>\n"},
        SaveCase{"Utf16WithoutMark",
                 "\xFF\xFE" + utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>"),
                 utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<a/>\n")},
        SaveCase{"WhiteSpaceAndEscapesKept", "<a x=\"1&#10;2&#9;\">\n  <b>&lt;&amp;&#13;</b>\n</a>",
                 "<a x=\"1&#10;2&#9;\">\n  <b>&lt;&amp;&#13;</b>\n</a>\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Text given to loadXML is already wide, so its declaration does not affect how it is read, but it
// still picks the encoding of the saved file. U+7C3D thus becomes C3 B1 on disk, while get_xml
// gives the character itself, shown here as UTF-8 E7 B0 BD.
TEST_F(XmlDom, TextDocumentsSaveInTheirDeclaredEncoding) {
    ComPtr<IXMLDOMDocument> document = newDocument();
    ASSERT_TRUE(loadXml(document.get(), L"<?xml version=\"1.0\" encoding=\"Big5\"?><a>\u7c3d</a>"));
    EXPECT_EQ(saved(document.get(), directory_ + "/big5.xml"),
              "<?xml version=\"1.0\" encoding=\"Big5\"?>\n<a>\xC3\xB1</a>\n");
    // The wide text keeps the characters.
    EXPECT_EQ(xmlOf(document.get()),
              "<?xml version=\"1.0\" encoding=\"Big5\"?>\n<a>\xE7\xB0\xBD</a>\n");
}

TEST_F(XmlDom, NamesOfElementsAttributesAndDeclarations) {
    ComPtr<IXMLDOMDocument> document = newDocument();
    ASSERT_TRUE(loadXml(document.get(),
                        L"<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" "
                        L"xmlns=\"urn:d\" Id=\"s\"><Plain/><!--c--></ds:Signature>"));
    ComPtr<IXMLDOMElement> signature = root(document.get());
    EXPECT_EQ(text(&IXMLDOMNode::get_nodeName, signature.get()), "ds:Signature");
    EXPECT_EQ(text(&IXMLDOMNode::get_baseName, signature.get()), "Signature");
    EXPECT_EQ(text(&IXMLDOMNode::get_prefix, signature.get()), "ds");
    EXPECT_EQ(text(&IXMLDOMNode::get_namespaceURI, signature.get()),
              "http://www.w3.org/2000/09/xmldsig#");

    ComPtr<IXMLDOMNamedNodeMap> attributes;
    ASSERT_EQ(signature->get_attributes(attributes.put()), S_OK);
    LONG length = 0;
    attributes->get_length(&length);
    // Namespace declarations count as attributes here, so two of them and Id make 3. libxml2 keeps
    // declarations in a list apart from the attributes, so the map has to join the two.
    ASSERT_EQ(length, 3);
    // The columns are node name, value and base name. For "xmlns:ds" the base name is the declared
    // prefix, while a bare "xmlns" is its own base name.
    const char* expected[][3] = {{"xmlns:ds", "http://www.w3.org/2000/09/xmldsig#", "ds"},
                                 {"xmlns", "urn:d", "xmlns"},
                                 {"Id", "s", "Id"}};
    for (LONG i = 0; i < length; ++i) {
        ComPtr<IXMLDOMNode> attribute;
        ASSERT_EQ(attributes->get_item(i, attribute.put()), S_OK);
        DOMNodeType type = NODE_INVALID;
        attribute->get_nodeType(&type);
        EXPECT_EQ(type, NODE_ATTRIBUTE);
        EXPECT_EQ(text(&IXMLDOMNode::get_nodeName, attribute.get()), expected[i][0]);
        Variant value;
        ASSERT_EQ(attribute->get_nodeValue(&value), S_OK);
        EXPECT_EQ(Bstr::adopt(value.bstrVal).utf8(), expected[i][1]);
        // The adopted Bstr now owns the string and frees it. Marking the variant empty keeps its
        // destructor from freeing the same string again.
        value.vt = VT_EMPTY;
        EXPECT_EQ(text(&IXMLDOMNode::get_baseName, attribute.get()), expected[i][2]);
    }
    ComPtr<IXMLDOMNode> id;
    Bstr idName(L"Id");
    EXPECT_EQ(attributes->getNamedItem(idName.get(), id.put()), S_OK);
    Bstr missing(L"id");
    // Names are case sensitive, so "id" does not find "Id". A miss also leaves the out pointer
    // null, although the earlier lookup had filled it.
    EXPECT_EQ(attributes->getNamedItem(missing.get(), id.put()), S_FALSE);
    EXPECT_EQ(id.get(), nullptr);

    ComPtr<IXMLDOMNodeList> children;
    ASSERT_EQ(signature->get_childNodes(children.put()), S_OK);
    children->get_length(&length);
    EXPECT_EQ(length, 2);
    ComPtr<IXMLDOMNode> plain, comment, end;
    ASSERT_EQ(children->nextNode(plain.put()), S_OK);
    // An unprefixed element takes the default namespace, urn:d, and reports an empty prefix.
    EXPECT_EQ(text(&IXMLDOMNode::get_namespaceURI, plain.get()), "urn:d");
    EXPECT_EQ(text(&IXMLDOMNode::get_prefix, plain.get()), "");
    ASSERT_EQ(children->nextNode(comment.put()), S_OK);
    DOMNodeType type = NODE_INVALID;
    comment->get_nodeType(&type);
    EXPECT_EQ(type, NODE_COMMENT);
    // The list keeps its own position, and once past the last child nextNode answers S_FALSE with
    // a null node instead of an error.
    EXPECT_EQ(children->nextNode(end.put()), S_FALSE);
    EXPECT_EQ(end.get(), nullptr);
}

// Builds a ds:Object around an element parsed in another document and hangs it into a signature.
// Nodes change documents here without a separate import step.
TEST_F(XmlDom, AppendChildMovesAFragmentsElementIntoTheDocument) {
    ComPtr<IXMLDOMDocument> document = newDocument();
    ASSERT_TRUE(loadXml(document.get(),
                        L"<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
                        L"<ds:SignedInfo/></ds:Signature>"));
    ComPtr<IXMLDOMElement> fragmentRoot;
    {
        ComPtr<IXMLDOMDocument> fragment = newDocument();
        ASSERT_TRUE(loadXml(fragment.get(),
                            L"<Order xmlns:p=\"urn:p\" xml:lang=\"zh\"><p:Amount>12</p:Amount>"
                            L"<![CDATA[<x>]]></Order>"));
        fragmentRoot = root(fragment.get());
    }  // the fragment document's last reference is the node's
    ComPtr<IXMLDOMElement> object;
    Bstr objectName(L"ds:Object");
    ASSERT_EQ(document->createElement(objectName.get(), object.put()), S_OK);
    Bstr idName(L"Id");
    EXPECT_EQ(object->setAttribute(idName.get(), Variant(L"o1")), S_OK);
    ComPtr<IXMLDOMNode> added;
    // The fragment goes into the new element before that element joins the tree, so a whole
    // detached branch is then attached in one step.
    ASSERT_EQ(object->appendChild(fragmentRoot.get(), added.put()), S_OK);
    ComPtr<IXMLDOMNode> attached;
    ASSERT_EQ(root(document.get())->appendChild(object.get(), attached.put()), S_OK);
    // Dropping these references before the output is read shows that the tree keeps the moved
    // element by itself.
    fragmentRoot.reset();
    added.reset();

    EXPECT_EQ(xmlOf(document.get()),
              "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo/>"
              "<ds:Object Id=\"o1\"><Order xmlns:p=\"urn:p\" xml:lang=\"zh\">"
              "<p:Amount>12</p:Amount><![CDATA[<x>]]></Order></ds:Object></ds:Signature>\n");
    // Once attached, the made element's prefix is bound in its new scope.
    EXPECT_EQ(text(&IXMLDOMNode::get_namespaceURI, object.get()),
              "http://www.w3.org/2000/09/xmldsig#");
    EXPECT_EQ(text(&IXMLDOMNode::get_baseName, object.get()), "Object");

    // A qualified name that does not parse is refused.
    Bstr badName(L":Object");
    ComPtr<IXMLDOMElement> bad;
    // The part before the colon is empty, so ":Object" is not a qualified name.
    EXPECT_EQ(document->createElement(badName.get(), bad.put()), E_FAIL);
}

TEST_F(XmlDom, RemoveChildAndNodesOutliveTheirDocument) {
    // Declared outside the block so that it is the one reference left once the document pointer is
    // gone.
    ComPtr<IXMLDOMElement> keyInfo;
    {
        ComPtr<IXMLDOMDocument> document = newDocument();
        ASSERT_TRUE(loadXml(document.get(),
                            L"<KeyInfo><KeyName>k</KeyName><KeyValue>v</KeyValue></KeyInfo>"));
        keyInfo = root(document.get());
        // A later load replaces the tree; the node of the old tree still works.
        ASSERT_TRUE(loadXml(document.get(), L"<Other/>"));
    }
    ComPtr<IXMLDOMNode> keyValue;
    ASSERT_EQ(keyInfo->get_lastChild(keyValue.put()), S_OK);
    ComPtr<IXMLDOMNode> removed;
    EXPECT_EQ(keyInfo->removeChild(keyValue.get(), removed.put()), S_OK);
    // The out pointer is the very interface passed in, not a second wrapper for the same node.
    EXPECT_EQ(removed.get(), keyValue.get());
    EXPECT_EQ(xmlOf(keyInfo.get()), "<KeyInfo><KeyName>k</KeyName></KeyInfo>");
    EXPECT_EQ(xmlOf(removed.get()), "<KeyValue>v</KeyValue>");
    // Nothing to remove, or a node that is not a child: refused.
    EXPECT_EQ(keyInfo->removeChild(nullptr, removed.put()), E_INVALIDARG);
    // keyValue was detached above and no longer has keyInfo as its parent, so removing it twice is
    // an invalid argument.
    EXPECT_EQ(keyInfo->removeChild(keyValue.get(), removed.put()), E_INVALIDARG);
    // A node cannot be appended inside itself.
    ComPtr<IXMLDOMNode> keyName;
    ASSERT_EQ(keyInfo->get_firstChild(keyName.put()), S_OK);
    // keyInfo is the parent of keyName, and attaching it below its own child would close the tree
    // into a loop.
    EXPECT_EQ(keyName->appendChild(keyInfo.get(), removed.put()), E_FAIL);
}

// selectSingleNode: the first node of the XPath node set in document order,
// from the node it is asked on.
TEST_F(XmlDom, SelectSingleNodeGivesTheFirstInDocumentOrder) {
    ComPtr<IXMLDOMDocument> document = newDocument();
    ASSERT_TRUE(
        loadXml(document.get(),
                L"<r><a Id=\"x\" n=\"1\"><b Id=\"x\" n=\"2\"/></a><c Id=\"x\" n=\"3\"/></r>"));
    // One query and its outcome; xml is null where no node is expected.
    struct Case {
        const wchar_t* query;
        bool fromLastChild;  // asked on <c> instead of the document
        HRESULT hr;
        const char* xml;  // of the node found
    };
    for (const Case& c : {
             Case{L"(descendant-or-self::*[@Id=\"x\"])[1]", false, S_OK, "<a Id=\"x\" n=\"1\">"},
             Case{L"//*[@n=\"2\"]", false, S_OK, "<b Id=\"x\" n=\"2\"/>"},
             Case{L"descendant-or-self::*[@Id=\"x\"]", true, S_OK, "<c Id=\"x\" n=\"3\"/>"},
             Case{L"//*[@Id=\"y\"]", false, S_FALSE, nullptr},
             Case{L"count(//*)", false, E_FAIL, nullptr},
             Case{L"//*[", false, E_FAIL, nullptr},
         }) {
        ComPtr<IXMLDOMNode> from;
        if (c.fromLastChild) {
            ASSERT_EQ(root(document.get())->get_lastChild(from.put()), S_OK);
        } else {
            ASSERT_EQ(document->QueryInterface(IID_IXMLDOMNode, from.putVoid()), S_OK);
        }
        Bstr query(c.query);
        ComPtr<IXMLDOMNode> found;
        EXPECT_EQ(from->selectSingleNode(query.get(), found.put()), c.hr);
        if (c.xml) {
            ASSERT_TRUE(found);
            // Compares just the start of the text, because the found a also holds b and the table
            // gives only its opening tag.
            EXPECT_EQ(xmlOf(found.get()).rfind(c.xml, 0), 0u) << xmlOf(found.get());
        } else {
            EXPECT_FALSE(found);
        }
    }
}

// Text and attribute values are escaped by different rules. A double quote stays as it is in text
// but becomes &quot; in an attribute, where it would end the value, and a line feed in an
// attribute becomes &#10; so that it survives a reload.
TEST_F(XmlDom, TextNodesAndAttributesEscapeOnOutput) {
    ComPtr<IXMLDOMDocument> document = newDocument();
    ASSERT_TRUE(loadXml(document.get(), L"<a/>"));
    ComPtr<IXMLDOMText> text;
    Bstr content(L"<b>&\"");
    ASSERT_EQ(document->createTextNode(content.get(), text.put()), S_OK);
    ComPtr<IXMLDOMElement> a = root(document.get());
    ComPtr<IXMLDOMNode> added;
    ASSERT_EQ(a->appendChild(text.get(), added.put()), S_OK);
    Bstr name(L"v");
    ASSERT_EQ(a->setAttribute(name.get(), Variant(L"1<\"\n")), S_OK);
    EXPECT_EQ(xmlOf(a.get()), "<a v=\"1&lt;&quot;&#10;\">&lt;b&gt;&amp;\"</a>");
    DOMNodeType type = NODE_INVALID;
    added->get_nodeType(&type);
    EXPECT_EQ(type, NODE_TEXT);
    Variant value;
    ASSERT_EQ(a->getAttribute(name.get(), &value), S_OK);
    // Reading the attribute gives back the characters that were set; the escapes exist only in the
    // serialized form.
    EXPECT_EQ(Bstr::adopt(value.bstrVal).utf8(), "1<\"\n");
    value.vt = VT_EMPTY;
}

}  // namespace
