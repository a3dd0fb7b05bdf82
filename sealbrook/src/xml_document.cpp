/*
 * Parses XML text into a libxml2 tree, finds elements in it by Id, and turns the tree back into
 * malloc'd wide text. parse() rejects a document type declaration, sets the source's XML
 * declaration aside and enters the Id attributes in libxml2's ID table. Values found on a second
 * attribute go into duplicateIds_, and elementWithId() gives no element for those. takeWideText()
 * must come last: it moves the tree out, so the object has nothing left to search.
 */
#include "xml_document.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/valid.h>
#include <libxml/xmlsave.h>
#include <xmlsec/strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace sealbrook {
namespace {

constexpr const char* kIdAttributes[] = {"Id", "ID", "id"};

// Next element in document order (depth first), without recursion: deep
// documents must not exhaust the stack.
xmlNode* nextElement(xmlNode* node, const xmlNode* root) {
    if (node->children != nullptr) {
        for (xmlNode* child = node->children; child != nullptr; child = child->next) {
            if (child->type == XML_ELEMENT_NODE) {
                return child;
            }
        }
    }
    // With no element child, climb and look for a following sibling at each level, stopping at the
    // root. In <a><b><c/></b><d/></a>, c has no sibling, so the walk climbs to b and returns d;
    // from d it climbs to a and ends.
    for (xmlNode* current = node; current != nullptr && current != root;
         current = current->parent) {
        for (xmlNode* sibling = current->next; sibling != nullptr; sibling = sibling->next) {
            if (sibling->type == XML_ELEMENT_NODE) {
                return sibling;
            }
        }
    }
    return nullptr;
}

template <typename Visit>
void forEachElement(xmlDoc* doc, Visit visit) {
    xmlNode* root = xmlDocGetRootElement(doc);
    for (xmlNode* node = root; node != nullptr; node = nextElement(node, root)) {
        visit(node);
    }
}

// The match is exact and without a namespace: Id, ID and id count, iD and wsu:Id do not.
bool isIdAttribute(const xmlAttr* attribute) {
    if (attribute->ns != nullptr) {
        return false;
    }
    const char* name = reinterpret_cast<const char*>(attribute->name);
    for (const char* idName : kIdAttributes) {
        if (std::strcmp(name, idName) == 0) {
            return true;
        }
    }
    return false;
}

std::string attributeValue(xmlDoc* doc, const xmlAttr* attribute) {
    // The 1 asks for entity references to be replaced by their text. A null answer is treated as
    // an empty value.
    XmlTextPtr value(xmlNodeListGetString(doc, attribute->children, 1));
    return value ? reinterpret_cast<const char*>(value.get()) : "";
}

// The XML declaration at the start of the text ("<?xml ... ?>"), after a
// UTF-8 byte order mark if there is one; empty when the text has none.
std::string declarationOf(std::string_view text) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (text.substr(0, kBom.size()) == kBom) {
        text.remove_prefix(kBom.size());
    }
    constexpr std::string_view kStart = "<?xml";
    // The size test also keeps text[kStart.size()] below within range.
    if (text.size() <= kStart.size() || text.substr(0, kStart.size()) != kStart) {
        return {};
    }
    // "<?xml-stylesheet" starts with the same five characters; only white space after them makes
    // it a declaration.
    const char after = text[kStart.size()];
    if (after != ' ' && after != '\t' && after != '\r' && after != '\n') {
        return {};
    }
    const std::size_t end = text.find("?>");
    return end == std::string_view::npos ? std::string() : std::string(text.substr(0, end + 2));
}

struct ParseState {
    bool sawDoctype = false;
};

// A document type declaration would bring entity and attribute declarations
// (and with them expansion bombs and external subsets): the parse stops at
// its first sign.
void stopAtDoctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    // libxml2 hands SAX callbacks the parser context itself as user data by default, and parse()
    // has put its ParseState in _private.
    auto* parser = static_cast<xmlParserCtxt*>(context);
    static_cast<ParseState*>(parser->_private)->sawDoctype = true;
    xmlStopParser(parser);
}

int appendToString(void* context, const char* bytes, int length) {
    static_cast<std::string*>(context)->append(bytes, static_cast<std::size_t>(length));
    // A smaller count would tell libxml2 that the write fell short.
    return length;
}

// Code points in UTF-8 text: every byte that is not a continuation byte.
std::size_t codePoints(std::string_view text) {
    // For example, C3 A9 (é) counts once: C3 is a lead byte, and A9 & 0xC0 is 0x80.
    std::size_t count = 0;
    for (char c : text) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

// UTF-8 (which libxml2 writes valid) into wide text at `out`, which has room
// for codePoints(text); the end of what was written, or nullptr on a
// malformed sequence.
wchar_t* decodeUtf8(std::string_view text, wchar_t* out) {
    // Each lead byte gives the top bits and each continuation byte six more. For E2 82 AC: 0x02,
    // then (0x02 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC, the euro sign. One wide
    // character is written per lead byte, so the output cannot exceed what codePoints() counted.
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            code = lead & 0x07;
        } else {
            return nullptr;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + extra >= text.size() && extra != 0) {
            return nullptr;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return nullptr;
            }
            code = (code << 6) | (next & 0x3F);
        }
        *out++ = static_cast<wchar_t>(code);
        i += extra + 1;
    }
    return out;
}

// The caller's text is malloc'd: owned until it is handed over.
void freeMalloced(void* block) noexcept {
    std::free(block);
}

}  // namespace

Outcome XmlDocument::parse(const char* text, std::size_t length, XmlDocument& out) {
    // xmlCtxtReadMemory takes the length as an int, so a longer text would be cut or turn negative
    // in the cast below.
    if (length > static_cast<std::size_t>(INT_MAX)) {
        return Outcome::failed(SEALBROOK_BAD_DOCUMENT);
    }
    XmlParserCtxtPtr parser(xmlNewParserCtxt());
    if (!parser || parser->sax == nullptr) {
        return Outcome::failed(SEALBROOK_OUT_OF_MEMORY);
    }
    ParseState state;
    // Must be set before the read starts, because stopAtDoctype writes through this pointer.
    parser->_private = &state;
    parser->sax->internalSubset = stopAtDoctype;
    // Blanks, comments and CDATA sections stay as they are: they are part
    // of what is signed.
    // Short text nodes kept inside their node: the signature only adds to the tree.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE |
                        XML_PARSE_COMPACT;
    XmlDocPtr doc(
        xmlCtxtReadMemory(parser.get(), text, static_cast<int>(length), nullptr, nullptr, options));
    // The flag is tested on its own, so a document with a DOCTYPE is refused whatever the stopped
    // parser returned.
    if (state.sawDoctype || !doc || !parser->wellFormed ||
        xmlDocGetRootElement(doc.get()) == nullptr) {
        return Outcome::failed(SEALBROOK_BAD_DOCUMENT);
    }
    out.doc_ = std::move(doc);
    out.declaration_ = declarationOf(std::string_view(text, length));
    out.sourceLength_ = length;
    // registerIds() only adds to this set, so values from an earlier parse into the same object
    // must go first.
    out.duplicateIds_.clear();
    out.registerIds();
    return Outcome::ok();
}

// The first attribute with a value stays in the ID table; a later one only marks the value as
// duplicate. The test is per attribute, not per element: one element with both Id="a" and id="a"
// already makes "a" ambiguous.
void XmlDocument::registerIds() {
    xmlDoc* doc = doc_.get();
    forEachElement(doc, [&](xmlNode* element) {
        for (xmlAttr* attribute = element->properties; attribute != nullptr;
             attribute = attribute->next) {
            if (!isIdAttribute(attribute)) {
                continue;
            }
            const std::string value = attributeValue(doc, attribute);
            const auto* name = reinterpret_cast<const xmlChar*>(value.c_str());
            xmlAttr* known = xmlGetID(doc, name);
            if (known == nullptr) {
                xmlAddID(nullptr, doc, name, attribute);
            } else if (known != attribute) {
                duplicateIds_.insert(value);
            }
        }
    });
}

// Compares the Id of each Signature element in the XML-DSig namespace directly, without the ID
// table. The walk goes on after a match so that a second one is counted: with none or several, the
// result is SEALBROOK_NO_SIGNATURE and a null pointer, never a choice between them.
Outcome XmlDocument::findSignature(const char* id, xmlNode** signature) const {
    *signature = nullptr;
    int found = 0;
    forEachElement(doc_.get(), [&](xmlNode* element) {
        if (element->ns == nullptr || !xmlStrEqual(element->name, xmlSecNodeSignature) ||
            !xmlStrEqual(element->ns->href, xmlSecDSigNs)) {
            return;
        }
        XmlTextPtr value(xmlGetNoNsProp(element, xmlSecAttrId));
        if (value && std::strcmp(reinterpret_cast<const char*>(value.get()), id) == 0) {
            ++found;
            *signature = element;
        }
    });
    if (found != 1) {
        *signature = nullptr;
        return Outcome::failed(SEALBROOK_NO_SIGNATURE);
    }
    return Outcome::ok();
}

// The ID table alone is not enough: for a repeated value it still answers with the first holder.
bool XmlDocument::resolvesUniquely(const std::string& id) const {
    return duplicateIds_.count(id) == 0 &&
           xmlGetID(doc_.get(), reinterpret_cast<const xmlChar*>(id.c_str())) != nullptr;
}

xmlNode* XmlDocument::elementWithId(const std::string& id) const {
    if (!resolvesUniquely(id)) {
        return nullptr;
    }
    const xmlAttr* attribute = xmlGetID(doc_.get(), reinterpret_cast<const xmlChar*>(id.c_str()));
    return attribute != nullptr ? attribute->parent : nullptr;
}

// Callable only on an rvalue, because it uses the document up, even when it fails. *text stays
// null until the whole text has been converted.
Outcome XmlDocument::takeWideText(wchar_t** text) && {
    *text = nullptr;
    std::string body;
    {
        // The tree belongs to this block, so its memory is released before the wide text is
        // allocated. `save` is declared later and so destroyed first: closing it flushes the last
        // output into `body` while the tree still exists.
        XmlDocPtr doc = std::move(doc_);
        duplicateIds_.clear();
        // About the size it was parsed from, so the text is not copied as it grows.
        body.reserve(sourceLength_ + kSignatureAllowance);
        // The body is written as UTF-8 whatever encoding the source named, since decodeUtf8()
        // reads nothing else. The declaration is left out here and the source's own is put in
        // front below.
        XmlSaveCtxtPtr save(xmlSaveToIO(appendToString, nullptr, &body, "UTF-8", XML_SAVE_NO_DECL));
        if (!save) {
            return Outcome::failed(SEALBROOK_OUT_OF_MEMORY);
        }
        if (xmlSaveDoc(save.get(), doc.get()) < 0) {
            return Outcome::failed(SEALBROOK_INTERNAL_ERROR);
        }
    }
    const std::string separator = declaration_.empty() ? "" : "\n";
    // One wchar_t, 32 bits on this platform, per code point, plus one for the terminator. The
    // three pieces counted here must be the ones decoded below, or the block would be the wrong
    // size.
    const std::size_t count = codePoints(declaration_) + separator.size() + codePoints(body) + 1;
    keystead::Owner<wchar_t, freeMalloced> owned(
        static_cast<wchar_t*>(std::malloc(count * sizeof(wchar_t))));
    wchar_t* block = owned.get();
    if (block == nullptr) {
        return Outcome::failed(SEALBROOK_OUT_OF_MEMORY);
    }
    wchar_t* end = decodeUtf8(declaration_, block);
    // A null `end` from one piece skips the rest, so a single test after the last is enough.
    end = end ? decodeUtf8(separator, end) : nullptr;
    end = end ? decodeUtf8(body, end) : nullptr;
    if (end == nullptr) {
        return Outcome::failed(SEALBROOK_INTERNAL_ERROR);
    }
    *end = L'\0';
    *text = owned.release();
    return Outcome::ok();
}

}  // namespace sealbrook
