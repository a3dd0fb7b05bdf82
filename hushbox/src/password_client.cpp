/*
 * Makes the encrypted PIN block with CryptoAPI for the session key, PIN and MAC, and with
 * CEncryptUtil for the RSA step. A whole run acquires the provider, loads the server key, lets
 * start_Encrypt build the block and releases the provider; the first step with a nonzero code ends
 * it. The steps share m_hProv, the two key handles and m_iKeyBytes, so their order is fixed: the
 * provider comes before any CryptoAPI key, and the server key before the session key, because
 * gen_SessionKey tries its candidates under the server key.
 */
#include "hushbox/password_client.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/scope_exit.h"
#include "platform/secret.h"
#include "toolkit/codec.h"
#include "wiped_block.h"

namespace {

using hushbox::WipedBlock;

// Two cipher blocks of 8 bytes, which is why the MAC, the last cipher block, depends on the whole
// padded id.
constexpr int kUserIdLength = 16;
constexpr int kMacLength = 8;
constexpr int kBlockSize = 8;
// The block's lengths K and P are single bytes.
constexpr int kMaxLengthByte = 255;
constexpr int kMaxPinLength = 248;  // rounds up to 248, the last multiple of 8 under 256
// A key blob starts with the 8-byte BLOBHEADER. In a SIMPLEBLOB a 4-byte ALG_ID follows, so the
// encrypted key begins at 12. In a PUBLICKEYBLOB three 4-byte fields follow, the last of them the
// exponent at 16 to 19, so the modulus begins at 20.
constexpr std::size_t kBlobHeaderSize = 8;
constexpr std::size_t kSimpleBlobHeaderSize = kBlobHeaderSize + sizeof(ALG_ID);
constexpr std::size_t kPublicKeyBlobHeaderSize = kBlobHeaderSize + 12;

// Frees the certificate context on each way out of getPubKey_FromCert. It must not be copied,
// since both copies would free the same context.
struct ContextReleaser {
    PCCERT_CONTEXT context;
    ~ContextReleaser() { CertFreeCertificateContext(context); }
};
// Starts at 0 so that a failed import, which leaves no key, destroys nothing. Like ContextReleaser
// it must stay the one owner of its handle.
struct KeyDestroyer {
    HCRYPTKEY key = 0;
    ~KeyDestroyer() {
        if (key) {
            CryptDestroyKey(key);
        }
    }
};

}  // namespace

CPasswordClient::CPasswordClient() : m_chErrMsg{} {}

// A run that ended early has not reached del_KeyContainer and still holds its provider, so the
// handle is released here as well.
CPasswordClient::~CPasswordClient() {
    if (m_hProv) {
        CryptReleaseContext(m_hProv, 0);
    }
    destroyKey(m_hSessionKey);
    destroyKey(m_hExchangeKey);
}

// Takes the handle by reference and sets it to 0, so a second call does nothing and no member
// keeps a handle that is already destroyed.
void CPasswordClient::destroyKey(HCRYPTKEY& key) {
    if (key) {
        CryptDestroyKey(key);
        key = 0;
    }
}

// ---------------------------------------------------------------------------
// Whole runs

int CPasswordClient::encrypt_PINByPublicKey(int modulusBits, const char* modulus,
                                            const char* exponents, const char* userId,
                                            const char* userPIN) {
    // Each step has already written its error text when it returns a nonzero code, so the code is
    // passed up unchanged. The provider is then still held; the next init_CryptContext or the
    // destructor releases it.
    try {
        if (int rc = init_CryptContext()) {
            return rc;
        }
        if (int rc = get_PubKeyFromPubKeyInfo(modulusBits, modulus, exponents)) {
            return rc;
        }
        if (int rc = start_Encrypt(userId, userPIN)) {
            return rc;
        }
        return del_KeyContainer();
    } catch (...) {
        return setError(99, "CPasswordClient::encrypt_PINByPublicKey -> Unknown error");
    }
}

int CPasswordClient::encrypt_PINByCert(const char* serverCert, const char* userId,
                                       const char* userPIN) {
    try {
        if (int rc = init_CryptContext()) {
            return rc;
        }
        // Needs the provider from the step before, since the certificate's key is imported into
        // m_hProv. The hexadecimal run has no such need, but keeps the same order.
        if (int rc = getPubKey_FromCert(serverCert)) {
            return rc;
        }
        if (int rc = start_Encrypt(userId, userPIN)) {
            return rc;
        }
        return del_KeyContainer();
    } catch (...) {
        return setError(99, "CPasswordClient::encrypt_PINByCert -> Unknown error");
    }
}

// ---------------------------------------------------------------------------
// Provider and keys

int CPasswordClient::init_CryptContext() {
    try {
        // Lets go of a provider left by a run that failed part way; overwriting the handle would
        // leak it.
        if (m_hProv) {
            CryptReleaseContext(m_hProv, 0);
            m_hProv = 0;
        }
        // CRYPT_VERIFYCONTEXT asks for a context without a stored key container, so the keys made
        // under it last no longer than the context.
        if (!CryptAcquireContextW(&m_hProv, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                  CRYPT_VERIFYCONTEXT)) {
            const DWORD error = GetLastError();
            // Only a missing or bad key set is worth the second attempt, which creates one. Any
            // other error, such as a provider that is not installed, ends here with 3.
            if (error != NTE_BAD_KEYSET) {
                return setError(3,
                                "CPasswordClient::init_CryptContext ->2. error 0x%x during "
                                "CryptAcquireContext",
                                error);
            }
            if (!CryptAcquireContextW(&m_hProv, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                      CRYPT_NEWKEYSET)) {
                return setError(3,
                                "CPasswordClient::init_CryptContext -> 1. error 0x%x during "
                                "CryptAcquireContext",
                                GetLastError());
            }
        }
        return 0;
    } catch (...) {
        return setError(99, "CPasswordClient::genSessionKey -> Unknown error");
    }
}

int CPasswordClient::del_KeyContainer() {
    try {
        // Gives up the provider handle and deletes no stored container. With m_hProv at 0 the call
        // does nothing and still returns 0, so it may be repeated.
        if (m_hProv) {
            CryptReleaseContext(m_hProv, 0);
            m_hProv = 0;
        }
        return 0;
    } catch (...) {
        return setError(99, "CPasswordClient::del_KeyContainer -> Unknown error");
    }
}

// Leaves the provider's key exchange pair in m_hExchangeKey. The pair exists only to get the
// session key out of the provider: get_PlainTxtSessionKey exports the session key under it and
// decrypts the result with it. The bank's server key plays no part here.
int CPasswordClient::gen_ExchgKey() {
    try {
        destroyKey(m_hExchangeKey);
        if (!CryptGetUserKey(m_hProv, AT_KEYEXCHANGE, &m_hExchangeKey)) {
            const DWORD error = GetLastError();
            // A new context has no pair yet, which shows as NTE_NO_KEY and leads to CryptGenKey.
            // Later calls under the same provider find that pair, so calling this once per session
            // key trial does not mean generating a new RSA pair each time.
            if (error != NTE_NO_KEY) {
                return setError(
                    3, "CPasswordClient::gen_ExchgKey -> error 0x%x during CryptGetUserKey", error);
            }
            // Flags of 0 take the provider's default key length and leave the pair not exportable,
            // which is enough because it is used only inside the provider.
            if (!CryptGenKey(m_hProv, AT_KEYEXCHANGE, 0, &m_hExchangeKey)) {
                return setError(3, "CPasswordClient::gen_ExchgKey -> error 0x%x during CryptGenKey",
                                GetLastError());
            }
        }
        return 0;
    } catch (...) {
        return setError(99, "CPasswordClient::gen_ExchgKey -> Unknown error");
    }
}

// Needs a session key in m_hSessionKey that was made with CRYPT_EXPORTABLE. keyOut and keyLength
// are written only on success, so a caller that gets a nonzero code finds them as it left them.
int CPasswordClient::get_PlainTxtSessionKey(unsigned char* keyOut, int* keyLength) {
    try {
        if (int rc = gen_ExchgKey()) {
            return rc;
        }
        // The provider gives no key out in the clear: export it to the
        // exchange pair, then decrypt it with that pair.
        DWORD blobLength = 0;
        // Without a buffer the call only reports the size the blob needs; the second call fills it
        // and sets blobLength to the bytes written.
        if (!CryptExportKey(m_hSessionKey, m_hExchangeKey, SIMPLEBLOB, 0, nullptr, &blobLength)) {
            return setError(
                3, "CPasswordClient::get_PlainTxtSessionKey -> error 0x%x during CryptExportKey",
                GetLastError());
        }
        WipedBlock blob;
        if (!blob.allocate(blobLength)) {
            return setError(2,
                            "CPasswordClient::get_PlainTxtSessionKey -> encrypted session key blob "
                            "memory allocate error during malloc");
        }
        if (!CryptExportKey(m_hSessionKey, m_hExchangeKey, SIMPLEBLOB, 0, blob.data(),
                            &blobLength)) {
            return setError(
                3, "CPasswordClient::get_PlainTxtSessionKey -> error 0x%x during CryptExportKey",
                GetLastError());
        }
        // The encrypted key is what follows the 12 header bytes: under a 1024-bit exchange pair a
        // blob of 140 bytes leaves 128. The comparison comes first because the subtraction is
        // unsigned and would wrap to a huge length for a shorter blob.
        const std::size_t bodyLength =
            blobLength > kSimpleBlobHeaderSize ? blobLength - kSimpleBlobHeaderSize : 0;
        WipedBlock body;
        if (!body.allocate(bodyLength)) {
            return setError(2,
                            "CPasswordClient::get_PlainTxtSessionKey -> encrypted session key "
                            "memory allocate error during malloc");
        }
        if (bodyLength) {
            std::memcpy(body.data(), blob.data() + kSimpleBlobHeaderSize, bodyLength);
        }
        // CryptDecrypt works in place: plainLength goes in as the length of the encrypted bytes
        // and comes out as that of the key, and plain marks the buffer the key ends up in.
        DWORD plainLength = static_cast<DWORD>(bodyLength);
        const unsigned char* plain = body.data();
        if (!CryptDecrypt(m_hExchangeKey, 0, TRUE, 0, body.data(), &plainLength)) {
            plainLength = blobLength;
            plain = blob.data();
            if (!CryptDecrypt(m_hExchangeKey, 0, TRUE, 0, blob.data(), &plainLength)) {
                return setError(
                    3, "CPasswordClient::get_PlainTxtSessionKey -> error 0x%x during CryptDecrypt",
                    GetLastError());
            }
        }
        // A two-key triple-DES key has 16 bytes and fits the 20 of kPlainKeyBufferSize. The check
        // has to stand before the copy to keyOut, which has no length of its own to test against.
        if (plainLength > static_cast<DWORD>(kPlainKeyBufferSize)) {
            return setError(3,
                            "CPasswordClient::get_PlainTxtSessionKey -> plain session key of %u "
                            "bytes is longer than %d",
                            plainLength, kPlainKeyBufferSize);
        }
        WipedBlock copy;
        if (!copy.allocate(plainLength)) {
            return setError(2,
                            "CPasswordClient::get_PlainTxtSessionKey -> plain session key memory "
                            "allocate error during malloc");
        }
        std::memcpy(copy.data(), plain, plainLength);
        std::memcpy(keyOut, copy.data(), plainLength);
        *keyLength = static_cast<int>(plainLength);
        return 0;
    } catch (...) {
        return setError(99, "CPasswordClient::get_PlainTxtSessionKey -> Unknown error");
    }
}

// Runs the real RSA encryption and throws the result away; only the code counts. The key forms the
// most significant bytes of the block, so it decides whether the block's number is below the
// modulus. Under a modulus that starts with B4, a key starting with 5A passes and one starting
// with E1 gives 40.
int CPasswordClient::test_SessionKey(const unsigned char* key, int keyLength) {
    try {
        // m_iKeyBytes is 0 until a server key has been loaded, so a trial without one ends here.
        // The code 1 also stops gen_SessionKey at once, since it repeats only after 40.
        if (m_iKeyBytes <= 0 || keyLength < 0 || keyLength > m_iKeyBytes) {
            return setError(1,
                            "CPasswordClient::test_SessionKey -> session key of %d bytes does not "
                            "fit the server key of %d bytes",
                            keyLength, m_iKeyBytes);
        }
        WipedBlock block;
        WipedBlock result;
        if (!block.allocate(static_cast<std::size_t>(m_iKeyBytes)) ||
            !result.allocate(static_cast<std::size_t>(m_iKeyBytes))) {
            return setError(2,
                            "CPasswordClient::test_SessionKey -> trial block memory allocate error "
                            "during malloc");
        }
        // Fills only the front of the block; the rest has to be zeros, exactly as in
        // encrypt_SessionKeyByPubKey. If the two blocks were built differently, a key that passed
        // the trial could still fail in the real encryption.
        std::memcpy(block.data(), key, static_cast<std::size_t>(keyLength));
        int resultLength = 0;
        return m_cEncryptUtil.encrypt_BufByPublicKey(block.data(), m_iKeyBytes, result.data(),
                                                     &resultLength);
    } catch (...) {
        return setError(99, "CPasswordClient::get_PlainTxtSessionKey -> Unknown error");
    }
}

// Makes a session key, reads it back in the clear and tries it under the server key, until one
// passes. The key that passed stays in m_hSessionKey, where the PIN and MAC steps use it. Provider
// and server key must both be in place.
int CPasswordClient::gen_SessionKey() {
    try {
        // A key for which no session key can pass (a modulus shorter than
        // the block, a malformed key) fails every trial: the attempts are
        // bounded instead of endless.
        for (int attempt = 0; attempt < kSessionKeyAttempts; ++attempt) {
            // Drops the candidate of the attempt before, or the key of an earlier run, before
            // CryptGenKey overwrites the handle.
            destroyKey(m_hSessionKey);
            // Without CRYPT_EXPORTABLE the provider would refuse the export in
            // get_PlainTxtSessionKey, and the key could never be sent to the server.
            if (!CryptGenKey(m_hProv, CALG_3DES_112, CRYPT_EXPORTABLE, &m_hSessionKey)) {
                return setError(3, "CPasswordClient::gen_SessionKey -> error %d during CryptGenKey",
                                static_cast<int>(GetLastError()));
            }
            unsigned char plain[kPlainKeyBufferSize] = {};
            int plainLength = 0;
            int rc = get_PlainTxtSessionKey(plain, &plainLength);
            if (rc == 0) {
                rc = test_SessionKey(plain, plainLength);
            }
            // Wiped before rc is looked at, so the plain key is gone from this frame whether the
            // attempt passed, is repeated or ends the run.
            keystead::wipeSecret(plain, sizeof plain);
            if (rc == 0) {
                return 0;
            }
            // 40 means that this key's block did not go through RSA, and another key may do
            // better. Other codes, such as a failed export or allocation, are no matter of the key
            // drawn and end the loop.
            if (rc != 40) {
                return rc;
            }
        }
        // With a well-formed server key each trial fails at most one time in two, so 64 failures
        // in a row have a chance of at most 2^-64. Arriving here therefore points to the server
        // key and not to bad luck.
        return setError(40,
                        "CPasswordClient::gen_SessionKey -> no session key passed the trial RSA "
                        "encryption under the server key in %d attempts: %s",
                        kSessionKeyAttempts, m_cEncryptUtil.getErrMsg());
    } catch (...) {
        return setError(99, "CPasswordClient::gen_SessionKey -> Unknown error");
    }
}

// ---------------------------------------------------------------------------
// PIN and user id

int CPasswordClient::encrypt_UserPinBySessionKey(const char* userPIN, unsigned char* out,
                                                 int* outLength) {
    try {
        const std::size_t pinLength = std::strlen(userPIN);
        // Rounds up to whole cipher blocks: 6 characters give 13 / 8 * 8 = 8, 8 stay 8, and 9 give
        // 16 / 8 * 8 = 16. A PIN that already fills its blocks gets no extra one.
        const std::size_t padded = (pinLength + kBlockSize - 1) / kBlockSize * kBlockSize;
        WipedBlock buffer;
        if (!buffer.allocate(padded)) {
            return setError(2,
                            "CPasswordClient::encrypt_UserPinBySessionKey -> padded User Pin "
                            "buffer memory allocate error during mallco");
        }
        std::memcpy(buffer.data(), userPIN, pinLength);
        // The MAC step sets CBC on the same key, so each of the two sets its own mode before it
        // encrypts and neither depends on which ran first.
        const DWORD mode = CRYPT_MODE_ECB;
        if (!CryptSetKeyParam(m_hSessionKey, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0)) {
            return setError(3,
                            "CPasswordClient::encrypt_UserPinBySessionKey -> error 0x%x during "
                            "CryptSetKeyParam",
                            GetLastError());
        }
        DWORD size = static_cast<DWORD>(padded);
        // A NULL buffer asks only for the output size. As the final block the data gets the
        // provider's padding, a whole extra block when the length is already a multiple of 8: 8
        // bytes are reported as 16, and taking 8 off gives the length without it.
        if (!CryptEncrypt(m_hSessionKey, 0, TRUE, 0, nullptr, &size, 0)) {
            return setError(
                3, "CPasswordClient::encrypt_PINByKey -> 1. error 0x%x during CryptEncrypt",
                GetLastError());
        }
        *outLength = static_cast<int>(size) - kBlockSize;
        // The sizing call ends here. start_Encrypt calls once with NULL to learn the length and
        // again with a buffer of that size.
        if (!out) {
            return 0;
        }
        // Encryption is in place, so the buffer must also hold the padding block that is dropped
        // afterwards. The PIN copied in above has to survive the growth.
        if (!buffer.grow(size)) {
            return setError(2,
                            "CPasswordClient::encrypt_UserPinBySessionKey -> To hold encrypted Pin "
                            "buffer memory allocate error during realloc");
        }
        DWORD dataLength = static_cast<DWORD>(padded);
        if (!CryptEncrypt(m_hSessionKey, 0, TRUE, 0, buffer.data(), &dataLength, size)) {
            return setError(
                3, "CPasswordClient::encrypt_PINByKey -> 2. error 0x%x during CryptEncrypt",
                GetLastError());
        }
        // The provider's padding block at the end is dropped.
        std::memcpy(out, buffer.data(), padded);
        return 0;
    } catch (...) {
        return setError(99, "CPasswordClient::encrypt_UserPinBySessionKey -> Unknown error");
    }
}

// The MAC is the last cipher block of a CBC encryption under the session key. Chaining carries the
// first 8 bytes of the id into the second block, so a change anywhere in the id changes the MAC.
// No KP_IV is set, so the chain starts from the provider's default of zeros.
int CPasswordClient::compute_UserIdMAC(const char* userId, unsigned char* out, int* outLength,
                                       char* paddedId) {
    try {
        const std::size_t idLength = std::strlen(userId);
        // 16 characters are accepted and leave no room for blanks; 17 are refused, not cut,
        // because a cut id could be that of another user.
        if (idLength > static_cast<std::size_t>(kUserIdLength)) {
            return setError(1, "CPasswordClient::compute_UserIdMAC -> User Id length is invalid");
        }
        WipedBlock buffer;
        if (!buffer.allocate(kUserIdLength)) {
            return setError(2,
                            "CPasswordClient::compute_UserIdMAC -> padded User Id buffer memory "
                            "allocate error during mallco");
        }
        std::memset(buffer.data(), ' ', kUserIdLength);
        std::memcpy(buffer.data(), userId, idLength);
        // Filled on the sizing call as well. These are the very bytes the MAC covers, so the block
        // carries them and not the id as typed. They are 16 bytes without a terminating NUL.
        if (paddedId) {
            std::memcpy(paddedId, buffer.data(), kUserIdLength);
        }
        const DWORD mode = CRYPT_MODE_CBC;
        if (!CryptSetKeyParam(m_hSessionKey, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0)) {
            return setError(
                3, "CPasswordClient::compute_UserIdMAC -> error 0x%x during CryptSetKeyParam",
                GetLastError());
        }
        DWORD size = kUserIdLength;
        // 16 bytes are reported as 24: two blocks of id and one of padding. That is the room
        // needed for encryption, while outLength is the fixed 8 bytes of the MAC.
        if (!CryptEncrypt(m_hSessionKey, 0, TRUE, 0, nullptr, &size, 0)) {
            return setError(
                3, "CPasswordClient::compute_UserIdMAC -> 1. error 0x%x during CryptEncrypt",
                GetLastError());
        }
        *outLength = kMacLength;
        if (!out) {
            return 0;
        }
        if (!buffer.grow(size)) {
            return setError(2,
                            "CPasswordClient::compute_UserIdMAC -> To hold encrypted UserId buffer "
                            "memory allocate error during realloc");
        }
        // Goes in as 16 and comes out as 24, so the copy below starts at 24 - 16 = 8 and takes
        // bytes 8 to 15, the second cipher block. The padding block at 16 to 23 stays behind.
        DWORD dataLength = kUserIdLength;
        if (!CryptEncrypt(m_hSessionKey, 0, TRUE, 0, buffer.data(), &dataLength, size)) {
            return setError(
                3, "CPasswordClient::compute_UserIdMAC -> 2. error 0x%x during CryptEncrypt",
                GetLastError());
        }
        // Two cipher blocks and the padding block: the MAC is the second.
        std::memcpy(out, buffer.data() + dataLength - 2 * kMacLength, kMacLength);
        return 0;
    } catch (...) {
        return setError(99, "CPasswordClient::compute_UserIdMAC -> Unknown error");
    }
}

// ---------------------------------------------------------------------------
// The server key

int CPasswordClient::get_PubKeyFromPubKeyInfo(int modulusBits, const char* modulus,
                                              const char* exponents) {
    // Turns the two hexadecimal texts into bytes, most significant first, and hands them to
    // CEncryptUtil, which keeps copies; the buffers here end with the call. It needs no provider.
    try {
        if (!modulus || !exponents) {
            // Lets set_PublicKey refuse the NULL, so its code 1 and its text are used here and not
            // written a second time.
            const int rc = m_cEncryptUtil.set_PublicKey(nullptr, 0, nullptr, 0);
            return setError(rc, "CPasswordClient::get_PubKeyFromPubKeyInfo -> %s",
                            m_cEncryptUtil.getErrMsg());
        }
        const int modulusText = static_cast<int>(std::strlen(modulus));
        const int exponentsText = static_cast<int>(std::strlen(exponents));
        // Half the digits plus one leaves room for an odd count, which is read with a leading
        // zero: 257 digits need 129 bytes, and 257 / 2 + 1 is 129. For an empty text it still asks
        // for one byte, so NULL means a failed allocation.
        keystead::HeapPtr<unsigned char> modulusBytes(static_cast<unsigned char*>(
            std::malloc(static_cast<std::size_t>(modulusText / 2 + 1))));
        if (!modulusBytes) {
            return setError(2,
                            "CPasswordClient::get_PubKeyFromPubKeyInfo ->Public key modulus buffer "
                            "memory allocate error during malloc");
        }
        keystead::HeapPtr<unsigned char> exponentBytes(static_cast<unsigned char*>(
            std::malloc(static_cast<std::size_t>(exponentsText / 2 + 1))));
        if (!exponentBytes) {
            return setError(2,
                            "CPasswordClient::get_PubKeyFromPubKeyInfo ->Public key exponents "
                            "buffer memory allocate error during malloc");
        }
        int modulusLength = 0;
        int exponentLength = 0;
        // A key cut at a character that is no hexadecimal digit would be
        // some other key: the conversion must take the whole text.
        if (CConvertASCII::my_hex2bin(modulus, modulusText, modulusBytes.get(), &modulusLength) !=
                0 ||
            CConvertASCII::my_hex2bin(exponents, exponentsText, exponentBytes.get(),
                                      &exponentLength) != 0) {
            return setError(3, "CPasswordClient::get_PubKeyFromPubKeyInfo -> %s",
                            CConvertASCII::getErrMsg());
        }
        if (int rc = m_cEncryptUtil.set_PublicKey(modulusBytes.get(), modulusLength,
                                                  exponentBytes.get(), exponentLength)) {
            return setError(rc, "CPasswordClient::get_PubKeyFromPubKeyInfo -> %s",
                            m_cEncryptUtil.getErrMsg());
        }
        // The RSA block is modulusBits / 8 bytes: a modulus of another length
        // fails every trial encryption.
        if (modulusBits <= 0 || modulusBits % 8 != 0 ||
            m_cEncryptUtil.significantModulusLength() != modulusBits / 8) {
            return setError(1,
                            "CPasswordClient::get_PubKeyFromPubKeyInfo -> modulus of %d bytes does "
                            "not match modulusBits %d",
                            m_cEncryptUtil.significantModulusLength(), modulusBits);
        }
        // Set only once the length has matched. Leading zeros do not count: 130 digits that begin
        // with 00 give 65 bytes, of which 64 are significant, and these match modulusBits 512.
        m_iKeyBytes = modulusBits / 8;
        return 0;
    } catch (...) {
        return setError(99, "CPasswordClient::get_PubKeyFromPubKeyInfo -> Unknown error");
    }
}

// Gets the key out of the certificate by way of the provider: decode the Base64, open the
// certificate, import its public key and export that as a PUBLICKEYBLOB, whose fixed layout gives
// modulus and exponent by offset. It has to run between init_CryptContext and del_KeyContainer.
int CPasswordClient::getPubKey_FromCert(const char* serverCert) {
    try {
        if (!serverCert) {
            return setError(
                3, "CPasswordClient::getPubKey_FromCert -> error %d during CBase64Utils.Decode", 3);
        }
        // length goes in as the number of Base64 characters and comes out as the number of decoded
        // bytes, which is what CertCreateCertificateContext needs.
        int length = static_cast<int>(std::strlen(serverCert));
        keystead::HeapPtr<unsigned char> der(CBase64Utils::Decode(serverCert, &length));
        if (!der) {
            return setError(
                3, "CPasswordClient::getPubKey_FromCert -> error %d during CBase64Utils.Decode", 3);
        }
        ContextReleaser certificate{CertCreateCertificateContext(
            X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.get(), static_cast<DWORD>(length))};
        if (!certificate.context) {
            return setError(3,
                            "CPasswordClient::getPubKey_FromCert -> error 0x%x during "
                            "CertCreateCertificateContext",
                            GetLastError());
        }
        KeyDestroyer publicKey;
        if (!CryptImportPublicKeyInfo(m_hProv, X509_ASN_ENCODING,
                                      &certificate.context->pCertInfo->SubjectPublicKeyInfo,
                                      &publicKey.key)) {
            return setError(
                3,
                "CPasswordClient::getPubKey_FromCert -> error 0x%x during CryptImportPublicKeyInfo",
                GetLastError());
        }
        DWORD blobLength = 0;
        // A public key blob is not encrypted, so the exchange key argument is 0, unlike the export
        // of the session key.
        if (!CryptExportKey(publicKey.key, 0, PUBLICKEYBLOB, 0, nullptr, &blobLength)) {
            return setError(
                3, "CPasswordClient::getPubKey_FromCert -> error 0x%x during CryptExportKey",
                GetLastError());
        }
        keystead::HeapPtr<unsigned char> blob(static_cast<unsigned char*>(std::malloc(blobLength)));
        if (!blob) {
            return setError(2, "CPasswordClient::getPubKey_FromCert -> error during malloc");
        }
        if (!CryptExportKey(publicKey.key, 0, PUBLICKEYBLOB, 0, blob.get(), &blobLength)) {
            return setError(
                3, "CPasswordClient::getPubKey_FromCert -> error 0x%x during CryptExportKey",
                GetLastError());
        }
        // Exactly 20 bytes would be headers without a modulus, so at least 21 are asked for. No
        // CryptoAPI call has failed at this point, and so the message carries NTE_BAD_KEY in place
        // of GetLastError.
        if (blobLength <= kPublicKeyBlobHeaderSize) {
            return setError(
                3, "CPasswordClient::getPubKey_FromCert -> error 0x%x during CryptExportKey",
                static_cast<unsigned>(NTE_BAD_KEY));
        }
        // BLOBHEADER, RSAPUBKEY (magic, bit length, exponent) and the modulus,
        // all little-endian.
        m_iKeyBytes = static_cast<int>(blobLength - kPublicKeyBlobHeaderSize);
        keystead::HeapPtr<unsigned char> modulus(
            static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(m_iKeyBytes))));
        if (!modulus) {
            return setError(2, "CPasswordClient::getPubKey_FromCert -> error during malloc");
        }
        // The blob holds the modulus with its least significant byte first, while set_PublicKey
        // wants the most significant first. A 1024-bit key gives a blob of 148 bytes, of which 128
        // are turned round here.
        reverse_Bytes(blob.get() + kPublicKeyBlobHeaderSize, m_iKeyBytes, modulus.get());
        // The exponent's three low-order bytes, as every usual exponent
        // (3, 65537) fits them; a fourth when the exponent needs it, so a
        // large exponent is not cut to another one.
        const int exponentLength = blob.get()[19] != 0 ? 4 : 3;
        unsigned char exponent[4];
        // For 65537 the bytes at 16 to 19 are 01 00 01 00: byte 19 is zero, three bytes are taken,
        // and reversed they read 01 00 01. With a nonzero byte 19 all four are taken. Leading
        // zeros after reversing do no harm, as set_PublicKey skips them in its checks.
        reverse_Bytes(blob.get() + 16, exponentLength, exponent);
        if (int rc = m_cEncryptUtil.set_PublicKey(modulus.get(), m_iKeyBytes, exponent,
                                                  exponentLength)) {
            return setError(rc, "CPasswordClient::getPubKey_FromCert -> %s",
                            m_cEncryptUtil.getErrMsg());
        }
        return 0;
    } catch (...) {
        return setError(99, "CPasswordClient::getPubKey_FromCert -> Unknown error");
    }
}

// in and out must not overlap. In place, the first step would overwrite in[0], which the last step
// still has to read. A length of 0 writes nothing.
int CPasswordClient::reverse_Bytes(const unsigned char* in, int length, unsigned char* out) {
    for (int i = 0; i < length; ++i) {
        out[i] = in[length - 1 - i];
    }
    return 0;
}

// The lasting counterpart of test_SessionKey: the same block and the same encryption, but the
// result is kept. out needs room for m_iKeyBytes bytes. Unlike the trial it puts its own name in
// front of the RSA error text.
int CPasswordClient::encrypt_SessionKeyByPubKey(const unsigned char* key, int keyLength,
                                                unsigned char* out, int* outLength) {
    try {
        if (m_iKeyBytes <= 0 || keyLength < 0 || keyLength > m_iKeyBytes) {
            return setError(
                1,
                "CPasswordClient::encrypt_SessionKeyByPubKey -> session key of %d bytes "
                "does not fit the server key of %d bytes",
                keyLength, m_iKeyBytes);
        }
        WipedBlock block;
        if (!block.allocate(static_cast<std::size_t>(m_iKeyBytes))) {
            return setError(2,
                            "CPasswordClient::encrypt_SessionKeyByPubKey -> padded session key "
                            "buffer memory allocate error during malloc");
        }
        WipedBlock result;
        if (!result.allocate(static_cast<std::size_t>(m_iKeyBytes))) {
            return setError(2,
                            "CPasswordClient::encrypt_SessionKeyByPubKey -> encrypted session key "
                            "buffer memory allocate error during malloc");
        }
        // The key goes to the front, which is the most significant end of the RSA number, and
        // zeros must follow it up to the modulus length. The server finds the key in the first
        // bytes after decryption.
        std::memcpy(block.data(), key, static_cast<std::size_t>(keyLength));
        int resultLength = 0;
        if (int rc = m_cEncryptUtil.encrypt_BufByPublicKey(block.data(), m_iKeyBytes, result.data(),
                                                           &resultLength)) {
            return setError(rc, "CPasswordClient::encrypt_SessionKeyByPubKey -> %s",
                            m_cEncryptUtil.getErrMsg());
        }
        // Without padding the result is as long as the modulus, so resultLength equals m_iKeyBytes
        // here.
        std::memcpy(out, result.data(), static_cast<std::size_t>(resultLength));
        *outLength = resultLength;
        return 0;
    } catch (...) {
        return setError(99, "CPasswordClient::encrypt_SessionKeyByPubKey -> Unknown error");
    }
}

// ---------------------------------------------------------------------------
// The block

int CPasswordClient::start_Encrypt(const char* userId, const char* userPIN) {
    try {
        // Both pointers go straight to strlen further down, so NULL is refused first. An empty PIN
        // or id is not refused here; the control does that before it calls.
        if (!userId || !userPIN) {
            return setError(
                1, "CPasswordClient::start_Encrypt -> input UserId is NULL or UserPIN is NULL");
        }
        // K and P are one byte each in the block.
        if (m_iKeyBytes > kMaxLengthByte) {
            // 255 bytes are a modulus of 2040 bits. A 2048-bit key has 256 bytes, and its length
            // byte would wrap to 0, so it is refused before any key is made.
            return setError(1,
                            "CPasswordClient::start_Encrypt -> server key of %d bytes is longer "
                            "than the block's length byte allows (255)",
                            m_iKeyBytes);
        }
        // The limit applies to the typed length but protects the padded one: 249 characters would
        // be padded to 256, which does not fit the byte P.
        if (std::strlen(userPIN) > static_cast<std::size_t>(kMaxPinLength)) {
            return setError(1, "CPasswordClient::start_Encrypt -> User PIN is longer than %d bytes",
                            kMaxPinLength);
        }
        // A provider that cannot supply the exchange pair ends the run before a session key is
        // made. get_PlainTxtSessionKey asks for the pair again later and gets the same one.
        if (int rc = gen_ExchgKey()) {
            return rc;
        }
        // Each block gets a fresh session key. From here on m_hSessionKey must not change, since
        // the PIN, the MAC and the key sent to the server have to belong together.
        if (int rc = gen_SessionKey()) {
            return rc;
        }

        int pinLength = 0;
        if (int rc = encrypt_UserPinBySessionKey(userPIN, nullptr, &pinLength)) {
            return rc;
        }
        WipedBlock pin;
        if (!pin.allocate(static_cast<std::size_t>(pinLength))) {
            return setError(2,
                            "CPasswordClient::start_Encrypt -> encrypted user pin buffer memory "
                            "allocate error during malloc");
        }
        if (int rc = encrypt_UserPinBySessionKey(userPIN, pin.data(), &pinLength)) {
            return rc;
        }

        int macLength = 0;
        // Exactly the 16 bytes of the block's id field, with no place for a NUL, so it may only be
        // copied by length.
        char paddedId[kUserIdLength] = {};
        if (int rc = compute_UserIdMAC(userId, nullptr, &macLength, paddedId)) {
            return rc;
        }
        WipedBlock mac;
        if (!mac.allocate(static_cast<std::size_t>(macLength))) {
            return setError(2,
                            "CPasswordClient::start_Encrypt -> MAC value buffer memory allocate "
                            "error during malloc");
        }
        if (int rc = compute_UserIdMAC(userId, mac.data(), &macLength, paddedId)) {
            return rc;
        }

        unsigned char plain[kPlainKeyBufferSize] = {};
        // Set up before the key is fetched, so each return after this point wipes the buffer,
        // failures included.
        keystead::ScopeExit wipePlain(
            [&plain]() noexcept { keystead::wipeSecret(plain, kPlainKeyBufferSize); });
        int plainLength = 0;
        // gen_SessionKey wiped the copy it tested, so the key is exported from the provider once
        // more. It is the same key and therefore passes the RSA step below as it did in the trial.
        if (int rc = get_PlainTxtSessionKey(plain, &plainLength)) {
            return rc;
        }
        WipedBlock sessionKey;
        if (!sessionKey.allocate(static_cast<std::size_t>(m_iKeyBytes))) {
            return setError(2,
                            "CPasswordClient::start_Encrypt -> encrypted session key buffer memory "
                            "allocate error during malloc");
        }
        int sessionKeyLength = 0;
        if (int rc = encrypt_SessionKeyByPubKey(plain, plainLength, sessionKey.data(),
                                                &sessionKeyLength)) {
            return rc;
        }

        // K | encrypted session key | padded id | MAC | P | encrypted PIN
        const std::size_t k = static_cast<std::size_t>(sessionKeyLength);
        const std::size_t p = static_cast<std::size_t>(pinLength);
        // For a 1024-bit server key and a PIN of 6 characters this is 1 + 128 + 16 + 8 + 1 + 8 =
        // 162 bytes.
        const std::size_t blockLength = 1 + k + kUserIdLength + kMacLength + 1 + p;
        WipedBlock block;
        if (!block.allocate(blockLength)) {
            return setError(2,
                            "CPasswordClient::start_Encrypt -> encrypted block tmp buffer memory "
                            "allocate error during malloc");
        }
        // at moves on by the size of each field. In the example of 162 bytes the id lands at 129,
        // the MAC at 145, P at 153 and the PIN at 154, and the last copy ends exactly at 162.
        unsigned char* at = block.data();
        *at++ = static_cast<unsigned char>(k);
        std::memcpy(at, sessionKey.data(), k);
        at += k;
        std::memcpy(at, paddedId, kUserIdLength);
        at += kUserIdLength;
        std::memcpy(at, mac.data(), kMacLength);
        at += kMacLength;
        *at++ = static_cast<unsigned char>(p);
        std::memcpy(at, pin.data(), p);

        // The block of the run before is kept until here, so a failure in an earlier step leaves
        // it readable. Once it is dropped, a failed allocation leaves getEncryptedBlock at NULL.
        m_pchEncryptedBlock.reset();
        // Two digits for each byte and one more for the end: 162 bytes need 325 characters. calloc
        // zeroes them, so the text is terminated whatever the conversion writes after its last
        // digit.
        m_pchEncryptedBlock.reset(static_cast<char*>(std::calloc(2 * blockLength + 1, 1)));
        if (!m_pchEncryptedBlock) {
            return setError(2,
                            "CPasswordClient::start_Encrypt -> encrypted block memory allocate "
                            "error during memory allocate malloc");
        }
        int textLength = 0;
        CConvertASCII::Binary2Ascii(block.data(), static_cast<int>(blockLength),
                                    m_pchEncryptedBlock.get(), &textLength);
        return 0;
    } catch (...) {
        return setError(99, "CPasswordClient::start_Encrypt -> Unknown error");
    }
}
