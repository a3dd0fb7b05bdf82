// The non-template parts of the control framework: the module's own file,
// object safety, the OLE object's site and the page address.
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/control.h"
#include "platform/module.h"

namespace keystead::com {

// The lookup goes by the address of this object, so a Module has to be stored inside the library
// it describes; one on the heap has no library around it.
HMODULE Module::handle() const {
    return platform::moduleContaining(this);
}

std::string Module::path() const {
    HMODULE module = handle();
    if (!module) {
        return {};
    }
    char name[PATH_MAX];
    // A returned length equal to the buffer size means the name was cut short, so it counts as a
    // failure like zero.
    DWORD length = GetModuleFileNameA(module, name, sizeof name);
    if (length == 0 || length >= sizeof name) {
        return {};
    }
    char absolute[PATH_MAX];
    // Symbolic links are resolved where possible; if that fails, the name as loaded is still
    // usable.
    if (!::realpath(name, absolute)) {
        return name;
    }
    return absolute;
}

// The last slash is kept so that a file name can be appended directly: "/opt/ks/a.so" gives
// "/opt/ks/". An empty path gives an empty directory.
std::string Module::directory() const {
    std::string file = path();
    std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

namespace {

// Whether the object answers QueryInterface for riid.
bool hasInterface(IUnknown* object, REFIID riid) {
    IUnknown* found = nullptr;
    if (FAILED(object->QueryInterface(riid, reinterpret_cast<void**>(&found))) || !found) {
        return false;
    }
    found->Release();
    return true;
}

}  // namespace

HRESULT ObjectSafetyImpl::GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) {
    if (!supported || !enabled) {
        return E_POINTER;
    }
    if (!hasInterface(this, riid)) {
        *supported = *enabled = 0;
        return E_NOINTERFACE;
    }
    *supported = kSupported;
    *enabled = enabled_;
    return S_OK;
}

HRESULT ObjectSafetyImpl::SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) {
    if (!hasInterface(this, riid)) {
        return E_NOINTERFACE;
    }
    if (mask & ~kSupported) {
        return E_FAIL;  // an option this object does not offer
    }
    enabled_ = (enabled_ & ~mask) | (enabled & mask);
    return S_OK;
}

HRESULT OleObjectImpl::SetClientSite(IOleClientSite* site) {
    site_ = ComPtr<IOleClientSite>(site);
    return S_OK;
}

// Without a site this succeeds with null; otherwise the caller owns the added reference.
HRESULT OleObjectImpl::GetClientSite(IOleClientSite** site) {
    if (!site) {
        return E_POINTER;
    }
    *site = site_.get();
    if (*site) {
        (*site)->AddRef();
    }
    return S_OK;
}

HRESULT OleObjectImpl::GetUserClassID(CLSID* classId) {
    if (!classId) {
        return E_POINTER;
    }
    *classId = registration_.classId;
    return S_OK;
}

HRESULT OleObjectImpl::GetMiscStatus(DWORD aspect, DWORD* status) {
    if (!status) {
        return E_POINTER;
    }
    *status = aspect == DVASPECT_CONTENT ? registration_.miscStatus : 0;
    return S_OK;
}

// A site without IOleClientSite is accepted too, and clientSite_ is then empty. Both members are
// replaced together, so clientSite_ cannot outlast the site it was queried from.
HRESULT ObjectWithSiteImpl::SetSite(IUnknown* site) {
    ComPtr<IOleClientSite> clientSite;
    if (site && FAILED(site->QueryInterface(IID_IOleClientSite, clientSite.putVoid()))) {
        clientSite.reset();
    }
    site_ = ComPtr<IUnknown>(site);
    clientSite_ = std::move(clientSite);
    return S_OK;
}

HRESULT ObjectWithSiteImpl::GetSite(REFIID riid, void** site) {
    if (!site) {
        return E_POINTER;
    }
    *site = nullptr;
    // The output is already null here, unlike the S_OK that GetClientSite gives when there is no
    // site.
    if (!site_) {
        return E_FAIL;
    }
    return site_->QueryInterface(riid, site);
}

std::wstring containerDisplayName(IOleClientSite* site) {
    if (!site) {
        return {};
    }
    ComPtr<IMoniker> moniker;
    if (FAILED(site->GetMoniker(OLEGETMONIKER_TEMPFORUSER, OLEWHICHMK_CONTAINER, moniker.put())) ||
        !moniker) {
        return {};
    }
    LPOLESTR name = nullptr;
    if (FAILED(moniker->GetDisplayName(nullptr, nullptr, &name)) || !name) {
        // A failing call may still have set the name; freeing null does nothing.
        CoTaskMemFree(name);
        return {};
    }
    std::wstring result;
    // Copying can throw for lack of memory; catching it here lets the name be freed on that path
    // as well.
    try {
        result = name;
    } catch (...) {
        result.clear();
    }
    CoTaskMemFree(name);
    return result;
}

}  // namespace keystead::com
