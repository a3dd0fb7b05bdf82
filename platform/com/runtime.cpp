// Apartments and class creation. Only in-process servers exist here: a
// class is found through HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32,
// whose default value is the path of the library that exports
// DllGetClassObject. A library stays loaded (one load per path) until
// CoFreeUnusedLibraries finds that it can unload.
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "builtin_classes.h"
#include "platform/c_boundary.h"
#include "platform/com.h"
#include "platform/com_support.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

// Initialisation state of one thread. The model has a meaning only while count is above zero.
struct Apartment {
    int count = 0;
    DWORD model = 0;
};
thread_local Apartment apartment;

// Guards the map of loadedLibraries during lookup, loading and unloading.
std::mutex librariesMutex;
// Keyed by the path text as registered, so two spellings of one file are two entries, each with
// its own load. Being a local static, the map exists from its first use on.
std::map<std::string, HMODULE>& loadedLibraries() {
    static std::map<std::string, HMODULE> libraries;
    return libraries;
}

// A key of HKEY_CLASSES_ROOT, closed on destruction.
class RegistryKey {
public:
    // A key that cannot be opened gives an object that tests false; defaultText must not be called
    // on it.
    explicit RegistryKey(const std::string& path) {
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS) {
            key_ = nullptr;
        }
    }
    // A copy would close the same handle a second time.
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey() {
        if (key_) {
            RegCloseKey(key_);
        }
    }
    explicit operator bool() const { return key_ != nullptr; }

    // The default value as text, if it is a string.
    bool defaultText(std::string& text) const {
        // Asks for the type and size first and reads the data in a second call. If the value has
        // grown in between, the second call fails and so does this method.
        DWORD type = 0;
        DWORD size = 0;
        if (RegQueryValueExA(key_, nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ)) {
            return false;
        }
        // A registry string may be stored without a terminator. The extra zero byte ends it in
        // that case: five stored bytes get a buffer of six.
        std::vector<BYTE> data(size + 1, 0);
        if (RegQueryValueExA(key_, nullptr, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) {
            return false;
        }
        // Copies up to the first null, which drops the stored terminator from the text.
        text.assign(reinterpret_cast<const char*>(data.data()));
        return true;
    }

private:
    HKEY key_ = nullptr;
};

// The lock is held across the load, so two threads asking for one path share a single load, which
// CoFreeUnusedLibraries later matches with one FreeLibrary. A failed load is not remembered, and
// the next request tries again.
HMODULE loadServer(const std::string& path) {
    std::lock_guard<std::mutex> lock(librariesMutex);
    auto& libraries = loadedLibraries();
    if (auto it = libraries.find(path); it != libraries.end()) {
        return it->second;
    }
    HMODULE module = LoadLibraryA(path.c_str());
    if (module) {
        libraries.emplace(path, module);
    }
    return module;
}

struct BuiltinClass {
    CLSID clsid;
    keystead::com::BuiltinClassObject classObject;
};
// A local static, so that a class can be registered before the other static objects of this file
// are set up.
std::vector<BuiltinClass>& builtinClasses() {
    static std::vector<BuiltinClass> classes;
    return classes;
}

}  // namespace

namespace keystead::com {

// Duplicates are not checked: getBuiltinClassObject takes the first entry with a matching
// identifier, so an earlier registration wins.
void registerBuiltinClass(REFCLSID clsid, BuiltinClassObject classObject) {
    builtinClasses().push_back({clsid, classObject});
}

// CLASS_E_CLASSNOTAVAILABLE tells CoGetClassObject to go on to the registry, while other results
// end the search there.
HRESULT getBuiltinClassObject(REFCLSID clsid, REFIID riid, void** object) {
    for (const BuiltinClass& entry : builtinClasses()) {
        if (IsEqualCLSID(entry.clsid, clsid)) {
            return entry.classObject(riid, object);
        }
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace keystead::com

extern "C" HRESULT CoInitializeEx(LPVOID /*reserved*/, DWORD model) {
    return keystead::platform::cBoundary(E_FAIL, E_OUTOFMEMORY, [&]() -> HRESULT {
        // The model must be exactly one of the two values; a combination with further flags is
        // refused.
        if (model != COINIT_APARTMENTTHREADED && model != COINIT_MULTITHREADED) {
            return E_INVALIDARG;
        }
        // The model is fixed until the count is back to zero. Two apartment-threaded calls and
        // then a multithreaded one give S_OK, S_FALSE and RPC_E_CHANGED_MODE; the refused call is
        // not counted and needs no CoUninitialize.
        if (apartment.count > 0 && apartment.model != model) {
            return RPC_E_CHANGED_MODE;
        }
        apartment.model = model;
        return apartment.count++ == 0 ? S_OK : S_FALSE;
    });
}

extern "C" HRESULT CoInitialize(LPVOID reserved) {
    return keystead::platform::cBoundary(E_FAIL, E_OUTOFMEMORY, [&]() -> HRESULT {
        return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
    });
}

extern "C" void CoUninitialize() {
    keystead::platform::cBoundaryVoid([&] {
        // Surplus calls are ignored, so the count does not fall below zero. The last one on a
        // thread looks for idle libraries in the whole process, not just those this thread used.
        if (apartment.count > 0 && --apartment.count == 0) {
            CoFreeUnusedLibraries();
        }
    });
}

// Follows the "ProgID\CLSID" key that registration writes. An unknown name and a malformed
// identifier give the same error, and clsid is left unchanged.
extern "C" HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) {
    return keystead::platform::cBoundary(E_FAIL, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!progId || !clsid) {
            return E_INVALIDARG;
        }
        return keystead::com::guard([&]() -> HRESULT {
            std::string name = keystead::platform::toUtf8(progId);
            std::string text;
            RegistryKey key(name + "\\CLSID");
            // The tests run from left to right, so the value is read only from a key that did
            // open.
            if (name.empty() || !key || !key.defaultText(text) ||
                !keystead::com::guidFromString(text, *clsid)) {
                return CO_E_CLASSSTRING;
            }
            return S_OK;
        });
    });
}

// The reverse lookup, by way of the class key. The caller frees the text with CoTaskMemFree, and
// the output is null on failure.
extern "C" HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) {
    return keystead::platform::cBoundary(E_FAIL, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!progId) {
            return E_INVALIDARG;
        }
        *progId = nullptr;
        return keystead::com::guard([&]() -> HRESULT {
            std::string text;
            RegistryKey key("CLSID\\" + keystead::com::guidToString(clsid) + "\\ProgID");
            if (!key || !key.defaultText(text)) {
                return REGDB_E_CLASSNOTREG;
            }
            std::wstring wide = keystead::platform::toWide(text);
            *progId = static_cast<LPOLESTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(OLECHAR)));
            if (!*progId) {
                return E_OUTOFMEMORY;
            }
            std::wmemcpy(*progId, wide.c_str(), wide.size() + 1);
            return S_OK;
        });
    });
}

// Looks for the class among the built-in ones first and then in the registry, where it loads the
// library and lets its DllGetClassObject answer.
extern "C" HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID /*serverInfo*/,
                                    REFIID riid, LPVOID* object) {
    return keystead::platform::cBoundary(E_FAIL, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!object) {
            return E_INVALIDARG;
        }
        *object = nullptr;
        // Counted per thread: initialisation done by another thread does not help this one.
        if (apartment.count == 0) {
            return CO_E_NOTINITIALIZED;
        }
        // Other context bits are ignored as long as the in-process one is set.
        if (!(context & CLSCTX_INPROC_SERVER)) {
            return REGDB_E_CLASSNOTREG;
        }
        // A built-in class hides a registered one with the same identifier. Its own failure, such
        // as an interface it lacks, is final and does not lead to the registry.
        if (HRESULT hr = keystead::com::getBuiltinClassObject(clsid, riid, object);
            hr != CLASS_E_CLASSNOTAVAILABLE) {
            return hr;
        }
        return keystead::com::guard([&]() -> HRESULT {
            std::string path;
            RegistryKey key("CLSID\\" + keystead::com::guidToString(clsid) + "\\InprocServer32");
            if (!key || !key.defaultText(path) || path.empty()) {
                return REGDB_E_CLASSNOTREG;
            }
            HMODULE module = loadServer(path);
            if (!module) {
                return HRESULT_FROM_WIN32(GetLastError());
            }
            auto getClassObject =
                reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
            // The library stays in the map although it is no class server, so a further request
            // does not load it again.
            if (!getClassObject) {
                return CO_E_ERRORINDLL;
            }
            return getClassObject(clsid, riid, object);
        });
    });
}

// Gets the factory, creates one object and drops the factory. The output is cleared before the
// lookup, so it is null when no factory is found.
extern "C" HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid,
                                    LPVOID* object) {
    return keystead::platform::cBoundary(E_FAIL, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!object) {
            return E_POINTER;
        }
        *object = nullptr;
        IClassFactory* factory = nullptr;
        HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory,
                                      reinterpret_cast<LPVOID*>(&factory));
        if (FAILED(hr)) {
            return hr;
        }
        hr = factory->CreateInstance(outer, riid, object);
        // Released whether or not the creation worked; the new object has its own count.
        factory->Release();
        return hr;
    });
}

extern "C" void CoFreeUnusedLibraries() {
    keystead::platform::cBoundaryVoid([&] {
        // Held until the entry is erased, so loadServer cannot find a handle that has already been
        // freed.
        std::lock_guard<std::mutex> lock(librariesMutex);
        auto& libraries = loadedLibraries();
        for (auto it = libraries.begin(); it != libraries.end();) {
            auto canUnloadNow =
                reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(it->second, "DllCanUnloadNow"));
            // A library that does not export DllCanUnloadNow cannot be asked and stays loaded.
            if (canUnloadNow && canUnloadNow() == S_OK) {
                FreeLibrary(it->second);
                // erase returns the next entry, so this branch must not advance the iterator as
                // well.
                it = libraries.erase(it);
            } else {
                ++it;
            }
        }
    });
}
