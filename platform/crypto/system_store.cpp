// The current user's system stores as directories of DER certificate files,
// each with an optional key link "<file>.key" that names its provider.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

// The stamp of a regular file of the directory; size -1 for anything else
// or nothing.
FileStamp stampOf(int directory, const std::string& name) {
    struct stat info {};
    // Flag 0 follows symbolic links, so the stamp is that of the target.
    if (::fstatat(directory, name.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) {
        return {};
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

bool readFile(int directory, const std::string& name, std::vector<BYTE>& out,
              FileStamp* stamp = nullptr) {
    // Opened relative to the directory's descriptor, so a renamed store path makes no difference.
    const int fd = ::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    // Checked on the open descriptor, so type, size and stamp belong to the very file that is
    // read, even if its name is given to another meanwhile. The limit is inclusive: 1048576 bytes
    // still pass.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxFileSize;
    if (ok && stamp) {
        *stamp = stampOf(info);
    }
    if (ok) {
        out.resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        // A read may return less than asked or be interrupted by a signal, so it goes on from
        // done. If the file has shrunk since fstat, the loop ends early and the resize drops the
        // unfilled tail.
        while (done < out.size()) {
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        out.resize(done);
    }
    ::close(fd);
    return ok;
}

// The provider that a key link names: its first line.
bool readKeyLink(int directory, const std::string& name, std::string& provider, FileStamp* stamp) {
    std::vector<BYTE> bytes;
    if (!readFile(directory, name, bytes, stamp)) {
        return false;
    }
    std::string text(bytes.begin(), bytes.end());
    // Without a line end the result is npos and substr takes the whole text; "abc\r\nx" gives
    // "abc".
    const std::size_t end = text.find_first_of("\r\n");
    provider = text.substr(0, end);
    return true;
}

void note(const std::string& text) {
    OutputDebugStringA(text.c_str());
}

// The certificate files of a directory sorted by name; 0 or the errno that
// stopped the listing.
int listDirectory(const std::string& directory, std::vector<ListedFile>& files) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) {
        return errno;
    }
    std::vector<std::string> names;
    // readdir returns NULL both at the end and on an error, and only errno tells them apart, so it
    // must be zero beforehand.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        // Leaves out "." and ".." along with hidden files.
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    if (const int readError = errno) {
        return readError;
    }
    // The order is more than cosmetic: collectChanges finds names by binary search, and storeIndex
    // refers to positions in this list.
    std::sort(names.begin(), names.end());
    files.clear();
    files.reserve(names.size());
    // This descriptor belongs to dir, which closes it; it must not be closed here.
    const int fd = ::dirfd(dir.get());
    for (const std::string& name : names) {
        if (endsWithKeyLink(name)) {
            continue;
        }
        struct stat info {};
        // Follows symbolic links, so a link to a regular file is listed, while directories and
        // dangling links are not.
        if (::fstatat(fd, name.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        ListedFile file;
        file.name = name;
        files.push_back(std::move(file));
    }
    return 0;
}

}  // namespace

SystemStore::SystemStore(std::string directory, int directoryFd, std::vector<ListedFile> files)
    : directory_(std::move(directory)),
      directoryFd_(directoryFd),
      files_(std::move(files)),
      watch_(directoryFd) {}

// Takes in what the directory watch has seen and withdraws the shortcut from the files concerned.
// The first callback handles one name, the second clears the whole list. Cached contexts stay in
// place; the next enumeration just compares their stamps again.
void SystemStore::collectChanges() {
    watch_.collect(
        [this](std::string_view name) {
            // A changed key link concerns its certificate, so "a.cer.key" is looked up as "a.cer".
            if (endsWithKeyLink(name)) {
                name.remove_suffix(sizeof kKeyLinkSuffix - 1);
            }
            // The listing is sorted by name.
            const auto found = std::lower_bound(
                files_.begin(), files_.end(), name,
                [](const ListedFile& file, std::string_view wanted) { return file.name < wanted; });
            // lower_bound returns the first name that is not smaller, which may be a different
            // one; names that were not listed are ignored.
            if (found != files_.end() && found->name == name) {
                found->reportedUnchanged = false;
            }
        },
        [this] {
            for (ListedFile& file : files_) {
                file.reportedUnchanged = false;
            }
        });
}

SystemStore::~SystemStore() {
    // Gives back the reference that cache took for each entry.
    for (ListedFile& file : files_) {
        if (file.cached) {
            releaseCachedContext(file.cached);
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

// Must give the same number when an entry is added and when it is dropped, or cachedBytes_ drifts;
// the encoded bytes therefore must not change while a context is cached.
std::size_t costOf(const ContextHolder* holder) {
    return holder->data->encoded.size() + SystemStore::kCachedEntryCost;
}

}  // namespace

// Replaces the entry's cached context and keeps the byte total in step. A null holder only empties
// the entry.
void SystemStore::cache(ListedFile& entry, ContextHolder* holder, const FileStamp& stamp,
                        const FileStamp& keyLinkStamp) {
    if (entry.cached) {
        // The cost is taken off before the release, because costOf reads the context, which may be
        // gone afterwards.
        cachedBytes_ -= costOf(entry.cached);
        releaseCachedContext(std::exchange(entry.cached, nullptr));
    }
    entry.cachedStamp = entry.cachedKeyLinkStamp = entry.cachedDirectoryStamp = FileStamp{};
    entry.reportedUnchanged = false;
    // A context that would pass the budget is not kept; the entry stays empty and the file is
    // parsed anew on each pass. Reaching the budget exactly is allowed.
    if (!holder || cachedBytes_ + costOf(holder) > kCacheBudget) {
        return;
    }
    // The cache's own reference, so the context outlasts the caller's CertFreeCertificateContext.
    holder->data->references.fetch_add(1);
    entry.cached = holder;
    entry.cachedStamp = stamp;
    entry.cachedKeyLinkStamp = keyLinkStamp;
    // Remembers the directory's state at the start of the pass; an equal stamp later shows that no
    // key link has been added since.
    entry.cachedDirectoryStamp = directoryStamp_;
    cachedBytes_ += costOf(holder);
}

}  // namespace keystead::platform::crypto

using namespace keystead::platform::crypto;

extern "C" HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY, LPCSTR subsystemProtocol) {
    return keystead::platform::cBoundaryLastError(nullptr, [&]() -> HCERTSTORE {
        // Also turns away a null name before a string is built from it.
        if (!isPlainName(subsystemProtocol)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        try {
            const std::string name = upperCase(subsystemProtocol);
            std::string directory;
            const char* override = std::getenv("KEYSTEAD_CERT_STORE");
            // The override is the store directory itself, with no "/store/MY" added, and applies
            // to this one store. An empty value counts as unset.
            if (name == "MY" && override && *override) {
                directory = override;
            } else {
                // A store in a data directory that another user can write is
                // not used: anyone could plant a certificate or a key link.
                const std::string data = keystead::platform::dataDirectory();
                directory = data + "/store/" + name;
                // Every level is checked, since write access to a parent is enough to replace what
                // lies below it.
                if (!keystead::platform::isPrivatePath(data) ||
                    !keystead::platform::isPrivatePath(data + "/store") ||
                    !keystead::platform::isPrivatePath(directory)) {
                    SetLastError(ERROR_ACCESS_DENIED);
                    return nullptr;
                }
            }
            std::vector<ListedFile> files;
            if (const int error = listDirectory(directory, files)) {
                SetLastError(errorOf(error));
                return nullptr;
            }
            // The store reads the directory it listed, even if the path is
            // later renamed or replaced.
            keystead::platform::FileDescriptor fd(
                ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!fd) {
                SetLastError(errorOf(errno));
                return nullptr;
            }
            auto* store = new SystemStore(std::move(directory), fd.get(), std::move(files));
            // Let go only once the store exists; if the allocation throws, fd still owns the
            // descriptor and closes it.
            fd.release();
            return store;
        } catch (const std::bad_alloc&) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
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
        // Declared before the lock, so it is destroyed after it: the mutex is unlocked before a
        // release that may delete the store, and the mutex with it.
        struct Release {
            SystemStore* store;
            ~Release() { store->release(); }
        } release{store};
        std::lock_guard lock(store->mutex());
        std::vector<ListedFile>& files = store->files();
        std::size_t next = 0;
        if (previous) {
            ContextHolder* holder = holderOf(previous);
            // storeIndex only has a meaning in the list of the store that made the context.
            if (!holder || holder->data->store != store) {
                SetLastError(E_INVALIDARG_DWORD);
                return nullptr;
            }
            // Read before the context is freed, since that may destroy the holder. After the file
            // at index 2 the walk goes on at 3.
            next = holder->data->storeIndex + 1;
            CertFreeCertificateContext(previous);
        } else {
            // Done only at the start of a pass; a change that the watch reports in mid-pass is
            // taken up when the next pass begins.
            store->stampDirectory();
            store->collectChanges();
        }
        try {
            for (; next < files.size(); ++next) {
                ListedFile& file = files[next];
                // The quick path: nothing was reported for the file or its key link, so no stamp
                // is taken at all.
                if (file.cached && file.reportedUnchanged) {
                    return handOut(store, file.cached);
                }
                const int directory = store->directoryFd();
                const std::string keyLink = file.name + kKeyLinkSuffix;
                // Taken before the file is read, so that a comparison after the read shows whether
                // it changed in between.
                const FileStamp current = stampOf(directory, file.name);
                // A key link that was not there is still not there while the
                // directory is unchanged; one that was is looked at again.
                const bool keyLinkStillAbsent =
                    file.cachedKeyLinkStamp.size < 0 && file.cachedDirectoryStamp.size >= 0 &&
                    file.cachedDirectoryStamp == store->directoryStamp();
                // An empty stamp is what stampOf returns for a missing file, so skipping the
                // lookup does not alter the comparison below.
                const FileStamp currentKeyLink =
                    keyLinkStillAbsent ? FileStamp{} : stampOf(directory, keyLink);
                // The context is reused, but reportedUnchanged is not set again, so after a
                // reported change the file goes by its stamps until it is next read and cached.
                if (file.cached && file.cachedStamp == current &&
                    file.cachedKeyLinkStamp == currentKeyLink) {
                    return handOut(store, file.cached);
                }
                std::vector<BYTE> bytes;
                FileStamp stamp;
                const std::string path = store->directory() + "/" + file.name;
                // An empty file is treated like an unreadable one: its cached context is dropped
                // and the walk moves on, so one bad file does not end the enumeration.
                if (!readFile(directory, file.name, bytes, &stamp) || bytes.empty()) {
                    store->cache(file, nullptr, {}, {});
                    note("certificate store: cannot read " + path);
                    continue;
                }
                ContextHolder* holder =
                    createContext(bytes.data(), static_cast<DWORD>(bytes.size()));
                if (!holder) {
                    store->cache(file, nullptr, {}, {});
                    note("certificate store: not a DER certificate: " + path);
                    continue;
                }
                CertificateData& data = *holder->data;
                // The next call resumes from this index, and the store pointer lets it check that
                // the context is its own.
                data.storeIndex = next;
                data.store = store;
                holder->context.hCertStore = store;
                std::string provider;
                FileStamp keyLinkStamp;
                // Without a key link, or with an empty first line, the certificate is still
                // returned but has no provider. For a missing link keyLinkStamp keeps its size of
                // -1.
                if (readKeyLink(directory, keyLink, provider, &keyLinkStamp) && !provider.empty()) {
                    data.hasProvider = true;
                    data.provider = std::move(provider);
                }
                // Kept only under the stamps it was read under, so that a file
                // written since is read again.
                if (stamp == current && keyLinkStamp == currentKeyLink) {
                    // Has to come before reportedUnchanged is set, because cache clears that flag,
                    // and it may leave file.cached null when the budget is used up.
                    store->cache(file, holder, stamp, keyLinkStamp);
                    // Changes are reported for names of this directory only:
                    // a symbolic link's target or a file with other hard
                    // links can change elsewhere, so those are looked at.
                    file.reportedUnchanged =
                        file.cached && store->watching() && isPlainEntry(directory, file.name) &&
                        (keyLinkStamp.size < 0 || isPlainEntry(directory, keyLink));
                } else {
                    // The file or its key link changed between stamp and read. The caller still
                    // gets this context, but the next pass reads the file again.
                    store->cache(file, nullptr, {}, {});
                }
                // The new context's own reference is the caller's.
                store->addReference();
                return &holder->context;
            }
        } catch (const std::bad_alloc&) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        // This marks the ordinary end of the walk as well as a store with no usable certificate.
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
