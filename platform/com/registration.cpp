// Self-registration: the keys of one class under HKEY_CLASSES_ROOT.
#include <optional>
#include <string>
#include <vector>

#include "platform/control.h"
#include "platform/registry.h"

namespace keystead::com {

namespace {

// Lists the top keys alone, since RegDeleteTreeA takes their subkeys with them. A new top key in
// writeAll must be added here too, or unregistering leaves it behind.
std::vector<std::string> keysOf(const Registration& registration) {
    std::vector<std::string> keys{registration.progId, registration.versionIndependentProgId,
                                  "CLSID\\" + guidToString(registration.classId)};
    if (registration.appId) {
        keys.push_back("AppID\\" + guidToString(registration.appId->appId));
        keys.push_back(std::string("AppID\\") + registration.appId->moduleKey);
    }
    return keys;
}

// Gathers the keys as a list first and writes them in one call at the end. The caller must have
// checked the registration with complete, because the pointers are used here without a test.
LSTATUS writeAll(const Registration& r, const std::string& libraryPath) {
    const std::string classId = guidToString(r.classId);
    const std::string classKey = "CLSID\\" + classId;
    const std::string& progId = r.progId;
    const std::string independent = r.versionIndependentProgId;
    // A null text means a key without a default value. The pointer is borrowed, so the local
    // strings above the list have to live until the entries are copied into keys.
    struct Entry {
        std::string path;
        const char* text;
        std::vector<std::pair<std::string, std::string>> named;
    };
    // Library path and resource number in one text: "/lib/a.so" and 101 give "/lib/a.so, 101".
    const std::string bitmap = libraryPath + ", " + std::to_string(r.toolboxBitmap);
    const std::string miscStatus = std::to_string(r.miscStatus);
    const std::string typeLib = guidToString(r.typeLibId);
    std::vector<std::pair<std::string, std::string>> classValues;
    if (r.appId) {
        classValues.emplace_back("AppID", guidToString(r.appId->appId));
    }
    // The links run both ways: the ProgIDs lead to the class, the class names both ProgIDs, and
    // CurVer leads from the version-independent name to the current one.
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
        // The plain key holds the status for other aspects and subkey 1 the one for
        // DVASPECT_CONTENT, matching what OleObjectImpl::GetMiscStatus answers.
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
        // The AppID is entered twice: under its GUID with a name, and under the module key with a
        // value that leads back to the GUID.
        entries.push_back({"AppID\\" + appIdText, r.appId->name, {}});
        entries.push_back(
            {std::string("AppID\\") + r.appId->moduleKey, nullptr, {{"AppID", appIdText}}});
    }
    // One write of the hive: the class key afresh, the ProgID and AppID keys
    // merged, so a page starting meanwhile finds the old or the new class.
    std::vector<keystead::platform::RegistryKeyTexts> keys;
    for (const Entry& entry : entries) {
        keys.push_back({entry.path,
                        entry.text ? std::optional<std::string>(entry.text) : std::nullopt,
                        entry.named});
    }
    return keystead::platform::replaceRegistryKeys(HKEY_CLASSES_ROOT, {classKey}, keys);
}

// Empty key names are refused as well as null ones. With an empty ProgID, unregisterServer would
// pass an empty path and so aim at HKEY_CLASSES_ROOT itself; an empty module key would aim at the
// whole AppID branch.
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
    // The keys go in with one replacement of the hive file: when it fails
    // (a full disk), the hive and any earlier registration stay as they
    // were, and removing that registration would only lose the class.
    if (writeAll(registration, libraryPath) != ERROR_SUCCESS) {
        return SELFREG_E_CLASS;
    }
    return S_OK;
}

HRESULT unregisterServer(const Registration& registration) {
    if (!complete(registration)) {
        return SELFREG_E_CLASS;
    }
    HRESULT result = S_OK;
    // A key that cannot be deleted does not stop the loop; the failure is remembered and the
    // remaining keys are still tried.
    for (const std::string& key : keysOf(registration)) {
        LSTATUS status = RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
        // A missing key counts as removed, so unregistering twice succeeds.
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
            result = SELFREG_E_CLASS;
        }
    }
    return result;
}

}  // namespace keystead::com
