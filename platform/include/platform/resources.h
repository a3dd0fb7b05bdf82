// Resources of a library: string tables, dialog templates and bitmaps per
// language, and the thread's user-interface language that chooses among them.
//
// The thread UI language is one thread-local value of the platform:
// SetThreadUILanguage and SetThreadLocale both set it, so a control's
// setLanguage reaches every library on the same thread. A resource missing
// in that language (2052 has none at all) is taken from 1028.
#pragma once

#include "platform/export.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bitmap.h"
#include "platform/dialog_template.h"
#include "platform/wintypes.h"

using LANGID = WORD;
using LCID = DWORD;

struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
using LPOSVERSIONINFOW = OSVERSIONINFOW*;

#define VER_PLATFORM_WIN32_NT 2

extern "C" {
// Sets the calling thread's UI language; returns it (0 for a language of 0).
KEYSTEAD_PLATFORM_API LANGID SetThreadUILanguage(LANGID language);
KEYSTEAD_PLATFORM_API LANGID GetThreadUILanguage();
// The thread locale is the same value as the UI language here.
KEYSTEAD_PLATFORM_API BOOL SetThreadLocale(LCID locale);
KEYSTEAD_PLATFORM_API LCID GetThreadLocale();
// Reports Windows 6.2 (build 9200) on the NT platform.
KEYSTEAD_PLATFORM_API BOOL GetVersionExW(LPOSVERSIONINFOW info);
// String `id` of the library attached to `instance`, in the thread's
// language: at most size - 1 characters and a terminator; returns the number
// of characters copied, 0 (and an empty buffer) when there is no such string.
KEYSTEAD_PLATFORM_API int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size);
}

namespace keystead::platform {

constexpr LANGID kLanguageTraditionalChinese = 1028;
constexpr LANGID kLanguageEnglish = 1033;
constexpr LANGID kLanguageSimplifiedChinese = 2052;
// Where a resource is missing in the thread's language.
constexpr LANGID kFallbackLanguage = kLanguageTraditionalChinese;

// The resources of one library. A library builds its one instance on first
// use and may attach it to its module handle for LoadStringW. Lookups are
// safe from any thread once the library is filled.
class ResourceLibrary {
public:
    KEYSTEAD_PLATFORM_API explicit ResourceLibrary(std::string name);
    ResourceLibrary(const ResourceLibrary&) = delete;
    ResourceLibrary& operator=(const ResourceLibrary&) = delete;
    KEYSTEAD_PLATFORM_API ~ResourceLibrary();

    const std::string& name() const { return name_; }

    KEYSTEAD_PLATFORM_API void addString(LANGID language, UINT id, std::wstring text);
    KEYSTEAD_PLATFORM_API void addStrings(
        LANGID language, std::initializer_list<std::pair<UINT, std::wstring>> table);
    KEYSTEAD_PLATFORM_API void addDialog(LANGID language, ui::DialogTemplate dialog);
    // Bitmaps are language-neutral; `draw` runs once, at the first load.
    KEYSTEAD_PLATFORM_API void addBitmap(UINT id, std::function<Bitmap()> draw);

    // The lookups follow the thread's UI language, then the fallback.
    KEYSTEAD_PLATFORM_API std::optional<std::wstring> findString(UINT id) const;
    KEYSTEAD_PLATFORM_API std::wstring loadString(UINT id) const;  // empty when missing
    const ui::DialogTemplate* findDialog(UINT id) const;
    KEYSTEAD_PLATFORM_API std::shared_ptr<const Bitmap> loadBitmap(
        UINT id) const;  // null when missing
    // The language a dialog of this library is shown in (its template's).
    LANGID dialogLanguage(UINT id) const;

    // Every dialog template held: (language, id), ascending.
    KEYSTEAD_PLATFORM_API std::vector<std::pair<LANGID, UINT>> dialogs() const;

    // LoadStringW(module, ...) reads this library from now on.
    KEYSTEAD_PLATFORM_API void attach(HMODULE module);

private:
    template <typename T>
    const T* find(const std::map<std::pair<LANGID, UINT>, T>& table, UINT id,
                  LANGID* found = nullptr) const;

    std::string name_;
    std::map<std::pair<LANGID, UINT>, std::wstring> strings_;
    std::map<std::pair<LANGID, UINT>, ui::DialogTemplate> dialogs_;
    struct BitmapEntry {
        std::function<Bitmap()> draw;
        std::shared_ptr<const Bitmap> drawn;
    };
    mutable std::mutex bitmapMutex_;
    mutable std::map<UINT, BitmapEntry> bitmaps_;
};

// The library attached to a module handle, or nullptr.
const ResourceLibrary* resourcesOf(HMODULE module);

// Lists a library's resources for whoever shows every dialog of the loaded
// libraries (the display backend's screenshot test does). A library
// declares one at namespace scope next to the function that builds its
// one instance; it is listed while the library is loaded.
//
//   const keystead::platform::CataloguedResources catalogued(&resources);
class KEYSTEAD_PLATFORM_API CataloguedResources {
public:
    using Accessor = const ResourceLibrary& (*)();
    explicit CataloguedResources(Accessor accessor);
    ~CataloguedResources();
    CataloguedResources(const CataloguedResources&) = delete;
    CataloguedResources& operator=(const CataloguedResources&) = delete;

private:
    Accessor accessor_;
};

// The libraries of every CataloguedResources alive, built on first use.
KEYSTEAD_PLATFORM_API std::vector<const ResourceLibrary*> cataloguedResources();

}  // namespace keystead::platform
