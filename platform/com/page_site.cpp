// The client site of a hosting page and the page's moniker.
#include <cwchar>
#include <new>
#include <string>

#include "platform/com_object.h"
#include "platform/com_support.h"
#include "platform/page_site.h"

namespace keystead::com {
namespace {

// An object of one interface pointer that answers the IIDs Iids.
template <class Interface, const IID&... Iids>
class Single : public UnknownImpl<Interface> {
protected:
    bool answersTo(REFIID riid) const override { return ((riid == Iids) || ...); }
};

// Carries a display name and little else. A caller can read the name and the moniker kind;
// binding, composing and persistence are refused.
class PageMoniker final : public Single<IMoniker, IID_IMoniker, IID_IPersistStream, IID_IPersist> {
public:
    explicit PageMoniker(std::wstring name) : name_(std::move(name)) {}

    HRESULT STDMETHODCALLTYPE GetClassID(CLSID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsDirty() override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE Load(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Save(IStream*, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BindToObject(IBindCtx*, IMoniker*, REFIID, void** object) override {
        return refuse(object);
    }
    HRESULT STDMETHODCALLTYPE BindToStorage(IBindCtx*, IMoniker*, REFIID, void** object) override {
        return refuse(object);
    }
    HRESULT STDMETHODCALLTYPE Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker** reduced) override {
        return refuse(reduced);
    }
    HRESULT STDMETHODCALLTYPE ComposeWith(IMoniker*, BOOL, IMoniker** composite) override {
        return refuse(composite);
    }
    HRESULT STDMETHODCALLTYPE Enum(BOOL, IEnumMoniker** monikers) override {
        return refuse(monikers);
    }
    HRESULT STDMETHODCALLTYPE IsEqual(IMoniker* other) override {
        // Equality is identity: two monikers made from the same address compare as different.
        return other == this ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Hash(DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsRunning(IBindCtx*, IMoniker*, IMoniker*) override {
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Inverse(IMoniker** inverse) override { return refuse(inverse); }
    HRESULT STDMETHODCALLTYPE CommonPrefixWith(IMoniker*, IMoniker** prefix) override {
        return refuse(prefix);
    }
    HRESULT STDMETHODCALLTYPE RelativePathTo(IMoniker*, IMoniker** relative) override {
        return refuse(relative);
    }
    // The caller owns the copy and frees it with CoTaskMemFree. A name of two characters takes
    // three units, as the terminator is allocated and copied too.
    HRESULT STDMETHODCALLTYPE GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* name) override {
        if (!name) {
            return E_POINTER;
        }
        *name = static_cast<LPOLESTR>(CoTaskMemAlloc((name_.size() + 1) * sizeof(OLECHAR)));
        if (!*name) {
            return E_OUTOFMEMORY;
        }
        std::wmemcpy(*name, name_.c_str(), name_.size() + 1);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG* eaten,
                                               IMoniker** result) override {
        // Nothing was parsed, so the count of consumed characters is zero if the caller asked for
        // it.
        if (eaten) {
            *eaten = 0;
        }
        return refuse(result);
    }
    HRESULT STDMETHODCALLTYPE IsSystemMoniker(DWORD* kind) override {
        if (!kind) {
            return E_POINTER;
        }
        *kind = kUrlMonikerKind;
        return S_OK;
    }

private:
    // Clears the output before refusing, so a caller that looks at the pointer and not at the
    // result finds null instead of an old value. A null output is tolerated.
    template <class T>
    static HRESULT refuse(T** out) {
        if (out) {
            *out = nullptr;
        }
        return E_NOTIMPL;
    }

    std::wstring name_;
};

// The site a page offers to its control. It answers for the page's address through GetMoniker and
// has no container to give.
class PageClientSite final : public Single<IOleClientSite, IID_IOleClientSite> {
public:
    explicit PageClientSite(ComPtr<IMoniker> moniker) : moniker_(std::move(moniker)) {}

    HRESULT STDMETHODCALLTYPE SaveObject() override { return S_OK; }
    // The assign argument is ignored. The returned pointer comes from a detached copy, so the
    // caller gets a reference of its own while moniker_ keeps the site's.
    HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD which, IMoniker** moniker) override {
        if (!moniker) {
            return E_POINTER;
        }
        *moniker = nullptr;
        // Other kinds, such as the moniker of the object itself, are not offered;
        // containerDisplayName asks for exactly this one.
        if (which != OLEWHICHMK_CONTAINER) {
            return E_NOTIMPL;
        }
        if (!moniker_) {
            return E_FAIL;  // a page without an address
        }
        *moniker = ComPtr<IMoniker>(moniker_).detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** container) override {
        if (container) {
            *container = nullptr;
        }
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }

private:
    ComPtr<IMoniker> moniker_;
};

}  // namespace

// On success the caller owns the first reference. The output is cleared first, so it is null after
// a failure.
HRESULT createPageMoniker(const wchar_t* displayName, IMoniker** moniker) {
    if (!moniker) {
        return E_POINTER;
    }
    *moniker = nullptr;
    if (!displayName) {
        return E_INVALIDARG;
    }
    // Building the object allocates and copies the name, and both can throw, so it runs inside
    // guard.
    return guard([&] {
        *moniker = new PageMoniker(displayName);
        return S_OK;
    });
}

// A null or empty address is no error: the site is created without a moniker, its GetMoniker gives
// E_FAIL, and containerDisplayName then returns an empty string.
HRESULT createPageClientSite(const wchar_t* pageAddress, IOleClientSite** site) {
    if (!site) {
        return E_POINTER;
    }
    *site = nullptr;
    return guard([&] {
        ComPtr<IMoniker> moniker;
        if (pageAddress && *pageAddress) {
            HRESULT hr = createPageMoniker(pageAddress, moniker.put());
            // Leaves before the site exists, so *site is still null and the local ComPtr has
            // nothing to hand over.
            if (FAILED(hr)) {
                return hr;
            }
        }
        *site = new PageClientSite(std::move(moniker));
        return S_OK;
    });
}

}  // namespace keystead::com
