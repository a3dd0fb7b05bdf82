// Self-registration: the keys of one class under HKEY_CLASSES_ROOT.
#include <string>
#include <vector>

#include "platform/control.h"
#include "platform/registry.h"

namespace keystead::com {

namespace {

// An open key, closed on destruction.
class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (key_) {
            RegCloseKey(key_);
        }
    }
    LSTATUS create(HKEY parent, const std::string& path) {
        return RegCreateKeyExA(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                               nullptr, &key_, nullptr);
    }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// A key below HKEY_CLASSES_ROOT with a default text and named texts.
LSTATUS writeKey(const std::string& path, const char* defaultText,
                 const std::vector<std::pair<std::string, std::string>>& named = {}) {
    Key key;
    LSTATUS status = key.create(HKEY_CLASSES_ROOT, path);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    auto setText = [&](const char* name, const std::string& text) {
        return RegSetValueExA(key.get(), name, 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>(text.size() + 1));
    };
    if (defaultText) {
        status = setText(nullptr, defaultText);
    }
    for (const auto& [name, text] : named) {
        if (status == ERROR_SUCCESS) {
            status = setText(name.c_str(), text);
        }
    }
    return status;
}

std::vector<std::string> keysOf(const Registration& registration) {
    std::vector<std::string> keys{registration.progId, registration.versionIndependentProgId,
                                  "CLSID\\" + guidToString(registration.classId)};
    if (registration.appId) {
        keys.push_back("AppID\\" + guidToString(registration.appId->appId));
        keys.push_back(std::string("AppID\\") + registration.appId->moduleKey);
    }
    return keys;
}

LSTATUS writeAll(const Registration& r, const std::string& libraryPath) {
    const std::string classId = guidToString(r.classId);
    const std::string classKey = "CLSID\\" + classId;
    const std::string& progId = r.progId;
    const std::string independent = r.versionIndependentProgId;
    // The class key is written afresh; the ProgID keys are merged.
    LSTATUS status = RegDeleteTreeA(HKEY_CLASSES_ROOT, classKey.c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        return status;
    }
    struct Entry {
        std::string path;
        const char* text;
        std::vector<std::pair<std::string, std::string>> named;
    };
    const std::string bitmap = libraryPath + ", " + std::to_string(r.toolboxBitmap);
    const std::string miscStatus = std::to_string(r.miscStatus);
    const std::string typeLib = guidToString(r.typeLibId);
    std::vector<std::pair<std::string, std::string>> classValues;
    if (r.appId) {
        classValues.emplace_back("AppID", guidToString(r.appId->appId));
    }
    std::vector<Entry> entries{
        {progId, r.description, {}},
        {progId + "\\CLSID", classId.c_str(), {}},
        {independent, r.description, {}},
        {independent + "\\CLSID", classId.c_str(), {}},
        {independent + "\\CurVer", progId.c_str(), {}},
        {classKey, r.description, classValues},
        {classKey + "\\ProgID", progId.c_str(), {}},
        {classKey + "\\VersionIndependentProgID", independent.c_str(), {}},
        {classKey + "\\Programmable", nullptr, {}},
        {classKey + "\\InprocServer32", libraryPath.c_str(), {{"ThreadingModel", "Apartment"}}},
    };
    if (r.activeXControl) {
        entries.push_back({classKey + "\\Control", nullptr, {}});
    }
    if (r.insertable) {
        entries.push_back({classKey + "\\Insertable", nullptr, {}});
    }
    if (r.activeXControl) {
        entries.push_back({classKey + "\\ToolboxBitmap32", bitmap.c_str(), {}});
        entries.push_back({classKey + "\\MiscStatus", "0", {}});
        entries.push_back({classKey + "\\MiscStatus\\1", miscStatus.c_str(), {}});
    }
    entries.push_back({classKey + "\\TypeLib", typeLib.c_str(), {}});
    if (r.activeXControl) {
        entries.push_back({classKey + "\\Version", r.version, {}});
    }
    std::string appIdText;
    if (r.appId) {
        appIdText = guidToString(r.appId->appId);
        entries.push_back({"AppID\\" + appIdText, r.appId->name, {}});
        entries.push_back(
            {std::string("AppID\\") + r.appId->moduleKey, nullptr, {{"AppID", appIdText}}});
    }
    for (const Entry& entry : entries) {
        status = writeKey(entry.path, entry.text, entry.named);
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    return ERROR_SUCCESS;
}

bool complete(const Registration& r) {
    return r.description && r.progId && *r.progId && r.versionIndependentProgId &&
           *r.versionIndependentProgId && r.version &&
           (!r.appId || (r.appId->name && r.appId->moduleKey && *r.appId->moduleKey));
}

}  // namespace

HRESULT registerServer(const Registration& registration, const std::string& libraryPath) {
    if (!complete(registration) || libraryPath.empty()) {
        return SELFREG_E_CLASS;
    }
    if (writeAll(registration, libraryPath) != ERROR_SUCCESS) {
        unregisterServer(registration);
        return SELFREG_E_CLASS;
    }
    return S_OK;
}

HRESULT unregisterServer(const Registration& registration) {
    if (!complete(registration)) {
        return SELFREG_E_CLASS;
    }
    HRESULT result = S_OK;
    for (const std::string& key : keysOf(registration)) {
        LSTATUS status = RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
            result = SELFREG_E_CLASS;
        }
    }
    return result;
}

}  // namespace keystead::com
