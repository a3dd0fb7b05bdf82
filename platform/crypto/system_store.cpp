// The current user's system stores as directories of DER certificate files,
// each with an optional key link "<file>.key" that names its provider.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"
#include "platform/c_boundary.h"
#include "platform/crypt.h"
#include "platform/debug.h"
#include "platform/file_descriptor.h"
#include "platform/home.h"
#include "platform/scope_exit.h"

namespace keystead::platform::crypto {
namespace {

// Opens a directory as a certificate store and walks its files as certificate contexts. The names
// are listed once, at opening, so a file added later is not seen through that handle; the contents
// are read during enumeration. Parsed contexts are cached per file and reused while the directory
// watch has reported no change or the stamps of the file and its key link still match. Each
// context handed out holds a reference to the store, so contexts may outlive CertCloseStore. List
// and cache are worked on under the store's mutex during enumeration.
constexpr char kKeyLinkSuffix[] = ".key";
// A certificate or key link larger than this is no certificate of a person's
// store; it is passed over instead of being read into memory.
constexpr off_t kMaxFileSize = 1 << 20;

bool endsWithKeyLink(std::string_view name) {
    // The array's size counts its terminator: 5 bytes, of which 4 are compared.
    const std::size_t n = sizeof kKeyLinkSuffix - 1;
    if (name.size() < n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Only the name's side is lowered, so the suffix constant has to stay in lower case;
        // "a.cer.KEY" counts as a key link.
        if (std::tolower(static_cast<unsigned char>(name[name.size() - n + i])) !=
            kKeyLinkSuffix[i]) {
            return false;
        }
    }
    return true;
}

// A store name is one plain path component: letters, digits, "_", "-" and
// ".", not starting with ".".
bool isPlainName(const char* name) {
    if (!name || !*name || *name == '.') {
        return false;
    }
    for (const char* p = name; *p; ++p) {
        // isalnum is undefined for negative values, which a plain char may hold for bytes above
        // 127.
        const auto c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// Makes store names case-insensitive: "my" and "MY" lead to the same directory.
std::string upperCase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

DWORD errorOf(int error) {
    switch (error) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_DIRECTORY;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        default:
            return ERROR_ACCESS_DENIED;
    }
}

// Describes a file's state for comparison. The inode shows a file replaced by a rename, and the
// change time shows an edit after which size and modification time were set back. Times are
// nanoseconds in one number: 5 s and 20 ns give 5000000020.
FileStamp stampOf(const struct stat& info) {
    FileStamp stamp;
    stamp.size = static_cast<std::int64_t>(info.st_size);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    stamp.modified =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp.changed =
        static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return stamp;
}

// The stamp and link count of a regular file of the directory; size -1 for
// anything else or nothing.
FileStamp stampOf(int directory, const std::string& name, nlink_t* links = nullptr) {
    struct stat info {};
    if (::fstatat(directory, name.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) {
        return {};
    }
    if (links) {
        *links = info.st_nlink;
    }
    return stampOf(info);
}

// A regular file with no other name: no symbolic link, one hard link.
bool isPlainEntry(int directory, const std::string& name) {
    // Looks at the entry itself, unlike stampOf, because a link's target can change without any
    // event in this directory.
    struct stat info {};
    return ::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode) && info.st_nlink == 1;
}

// What the descriptor that read a file saw of it.
struct ReadStatus {
    FileStamp stamp;
    nlink_t links = 0;
};

// A regular file of the directory, whole: one open, one status, one read.
// Opened without blocking, so that a FIFO put in a file's place is refused
// instead of waited on.
bool readFile(int directory, const std::string& name, std::vector<BYTE>& out, ReadStatus& status) {
    const keystead::platform::FileDescriptor fd(
        ::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        return false;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxFileSize) {
        return false;
    }
    status.stamp = stampOf(info);
    status.links = info.st_nlink;
    out.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return true;
}

// The provider that a key link names: its first line.
bool readKeyLink(int directory, const std::string& name, std::string& provider,
                 ReadStatus& status) {
    std::vector<BYTE> bytes;
    if (!readFile(directory, name, bytes, status)) {
        return false;
    }
    const auto end =
        std::find_if(bytes.begin(), bytes.end(), [](BYTE c) { return c == '\r' || c == '\n'; });
    provider.assign(bytes.begin(), end);
    return true;
}

void note(const std::string& text) {
    OutputDebugStringA(text.c_str());
}

// What lstat says of a name whose directory entry did not say its type.
unsigned char entryType(int directory, const char* name) {
    struct stat info {};
    if (::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return DT_UNKNOWN;
    }
    return S_ISLNK(info.st_mode) ? DT_LNK : S_ISREG(info.st_mode) ? DT_REG : DT_DIR;
}

bool isRegularFile(int directory, const char* name) {
    struct stat info {};
    return ::fstatat(directory, name, &info, 0) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

SystemStore::SystemStore(std::string directory, int directoryFd)
    : directory_(std::move(directory)), directoryFd_(directoryFd) {}

int SystemStore::list() {
    // The directory's stamp before its names are read (and the watch set
    // before that): a key link added while listing shows as a change.
    struct stat info {};
    if (::fstat(directoryFd(), &info) != 0) {
        return errno;
    }
    listingStamp_ = stampOf(info);
    // A directory changed within a tick of the file system's clock (a
    // second or two on some) could change again without its stamp changing:
    // then what the listing says of key links and symbolic links is not
    // taken, and each is looked at.
    timespec now{};
    constexpr std::int64_t kClockTick = 2'000'000'000;  // nanoseconds
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 ||
        listingStamp_.modified >
            static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec - kClockTick) {
        listingStamp_ = FileStamp{};
    }
    const int copy = ::fcntl(directoryFd(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return errno;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
    if (!dir) {
        const int error = errno;
        ::close(copy);
        return error;
    }
    struct Entry {
        std::string name;
        unsigned char type;
    };
    std::vector<Entry> entries;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] != '.') {
            entries.push_back(Entry{entry->d_name, entry->d_type});
        }
    }
    if (const int readError = errno) {
        return readError;
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    const int fd = directoryFd();
    files_.clear();
    files_.reserve(entries.size());
    for (Entry& entry : entries) {
        if (endsWithKeyLink(entry.name)) {
            continue;
        }
        if (entry.type == DT_UNKNOWN) {
            entry.type = entryType(fd, entry.name.c_str());
        }
        // A symbolic link is listed when it leads to a regular file.
        if (entry.type != DT_REG &&
            (entry.type != DT_LNK || !isRegularFile(fd, entry.name.c_str()))) {
            continue;
        }
        ListedFile file;
        file.name = std::move(entry.name);
        file.symbolicLink = entry.type == DT_LNK;
        files_.push_back(std::move(file));
    }
    // Each key link that the listing holds, with its certificate file.
    const std::size_t suffix = sizeof kKeyLinkSuffix - 1;
    for (Entry& entry : entries) {
        const std::string_view name = entry.name;
        if (name.size() <= suffix || name.substr(name.size() - suffix) != kKeyLinkSuffix) {
            continue;
        }
        const std::string_view certificate = name.substr(0, name.size() - suffix);
        const auto found = std::lower_bound(
            files_.begin(), files_.end(), certificate,
            [](const ListedFile& file, std::string_view wanted) { return file.name < wanted; });
        if (found != files_.end() && found->name == certificate) {
            found->keyLinkListed = true;
            found->keyLinkSymbolicLink =
                (entry.type == DT_UNKNOWN ? entryType(fd, entry.name.c_str()) : entry.type) ==
                DT_LNK;
        }
    }
    return 0;
}

void SystemStore::beginEnumeration() {
    if (++enumerations_ >= 2 && !watch_) {
        watch_.emplace(directoryFd());
    }
    // After the watch is set: a change made since the stamp is reported.
    stampDirectory();
    if (!watch_) {
        return;
    }
    watch_->collect(
        [this](std::string_view name) {
            if (endsWithKeyLink(name)) {
                name.remove_suffix(sizeof kKeyLinkSuffix - 1);
            }
            // The listing is sorted by name.
            const auto found = std::lower_bound(
                files_.begin(), files_.end(), name,
                [](const ListedFile& file, std::string_view wanted) { return file.name < wanted; });
            if (found != files_.end() && found->name == name) {
                found->reportedUnchanged = false;
                found->changeReported = true;
            }
        },
        [this] {
            for (ListedFile& file : files_) {
                file.reportedUnchanged = false;
                file.changeReported = true;
            }
        });
}

SystemStore::~SystemStore() {
    for (ListedFile& file : files_) {
        if (file.cached) {
            releaseContext(file.cached);
        }
    }
}

void SystemStore::stampDirectory() {
    struct stat info {};
    // On failure the stamp has size -1, which the enumeration does not accept as proof that a key
    // link is still absent.
    directoryStamp_ = ::fstat(directoryFd(), &info) == 0 ? stampOf(info) : FileStamp{};
}

namespace {

// A kept context's allocation, and room for the few names a selection
// renders and keeps with it.
constexpr std::size_t kRenderedNamesCost = 128;

std::size_t costOf(const ContextHolder* holder) {
    return holder->data->allocated + kRenderedNamesCost;
}

}  // namespace

void SystemStore::cache(ListedFile& entry, ContextHolder* holder, const FileStamp& stamp,
                        const FileStamp& keyLinkStamp) {
    if (entry.cached) {
        cachedBytes_ -= costOf(entry.cached);
        releaseContext(std::exchange(entry.cached, nullptr));
    }
    entry.cachedStamp = entry.cachedKeyLinkStamp = entry.cachedDirectoryStamp = FileStamp{};
    entry.reportedUnchanged = false;
    if (!holder || cachedBytes_ + costOf(holder) > kCacheBudget) {
        return;
    }
    holder->data->references.fetch_add(1);
    entry.cached = holder;
    entry.cachedStamp = stamp;
    entry.cachedKeyLinkStamp = keyLinkStamp;
    entry.cachedDirectoryStamp = directoryStamp_;
    cachedBytes_ += costOf(holder);
}

}  // namespace keystead::platform::crypto

using namespace keystead::platform::crypto;

extern "C" HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY, LPCSTR subsystemProtocol) {
    return keystead::platform::cBoundaryLastError(nullptr, [&]() -> HCERTSTORE {
        if (!isPlainName(subsystemProtocol)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        const std::string name = upperCase(subsystemProtocol);
        std::string directory;
        const char* override = std::getenv("KEYSTEAD_CERT_STORE");
        if (name == "MY" && override && *override) {
            directory = override;
        } else {
            // A store in a data directory that another user can write is
            // not used: anyone could plant a certificate or a key link.
            const std::string data = keystead::platform::dataDirectory();
            directory = data + "/store/" + name;
            if (!keystead::platform::isPrivatePath(data) ||
                !keystead::platform::isPrivatePath(data + "/store") ||
                !keystead::platform::isPrivatePath(directory)) {
                SetLastError(ERROR_ACCESS_DENIED);
                return nullptr;
            }
        }
        // The store lists and reads the directory it opened, even if the
        // path is later renamed or replaced.
        keystead::platform::FileDescriptor fd(
            ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) {
            SetLastError(errorOf(errno));
            return nullptr;
        }
        std::unique_ptr<SystemStore, void (*)(SystemStore*)> store(
            new SystemStore(std::move(directory), fd.get()),
            [](SystemStore* made) { made->release(); });
        fd.release();
        if (const int error = store->list()) {
            SetLastError(errorOf(error));
            return nullptr;
        }
        return store.release();
    });
}

namespace {

// Gives NULL for a null handle or one without the store's magic number, so callers need a single
// check.
SystemStore* storeOf(HCERTSTORE handle) {
    auto* store = static_cast<SystemStore*>(handle);
    return store && store->magic == kStoreMagic ? store : nullptr;
}

// A new reference to a cached context for the enumeration's caller; each
// reference a caller holds keeps the store alive.
PCCERT_CONTEXT handOut(SystemStore* store, ContextHolder* holder) {
    // Two counts go up: the context's for the caller's reference, and the store's for as long as
    // the caller keeps it.
    holder->data->references.fetch_add(1);
    store->addReference();
    return &holder->context;
}

}  // namespace

extern "C" PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE handle, PCCERT_CONTEXT previous) {
    return keystead::platform::cBoundaryLastError(nullptr, [&]() -> PCCERT_CONTEXT {
        SystemStore* store = storeOf(handle);
        if (!store) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        // The previous context may hold the last reference to a closed store.
        store->addReference();
        keystead::ScopeExit release([store]() noexcept { store->release(); });
        std::lock_guard lock(store->mutex());
        std::vector<ListedFile>& files = store->files();
        std::size_t next = 0;
        if (previous) {
            ContextHolder* holder = holderOf(previous);
            if (!holder || holder->data->store != store) {
                SetLastError(E_INVALIDARG_DWORD);
                return nullptr;
            }
            next = holder->data->storeIndex + 1;
            CertFreeCertificateContext(previous);
        } else {
            store->beginEnumeration();
        }
        for (; next < files.size(); ++next) {
            ListedFile& file = files[next];
            if (file.cached && file.reportedUnchanged) {
                return handOut(store, file.cached);
            }
            const int directory = store->directoryFd();
            const std::string keyLink = file.name + kKeyLinkSuffix;
            // While the listing holds, it says whether the key link is
            // there and which names are symbolic links.
            const bool listingHolds = store->listingHolds(file);
            const bool keyLinkKnownAbsent = listingHolds && !file.keyLinkListed;
            // Changes are reported for names of this directory only: a
            // symbolic link's target or a file with other hard links can
            // change elsewhere, so those are looked at every time.
            const auto reportable = [&](nlink_t links, const FileStamp& keyLinkStamp,
                                        nlink_t keyLinkLinks) {
                const bool hasKeyLink = keyLinkStamp.size >= 0;
                if (!store->watching()) {
                    return false;
                }
                if (listingHolds) {
                    return !file.symbolicLink && links == 1 &&
                           (!hasKeyLink || (!file.keyLinkSymbolicLink && keyLinkLinks == 1));
                }
                return isPlainEntry(directory, file.name) &&
                       (!hasKeyLink || isPlainEntry(directory, keyLink));
            };
            if (file.cached) {
                nlink_t links = 0;
                nlink_t keyLinkLinks = 0;
                const FileStamp current = stampOf(directory, file.name, &links);
                // A key link that was not there is still not there while
                // the directory is unchanged; one that was is looked at
                // again.
                const bool keyLinkStillAbsent =
                    file.cachedKeyLinkStamp.size < 0 &&
                    (keyLinkKnownAbsent || (file.cachedDirectoryStamp.size >= 0 &&
                                            file.cachedDirectoryStamp == store->directoryStamp()));
                const FileStamp currentKeyLink =
                    keyLinkStillAbsent ? FileStamp{} : stampOf(directory, keyLink, &keyLinkLinks);
                if (file.cachedStamp == current && file.cachedKeyLinkStamp == currentKeyLink) {
                    // Looked at since the watch began: changes from now
                    // on are reported.
                    file.reportedUnchanged = reportable(links, currentKeyLink, keyLinkLinks);
                    return handOut(store, file.cached);
                }
            }
            thread_local std::vector<BYTE> bytes;
            ReadStatus status;
            if (!readFile(directory, file.name, bytes, status) || bytes.empty()) {
                store->cache(file, nullptr, {}, {});
                note("certificate store: cannot read " + store->directory() + "/" + file.name);
                continue;
            }
            // The caller's reference, freed if the key link's reading
            // runs out of memory.
            std::unique_ptr<ContextHolder, void (*)(ContextHolder*)> made(
                createContext(bytes.data(), static_cast<DWORD>(bytes.size())), releaseContext);
            ContextHolder* holder = made.get();
            if (!holder) {
                store->cache(file, nullptr, {}, {});
                note("certificate store: not a DER certificate: " + store->directory() + "/" +
                     file.name);
                continue;
            }
            CertificateData& data = *holder->data;
            data.storeIndex = static_cast<std::uint32_t>(next);
            data.store = store;
            holder->context.hCertStore = store;
            std::string provider;
            ReadStatus keyLinkStatus;
            if (!keyLinkKnownAbsent && readKeyLink(directory, keyLink, provider, keyLinkStatus) &&
                !provider.empty()) {
                data.provider = std::make_unique<const std::string>(std::move(provider));
            }
            // Kept under the stamps of what was read: a file written
            // since has another stamp and is read again.
            store->cache(file, holder, status.stamp, keyLinkStatus.stamp);
            file.reportedUnchanged =
                file.cached && reportable(status.links, keyLinkStatus.stamp, keyLinkStatus.links);
            // The new context's own reference is the caller's.
            store->addReference();
            return &made.release()->context;
        }
        SetLastError(CRYPT_E_NOT_FOUND);
        return nullptr;
    });
}

extern "C" BOOL CertCloseStore(HCERTSTORE handle, DWORD flags) {
    return keystead::platform::cBoundaryLastError(FALSE, [&]() -> BOOL {
        if (!handle) {
            return TRUE;
        }
        SystemStore* store = storeOf(handle);
        if (!store) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Read before the release, after which the store may no longer exist. The handle counts as
        // one reference, so with two contexts still held the count is 3 and the close is pending.
        const bool pending = store->references.load() > 1;
        store->release();
        // The handle's reference is already gone at this point: FALSE only reports that contexts
        // are still held, and the handle must not be closed a second time.
        if (pending && (flags & CERT_CLOSE_STORE_CHECK_FLAG)) {
            SetLastError(CRYPT_E_PENDING_CLOSE);
            return FALSE;
        }
        return TRUE;
    });
}
