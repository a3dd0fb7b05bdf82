// The registry API over the hive files. Each call loads the hive it needs;
// a change holds an exclusive flock on the registry's lock file from the
// load to the rename of the rewritten hive, so concurrent writers in any
// number of processes are serialised and none overwrites another's change.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hive.h"
#include "platform/c_boundary.h"
#include "platform/file_descriptor.h"
#include "platform/home.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace keystead::platform::registry {
namespace {

enum class Hive { ClassesRoot, CurrentUser, LocalMachine };

// The names also form the file names in loadHive and saveHive. With a changed name the existing
// file would no longer be found, and the hive would load as empty.
const char* hiveName(Hive hive) {
    switch (hive) {
        case Hive::ClassesRoot:
            return "HKEY_CLASSES_ROOT";
        case Hive::CurrentUser:
            return "HKEY_CURRENT_USER";
        case Hive::LocalMachine:
            return "HKEY_LOCAL_MACHINE";
    }
    return "";
}

// An open key: its hive and the names on the way to it.
struct OpenKey {
    Hive hive;
    // Names and not a Key pointer, because the tree is loaded anew for a call and destroyed at its
    // end. A handle therefore reaches whatever key has this path at the time, even one deleted and
    // created again.
    std::vector<std::string> path;
};

// Guards the set of live handles and also the reading of an OpenKey through its handle, so that
// RegCloseKey cannot free one while resolve copies it.
std::mutex handlesMutex;
std::set<OpenKey*>& liveHandles() {
    static std::set<OpenKey*> handles;
    return handles;
}

std::string registryDirectory() {
    return keystead::platform::dataDirectory() + "/registry";
}

// The data directory, the registry directory and the hive file must be
// this user's alone: a hive that another user can replace or change would
// decide which library a CLSID loads. `hiveStatus` gets the hive file's own
// status (zeroed when it does not exist).
bool privateRegistry(const std::string& hivePath, struct stat& hiveStatus) {
    using keystead::platform::isPrivatePath;
    return isPrivatePath(keystead::platform::dataDirectory()) &&
           isPrivatePath(registryDirectory()) && isPrivatePath(hivePath, hiveStatus);
}

bool privateRegistry(const std::string& hivePath) {
    struct stat hiveStatus {};
    return privateRegistry(hivePath, hiveStatus);
}

// Creates the directory and its parents (0700 for the new ones).
bool makeDirectories(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        // Something that exists but is not a directory fails here, before mkdir could report
        // EEXIST for it and pass as success.
        return S_ISDIR(st.st_mode);
    }
    std::size_t slash = path.rfind('/');
    // For /a/b/c this first makes sure of /a/b, then of /a. The slash > 0 test ends the recursion
    // below the file system root.
    if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash))) {
        return false;
    }
    // EEXIST counts as success because another process may create the directory between the stat
    // above and this call.
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

using keystead::platform::FileDescriptor;

// Only regular files are hives and lock files: a FIFO or a device under
// such a name would block or feed the registry; it is opened without
// blocking and then refused.
bool isRegularFile(int fd) {
    // Checks the file that was really opened, not its name, which could point to something else by
    // now.
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The exclusive lock of the registry directory, held while it lives.
class WriteLock {
public:
    explicit WriteLock(const std::string& directory)
        : fd_(::open((directory + "/.lock").c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600)) {
        // flock belongs to the open file description, and a WriteLock opens the file for itself.
        // Two threads of one process therefore exclude each other just as two processes do.
        if (fd_ && isRegularFile(fd_.get())) {
            // Waits without a time limit for the other holder. A signal can interrupt the wait, so
            // EINTR tries again.
            while (::flock(fd_.get(), LOCK_EX) != 0) {
                if (errno != EINTR) {
                    locked_ = false;
                    return;
                }
            }
            locked_ = true;
        }
    }
    bool locked() const { return locked_; }

private:
    // Closing the descriptor gives up the lock. The lock file itself stays in place: if it were
    // deleted, one writer could hold the old file and another a new one of the same name.
    FileDescriptor fd_;
    bool locked_ = false;
};

constexpr const char* kHiveSuffix = ".reg";
constexpr std::size_t kTemporarySuffixLength = 6;  // mkostemp's "XXXXXX"

// The name saveHive gives its temporary copy of a hive: the hive's file
// name, ".", then mkostemp's six letters and digits.
bool isTemporaryCopyName(std::string_view name) {
    for (Hive hive : {Hive::ClassesRoot, Hive::CurrentUser, Hive::LocalMachine}) {
        const std::string prefix = std::string(hiveName(hive)) + kHiveSuffix + ".";
        if (name.size() == prefix.size() + kTemporarySuffixLength &&
            name.substr(0, prefix.size()) == prefix) {
            const std::string_view suffix = name.substr(prefix.size());
            return std::all_of(suffix.begin(), suffix.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) != 0;
            });
        }
    }
    return false;
}

// A writer killed between writing its copy and renaming it leaves the copy
// behind, a whole hive. Every writer holds the lock while its copy exists,
// so a copy found by the holder of the lock is such a leftover.
void removeLeftoverCopies(const std::string& directory) {
    DIR* listing = ::opendir(directory.c_str());
    if (!listing) {
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        struct stat st {};
        if (isTemporaryCopyName(entry->d_name) &&
            ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            ::unlinkat(::dirfd(listing), entry->d_name, 0);
        }
    }
    ::closedir(listing);
}

std::string hivePath(Hive hive) {
    return registryDirectory() + "/" + hiveName(hive) + kHiveSuffix;
}

// One version of a hive file. Writers replace a hive by renaming a new file
// over it, and a change in place moves its size or its times.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    static FileVersion of(const struct stat& st) {
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    bool operator==(const FileVersion& other) const {
        auto same = [](const timespec& a, const timespec& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        return device == other.device && inode == other.inode && size == other.size &&
               same(modified, other.modified) && same(changed, other.changed);
    }
};

// The last version read of each hive, kept while its file stays that
// version: creating one control takes several registry reads, and a page
// creates several controls. Looks only read a cached hive; a change reads
// its own copy under the write lock.
class HiveCache {
public:
    std::shared_ptr<Key> find(Hive hive, const std::string& path, const FileVersion& version) {
        std::lock_guard lock(mutex_);
        const Entry& entry = entries_[static_cast<std::size_t>(hive)];
        return entry.root && entry.path == path && entry.version == version ? entry.root : nullptr;
    }
    void keep(Hive hive, std::string path, const FileVersion& version, std::shared_ptr<Key> root) {
        std::lock_guard lock(mutex_);
        entries_[static_cast<std::size_t>(hive)] = {std::move(path), version, std::move(root)};
    }
    void forget(Hive hive) {
        std::lock_guard lock(mutex_);
        entries_[static_cast<std::size_t>(hive)] = {};
    }

private:
    struct Entry {
        std::string path;
        FileVersion version;
        std::shared_ptr<Key> root;
    };
    std::mutex mutex_;
    Entry entries_[3];
};

// File times advance by a clock tick of a few milliseconds, so two changes
// within one tick can leave the same size and times (an inode freed by one
// rename may come back with the next). A version is kept only once its
// change time lies well behind the clock: any later change then gets a later
// time.
bool settled(const FileVersion& version) {
    constexpr long kMarginNanoseconds = 100'000'000;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long age = (now.tv_sec - version.changed.tv_sec) * 1'000'000'000LL +
                          (now.tv_nsec - version.changed.tv_nsec);
    return age > kMarginNanoseconds;
}

HiveCache& hiveCache() {
    static HiveCache cache;
    return cache;
}

// Reads a hive file; a missing file is an empty hive. `version` gets the
// version read.
LSTATUS readHive(const std::string& path, Key& root, FileVersion& version) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) {
            root = Key{};
            version = {};
            return ERROR_SUCCESS;
        }
        return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTREAD;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return ERROR_BADDB;  // never read, never replaced
    }
    version = FileVersion::of(st);
    std::string text;
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ERROR_CANTREAD;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    auto parsed = parse(text);
    if (!parsed) {
        return ERROR_BADDB;  // left as it is: never overwritten by a change
    }
    root = std::move(*parsed);
    return ERROR_SUCCESS;
}

// The hive for a change, read afresh (the caller holds the write lock).
LSTATUS loadHive(Hive hive, Key& root) {
    const std::string path = hivePath(hive);
    if (!privateRegistry(path)) {
        return ERROR_ACCESS_DENIED;
    }
    FileVersion version;
    return readHive(path, root, version);
}

// The hive for a look: the cached one while the file is the version read.
LSTATUS sharedHive(Hive hive, std::shared_ptr<Key>& root) {
    const std::string path = hivePath(hive);
    struct stat status {};
    if (!privateRegistry(path, status)) {
        return ERROR_ACCESS_DENIED;
    }
    if (S_ISREG(status.st_mode)) {
        if ((root = hiveCache().find(hive, path, FileVersion::of(status)))) {
            return ERROR_SUCCESS;
        }
    }
    auto fresh = std::make_shared<Key>();
    FileVersion version;
    if (LSTATUS status = readHive(path, *fresh, version); status != ERROR_SUCCESS) {
        return status;
    }
    if (version.inode != 0 && settled(version)) {
        hiveCache().keep(hive, path, version, fresh);
    }
    root = std::move(fresh);
    return ERROR_SUCCESS;
}

LSTATUS saveHive(Hive hive, const Key& root) {
    std::string directory = registryDirectory();
    std::string path = directory + "/" + hiveName(hive) + kHiveSuffix;
    std::string temporary = path + "." + std::string(kTemporarySuffixLength, 'X');
    int raw = ::mkostemp(temporary.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (raw < 0) {
        return ERROR_CANTWRITE;
    }
    FileDescriptor fd(raw);
    std::string text = serialize(root, hiveName(hive));
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::unlink(temporary.c_str());
            return ERROR_CANTWRITE;
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return ERROR_CANTWRITE;
    }
    return ERROR_SUCCESS;
}

// Runs a read-only look at the hive (a look does not change it).
template <class Look>
LSTATUS inspect(Hive hive, Look&& look) {
    std::shared_ptr<Key> root;
    LSTATUS status = sharedHive(hive, root);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    return look(*root);
}

// Runs a change under the write lock and saves the hive when it succeeds.
template <class Change>
LSTATUS modify(Hive hive, Change&& change) {
    std::string directory = registryDirectory();
    if (!makeDirectories(directory)) {
        return ERROR_CANTWRITE;
    }
    if (!privateRegistry(directory + "/" + hiveName(hive) + kHiveSuffix)) {
        return ERROR_ACCESS_DENIED;  // nothing is created in such a place
    }
    WriteLock lock(directory);
    if (!lock.locked()) {
        return ERROR_CANTWRITE;
    }
    removeLeftoverCopies(directory);
    Key root;
    LSTATUS status = loadHive(hive, root);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    status = change(root);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    hiveCache().forget(hive);
    return saveHive(hive, root);
}

// The hive of a predefined key, in its 32-bit or sign-extended 64-bit form.
bool predefinedHive(HKEY key, Hive& hive) {
    auto bits = reinterpret_cast<std::uintptr_t>(key);
    std::uintptr_t high = bits >> 32;
    // Both 0x80000001 and 0xFFFFFFFF80000001 stand for HKEY_CURRENT_USER. Any other upper half
    // means the value is a pointer from newHandle or an invalid handle.
    if (high != 0 && high != 0xFFFFFFFFu) {
        return false;
    }
    switch (bits & 0xFFFFFFFFu) {
        case 0x80000000u:
            hive = Hive::ClassesRoot;
            return true;
        case 0x80000001u:
            hive = Hive::CurrentUser;
            return true;
        case 0x80000002u:
            hive = Hive::LocalMachine;
            return true;
        default:
            return false;
    }
}

// The hive and path that a handle stands for.
bool resolve(HKEY key, OpenKey& resolved) {
    Hive hive;
    // Predefined keys are tested first, as they have no OpenKey behind them and must not be looked
    // up as pointers.
    if (predefinedHive(key, hive)) {
        resolved = OpenKey{hive, {}};
        return true;
    }
    std::lock_guard<std::mutex> lock(handlesMutex);
    auto* open = reinterpret_cast<OpenKey*>(key);
    // The address is compared with the live ones before it is followed, so a closed or made-up
    // handle is reported and not dereferenced.
    if (!liveHandles().count(open)) {
        return false;
    }
    // The copy is made under the mutex. Afterwards the caller works on its own OpenKey, and
    // another thread may close the handle meanwhile.
    resolved = *open;
    return true;
}

// Null is valid and means the key itself. The limit must match validKeyName in the hive code: a
// name accepted here but refused there would be saved and then make the whole hive unreadable.
bool validSubKeyName(const char* subKey) {
    if (!subKey) {
        return true;
    }
    for (const char* c = subKey; *c; ++c) {
        if (static_cast<unsigned char>(*c) < 0x20) {
            return false;
        }
    }
    return true;
}

// The base path ["CLSID"] with A\B gives ["CLSID", "A", "B"]. Null, or a text of backslashes
// alone, gives the base path unchanged, and deleteKey relies on that to recognise the key itself.
std::vector<std::string> joined(const OpenKey& base, const char* subKey) {
    std::vector<std::string> path = base.path;
    if (subKey) {
        for (std::string& part : splitPath(subKey)) {
            path.push_back(std::move(part));
        }
    }
    return path;
}

// The caller owns the handle until RegCloseKey takes it out of the set and deletes it. The OpenKey
// is complete before it enters the set, where other threads can find it.
HKEY newHandle(Hive hive, std::vector<std::string> path) {
    auto* open = new OpenKey{hive, std::move(path)};
    std::lock_guard<std::mutex> lock(handlesMutex);
    liveHandles().insert(open);
    return reinterpret_cast<HKEY>(open);
}

// The key a handle names in a loaded hive; ERROR_KEY_DELETED when another
// call removed it after it was opened.
LSTATUS keyOf(Key& root, const OpenKey& open, Key*& key) {
    key = findKey(root, open.path);
    return key ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// A null name means the default value, which is stored under the empty name.
std::string nameOf(const char* valueName) {
    return valueName ? valueName : "";
}

// The bytes a query returns for a value in narrow form.
std::string narrowData(const Value& value) {
    switch (value.type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            return value.data + std::string(1, '\0');
        case REG_MULTI_SZ:
            // A list ends with two NULs, one for its last string and one for the list: the stored
            // a, NUL, b of 3 bytes is returned as 5.
            return value.data + std::string(2, '\0');
        default:
            return value.data;
    }
}

std::string wideData(const Value& value) {
    switch (value.type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
        case REG_MULTI_SZ: {
            // The terminators are added before widening, so they become wide characters as well.
            // With a 4-byte wchar_t, "ab" gives 3 characters and 12 bytes.
            std::string terminated = narrowData(value);
            std::wstring wide = toWide(terminated);
            return std::string(reinterpret_cast<const char*>(wide.data()),
                               wide.size() * sizeof(wchar_t));
        }
        default:
            return value.data;
    }
}

// The stored form of string data given by a caller: up to the terminator.
std::string storedData(DWORD type, std::string data) {
    // Cuts at the first NUL, so whatever a caller passes after the terminator is dropped; text
    // without a terminator is kept whole.
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        std::size_t nul = data.find('\0');
        if (nul != std::string::npos) {
            data.resize(nul);
        }
    } else if (type == REG_MULTI_SZ) {
        // Takes off the closing NULs, however many there are, but keeps those between strings: a,
        // NUL, b, NUL, NUL becomes a, NUL, b. narrowData puts two back.
        while (!data.empty() && data.back() == '\0') {
            data.pop_back();
        }
    }
    return data;
}

// Answers in the usual two steps: with null data the caller learns the size, then it calls again
// with a buffer. The type is reported in both steps and also with ERROR_MORE_DATA.
LSTATUS copyOut(const std::string& bytes, DWORD type, LPDWORD typeOut, LPBYTE data, LPDWORD size) {
    if (data && !size) {
        return ERROR_INVALID_PARAMETER;
    }
    if (typeOut) {
        *typeOut = type;
    }
    // With neither data nor size, the call just tells that the value exists and what type it has.
    if (!size) {
        return ERROR_SUCCESS;
    }
    DWORD needed = static_cast<DWORD>(bytes.size());
    if (!data) {
        *size = needed;
        return ERROR_SUCCESS;
    }
    // Nothing is copied when the buffer is too small; the caller gets the full size needed for the
    // next try. Sizes are in bytes for wide strings too.
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    *size = needed;
    return ERROR_SUCCESS;
}

LSTATUS queryValue(HKEY key, const std::string& name, bool wide, LPDWORD type, LPBYTE data,
                   LPDWORD size) {
    OpenKey open;
    if (!resolve(key, open)) {
        return ERROR_INVALID_HANDLE;
    }
    // The hive is read from disk for each query, so a change by another process shows at once.
    // copyOut runs inside the lambda because value points into the tree that inspect destroys on
    // return.
    return inspect(open.hive, [&](Key& root) -> LSTATUS {
        Key* found = nullptr;
        if (LSTATUS status = keyOf(root, open, found); status != ERROR_SUCCESS) {
            return status;
        }
        const Value* value = found->findValue(name);
        if (!value) {
            return ERROR_FILE_NOT_FOUND;
        }
        return copyOut(wide ? wideData(*value) : narrowData(*value), value->type, type, data, size);
    });
}

LSTATUS setValue(HKEY key, const std::string& name, DWORD type, std::string data) {
    OpenKey open;
    if (!resolve(key, open)) {
        return ERROR_INVALID_HANDLE;
    }
    // Strings lose their terminators before they are stored, and the query side adds them again.
    // If this step were left out, a value read back would end with one terminator too many.
    data = storedData(type, std::move(data));
    return modify(open.hive, [&](Key& root) -> LSTATUS {
        Key* found = nullptr;
        if (LSTATUS status = keyOf(root, open, found); status != ERROR_SUCCESS) {
            return status;
        }
        found->setValue(name, type, data);
        return ERROR_SUCCESS;
    });
}

// The start of opening or creating a key: the result cleared, the base key
// resolved and the sub key's name checked (badName when it is not one).
LSTATUS startOpening(HKEY key, LPCSTR subKey, PHKEY result, LSTATUS badName, OpenKey& base) {
    if (!result) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    if (!resolve(key, base)) {
        return ERROR_INVALID_HANDLE;
    }
    return validSubKeyName(subKey) ? ERROR_SUCCESS : badName;
}

}  // namespace
}  // namespace keystead::platform::registry

namespace reg = keystead::platform::registry;

extern "C" LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD /*options*/, REGSAM /*access*/,
                                 PHKEY result) {
    return keystead::platform::cBoundary(
        ERROR_REGISTRY_IO_FAILED, ERROR_NOT_ENOUGH_MEMORY, [&]() -> LSTATUS {
            reg::OpenKey base;
            if (LSTATUS status = reg::startOpening(key, subKey, result, ERROR_FILE_NOT_FOUND, base);
                status != ERROR_SUCCESS) {
                return status;
            }
            std::vector<std::string> path = reg::joined(base, subKey);
            LSTATUS status = reg::inspect(base.hive, [&](reg::Key& root) -> LSTATUS {
                if (!reg::findKey(root, base.path)) {
                    return ERROR_KEY_DELETED;
                }
                return reg::findKey(root, path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
            });
            if (status == ERROR_SUCCESS) {
                *result = reg::newHandle(base.hive, std::move(path));
            }
            return status;
        });
}

extern "C" LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access,
                                 PHKEY result) {
    return keystead::platform::cBoundary(
        ERROR_REGISTRY_IO_FAILED, ERROR_NOT_ENOUGH_MEMORY, [&]() -> LSTATUS {
            if (!subKey) {
                return RegOpenKeyExA(key, nullptr, options, access, result);
            }
            std::string narrow = keystead::platform::toUtf8(subKey);
            return RegOpenKeyExA(key, narrow.c_str(), options, access, result);
        });
}

extern "C" LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD /*reserved*/, LPSTR /*keyClass*/,
                                   DWORD /*options*/, REGSAM /*access*/, void* /*security*/,
                                   PHKEY result, LPDWORD disposition) {
    return keystead::platform::cBoundary(
        ERROR_REGISTRY_IO_FAILED, ERROR_NOT_ENOUGH_MEMORY, [&]() -> LSTATUS {
            reg::OpenKey base;
            if (LSTATUS status =
                    reg::startOpening(key, subKey, result, ERROR_INVALID_PARAMETER, base);
                status != ERROR_SUCCESS) {
                return status;
            }
            std::vector<std::string> path = reg::joined(base, subKey);
            bool created = false;
            LSTATUS status = reg::modify(base.hive, [&](reg::Key& root) -> LSTATUS {
                reg::Key* current = reg::findKey(root, base.path);
                if (!current) {
                    return ERROR_KEY_DELETED;
                }
                for (std::size_t i = base.path.size(); i < path.size(); ++i) {
                    reg::Key* next = current->findSubKey(path[i]);
                    if (!next) {
                        next = &current->subKey(path[i]);
                        created = true;
                    }
                    current = next;
                }
                return ERROR_SUCCESS;
            });
            if (status == ERROR_SUCCESS) {
                *result = reg::newHandle(base.hive, std::move(path));
                if (disposition) {
                    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
                }
            }
            return status;
        });
}

extern "C" LSTATUS RegCloseKey(HKEY key) {
    return keystead::platform::cBoundary(
        ERROR_REGISTRY_IO_FAILED, ERROR_NOT_ENOUGH_MEMORY, [&]() -> LSTATUS {
            reg::Hive hive;
            // Predefined keys own no memory and stay usable after a close. They must return here,
            // since their value is not a pointer that could be deleted.
            if (reg::predefinedHive(key, hive)) {
                return ERROR_SUCCESS;
            }
            auto* open = reinterpret_cast<reg::OpenKey*>(key);
            {
                std::lock_guard<std::mutex> lock(reg::handlesMutex);
                // erase finds nothing for an unknown handle or one already closed. When two
                // threads close the same handle, one of them gets past this line, so it is deleted
                // once.
                if (!reg::liveHandles().erase(open)) {
                    return ERROR_INVALID_HANDLE;
                }
            }
            // Deleting outside the mutex works because the handle has left the set: resolve can no
            // longer find it, and any copy it was making was finished under the same mutex.
            delete open;
            return ERROR_SUCCESS;
        });
}

extern "C" LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD /*reserved*/, LPDWORD type,
                                    LPBYTE data, LPDWORD size) {
    return keystead::platform::cBoundary(
        ERROR_REGISTRY_IO_FAILED, ERROR_NOT_ENOUGH_MEMORY, [&]() -> LSTATUS {
            return reg::queryValue(key, reg::nameOf(valueName), false, type, data, size);
        });
}

extern "C" LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD /*reserved*/, LPDWORD type,
                                    LPBYTE data, LPDWORD size) {
    return keystead::platform::cBoundary(
        ERROR_REGISTRY_IO_FAILED, ERROR_NOT_ENOUGH_MEMORY, [&]() -> LSTATUS {
            std::string name = valueName ? keystead::platform::toUtf8(valueName) : std::string();
            return reg::queryValue(key, name, true, type, data, size);
        });
}

extern "C" LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD /*reserved*/, DWORD type,
                                  const BYTE* data, DWORD size) {
    return keystead::platform::cBoundary(
        ERROR_REGISTRY_IO_FAILED, ERROR_NOT_ENOUGH_MEMORY, [&]() -> LSTATUS {
            if (!data && size) {
                return ERROR_INVALID_PARAMETER;
            }
            std::string bytes(reinterpret_cast<const char*>(data), data ? size : 0);
            return reg::setValue(key, reg::nameOf(valueName), type, std::move(bytes));
        });
}

extern "C" LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD /*reserved*/, DWORD type,
                                  const BYTE* data, DWORD size) {
    return keystead::platform::cBoundary(
        ERROR_REGISTRY_IO_FAILED, ERROR_NOT_ENOUGH_MEMORY, [&]() -> LSTATUS {
            if (!data && size) {
                return ERROR_INVALID_PARAMETER;
            }
            std::string name = valueName ? keystead::platform::toUtf8(valueName) : std::string();
            std::string bytes(reinterpret_cast<const char*>(data), data ? size : 0);
            if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
                std::wstring wide(reinterpret_cast<const wchar_t*>(data),
                                  data ? size / sizeof(wchar_t) : 0);
                bytes = keystead::platform::toUtf8(wide);
            }
            return reg::setValue(key, name, type, std::move(bytes));
        });
}

extern "C" LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) {
    return keystead::platform::cBoundary(
        ERROR_REGISTRY_IO_FAILED, ERROR_NOT_ENOUGH_MEMORY, [&]() -> LSTATUS {
            reg::OpenKey open;
            if (!reg::resolve(key, open)) {
                return ERROR_INVALID_HANDLE;
            }
            std::string name = reg::nameOf(valueName);
            return reg::modify(open.hive, [&](reg::Key& root) -> LSTATUS {
                reg::Key* found = nullptr;
                if (LSTATUS status = reg::keyOf(root, open, found); status != ERROR_SUCCESS) {
                    return status;
                }
                // A missing value returns an error from the change, so modify does not rewrite the
                // file.
                return found->removeValue(name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
            });
        });
}

namespace {

// Removes the key at path (and all below it when tree is set).
LSTATUS deleteKey(HKEY key, LPCSTR subKey, bool tree) {
    reg::OpenKey base;
    if (!reg::resolve(key, base)) {
        return ERROR_INVALID_HANDLE;
    }
    if (!reg::validSubKeyName(subKey)) {
        return ERROR_FILE_NOT_FOUND;
    }
    std::vector<std::string> path = reg::joined(base, subKey);
    return reg::modify(base.hive, [&](reg::Key& root) -> LSTATUS {
        if (!reg::findKey(root, base.path)) {
            return ERROR_KEY_DELETED;
        }
        reg::Key* target = reg::findKey(root, path);
        if (!target) {
            return ERROR_FILE_NOT_FOUND;
        }
        if (path.size() == base.path.size()) {
            if (!tree) {
                return ERROR_ACCESS_DENIED;  // a key cannot delete itself
            }
            target->values.clear();
            target->subKeys.clear();
            return ERROR_SUCCESS;
        }
        if (!tree && !target->subKeys.empty()) {
            return ERROR_ACCESS_DENIED;
        }
        std::vector<std::string> parentPath(path.begin(), path.end() - 1);
        reg::findKey(root, parentPath)->removeSubKey(path.back());
        return ERROR_SUCCESS;
    });
}

}  // namespace

extern "C" LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    return keystead::platform::cBoundary(ERROR_REGISTRY_IO_FAILED, ERROR_NOT_ENOUGH_MEMORY,
                                         [&]() -> LSTATUS {
                                             // A path without any name, such as a single
                                             // backslash, is refused along with null, so this
                                             // function cannot be aimed at the handle's own key.
                                             if (!subKey || reg::splitPath(subKey).empty()) {
                                                 return ERROR_INVALID_PARAMETER;
                                             }
                                             return deleteKey(key, subKey, false);
                                         });
}

extern "C" LSTATUS RegDeleteTreeA(HKEY key, LPCSTR subKey) {
    // A null subKey is allowed here and empties the key that the handle stands for.
    return keystead::platform::cBoundary(ERROR_REGISTRY_IO_FAILED, ERROR_NOT_ENOUGH_MEMORY,
                                         [&]() -> LSTATUS { return deleteKey(key, subKey, true); });
}

extern "C" LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength,
                                 LPDWORD /*reserved*/, LPSTR keyClass, LPDWORD classLength,
                                 FILETIME* lastWrite) {
    return keystead::platform::cBoundary(
        ERROR_REGISTRY_IO_FAILED, ERROR_NOT_ENOUGH_MEMORY, [&]() -> LSTATUS {
            if (!name || !nameLength) {
                return ERROR_INVALID_PARAMETER;
            }
            reg::OpenKey open;
            if (!reg::resolve(key, open)) {
                return ERROR_INVALID_HANDLE;
            }
            return reg::inspect(open.hive, [&](reg::Key& root) -> LSTATUS {
                reg::Key* found = nullptr;
                if (LSTATUS status = reg::keyOf(root, open, found); status != ERROR_SUCCESS) {
                    return status;
                }
                // index is a position in the hive as it is on disk at this call. Removing a key
                // moves the later ones down by one, so a caller that deletes while enumerating
                // should ask for index 0 again instead of counting up.
                if (index >= found->subKeys.size()) {
                    return ERROR_NO_MORE_ITEMS;
                }
                const std::string& subName = found->subKeys[index]->name;
                // On entry nameLength counts the terminator and on return it does not: a name of 5
                // characters needs 6 and reports 5. It is left unchanged when the space is too
                // small.
                if (*nameLength <= subName.size()) {
                    return ERROR_MORE_DATA;
                }
                std::memcpy(name, subName.c_str(), subName.size() + 1);
                *nameLength = static_cast<DWORD>(subName.size());
                // Hives store neither a class nor a write time, so the class comes back empty and
                // the time below as zero.
                if (keyClass && classLength && *classLength > 0) {
                    keyClass[0] = '\0';
                    *classLength = 0;
                }
                if (lastWrite) {
                    *lastWrite = FILETIME{};
                }
                return ERROR_SUCCESS;
            });
        });
}

// Does all its removals and writes in a single modify, so other processes see the old keys or the
// complete new set, with nothing in between. An error on the way leaves the file unchanged.
LSTATUS keystead::platform::replaceRegistryKeys(HKEY root,
                                                const std::vector<std::string>& replacedTrees,
                                                const std::vector<RegistryKeyTexts>& keys) {
    reg::OpenKey base;
    if (!reg::resolve(root, base)) {
        return ERROR_INVALID_HANDLE;
    }
    // Checked before the lock is taken, because one bad name would make the saved hive unreadable.
    // replacedTrees needs no such check: its paths are only looked up and removed.
    for (const RegistryKeyTexts& key : keys) {
        if (!reg::validSubKeyName(key.path.c_str())) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    try {
        return reg::modify(base.hive, [&](reg::Key& hiveRoot) -> LSTATUS {
            reg::Key* top = reg::findKey(hiveRoot, base.path);
            if (!top) {
                return ERROR_KEY_DELETED;
            }
            for (const std::string& tree : replacedTrees) {
                std::vector<std::string> path = reg::splitPath(tree);
                // An empty path would mean the top key itself, which is not removed here, so such
                // an entry is skipped.
                if (path.empty()) {
                    continue;
                }
                // A copy, because pop_back on the next line destroys the string in the vector.
                const std::string last = path.back();
                path.pop_back();
                // A missing parent or a missing key is no error: the tree is already gone, as on a
                // first run.
                if (reg::Key* parent = reg::findKey(*top, path)) {
                    parent->removeSubKey(last);
                }
            }
            // Writing must follow the removals, since the new keys usually lie in the replaced
            // trees and would be deleted in the other order. Keys outside those trees keep their
            // other values.
            for (const RegistryKeyTexts& key : keys) {
                reg::Key* current = top;
                for (const std::string& part : reg::splitPath(key.path)) {
                    current = &current->subKey(part);
                }
                // Without a default text the key is still created, and a default value it already
                // has stays as it is.
                if (key.defaultText) {
                    current->setValue("", REG_SZ, *key.defaultText);
                }
                for (const auto& [name, text] : key.texts) {
                    // These texts do not pass through storedData, so they must come without a
                    // terminator; a NUL in them would be stored as part of the string.
                    current->setValue(name, REG_SZ, text);
                }
            }
            return ERROR_SUCCESS;
        });
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}
