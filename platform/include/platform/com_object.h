// Building blocks of the platform's own COM objects. Header-only: they add
// no export.
//   - UnknownImpl: IUnknown of an object that answers one interface pointer
//     and deletes itself when its last reference goes;
//   - WithoutTypeInfo: IDispatch's type-information methods for an object
//     that has no type library.
#pragma once

#include <atomic>

#include "platform/com.h"

namespace keystead::com {

// Base is the object's interface, or a class over it that implements the
// interface's other methods. The object answers IUnknown and what
// answersTo() names with Base itself; its count starts at kInitialReferences
// (1: the creator holds the first reference; 0: the creator takes it with
// AddRef).
template <class Base, ULONG kInitialReferences = 1>
class UnknownImpl : public Base {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** result) override {
        if (!result) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || answersTo(riid)) {
            *result = static_cast<Base*>(this);
            AddRef();
            return S_OK;
        }
        *result = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

protected:
    UnknownImpl() = default;
    UnknownImpl(const UnknownImpl&) = delete;
    UnknownImpl& operator=(const UnknownImpl&) = delete;
    virtual ~UnknownImpl() = default;

    // The interfaces beyond IUnknown that this object answers to.
    virtual bool answersTo(REFIID riid) const = 0;

private:
    std::atomic<ULONG> references_{kInitialReferences};
};

// Base is the dispatch interface (or a class over it). The object reports no
// type information, and GetTypeInfo answers kNoTypeInfo.
template <class Base, HRESULT kNoTypeInfo>
class WithoutTypeInfo : public Base {
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count) {
            return E_POINTER;
        }
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info) {
            *info = nullptr;
        }
        return kNoTypeInfo;
    }
};

}  // namespace keystead::com
