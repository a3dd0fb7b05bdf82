// The signing client's financial EDI road: the message edited by
// CFEDIMessage and its signed part signed on the digest road.
#include <cstdlib>
#include <cstring>
#include <utility>

#include "inkstone/fedi_message.h"
#include "inkstone/rsa_signature_client.h"
#include "toolkit/my_cert_context.h"

namespace {

// Runs one CFEDIMessage routine by its needed-length protocol: first for the
// length, then into a zeroed block of that length and a NUL. 0 with the
// result in *out; 2 when the block cannot be had; else the routine's code.
template <class Routine>
int runEdit(Routine routine, keystead::HeapPtr<char>* out) {
    int need = 0;
    // A null output asks for the length only; need then sizes the block and is handed in again
    // with it.
    if (int rc = routine(nullptr, &need)) {
        return rc;
    }
    // The extra byte keeps the text terminated even if the routine writes exactly need characters:
    // a need of 200 gives 201 zeroed bytes.
    keystead::HeapPtr<char> block(
        static_cast<char*>(std::calloc(static_cast<std::size_t>(need) + 1, 1)));
    if (!block) {
        return 2;
    }
    if (int rc = routine(block.get(), &need)) {
        return rc;
    }
    *out = std::move(block);
    return 0;
}

}  // namespace

// Works in four steps, each fed by the one before: write the signer's details into the message,
// take out the part to be signed, sign it, and put the signature into the edited message. The
// finished message ends up in m_pchResult.
int CRSASignatureClient::signFEDIMessage(const char* signerCertB64, const char* fediMessage) {
    try {
        // Drops an earlier result first, so a failure up to and including the signing step leaves
        // m_pchResult empty instead of holding an old signature.
        m_pchResult.reset();

        CMyCertContext certificate;
        if (int rc = certificate.setCertContext(signerCertB64, false)) {
            return fail(rc, "CRSASignatureClient::signFEDIMessage -> %s", certificate.getErrMsg());
        }
        const char* serialNumber = certificate.serialNumber();
        // A certificate without a CN is accepted and gives an empty name, unlike one without an O,
        // which is refused below.
        const char* subjectCN = certificate.subjectCN() != nullptr ? certificate.subjectCN() : "";
        const char* issuerO = certificate.issuerO();
        // Without the O the certificate segment cannot be written.
        if (issuerO == nullptr || *issuerO == '\0') {
            return fail(
                1, "CRSASignatureClient::signFEDIMessage -> can't find Issuer O of signerCert");
        }

        keystead::HeapPtr<char> toBeSigned;
        int rc = runEdit(
            [&](char* out, int* length) {
                return CFEDIMessage::setSignerInfo(fediMessage, serialNumber, subjectCN, issuerO, 8,
                                                   out, length);
            },
            &toBeSigned);
        if (rc == 2) {
            return fail(2,
                        "CRSASignatureClient::signFEDIMessage -> pchToBeSignFediMsg buffer memory "
                        "allocation failed");
        }
        if (rc != 0) {
            return fail(rc, "CRSASignatureClient::signFEDIMessage -> %s",
                        CFEDIMessage::getErrMsg());
        }

        keystead::HeapPtr<char> data;
        rc = runEdit(
            [&](char* out, int* length) {
                // Reads from the edited message, not from fediMessage, so setSignerInfo has to
                // come first.
                return CFEDIMessage::getDataToBeSign(toBeSigned.get(), out, length);
            },
            &data);
        if (rc == 2) {
            return fail(2,
                        "CRSASignatureClient::signFEDIMessage -> pchDataToBeSign buffer memory "
                        "allocation failed");
        }
        if (rc != 0) {
            return fail(rc, "CRSASignatureClient::signFEDIMessage -> %s",
                        CFEDIMessage::getErrMsg());
        }

        // The digest method is fixed to SHA1 here. Module name check, login and PIN caching are
        // those of the digest road, and its hex signature arrives in m_pchResult.
        if (int code = signPKCS1ByCAPI(signerCertB64, "SHA1", data.get())) {
            // Returned without calling fail again, so a message set on the digest road is kept.
            return code;
        }

        keystead::HeapPtr<char> signedMessage;
        rc = runEdit(
            [&](char* out, int* length) {
                // The signature goes into the same text the signed data was taken from.
                // m_pchResult is an input here, so the output needs a block of its own.
                return CFEDIMessage::setSignValueIntoFediMsg(toBeSigned.get(), m_pchResult.get(),
                                                             out, length);
            },
            &signedMessage);
        if (rc == 2) {
            return fail(2,
                        "CRSASignatureClient::signFEDIMessage -> pchSignedFediMsg buffer memory "
                        "allocation failed");
        }
        if (rc != 0) {
            return fail(rc, "CRSASignatureClient::signFEDIMessage -> %s",
                        CFEDIMessage::getErrMsg());
        }
        // From here m_pchResult holds the whole signed message; the bare hex signature it held
        // until now is freed.
        m_pchResult = std::move(signedMessage);
        return 0;
    } catch (...) {
        return fail(99, "CRSASignatureClient::signFEDIMessage -> unknown error");
    }
}
