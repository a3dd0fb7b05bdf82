// The raw signing road of CPKCS11TokenUtil: the key is found through the
// CKA_ID of the certificate object whose value is the caller's certificate,
// and the token signs the caller's block with CKM_RSA_X_509.
#include <climits>
#include <cstring>
#include <new>

#include "toolkit/codec.h"
#include "toolkit/pkcs11_token_util.h"

using keystead::pkcs11::Error;

namespace {
// Room for the signature of an RSA modulus of up to 65536 bits (8192 * 8).
constexpr CK_ULONG kSignatureCapacity = 8192;
}

// Stores the CKA_ID of the matching certificate object in m_pCKAID and m_ulCKAIDLen; no private
// key is looked up here. findPrivateKeyByID searches with that ID, so this has to succeed before
// signPKCS7 is called.
int CPKCS11TokenUtil::findPrivateKeyByCert(const char* certificate) {
    static constexpr const char* kRoutine = "CPKCS11TokenUtil::findPrivateKeyByCert";
    try {
        const char* text = certificate ? certificate : "";
        const std::size_t textLength = std::strlen(text);
        // Goes into Decode as the text length and is used afterwards as the size of the decoded
        // DER. The clamp keeps the conversion to int in range.
        int length = textLength > INT_MAX ? INT_MAX : static_cast<int>(textLength);
        keystead::HeapPtr<unsigned char> der(CBase64Utils::Decode(text, &length));
        if (!der) {
            return fail(2, "%s -> Allocate Certificate Memory[%d] Error", kRoutine, length);
        }
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        const CK_ATTRIBUTE search[] = {
            keystead::pkcs11::attributeOf(CKA_CLASS, certificateClass),
            keystead::pkcs11::attributeOf(CKA_VALUE, der.get(), static_cast<std::size_t>(length)),
        };
        // The token compares the whole CKA_VALUE, so only an object with byte-for-byte the same
        // DER matches.
        const auto object = m_hSession.findFirst(search, 2);
        if (object.error) {
            return searchFailed(kRoutine, "cert", object.error);
        }
        if (object.value == CK_INVALID_HANDLE) {
            return fail(4, "%s -> certificate not found in token", kRoutine);
        }

        const keystead::pkcs11::AttributeRead read =
            m_hSession.readAttribute(object.value, CKA_ID, m_pCKAID);
        // Set before the result is examined, so the length follows the vector on the other paths;
        // only the allocation failure overrides it with 0.
        m_ulCKAIDLen = m_pCKAID.size();
        using Step = keystead::pkcs11::AttributeRead::Step;
        switch (read.failed) {
            case Step::None:
                return 0;
            case Step::LengthQuery:
                return fail(23, "%s -> error 0x%lX during 1. C_GetAttributeValue", kRoutine,
                            read.rv);
            case Step::Allocation:
                // No block: the key search must not hand the module a NULL
                // value with the reported length.
                m_ulCKAIDLen = 0;
                return fail(2, "%s -> Allocate CKA_ID Memory[%d] Error", kRoutine,
                            static_cast<int>(read.length));
            case Step::Read:
                return fail(23, "%s -> error 0x%lX during 2. C_GetAttributeValue", kRoutine,
                            read.rv);
        }
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::findPrivateKeyByCert -> unknown error");
    }
}

// Looks for a private key with the CKA_ID that findPrivateKeyByCert stored and puts its handle in
// m_hPrivateKey for signRSA. On failure the previous handle stays in place, so the return code
// must be checked before signing.
int CPKCS11TokenUtil::findPrivateKeyByID() {
    static constexpr const char* kRoutine = "CPKCS11TokenUtil::findPrivateKeyByCert";
    try {
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        const CK_ATTRIBUTE search[] = {
            keystead::pkcs11::attributeOf(CKA_CLASS, keyClass),
            keystead::pkcs11::attributeOf(CKA_ID, m_pCKAID.data(), m_ulCKAIDLen),
        };
        const auto key = m_hSession.findFirst(search, 2);
        if (key.error) {
            return searchFailed(kRoutine, "privateKey", key.error);
        }
        if (key.value == CK_INVALID_HANDLE) {
            return fail(13, "%s -> privateKey not found in token", kRoutine);
        }
        m_hPrivateKey = key.value;
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::findPrivateKeyByCert -> unknown error");
    }
}

// Signs with whatever key m_hPrivateKey holds, so a key search must have succeeded first.
// CKM_RSA_X_509 adds no padding and no hash: the caller supplies the finished block, no longer
// than the modulus. *signatureLength goes in as the capacity of signature and comes back as the
// length written.
int CPKCS11TokenUtil::signRSA(const unsigned char* data, CK_ULONG length, unsigned char* signature,
                              CK_ULONG* signatureLength) {
    try {
        if (Error e = m_hSession.signInit(CKM_RSA_X_509, m_hPrivateKey)) {
            return fail(23, "CPKCS11TokenUtil::signRSA -> error 0x%lX during C_SignInit", e.rv());
        }
        if (Error e = m_hSession.sign(data, length, signature, signatureLength)) {
            return fail(23, "CPKCS11TokenUtil::signRSA -> error 0x%lX during C_Sign", e.rv());
        }
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::signRSA -> unknown error");
    }
}

// Takes the block as hex digits and returns the signature as hex. The key is searched again on
// each call from the stored CKA_ID, so one findPrivateKeyByCert can serve several signatures. No
// size is passed for hexSignature, so the caller must provide two characters per signature byte: a
// 2048-bit key gives 256 bytes and 512 digits.
int CPKCS11TokenUtil::signPKCS7(const char* hexBlock, char* hexSignature) {
    try {
        if (!hexSignature) {
            return fail(99, "CPKCS11TokenUtil::signPKCS7 -> unknown error");
        }
        unsigned char signature[kSignatureCapacity] = {};
        CK_ULONG signatureLength = kSignatureCapacity;
        const char* text = hexBlock ? hexBlock : "";
        const std::size_t textLength = std::strlen(text);
        // The hex helpers take int lengths, so a longer text could not be passed on without
        // changing its length.
        if (textLength > INT_MAX) {
            return -1;
        }
        // Two digits make one byte. The extra byte keeps the request above zero for an empty text,
        // where calloc may return null and look like a failed allocation.
        keystead::HeapPtr<unsigned char> block(
            static_cast<unsigned char*>(std::calloc(textLength / 2 + 1, 1)));
        if (!block) {
            return fail(2, "CPKCS11TokenUtil::signPKCS7 -> Allocate Memory[%d] Error",
                        static_cast<int>(textLength / 2));
        }
        // Converted before the token is used, so text that the helper rejects costs no search and
        // starts no signing operation.
        if (int rc = hexToBinary(text, static_cast<int>(textLength), block.get())) {
            return rc;
        }
        if (int rc = findPrivateKeyByID()) {
            return rc;
        }
        // Signs textLength / 2 bytes and leaves out the spare one: 512 digits allocate 257 bytes
        // and sign 256.
        if (int rc = signRSA(block.get(), textLength / 2, signature, &signatureLength)) {
            return rc;
        }
        // signatureLength now holds the length the token reported, so the unused rest of the
        // buffer is not converted.
        binaryToHex(signature, static_cast<int>(signatureLength), hexSignature);
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::signPKCS7 -> unknown error");
    }
}
