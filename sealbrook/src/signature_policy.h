// What Sealbrook agrees to sign: the Signature element's SignedInfo may name
// only the canonicalisation methods (inclusive and exclusive, 1.0 and 1.1,
// with and without comments), RSA with SHA-1 or SHA-2, SHA-1 and SHA-2
// digests, and the enveloped-signature, Base64 and canonicalisation
// transforms; every Reference URI is empty or "#id" naming one element of the
// document. Nothing outside the document is ever read.
#pragma once

#include <libxml/tree.h>
#include <xmlsec/xmldsig.h>

#include "result.h"
#include "xml_document.h"

namespace sealbrook {

// SEALBROOK_INCOMPLETE_SIGNATURE (SignedInfo, SignatureValue, a method or
// every Reference missing), SEALBROOK_ALGORITHM_REFUSED or
// SEALBROOK_URI_REFUSED; the element is not changed.
Outcome checkSignaturePolicy(const XmlDocument& document, xmlNode* signature);

// The same lists given to xmlsec, so that it refuses anything else too.
Outcome restrictToPolicy(xmlSecDSigCtx* context);

// Makes sure the Signature has KeyInfo/X509Data/X509Certificate for the
// signer certificate to be written into.
Outcome prepareKeyInfo(xmlNode* signature);

}  // namespace sealbrook
