/*
 * Turns a common name and a key length into a PKCS#10 request whose key pair is made on the token.
 * CreatePKCS10() builds the request around the public half that the token holds in its modulus and
 * exponent members, has the token sign it and copies the finished text to the caller. From the
 * moment the pair exists a RequestKeyPair guards it, so a failure after that also removes it.
 */
#include "seedwell/trans_sequence.h"

#include <cstdio>
#include <cstring>

#include "seedwell/csr_util.h"

namespace seedwell {
namespace {

// Room for 64 characters and the terminator: "CN=" takes 3, so a name of 61 bytes just fits (3 +
// 61 + 1 = 65).
constexpr int kLabelSize = 65;
constexpr unsigned kSignatureRoom = 1024;

// The key pair of a request that fails once the pair exists: a pair that no
// request certifies is of no use, so it is destroyed unless the request is
// made.
class RequestKeyPair {
public:
    explicit RequestKeyPair(Token& token) : token_(token) {}
    ~RequestKeyPair() {
        if (!kept_) {
            token_.DestroyKeyPair();
        }
    }
    // A copy would have a kept_ of its own and could destroy the pair that the original was told
    // to keep.
    RequestKeyPair(const RequestKeyPair&) = delete;
    RequestKeyPair& operator=(const RequestKeyPair&) = delete;

    void keep() { kept_ = true; }

private:
    Token& token_;
    bool kept_ = false;
};

}  // namespace

int TransSequenceBRTL::CreatePKCS10(Token* token, const char* cn, int keyLength,
                                    char (&out)[kEnrollResultSize]) {
    token->clearErrMsg();
    std::memset(out, 0, sizeof out);
    if (cn == nullptr || std::strlen(cn) > kMaxCommonNameLength) {
        return token->setErrMsg(
            code::kCannotEncode,
            "TransSequenceBRTL::CreatePKCS10()-> the common name is longer than "
            "%d characters",
            kMaxCommonNameLength);
    }
    char label[kLabelSize] = {};
    std::snprintf(label, sizeof label, "CN=%s", cn);
    if (int rc = token->GenerateRSAKeyPair(keyLength, 1, label, label)) {
        return rc;
    }
    // Declared only after generation has succeeded: the return above has no pair to destroy, the
    // ones below do.
    RequestKeyPair keyPair(*token);

    CSRUtil csr;
    if (int rc = csr.SetSubject(cn)) {
        return token->setErrMsg(code::kCannotEncode,
                                "TransSequenceBRTL::CreatePKCS10()-> CSRUtil::SetSubject() Fail, "
                                "rtn:0x[%X]",
                                static_cast<unsigned>(rc));
    }
    int rc = csr.SetPublicKey(
        token->m_puchModulus.data(), static_cast<int>(token->m_puchModulus.size()),
        token->m_puchExponent.data(), static_cast<int>(token->m_puchExponent.size()));
    // Success is a positive value here, while the other CSRUtil calls checked in this method
    // return 0 for it.
    if (rc <= 0) {
        return token->setErrMsg(code::kCannotEncode,
                                "TransSequenceBRTL::CreatePKCS10()-> CSRUtil::SetPublicKey() Fail, "
                                "rtn:0x[%X]",
                                static_cast<unsigned>(rc));
    }

    unsigned char signature[kSignatureRoom] = {};
    unsigned signatureLength = kSignatureRoom;
    if (token->m_bModel400) {
        const CK_MECHANISM_TYPE mechanism =
            keyLength == 1024 ? CKM_SHA1_RSA_PKCS : CKM_SHA256_RSA_PKCS;
        Token::Detail detail = {};
        rc =
            token->SignWith(mechanism, csr.GetReqInfo(), static_cast<unsigned>(csr.GetReqInfoLen()),
                            signature, &signatureLength, detail);
        if (rc != 0) {
            token->setErrMsg(rc, "%s", detail);
        }
    } else {
        rc = token->SignX509(csr.GetToBeSigned(), static_cast<unsigned>(csr.GetToBeSignedLen()),
                             signature, &signatureLength);
    }
    if (rc != 0) {
        // The signing error is copied out before setErrMsg() replaces the token's message, since
        // the new message quotes the old one.
        char text[Token::kErrMsgSize];
        std::snprintf(text, sizeof text, "%s", token->GetErrMsg());
        return token->setErrMsg(
            rc, "TransSequenceBRTL::CreatePKCS10()-> sign CSR fail with ErrMsg:[%s]", text);
    }

    csr.SetSignature(signature);
    csr.SetSignatureLen(static_cast<int>(signatureLength));
    if (int generated = csr.GenerateCSR()) {
        return token->setErrMsg(code::kCannotEncode,
                                "TransSequenceBRTL::CreatePKCS10()-> CSRUtil::GenerateCSR() Fail, "
                                "rtn:0x[%X]",
                                static_cast<unsigned>(generated));
    }
    const std::size_t length = std::strlen(csr.GetCSR());
    // A length equal to the buffer is refused too, because the terminator is copied with the text.
    if (length >= sizeof out) {
        return token->setErrMsg(code::kNoMemory,
                                "TransSequenceBRTL::CreatePKCS10()-> memcpy_s failed");
    }
    std::memcpy(out, csr.GetCSR(), length + 1);
    // Last step on purpose: up to here a return still destroys the pair, and from here the caller
    // holds the request that needs it.
    keyPair.keep();
    return 0;
}

}  // namespace seedwell
