// C++ helpers over the COM runtime: owning wrappers for interface pointers,
// BSTRs and VARIANTs, GUID text, and the guard that keeps exceptions from
// crossing a COM entry point.
#pragma once

#include "platform/export.h"

#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/com.h"

namespace keystead::com {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
KEYSTEAD_PLATFORM_API std::string guidToString(REFGUID guid);
// Parses the braced form (either case); false leaves guid unspecified.
bool guidFromString(std::string_view text, GUID& guid);
// The GUID of a build setting in the braced form; throws
// std::invalid_argument for anything else.
KEYSTEAD_PLATFORM_API GUID guidFromSetting(std::string_view text);

// A page's text in the narrow form (UTF-8, this platform's ANSI code page),
// ending at its first NUL as the C strings it is handed on as do, so a check
// made on it judges the text that is then used; NULL and empty give "".
KEYSTEAD_PLATFORM_API std::string narrowText(BSTR text);

// SysFreeString wipes a string's whole block (length, text, terminator)
// before it hands the block to this release, so that a PIN a page passed
// in stays nowhere in freed memory. Tests install a release of their own to
// look at the block; NULL restores std::free. Returns the one before.
using BstrBlockRelease = void (*)(void* block, std::size_t size);
KEYSTEAD_PLATFORM_API BstrBlockRelease setBstrBlockRelease(BstrBlockRelease release) noexcept;

// An owned interface pointer: one reference, released on destruction.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a new reference.
    explicit ComPtr(T* pointer) : pointer_(pointer) {
        if (pointer_) {
            pointer_->AddRef();
        }
    }
    ComPtr(const ComPtr& other) : ComPtr(other.pointer_) {}
    ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(pointer_, other.pointer_);
        return *this;
    }
    ~ComPtr() { reset(); }

    // Adopts a reference that the caller already holds.
    static ComPtr adopt(T* pointer) {
        ComPtr result;
        result.pointer_ = pointer;
        return result;
    }

    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }

    void reset() {
        if (T* old = std::exchange(pointer_, nullptr)) {
            old->Release();
        }
    }
    // Gives up the reference without releasing it.
    T* detach() { return std::exchange(pointer_, nullptr); }
    // For an out parameter: releases what is held and hands out the slot.
    T** put() {
        reset();
        return &pointer_;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }

    template <class U>
    HRESULT queryInterface(REFIID riid, ComPtr<U>& result) const {
        if (!pointer_) {
            return E_POINTER;
        }
        return pointer_->QueryInterface(riid, result.putVoid());
    }

private:
    T* pointer_ = nullptr;
};

// An owned BSTR; NULL stays NULL.
class KEYSTEAD_PLATFORM_API Bstr {
public:
    Bstr() = default;
    explicit Bstr(const wchar_t* text) : text_(SysAllocString(text)) {
        if (text && !text_) {
            throw std::bad_alloc();
        }
    }
    explicit Bstr(std::wstring_view text)
        : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {
        if (!text_) {
            throw std::bad_alloc();
        }
    }
    // From UTF-8 text.
    static Bstr fromUtf8(std::string_view text);
    static Bstr adopt(BSTR text) {
        Bstr result;
        result.text_ = text;
        return result;
    }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    Bstr(Bstr&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
    Bstr& operator=(Bstr&& other) noexcept {
        std::swap(text_, other.text_);
        return *this;
    }
    ~Bstr() { SysFreeString(text_); }

    BSTR get() const { return text_; }
    BSTR detach() { return std::exchange(text_, nullptr); }
    BSTR* put() {
        SysFreeString(std::exchange(text_, nullptr));
        return &text_;
    }
    bool isNull() const { return text_ == nullptr; }
    UINT length() const { return SysStringLen(text_); }
    std::wstring_view view() const { return {text_ ? text_ : L"", length()}; }
    // UTF-8 text of the characters (all of them, embedded NULs included).
    std::string utf8() const;

private:
    BSTR text_ = nullptr;
};

// An owned VARIANT, cleared on destruction.
class Variant : public VARIANT {
public:
    Variant() { VariantInit(this); }
    explicit Variant(LONG value) : Variant() {
        vt = VT_I4;
        lVal = value;
    }
    explicit Variant(bool value) : Variant() {
        vt = VT_BOOL;
        boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    }
    explicit Variant(const wchar_t* text) : Variant() {
        vt = VT_BSTR;
        bstrVal = SysAllocString(text);
        if (text && !bstrVal) {
            throw std::bad_alloc();
        }
    }
    // Takes ownership of the BSTR.
    explicit Variant(Bstr&& text) : Variant() {
        vt = VT_BSTR;
        bstrVal = text.detach();
    }
    Variant(const Variant& other) : Variant() {
        if (FAILED(VariantCopy(this, &other))) {
            throw std::bad_alloc();
        }
    }
    Variant& operator=(const Variant&) = delete;
    ~Variant() { VariantClear(this); }

    void clear() { VariantClear(this); }
};

// The guard of one COM entry point: runs body and turns any C++ exception
// into the entry point's own failure. onError runs in the catch handler, so
// it may rethrow to tell exceptions apart (std::bad_alloc from others); if
// it throws itself, the entry point answers E_UNEXPECTED. Without onError,
// std::bad_alloc gives E_OUTOFMEMORY and anything else E_FAIL.
template <class Body, class OnError>
HRESULT guard(Body&& body, OnError&& onError) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        try {
            return std::forward<OnError>(onError)();
        } catch (...) {
            return E_UNEXPECTED;
        }
    }
}

template <class Body>
HRESULT guard(Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace keystead::com
