// What stands behind the RSA provider's key containers and its key
// handles: RSA key pairs and public keys as OpenSSL keys, session keys as
// their bytes with the cipher state of CryptEncrypt and CryptDecrypt.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "platform/crypt.h"

namespace keystead::platform::crypto {

using SharedPkey = std::shared_ptr<EVP_PKEY>;
// Takes over one reference; NULL stays NULL.
SharedPkey sharePkey(EVP_PKEY* key);

// Key bytes that are wiped when they go.
class KeyBytes {
public:
    KeyBytes() = default;
    explicit KeyBytes(std::size_t size) : bytes_(size) {}
    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;
    KeyBytes(KeyBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    KeyBytes& operator=(KeyBytes&& other) noexcept {
        wipe();
        bytes_ = std::move(other.bytes_);
        return *this;
    }
    ~KeyBytes() { wipe(); }
    BYTE* data() { return bytes_.data(); }
    const BYTE* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

private:
    void wipe() noexcept;
    std::vector<BYTE> bytes_;
};

// The key pairs of one container: AT_KEYEXCHANGE and AT_SIGNATURE. A
// persistent container keeps each in a file of its directory (PKCS#8 DER,
// mode 0600, in a directory of mode 0700); a verify context's container
// lives in memory.
class KeyContainer {
public:
    // A verify context's container.
    KeyContainer() = default;
    // The container in directory, with the pairs its files hold.
    static std::shared_ptr<KeyContainer> open(const std::string& directory, DWORD& error);

    bool persistent() const { return !directory_.empty(); }
    // The pair of that kind (AT_KEYEXCHANGE or AT_SIGNATURE); NULL when none.
    SharedPkey pair(DWORD keySpec) const;
    // Replaces the pair, in the file too for a persistent container; false
    // with error set when it cannot be written.
    bool setPair(DWORD keySpec, SharedPkey key, DWORD& error);

private:
    std::string directory_;
    mutable std::mutex mutex_;
    SharedPkey exchange_;
    SharedPkey signature_;
};

// The directory of a named container under $KEYSTEAD_HOME/crypto.
std::string containerDirectory(const std::string& name);
// The container named after the user's login name.
std::string defaultContainerName();
// Makes the container's directory (and the ones above it, mode 0700);
// false with error NTE_EXISTS when it exists already.
bool createContainerDirectory(const std::string& directory, DWORD& error);

// One key handle's object.
struct CryptKey {
    ALG_ID algorithm = 0;
    bool exportable = false;
    std::mutex mutex;  // one caller at a time on the cipher state

    // RSA: the OpenSSL key; private holds when it is a whole pair.
    SharedPkey rsa;
    bool hasPrivate = false;

    // Session keys: the key bytes, the mode, the IV and the CBC chain of
    // calls made without final.
    KeyBytes secret;
    DWORD mode = CRYPT_MODE_CBC;
    std::array<BYTE, 8> iv{};
    std::array<BYTE, 8> chain{};
    bool chaining = false;

    bool isRsa() const { return rsa != nullptr; }
};

HandleTable<CryptKey>& keys();

}  // namespace keystead::platform::crypto
