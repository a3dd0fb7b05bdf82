/*
 * Completes a signature template: the token and certificate are checked, the XML is parsed and its
 * chosen Signature element held to policy, then xmlsec fills that element in place with a key
 * built over the token's. Each step's Outcome tests true on failure, so the first failing step
 * ends the call. The signed tree is written out as wide text only after signing has succeeded.
 */
#include "xml_signer.h"

#include <xmlsec/openssl/evp.h>
#include <xmlsec/openssl/x509.h>
#include <xmlsec/xmldsig.h>

#include "signature_policy.h"
#include "signer_certificate.h"
#include "token_rsa_key.h"
#include "xml_document.h"
#include "xml_owners.h"
#include "xmlsec_library.h"

namespace sealbrook {
namespace {

// An xmlsec key: the token's RSA key and the signer certificate, which
// KeyInfo's X509Data receives.
Outcome makeSigningKey(TokenRsaKey& tokenKey, const SignerCertificate& certificate,
                       XmlSecKeyPtr& out) {
    keystead::ossl::EvpPkeyPtr evp;
    if (Outcome failed = tokenKey.newEvpKey(evp)) {
        return failed;
    }
    // Adoption takes over the EVP key only on success, so the owner lets go after the check;
    // released earlier, a failed adoption would leak it. The key value and the certificate copy
    // below follow the same pattern.
    XmlSecKeyDataPtr value(xmlSecOpenSSLEvpKeyAdopt(evp.get()));
    if (!value) {
        return Outcome::failed(SEALBROOK_OUT_OF_MEMORY);
    }
    evp.release();
    XmlSecKeyPtr key(xmlSecKeyCreate());
    if (!key || xmlSecKeySetValue(key.get(), value.get()) < 0) {
        return Outcome::failed(SEALBROOK_OUT_OF_MEMORY);
    }
    value.release();
    xmlSecKeyDataPtr x509 = xmlSecKeyEnsureData(key.get(), xmlSecOpenSSLKeyDataX509Id);
    // xmlsec takes ownership of a certificate it adopts, so it gets a duplicate and the caller's
    // stays valid.
    keystead::ossl::X509Ptr copy(X509_dup(certificate.get()));
    if (x509 == nullptr || !copy || xmlSecOpenSSLKeyDataX509AdoptCert(x509, copy.get()) < 0) {
        return Outcome::failed(SEALBROOK_OUT_OF_MEMORY);
    }
    copy.release();
    out = std::move(key);
    return Outcome::ok();
}

}  // namespace

Outcome signDocument(const SignRequest& request, wchar_t** signedXml) {
    *signedXml = nullptr;
    if (!ensureXmlSecLibrary()) {
        return Outcome::failed(SEALBROOK_INTERNAL_ERROR);
    }
    // Declared before the other owners, so it is destroyed last and their clean-up is silenced
    // too.
    QuietXmlErrors quiet;

    SignerCertificate certificate;
    if (Outcome failed = SignerCertificate::fromBase64(request.signerCertB64, certificate)) {
        return failed;
    }
    // The token is asked first: a session or key that cannot sign is
    // reported before a large document is read.
    TokenRsaKey tokenKey(request.functions, request.session, request.privateKey, certificate);
    if (Outcome failed = tokenKey.check()) {
        return failed;
    }

    XmlDocument document;
    if (Outcome failed = XmlDocument::parse(request.xml, request.xmlLength, document)) {
        return failed;
    }
    xmlNode* signature = nullptr;
    if (Outcome failed = document.findSignature(request.signatureId, &signature)) {
        return failed;
    }
    if (Outcome failed = checkSignaturePolicy(document, signature)) {
        return failed;
    }
    if (Outcome failed = prepareKeyInfo(signature)) {
        return failed;
    }

    XmlSecKeyPtr key;
    if (Outcome failed = makeSigningKey(tokenKey, certificate, key)) {
        return failed;
    }
    XmlSecDSigCtxPtr context(xmlSecDSigCtxCreate(nullptr));
    if (!context) {
        return Outcome::failed(SEALBROOK_OUT_OF_MEMORY);
    }
    if (Outcome failed = restrictToPolicy(context.get())) {
        return failed;
    }
    context->signKey = key.release();  // the context destroys it
    // A non-negative return says only that processing ran through; the status says whether a
    // signature was made.
    const bool completed = xmlSecDSigCtxSign(context.get(), signature) >= 0 &&
                           context->status == xmlSecDSigStatusSucceeded;
    // Asked before the general result, so the token's own reason reaches the caller instead of
    // SEALBROOK_SIGNING_FAILED.
    if (tokenKey.signingFailure()) {
        return tokenKey.signingFailure();
    }
    if (!completed) {
        return Outcome::failed(SEALBROOK_SIGNING_FAILED);
    }
    // The context's transforms hold buffers of the signed content.
    context.reset();
    // This frees the tree, so signature must not be used afterwards.
    return std::move(document).takeWideText(signedXml);
}

}  // namespace sealbrook
