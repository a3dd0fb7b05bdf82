// The document Sealbrook signs: parsed from the caller's narrow text with no
// DTD, no entity and no network, its Id attributes registered so that
// same-document references resolve, and written back as wide text.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <set>
#include <string>

#include "result.h"
#include "xml_owners.h"

namespace sealbrook {

class XmlDocument {
public:
    // SEALBROOK_BAD_DOCUMENT for text that is not well-formed XML or that
    // holds a document type declaration (refused before any of it is read).
    static Outcome parse(const char* text, std::size_t length, XmlDocument& out);

    xmlDoc* get() const { return doc_.get(); }

    // The one XML-Signature `Signature` element whose attribute Id is `id`;
    // SEALBROOK_NO_SIGNATURE when there is none or more than one.
    Outcome findSignature(const char* id, xmlNode** signature) const;

    // True when `id` names exactly one element through an Id, ID or id
    // attribute (or xml:id), so a "#id" reference means one thing.
    bool resolvesUniquely(const std::string& id) const;

    // The element that `id` names (see resolvesUniquely), or null.
    xmlNode* elementWithId(const std::string& id) const;

    // The document as NUL-terminated wide text in a malloc'd block: the XML
    // declaration exactly as it came (if it had one), then the document.
    // The tree is let go once it is serialised, before the wide block is
    // made, so the two never stand side by side; the document is empty
    // afterwards, whatever the outcome.
    Outcome takeWideText(wchar_t** text) &&;

private:
    void registerIds();

    // What a completed signature adds to a template, as a first guess.
    static constexpr std::size_t kSignatureAllowance = 64 * 1024;

    XmlDocPtr doc_;
    std::size_t sourceLength_ = 0;
    std::string declaration_;
    std::set<std::string> duplicateIds_;
};

}  // namespace sealbrook
