/*
 * Holds strings, dialogs and bitmaps in tables per library, and keeps two process-wide registries:
 * one maps module handles to libraries, the other lists accessor functions. Strings and dialogs
 * are looked up in the calling thread's UI language first and then in the fallback language, while
 * bitmaps have no language and are drawn on demand. LoadStringW goes from module handle to library
 * to string and copies the text out. The registries and the bitmap table are locked; the string
 * and dialog tables are not, so fill them before other threads read them.
 */
#include <algorithm>
#include <cwchar>
#include <map>
#include <mutex>

#include "platform/c_boundary.h"
#include "platform/module.h"
#include "platform/resources.h"

namespace keystead::platform {
namespace {

struct Attachments {
    std::mutex mutex;
    std::map<HMODULE, const ResourceLibrary*> libraries;
};

// Built on the first call, so a library attached during another file's static initialisation finds
// the registry ready.
Attachments& attachments() {
    static Attachments a;
    return a;
}

struct Catalogue {
    std::mutex mutex;
    std::vector<CataloguedResources::Accessor> accessors;
};

Catalogue& catalogue() {
    static Catalogue c;
    return c;
}

}  // namespace

ResourceLibrary::ResourceLibrary(std::string name) : name_(std::move(name)) {}

ResourceLibrary::~ResourceLibrary() {
    Attachments& a = attachments();
    std::lock_guard lock(a.mutex);
    // One library may be attached under several handles, so the search is by value. An entry left
    // behind would make resourcesOf return a dangling pointer.
    std::erase_if(a.libraries, [this](const auto& entry) { return entry.second == this; });
}

void ResourceLibrary::addString(LANGID language, UINT id, std::wstring text) {
    strings_[{language, id}] = std::move(text);
}

void ResourceLibrary::addStrings(LANGID language,
                                 std::initializer_list<std::pair<UINT, std::wstring>> table) {
    for (const auto& [id, text] : table) {
        addString(language, id, text);
    }
}

void ResourceLibrary::addDialog(LANGID language, ui::DialogTemplate dialog) {
    UINT id = dialog.id;
    dialogs_[{language, id}] = std::move(dialog);
}

// Stores only the drawing function. Adding an id again also drops the cached picture, while
// callers that hold the old one keep it alive through their shared_ptr.
void ResourceLibrary::addBitmap(UINT id, std::function<Bitmap()> draw) {
    std::lock_guard lock(bitmapMutex_);
    bitmaps_[id] = BitmapEntry{std::move(draw), nullptr};
}

// Returns the first hit, so an id present only in the fallback table yields that text and sets
// found to kFallbackLanguage. On a miss found is not touched. The pointer leads into the map and
// stays valid until that entry is overwritten or removed.
template <typename T>
const T* ResourceLibrary::find(const std::map<std::pair<LANGID, UINT>, T>& table, UINT id,
                               LANGID* found) const {
    for (LANGID language : {GetThreadUILanguage(), kFallbackLanguage}) {
        auto it = table.find({language, id});
        if (it != table.end()) {
            if (found) {
                *found = language;
            }
            return &it->second;
        }
    }
    return nullptr;
}

std::optional<std::wstring> ResourceLibrary::findString(UINT id) const {
    const std::wstring* text = find(strings_, id);
    if (!text) {
        return std::nullopt;
    }
    return *text;
}

// Turns a missing id into an empty text; use findString where the two must be told apart.
std::wstring ResourceLibrary::loadString(UINT id) const {
    return findString(id).value_or(std::wstring());
}

const ui::DialogTemplate* ResourceLibrary::findDialog(UINT id) const {
    return find(dialogs_, id);
}

LANGID ResourceLibrary::dialogLanguage(UINT id) const {
    // Stays 0 when neither language has the dialog.
    LANGID language = 0;
    find(dialogs_, id, &language);
    return language;
}

std::shared_ptr<const Bitmap> ResourceLibrary::loadBitmap(UINT id) const {
    std::lock_guard lock(bitmapMutex_);
    auto it = bitmaps_.find(id);
    if (it == bitmaps_.end()) {
        return nullptr;
    }
    // The drawing runs under the lock, so simultaneous first requests produce one shared picture.
    // If draw throws, drawn stays null and the next call tries again.
    if (!it->second.drawn) {
        it->second.drawn = std::make_shared<const Bitmap>(it->second.draw());
    }
    return it->second.drawn;
}

std::vector<std::pair<LANGID, UINT>> ResourceLibrary::dialogs() const {
    std::vector<std::pair<LANGID, UINT>> held;
    held.reserve(dialogs_.size());
    for (const auto& entry : dialogs_) {
        held.push_back(entry.first);
    }
    return held;
}

void ResourceLibrary::attach(HMODULE module) {
    Attachments& a = attachments();
    std::lock_guard lock(a.mutex);
    // Stores a plain pointer without ownership, and replaces the library previously attached to
    // this handle.
    a.libraries[module] = this;
}

const ResourceLibrary* resourcesOf(HMODULE module) {
    Attachments& a = attachments();
    std::lock_guard lock(a.mutex);
    auto it = a.libraries.find(module);
    return it == a.libraries.end() ? nullptr : it->second;
}

CataloguedResources::CataloguedResources(Accessor accessor) : accessor_(accessor) {
    Catalogue& c = catalogue();
    std::lock_guard lock(c.mutex);
    c.accessors.push_back(accessor);
}

CataloguedResources::~CataloguedResources() {
    Catalogue& c = catalogue();
    std::lock_guard lock(c.mutex);
    // Removes a single entry, so an accessor registered twice stays listed until its other
    // registration ends too.
    auto it = std::find(c.accessors.begin(), c.accessors.end(), accessor_);
    if (it != c.accessors.end()) {
        c.accessors.erase(it);
    }
}

std::vector<const ResourceLibrary*> cataloguedResources() {
    std::vector<CataloguedResources::Accessor> accessors;
    {
        // The list is copied and the lock released before any accessor runs, because an accessor
        // that registers or removes an entry would otherwise block on this mutex.
        Catalogue& c = catalogue();
        std::lock_guard lock(c.mutex);
        accessors = c.accessors;
    }
    std::vector<const ResourceLibrary*> libraries;
    for (CataloguedResources::Accessor accessor : accessors) {
        libraries.push_back(&accessor());
    }
    return libraries;
}

}  // namespace keystead::platform

extern "C" int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size) {
    return keystead::platform::cBoundary(0, [&]() -> int {
        if (!buffer || size <= 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // Terminated before the lookups, so each failure below leaves the caller an empty string.
        buffer[0] = L'\0';
        const keystead::platform::ResourceLibrary* library =
            keystead::platform::resourcesOf(instance);
        if (!library) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        std::optional<std::wstring> text = library->findString(id);
        if (!text) {
            SetLastError(1814);  // ERROR_RESOURCE_NAME_NOT_FOUND
            return 0;
        }
        // One place is kept for the terminator: with size 4 and the text "abcdef", min(6, 3)
        // copies "abc", puts the NUL at index 3 and returns 3.
        std::size_t count = std::min<std::size_t>(text->size(), static_cast<std::size_t>(size - 1));
        std::wmemcpy(buffer, text->data(), count);
        buffer[count] = L'\0';
        return static_cast<int>(count);
    });
}
