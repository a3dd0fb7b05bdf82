/*
 * Decides whether a Signature template may be signed and prepares it for signing. The tables of
 * algorithms serve twice: checkSignaturePolicy compares the template's Algorithm attributes with
 * them, and restrictToPolicy enables the same entries in an xmlsec context, so a change to a table
 * alters both. The check walks the element children in their fixed order and stops at the first
 * refusal, leaving the tree untouched. prepareKeyInfo is the part that changes the tree, adding
 * what is missing for the certificate.
 */
#include "signature_policy.h"

#include <xmlsec/openssl/crypto.h>
#include <xmlsec/strings.h>
#include <xmlsec/templates.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmltree.h>

#include <string>

namespace sealbrook {
namespace {

// Ties an algorithm's URI, which listed() compares, to the xmlsec transform that enable()
// registers. Both must mean the same algorithm, or the two checks would disagree.
struct Method {
    const xmlChar* href;
    xmlSecTransformId (*id)();
};

// Canonicalisation: in CanonicalizationMethod and as a Reference transform.
const Method kCanonicalisations[] = {
    {xmlSecHrefC14N, xmlSecTransformInclC14NGetKlass},
    {xmlSecHrefC14NWithComments, xmlSecTransformInclC14NWithCommentsGetKlass},
    {xmlSecHrefC14N11, xmlSecTransformInclC14N11GetKlass},
    {xmlSecHrefC14N11WithComments, xmlSecTransformInclC14N11WithCommentsGetKlass},
    {xmlSecHrefExcC14N, xmlSecTransformExclC14NGetKlass},
    {xmlSecHrefExcC14NWithComments, xmlSecTransformExclC14NWithCommentsGetKlass},
};
// Accepted as Reference transforms only; CanonicalizationMethod is compared with
// kCanonicalisations alone.
const Method kOtherTransforms[] = {
    {xmlSecHrefEnveloped, xmlSecTransformEnvelopedGetKlass},
    {xmlSecHrefBase64, xmlSecTransformBase64GetKlass},
};
// MD5 is left out: its collisions let a second document share a signature.
const Method kDigests[] = {
    {xmlSecHrefSha1, xmlSecOpenSSLTransformSha1GetKlass},
    {xmlSecHrefSha224, xmlSecOpenSSLTransformSha224GetKlass},
    {xmlSecHrefSha256, xmlSecOpenSSLTransformSha256GetKlass},
    {xmlSecHrefSha384, xmlSecOpenSSLTransformSha384GetKlass},
    {xmlSecHrefSha512, xmlSecOpenSSLTransformSha512GetKlass},
};
// These use PKCS #1 v1.5 padding, the one padding that TokenRsaKey::privateEncrypt accepts. A
// method with another padding would need a change there too.
const Method kSignatureMethods[] = {
    {xmlSecHrefRsaSha1, xmlSecOpenSSLTransformRsaSha1GetKlass},
    {xmlSecHrefRsaSha224, xmlSecOpenSSLTransformRsaSha224GetKlass},
    {xmlSecHrefRsaSha256, xmlSecOpenSSLTransformRsaSha256GetKlass},
    {xmlSecHrefRsaSha384, xmlSecOpenSSLTransformRsaSha384GetKlass},
    {xmlSecHrefRsaSha512, xmlSecOpenSSLTransformRsaSha512GetKlass},
};

// The comparison is exact, letter case and blanks included. A missing Algorithm arrives as an
// empty string, equals no entry and is refused.
template <std::size_t N>
bool listed(const Method (&methods)[N], const xmlChar* href) {
    for (const Method& method : methods) {
        if (xmlStrEqual(method.href, href)) {
            return true;
        }
    }
    return false;
}

using Enable = int (*)(xmlSecDSigCtx*, xmlSecTransformId);

// Stops at the first failure and leaves the earlier entries enabled, so the context is not to be
// used after false.
template <std::size_t N>
bool enable(xmlSecDSigCtx* context, Enable enableOne, const Method (&methods)[N]) {
    for (const Method& method : methods) {
        if (enableOne(context, method.id()) < 0) {
            return false;
        }
    }
    return true;
}

// Takes null, so that callers can pass the result of a sibling search directly; true therefore
// also proves that the node exists. The namespace is compared, not the prefix.
bool isDSig(const xmlNode* node, const xmlChar* name) {
    return node != nullptr && node->type == XML_ELEMENT_NODE &&
           xmlSecCheckNodeName(const_cast<xmlNode*>(node), name, xmlSecDSigNs);
}

// Returns the given node itself if it is an element, otherwise the next sibling that is one,
// skipping text and comments. To advance, pass node->next: passing the current element would
// return it again and loop forever.
xmlNode* nextElement(xmlNode* node) {
    return xmlSecGetNextElementNode(node);
}

xmlNode* firstChild(xmlNode* node) {
    return xmlSecGetNextElementNode(node->children);
}

// The Algorithm attribute (empty when absent).
std::string algorithmOf(xmlNode* node) {
    // xmlGetNoNsProp returns an allocated copy, which the owner releases after the text has been
    // copied into the string.
    XmlTextPtr value(xmlGetNoNsProp(node, xmlSecAttrAlgorithm));
    return value ? reinterpret_cast<const char*>(value.get()) : "";
}

// The pointer lives only as long as the string. In asXml(algorithmOf(node)) the temporary lasts to
// the end of the full expression, which is enough for a call but not for a stored pointer.
const xmlChar* asXml(const std::string& text) {
    return reinterpret_cast<const xmlChar*>(text.c_str());
}

// The element a Reference URI names: the root element for an empty URI, or
// the one element "#" and an Id names. XPointer forms ("#xpointer(...)")
// are evaluated as XPath and are refused, as is any other URI (null).
xmlNode* referencedElement(const XmlDocument& document, xmlNode* reference) {
    XmlTextPtr uri(xmlGetNoNsProp(reference, xmlSecAttrURI));
    if (!uri) {
        return nullptr;
    }
    const std::string text = reinterpret_cast<const char*>(uri.get());
    if (text.empty()) {
        return xmlDocGetRootElement(document.get());
    }
    // A lone "#" names nothing and is refused by the length test; "#a" is the shortest that passes
    // and searches for the Id "a".
    if (text.size() < 2 || text[0] != '#' || text.find_first_of("()") != std::string::npos) {
        return nullptr;
    }
    return document.elementWithId(text.substr(1));
}

// Climbs the parent links from node, so the candidate may be node itself; a null node gives false.
bool isAncestorOrSelf(const xmlNode* candidate, const xmlNode* node) {
    for (; node != nullptr; node = node->parent) {
        if (node == candidate) {
            return true;
        }
    }
    return false;
}

// True when the referenced element takes in a part of the signature that
// is written during or after this reference's digest: a DigestValue of
// SignedInfo, or SignatureValue. Without the enveloped-signature transform
// such a reference could never verify.
bool coversItsOwnSignature(const xmlNode* target, xmlNode* signature) {
    // Both elements must exist, which checkSignaturePolicy has established before it reaches a
    // Reference. The three tests catch a target at or above SignedInfo, one inside it, and one at
    // or inside SignatureValue. A target above SignatureValue is also above SignedInfo, so the
    // first test covers it. An Object beside them passes.
    xmlNode* signedInfo = firstChild(signature);
    xmlNode* signatureValue = nextElement(signedInfo->next);
    return isAncestorOrSelf(target, signedInfo) || isAncestorOrSelf(signedInfo, target) ||
           isAncestorOrSelf(signatureValue, target);
}

// Reads the Reference's children in order: optional Transforms, then DigestMethod.
Outcome checkReference(const XmlDocument& document, xmlNode* signature, xmlNode* reference) {
    const xmlNode* target = referencedElement(document, reference);
    if (target == nullptr) {
        return Outcome::failed(SEALBROOK_URI_REFUSED);
    }
    bool enveloped = false;
    xmlNode* node = firstChild(reference);
    if (isDSig(node, xmlSecNodeTransforms)) {
        for (xmlNode* transform = firstChild(node); transform != nullptr;
             transform = nextElement(transform->next)) {
            if (!isDSig(transform, xmlSecNodeTransform)) {
                return Outcome::failed(SEALBROOK_INCOMPLETE_SIGNATURE);
            }
            const std::string algorithm = algorithmOf(transform);
            if (!listed(kCanonicalisations, asXml(algorithm)) &&
                !listed(kOtherTransforms, asXml(algorithm))) {
                return Outcome::failed(SEALBROOK_ALGORITHM_REFUSED);
            }
            enveloped = enveloped || xmlStrEqual(asXml(algorithm), xmlSecHrefEnveloped);
        }
        // Steps past Transforms. When there are none, node is still the first child, which must
        // then be DigestMethod itself.
        node = nextElement(node->next);
    }
    // Has to wait until the transforms are read: an empty URI takes in the whole document and is
    // accepted with enveloped-signature but refused without it.
    if (!enveloped && coversItsOwnSignature(target, signature)) {
        return Outcome::failed(SEALBROOK_URI_REFUSED);
    }
    if (!isDSig(node, xmlSecNodeDigestMethod)) {
        return Outcome::failed(SEALBROOK_INCOMPLETE_SIGNATURE);
    }
    if (!listed(kDigests, asXml(algorithmOf(node)))) {
        return Outcome::failed(SEALBROOK_ALGORITHM_REFUSED);
    }
    return Outcome::ok();
}

}  // namespace

// SignedInfo and SignatureValue must be the first two element children, in that order. The short
// circuit matters: signedInfo->next is read only once isDSig has shown that signedInfo is not
// null.
Outcome checkSignaturePolicy(const XmlDocument& document, xmlNode* signature) {
    xmlNode* signedInfo = firstChild(signature);
    if (!isDSig(signedInfo, xmlSecNodeSignedInfo) ||
        !isDSig(nextElement(signedInfo->next), xmlSecNodeSignatureValue)) {
        return Outcome::failed(SEALBROOK_INCOMPLETE_SIGNATURE);
    }
    xmlNode* canonicalisation = firstChild(signedInfo);
    if (!isDSig(canonicalisation, xmlSecNodeCanonicalizationMethod)) {
        return Outcome::failed(SEALBROOK_INCOMPLETE_SIGNATURE);
    }
    if (!listed(kCanonicalisations, asXml(algorithmOf(canonicalisation)))) {
        return Outcome::failed(SEALBROOK_ALGORITHM_REFUSED);
    }
    xmlNode* signatureMethod = nextElement(canonicalisation->next);
    if (!isDSig(signatureMethod, xmlSecNodeSignatureMethod)) {
        return Outcome::failed(SEALBROOK_INCOMPLETE_SIGNATURE);
    }
    if (!listed(kSignatureMethods, asXml(algorithmOf(signatureMethod)))) {
        return Outcome::failed(SEALBROOK_ALGORITHM_REFUSED);
    }
    // Whatever follows SignatureMethod must be a Reference, and at least one is required, since a
    // signature without References would cover no content.
    int references = 0;
    for (xmlNode* node = nextElement(signatureMethod->next); node != nullptr;
         node = nextElement(node->next)) {
        if (!isDSig(node, xmlSecNodeReference)) {
            return Outcome::failed(SEALBROOK_INCOMPLETE_SIGNATURE);
        }
        // An Outcome converts to true when it is a failure, so this branch is the refusal.
        if (Outcome refused = checkReference(document, signature, node)) {
            return refused;
        }
        ++references;
    }
    return references > 0 ? Outcome::ok() : Outcome::failed(SEALBROOK_INCOMPLETE_SIGNATURE);
}

Outcome restrictToPolicy(xmlSecDSigCtx* context) {
    // Only these two kinds of URI are let through, so xmlsec does not fetch files or network
    // addresses for a Reference.
    context->enabledReferenceUris =
        xmlSecTransformUriTypeEmpty | xmlSecTransformUriTypeSameDocument;
    // A context keeps separate lists for References and for SignedInfo; canonicalisation goes into
    // both, digests into the first and signature methods into the second. An empty list would let
    // xmlsec accept every transform it knows, so this must run before the context is used.
    const Enable reference = xmlSecDSigCtxEnableReferenceTransform;
    const Enable signature = xmlSecDSigCtxEnableSignatureTransform;
    const bool ok = enable(context, reference, kCanonicalisations) &&
                    enable(context, reference, kOtherTransforms) &&
                    enable(context, reference, kDigests) &&
                    enable(context, signature, kCanonicalisations) &&
                    enable(context, signature, kSignatureMethods);
    return ok ? Outcome::ok() : Outcome::failed(SEALBROOK_OUT_OF_MEMORY);
}

// Adds only the levels that are missing, so a template that already has them keeps its elements
// and a second call adds nothing.
Outcome prepareKeyInfo(xmlNode* signature) {
    xmlNode* keyInfo = xmlSecTmplSignatureEnsureKeyInfo(signature, nullptr);
    if (keyInfo == nullptr) {
        return Outcome::failed(SEALBROOK_OUT_OF_MEMORY);
    }
    xmlNode* x509Data = xmlSecFindChild(keyInfo, xmlSecNodeX509Data, xmlSecDSigNs);
    if (x509Data == nullptr) {
        x509Data = xmlSecTmplKeyInfoAddX509Data(keyInfo);
        if (x509Data == nullptr) {
            return Outcome::failed(SEALBROOK_OUT_OF_MEMORY);
        }
    }
    if (xmlSecFindChild(x509Data, xmlSecNodeX509Certificate, xmlSecDSigNs) == nullptr &&
        xmlSecTmplX509DataAddCertificate(x509Data) == nullptr) {
        return Outcome::failed(SEALBROOK_OUT_OF_MEMORY);
    }
    return Outcome::ok();
}

}  // namespace sealbrook
