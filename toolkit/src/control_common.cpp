#include "toolkit/control_common.h"

#include <cstdio>
#include <cstring>

namespace keystead::control {

// A stem of "Abc" gives the description "AbcCtrl Class", the version-independent id "Abc.AbcCtrl"
// and the versioned id "Abc.AbcCtrl.1".
ControlIdentity::ControlIdentity(std::string_view stem, std::string_view classIdSetting,
                                 std::string_view interfaceIdSetting,
                                 std::string_view typeLibIdSetting)
    : classId_(com::guidFromSetting(classIdSetting)),
      interfaceId_(com::guidFromSetting(interfaceIdSetting)),
      typeLibId_(com::guidFromSetting(typeLibIdSetting)) {
    const std::string name = std::string(stem) + "Ctrl";
    description_ = name + " Class";
    versionIndependentProgId_ = std::string(stem) + "." + name;
    progId_ = versionIndependentProgId_ + ".1";
}

com::Registration ControlIdentity::registration() const {
    return com::Registration{
        .classId = classId_,
        .typeLibId = typeLibId_,
        .description = description_.c_str(),
        .progId = progId_.c_str(),
        .versionIndependentProgId = versionIndependentProgId_.c_str(),
    };
}

// Starts from the plain table, so ids and names agree in both forms and only the ActiveX fields
// are added here.
com::Registration ControlIdentity::registration(const ActiveX& control) const {
    com::Registration table = registration();
    table.activeXControl = true;
    table.miscStatus = control.miscStatus;
    table.toolboxBitmap = control.toolboxBitmap;
    table.insertable = control.insertable;
    table.appId = control.appId;
    return table;
}

// A null text is not an error: the property becomes a null BSTR, which COM treats as an empty
// string.
HRESULT textProperty(BSTR* pVal, const char* text) {
    return com::guard([&] {
        if (pVal == nullptr) {
            return E_POINTER;
        }
        *pVal = text ? com::Bstr::fromUtf8(text).detach() : nullptr;
        return S_OK;
    });
}

void showLibraryMessage(const platform::ResourceLibrary& library, UINT textId, UINT captionId,
                        UINT icon) {
    const std::wstring text = library.loadString(textId);
    const std::wstring caption = captionId != 0 ? library.loadString(captionId) : L"";
    MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_OK | icon);
}

// tokenLibName is written only after the module was loaded, so the early returns leave the earlier
// name in place. detectNoToken becomes 1 only when exactly one token is found and detect cleared
// the flag.
TokenDetection detectSigningToken(std::string name, const std::string& ownDirectory,
                                  const char* control, DetectTokens detect,
                                  char (&tokenLibName)[kTokenLibNameSize], int& detectNoToken,
                                  const ErrorTextWriter& setLastError) {
    constexpr int kNoToken = 62;
    constexpr int kModuleNotLoadable = 63;
    constexpr int kSeveralTokens = 64;
    // Wardlight's answer for a module it could not load.
    constexpr int kModuleNotLoaded = 24;
    if (name.empty()) {
        return {kModuleNotLoadable};
    }
    // The directory is joined without a separator, so it must already end in one. This comes
    // before the length check, which therefore measures the full path.
    if (name == "etoken.dll") {
        name = ownDirectory + name;
    }
    if (name.size() >= kTokenLibNameSize) {
        setLastError("%s::initSecCtrl -> TokenLibName longer than %zu bytes", control,
                     kTokenLibNameSize - 1);
        return {kModuleNotLoadable};
    }
    char moduleName[kTokenLibNameSize] = {};
    std::memcpy(moduleName, name.data(), name.size());
    int tokenCount = 0;
    bool flag = true;
    if (detect(moduleName, &tokenCount, flag) == kModuleNotLoaded) {
        return {kModuleNotLoadable, true};
    }
    // Clearing the whole array removes the tail of a longer earlier name and supplies the NUL.
    std::memset(tokenLibName, 0, sizeof tokenLibName);
    std::memcpy(tokenLibName, name.data(), name.size());
    if (tokenCount == 0) {
        detectNoToken = 0;
        return {kNoToken};
    }
    if (tokenCount >= 2) {
        detectNoToken = 0;
        return {kSeveralTokens};
    }
    detectNoToken = flag ? 0 : 1;
    return {0};
}

}  // namespace keystead::control
