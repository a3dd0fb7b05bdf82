// Internal structures of the certificate facility: what stands behind a
// PCCERT_CONTEXT, an HCERTSTORE and an HCRYPTPROV.
#pragma once

#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "directory_watch.h"
#include "platform/crypt.h"
#include "platform/file_descriptor.h"
#include "platform/openssl_owners.h"

namespace keystead::platform::crypto {

using ossl::X509NamePtr;
using ossl::X509Ptr;
using platform::FileDescriptor;

class SystemStore;

// One certificate, in one allocation with its holder: the CERT_INFO and the
// extensions point into the DER that follows them (or, rarely, into
// `extras`), so a certificate costs its DER and a few hundred bytes.
struct CertificateData {
    // What a few certificates need beyond their DER: OID texts that are not
    // among the shared ones, and extension values given in constructed form.
    struct Extras {
        std::list<std::string> oids;
        std::list<std::vector<BYTE>> extensionValues;
    };

    CertificateData() = default;
    ~CertificateData();
    CertificateData(const CertificateData&) = delete;
    CertificateData& operator=(const CertificateData&) = delete;

    std::atomic<int> references{1};
    // Store membership: the index of its file in the store's listing.
    std::uint32_t storeIndex = 0;
    SystemStore* store = nullptr;
    // The provider its key link names; NULL when it has no private key.
    std::unique_ptr<const std::string> provider;
    CERT_INFO info{};
    std::unique_ptr<Extras> extras;
    // The bytes of the whole allocation, which a store counts.
    std::size_t allocated = 0;

    // A name's text in one form, rendered by `render` the first time it is
    // asked for and kept with the certificate, whose names never change.
    template <class Render>
    const std::string& renderedName(bool issuer, DWORD type, DWORD strType, Render render) {
        for (const RenderedName* name = names_.load(std::memory_order_acquire); name;
             name = name->next) {
            if (name->issuer == issuer && name->type == type && name->strType == strType) {
                return name->text;
            }
        }
        auto* made = new RenderedName{nullptr, issuer, type, strType, render()};
        made->next = names_.load(std::memory_order_relaxed);
        while (!names_.compare_exchange_weak(made->next, made, std::memory_order_release,
                                             std::memory_order_relaxed)) {
        }
        return made->text;
    }

private:
    // A list that only grows, so readers need no lock; two threads that
    // render the same form at once both keep theirs, which is harmless.
    struct RenderedName {
        const RenderedName* next;
        bool issuer;
        DWORD type;
        DWORD strType;
        std::string text;
    };
    std::atomic<const RenderedName*> names_{nullptr};
};

struct ContextHolder {
    CERT_CONTEXT context;
    std::uint32_t magic;
    CertificateData* data;
};
static_assert(std::is_standard_layout_v<ContextHolder>);

constexpr std::uint32_t kContextMagic = 0x43455254;  // "CERT"
constexpr std::uint32_t kStoreMagic = 0x53544F52;    // "STOR"

// The holder of a context this facility made; NULL for anything else.
ContextHolder* holderOf(PCCERT_CONTEXT context);

// A new context over a copy of the bytes; NULL with the last error set.
ContextHolder* createContext(const BYTE* encoded, DWORD length);

// Drops one reference to the context; the last one frees it.
void releaseContext(ContextHolder* holder);

// What a file's status says about its bytes: a file whose stamp is the same
// is taken to hold the same bytes.
struct FileStamp {
    std::int64_t size = -1;
    std::uint64_t inode = 0;
    std::int64_t modified = 0;  // nanoseconds
    std::int64_t changed = 0;   // nanoseconds
    bool operator==(const FileStamp&) const = default;
};

// One certificate file of a store, with the context parsed from it when it
// was last read and the stamps of the file and of its key link (size -1:
// none) it was read under.
struct ListedFile {
    std::string name;
    ContextHolder* cached = nullptr;
    FileStamp cachedStamp;
    FileStamp cachedKeyLinkStamp;
    FileStamp cachedDirectoryStamp;
    // What the listing said: whether "<name>.key" was there, and which of
    // the two names were symbolic links. It holds while the directory is
    // unchanged and no change to the file or its key link was reported.
    bool keyLinkListed = false;
    bool symbolicLink = false;
    bool keyLinkSymbolicLink = false;
    // A change to the file or its key link was reported since the listing.
    bool changeReported = false;
    // No change to the file or its key link has been reported since the
    // context was kept: it is handed out without looking at the file.
    bool reportedUnchanged = false;
};

// A directory store: the certificate files listed when it was opened, and
// the contexts parsed from them, kept while the stamps of a file and of its
// key link stay the same. The kept contexts count what they allocated and
// stay within kCacheBudget; files beyond it are read each time the
// enumeration reaches them.
class SystemStore {
public:
    // What the kept contexts may take together: a context costs its DER and
    // about 400 bytes, so this holds about 55,000 certificates of 2048-bit
    // keys.
    static constexpr std::size_t kCacheBudget = 64u << 20;

    // Takes over directoryFd, the directory opened for reading; list() then
    // reads its names.
    SystemStore(std::string directory, int directoryFd);
    ~SystemStore();
    SystemStore(const SystemStore&) = delete;
    SystemStore& operator=(const SystemStore&) = delete;

    // Lists the directory's certificate files; 0 or the errno that stopped
    // the listing.
    int list();

    const std::uint32_t magic = kStoreMagic;
    std::atomic<int> references{1};

    const std::string& directory() const { return directory_; }
    int directoryFd() const { return directoryFd_.get(); }
    // The files sorted by name; their cache entries are guarded by mutex().
    std::vector<ListedFile>& files() { return files_; }
    std::mutex& mutex() { return mutex_; }
    // Keeps a (new) reference to holder for entry when there is room; a
    // NULL holder only drops what entry kept.
    void cache(ListedFile& entry, ContextHolder* holder, const FileStamp& stamp,
               const FileStamp& keyLinkStamp);
    // Called as an enumeration begins. From the second one on, the store
    // watches its directory (see DirectoryWatch): a store read once and
    // closed spares the watch's cost on every file operation in the
    // directory. Marks the entries whose file or key link changed since the
    // last enumeration began.
    void beginEnumeration();
    // Whether the directory's changes are reported.
    bool watching() const { return watch_ && watch_->active(); }
    // The directory's own stamp, taken when an enumeration begins: while it
    // stays the same no key link has been added or removed.
    const FileStamp& directoryStamp() const { return directoryStamp_; }
    // Whether what the listing said of the entry still holds.
    bool listingHolds(const ListedFile& entry) const {
        return !entry.changeReported && listingStamp_.size >= 0 && directoryStamp_ == listingStamp_;
    }

    void addReference() { references.fetch_add(1); }
    void release() {
        if (references.fetch_sub(1) == 1) {
            delete this;
        }
    }

private:
    std::string directory_;
    FileDescriptor directoryFd_;
    std::mutex mutex_;
    std::vector<ListedFile> files_;
    std::size_t cachedBytes_ = 0;
    void stampDirectory();

    FileStamp directoryStamp_;
    FileStamp listingStamp_;
    int enumerations_ = 0;
    std::optional<DirectoryWatch> watch_;
};

// What stands behind an HCRYPTPROV: the provider a certificate's key link
// names (a name only), or the RSA provider with its key container.
class KeyContainer;
class Provider {
public:
    explicit Provider(std::string name) : name_(std::move(name)) {}
    Provider(std::string name, std::shared_ptr<KeyContainer> container)
        : name_(std::move(name)), container_(std::move(container)) {}
    virtual ~Provider() = default;
    const std::string& name() const { return name_; }
    // The RSA provider's container (a verify context's lives in memory);
    // NULL for a key-link provider, which makes no keys.
    const std::shared_ptr<KeyContainer>& container() const { return container_; }

private:
    std::string name_;
    std::shared_ptr<KeyContainer> container_;
};

// Handles given out for objects of one kind: never-reused numbers that lead
// to a shared object, so a stale or made-up handle is refused instead of
// read.
template <class T>
class HandleTable {
public:
    std::uintptr_t add(std::shared_ptr<T> object) {
        std::lock_guard lock(mutex_);
        const std::uintptr_t handle = next_;
        next_ += kStep;
        objects_.emplace(handle, std::move(object));
        return handle;
    }
    std::shared_ptr<T> find(std::uintptr_t handle) const {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : it->second;
    }
    bool remove(std::uintptr_t handle) {
        std::shared_ptr<T> object;
        {
            std::lock_guard lock(mutex_);
            auto it = objects_.find(handle);
            if (it == objects_.end()) {
                return false;
            }
            object = std::move(it->second);
            objects_.erase(it);
        }
        return true;  // the object goes when its last user lets go
    }

private:
    static constexpr std::uintptr_t kStep = 0x10;
    mutable std::mutex mutex_;
    std::uintptr_t next_ = 0x10000 + kStep;
    std::unordered_map<std::uintptr_t, std::shared_ptr<T>> objects_;
};

HandleTable<Provider>& providers();

// Text form of a name: the CertNameToStrA rendering; "" for an unreadable
// name.
std::string nameToString(const CERT_NAME_BLOB& name, DWORD strType);

// Length in bytes of the DER element at data (tag, length and content), or 0
// when it does not fit in size.
std::size_t derElementLength(const BYTE* data, std::size_t size);

}  // namespace keystead::platform::crypto
