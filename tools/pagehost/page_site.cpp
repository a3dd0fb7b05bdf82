/*
 * Tells a control the address of the page it sits on, through the two COM steps a control takes to
 * find it. The control asks its client site for the container's moniker, and the site makes a new
 * moniker holding a copy of the address; the control then reads the address as that moniker's
 * display name. Both objects share one reference-counting base and delete themselves when the last
 * reference goes. The rest of the two interfaces is filled with fixed answers, so a control cannot
 * bind, load or save through them.
 */
#include "page_site.h"

#include <atomic>
#include <cstring>
#include <new>

namespace keystead::pagehost {
namespace {

// MKSYS_URLMONIKER: what IsSystemMoniker answers for an address.
constexpr DWORD kUrlMoniker = 6;

// Reference counting for the host's own small COM objects.
template <class Itf>
class RefCounted : public Itf {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because the object, and its counter with it, may be
        // gone by the time of the return. Reading the atomic a second time could also see another
        // thread's change.
        ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

protected:
    RefCounted() = default;
    // Virtual so that "delete this" in Release, which knows the base class alone, also destroys
    // the derived object and its address string.
    virtual ~RefCounted() = default;

private:
    // Starts at zero: whoever creates an object takes the first reference before handing it out,
    // as GetMoniker does with AddRef.
    std::atomic<ULONG> references_{0};
};

// The page's address as a moniker: only its display name is of use.
class PageMoniker final : public RefCounted<IMoniker> {
public:
    explicit PageMoniker(std::wstring address) : address_(std::move(address)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) {
            return E_POINTER;
        }
        // IMoniker derives from IPersistStream, that from IPersist and that from IUnknown, in a
        // single line, so one pointer serves all four.
        if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IPersistStream ||
            riid == IID_IMoniker) {
            *object = static_cast<IMoniker*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT STDMETHODCALLTYPE GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* name) override {
        if (!name) {
            return E_POINTER;
        }
        // Room for the terminating zero is included: an address of 10 characters takes (10 + 1) *
        // 4 = 44 bytes with the 4-byte wide characters used here. The caller owns the block and
        // frees it with CoTaskMemFree.
        const std::size_t bytes = (address_.size() + 1) * sizeof(OLECHAR);
        *name = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
        if (!*name) {
            return E_OUTOFMEMORY;
        }
        std::memcpy(*name, address_.c_str(), bytes);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsSystemMoniker(DWORD* kind) override {
        if (!kind) {
            return E_POINTER;
        }
        *kind = kUrlMoniker;
        return S_OK;
    }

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
        // Equality is identity. Two monikers obtained by two GetMoniker calls compare as different
        // even though their addresses match.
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
    HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG* eaten,
                                               IMoniker** result) override {
        // The count of characters used is optional for the caller; it is set to zero because
        // nothing was parsed.
        if (eaten) {
            *eaten = 0;
        }
        return refuse(result);
    }

private:
    template <class T>
    static HRESULT refuse(T** out) {
        // COM callers may release an [out] pointer whatever the result was, so it is nulled before
        // the refusal is returned.
        if (out) {
            *out = nullptr;
        }
        return E_NOTIMPL;
    }

    std::wstring address_;
};

class PageSite final : public RefCounted<IOleClientSite> {
public:
    explicit PageSite(std::wstring address) : address_(std::move(address)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IOleClientSite) {
            *object = static_cast<IOleClientSite*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD which, IMoniker** moniker) override {
        if (!moniker) {
            return E_POINTER;
        }
        *moniker = nullptr;
        // A site can be asked for the object's own moniker or a relative one as well; just the
        // container's, which is the page, exists here.
        if (which != OLEWHICHMK_CONTAINER) {
            return E_NOTIMPL;
        }
        // An empty address means a page without one: failing here keeps a control from reading an
        // empty display name as an address.
        if (address_.empty()) {
            return E_FAIL;
        }
        auto* page = new (std::nothrow) PageMoniker(address_);
        if (!page) {
            return E_OUTOFMEMORY;
        }
        // This reference belongs to the caller. The moniker has its own copy of the address, so it
        // may outlive the site.
        page->AddRef();
        *moniker = page;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SaveObject() override { return S_OK; }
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
    std::wstring address_;
};

}  // namespace

com::ComPtr<IOleClientSite> makePageSite(const std::wstring& pageAddress) {
    return com::ComPtr<IOleClientSite>(new PageSite(pageAddress));
}

}  // namespace keystead::pagehost
