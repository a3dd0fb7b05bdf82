// Key containers of the RSA provider: a directory per container under
// $KEYSTEAD_HOME/crypto, each key pair in a file of its own.
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "keys.h"
#include "platform/file_descriptor.h"
#include "platform/home.h"
#include "platform/openssl_owners.h"
#include "platform/scope_exit.h"
#include "platform/secret.h"

namespace keystead::platform::crypto {

namespace {

// Keeps each container's RSA pairs in memory and, for a persistent container, in files as well.
// Opening loads both pairs once; later reads are answered from memory, and a replacement reaches
// the file before it reaches memory. A new container needs createContainerDirectory before
// KeyContainer::open, which refuses a missing directory. Any key spec other than AT_SIGNATURE
// selects the exchange pair, here as in pair and setPair.
const char* fileOf(DWORD keySpec) {
    return keySpec == AT_SIGNATURE ? "signature.key" : "exchange.key";
}

// The pair in a PKCS#8 DER file; NULL when there is none. A file that is
// there but does not hold a key is an error.
SharedPkey readPair(const std::string& path, DWORD& error) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        error = errno == ENOENT ? ERROR_SUCCESS : NTE_BAD_KEYSET;
        return nullptr;
    }
    std::vector<unsigned char> der;
    unsigned char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            error = NTE_BAD_KEYSET;
            keystead::wipeSecret(der.data(), der.size());
            return nullptr;
        }
        if (n == 0) {
            break;
        }
        der.insert(der.end(), chunk, chunk + n);
    }
    keystead::wipeSecret(chunk, sizeof chunk);
    const unsigned char* p = der.data();
    keystead::ossl::EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    keystead::wipeSecret(der.data(), der.size());
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        error = NTE_BAD_KEYSET;
        return nullptr;
    }
    return sharePkey(key.release());
}

// Writes the pair to a new file beside path and renames it into place, so
// a reader sees the old pair or the new one, never a part.
bool writePair(const std::string& path, EVP_PKEY* key, DWORD& error) {
    unsigned char* der = nullptr;
    const int length = i2d_PrivateKey(key, &der);
    if (length <= 0) {
        error = NTE_FAIL;
        return false;
    }
    keystead::ScopeExit wipe(
        [der, length]() noexcept { OPENSSL_clear_free(der, static_cast<std::size_t>(length)); });
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    FileDescriptor fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        error = NTE_FAIL;
        return false;
    }
    for (int written = 0; written < length;) {
        const ssize_t n =
            ::write(fd.get(), der + written, static_cast<std::size_t>(length - written));
        if (n <= 0) {
            ::unlink(temporary.c_str());
            error = NTE_FAIL;
            return false;
        }
        written += static_cast<int>(n);
    }
    if (::fsync(fd.get()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        error = NTE_FAIL;
        return false;
    }
    return true;
}

}  // namespace

// Joins the name as it stands, so it must already be a single path component; acquire checks that
// before it calls.
std::string containerDirectory(const std::string& name) {
    return dataDirectory() + "/crypto/" + name;
}

// Falls back to "uid-1000" for user 1000 when the account has no entry, an empty name or one with
// a slash.
std::string defaultContainerName() {
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name && *found->pw_name &&
        std::string(found->pw_name).find('/') == std::string::npos) {
        return found->pw_name;
    }
    return "uid-" + std::to_string(::geteuid());
}

bool createContainerDirectory(const std::string& directory, DWORD& error) {
    // The directories above it first, each private to the user.
    for (std::size_t slash = directory.find('/', 1); slash != std::string::npos;
         slash = directory.find('/', slash + 1)) {
        // For "/home/a/crypto/box" the parents are "/home", "/home/a" and "/home/a/crypto"; the
        // search starts at 1 to pass over the root's slash.
        const std::string parent = directory.substr(0, slash);
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
            error = NTE_FAIL;
            return false;
        }
    }
    // Unlike for the parents, EEXIST is an error here: mkdir itself decides which of two callers
    // made the container.
    if (::mkdir(directory.c_str(), 0700) != 0) {
        error = errno == EEXIST ? NTE_EXISTS : NTE_FAIL;
        return false;
    }
    return true;
}

std::shared_ptr<KeyContainer> KeyContainer::open(const std::string& directory, DWORD& error) {
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = NTE_BAD_KEYSET;
        return nullptr;
    }
    auto container = std::make_shared<KeyContainer>();
    container->directory_ = directory;
    // readPair leaves error alone when it succeeds, so a stale value from the caller would
    // otherwise look like a failure.
    error = ERROR_SUCCESS;
    container->exchange_ = readPair(directory + "/" + fileOf(AT_KEYEXCHANGE), error);
    if (error != ERROR_SUCCESS) {
        return nullptr;
    }
    container->signature_ = readPair(directory + "/" + fileOf(AT_SIGNATURE), error);
    if (error != ERROR_SUCCESS) {
        return nullptr;
    }
    return container;
}

SharedPkey KeyContainer::pair(DWORD keySpec) const {
    std::lock_guard lock(mutex_);
    return keySpec == AT_SIGNATURE ? signature_ : exchange_;
}

bool KeyContainer::setPair(DWORD keySpec, SharedPkey key, DWORD& error) {
    std::lock_guard lock(mutex_);
    // The lock is held across the file write so that file and memory change in the same order for
    // callers sharing this object. A failed write leaves the old pair in memory.
    if (persistent() && !writePair(directory_ + "/" + fileOf(keySpec), key.get(), error)) {
        return false;
    }
    (keySpec == AT_SIGNATURE ? signature_ : exchange_) = std::move(key);
    return true;
}

}  // namespace keystead::platform::crypto
