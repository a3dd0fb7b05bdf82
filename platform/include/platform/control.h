// The control framework: what a control library builds its one COM class
// on. It gives
//   - Module: the library's object and lock counts and its own path;
//   - DispatchTable: the class's dispatch interface as a table of members
//     (the stand-in for a type library), from which IDispatch works by name
//     and by DISPID;
//   - DispatchObject / SitedDispatchObject / ActiveXControl: IDispatch,
//     IObjectSafety and, for a sited scriptable object, IObjectWithSite, for
//     ActiveX controls IOleObject, each with the client site and the page
//     address;
//   - Object / ClassFactory: COM identity, aggregation and creation;
//   - Registration: the class's registry keys, written and removed by
//     DllRegisterServer / DllUnregisterServer;
//   - KEYSTEAD_COM_SERVER(Class): the library's four exports.
// See platform/com/README.md for a worked example.
#pragma once

#include "platform/export.h"

#include <atomic>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/com.h"
#include "platform/com_object.h"
#include "platform/com_support.h"

#define KEYSTEAD_COM_EXPORT __attribute__((visibility("default")))

namespace keystead::com {

// ---------------------------------------------------------------------------
// Module

// The object and lock counts of one library and the library's own file.
// Lives in static storage inside the library it counts (see thisModule).
class Module {
public:
    Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    void objectCreated() { ++objects_; }
    void objectDestroyed() { --objects_; }
    void lock() { ++locks_; }
    void unlock() { --locks_; }
    long objectCount() const { return objects_; }
    long lockCount() const { return locks_; }
    // S_OK when no object and no lock is left, else S_FALSE.
    HRESULT canUnloadNow() const { return objects_ == 0 && locks_ == 0 ? S_OK : S_FALSE; }

    // The library that holds this object; NULL when it cannot be found.
    HMODULE handle() const;
    // Its absolute path ("" when unknown) and directory with a trailing "/".
    KEYSTEAD_PLATFORM_API std::string path() const;
    KEYSTEAD_PLATFORM_API std::string directory() const;

private:
    std::atomic<long> objects_{0};
    std::atomic<long> locks_{0};
};

// The module of the calling library, defined by KEYSTEAD_COM_SERVER in one
// source of each control library (and private to it).
Module& thisModule();

class DispatchTable;
// The dispatch table of the library's one class, defined by
// KEYSTEAD_COM_SERVER next to thisModule and, like it, not exported: a test
// that compiles the control's source reads the members through it.
const DispatchTable& thisDispatchTable();

// ---------------------------------------------------------------------------
// Registration

struct AppIdRegistration {
    GUID appId;
    const char* name;       // default value of AppID\{appid}, e.g. "Seedwell"
    const char* moduleKey;  // AppID\<moduleKey> with value AppID, e.g. "Seedwell.DLL"
};

// The keys of one class under HKEY_CLASSES_ROOT:
//   <progId>                   = description; CLSID = {classId}
//   <versionIndependentProgId> = description; CLSID = {classId}; CurVer = <progId>
//   CLSID\{classId}            = description; [AppID value]; ProgID; VersionIndependentProgID;
//                                Programmable; InprocServer32 = path (ThreadingModel
//                                "Apartment"); TypeLib = {typeLibId}; and for an ActiveX
//                                control Control, ToolboxBitmap32 = "path, N",
//                                MiscStatus = "0" with 1 = miscStatus, Version; Insertable
//   AppID\{appId} = name; AppID\<moduleKey> with value AppID = {appId}   (when appId is set)
struct Registration {
    CLSID classId;
    GUID typeLibId;
    const char* description;               // "InkstoneCtrl Class"
    const char* progId;                    // "Inkstone.InkstoneCtrl.1"
    const char* versionIndependentProgId;  // "Inkstone.InkstoneCtrl"
    bool activeXControl = false;
    DWORD miscStatus = 0;
    int toolboxBitmap = 0;
    bool insertable = false;
    const char* version = "1.0";
    const AppIdRegistration* appId = nullptr;
};

// Writes the class's keys (the class key afresh); on failure removes what
// it wrote and answers SELFREG_E_CLASS.
KEYSTEAD_PLATFORM_API HRESULT registerServer(const Registration& registration,
                                             const std::string& libraryPath);
// Removes the keys; keys that are missing already are no failure.
KEYSTEAD_PLATFORM_API HRESULT unregisterServer(const Registration& registration);

// ---------------------------------------------------------------------------
// Dispatch table

enum class Direction : unsigned char { In, Out, RetVal };
enum class MemberKind : unsigned char { Method, PropertyGet, PropertyPut };

struct Parameter {
    std::string name;
    VARTYPE type;  // VT_VARIANT for a VARIANT parameter
    Direction direction;
};

struct Member {
    DISPID dispid;
    std::string name;
    MemberKind kind;
    std::vector<Parameter> parameters;
    // Calls the member with one prepared VARIANT per parameter.
    HRESULT (*call)(void* object, VARIANT* slots);
};

// A control's dispatch interface. Invoke takes the arguments in COM's
// reverse order, coerces each [in] argument to the parameter's type
// (VariantChangeType), expects VT_BYREF for [out] arguments (of the
// parameter's type or VARIANT), and hands an [out, retval] result back in
// the result VARIANT. It answers with the member's own HRESULT, or
// DISP_E_MEMBERNOTFOUND, DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH (with
// the argument's index), DISP_E_PARAMNOTFOUND, DISP_E_UNKNOWNINTERFACE,
// DISP_E_EXCEPTION (an exception escaped the member; never expected).
// An [out] BSTR that the member leaves NULL, or an [out] VARIANT it leaves
// empty, leaves the caller's variable unchanged.
class DispatchTable {
public:
    // Throws std::logic_error for a table that contradicts itself.
    KEYSTEAD_PLATFORM_API explicit DispatchTable(std::vector<Member> members);

    KEYSTEAD_PLATFORM_API HRESULT getIDsOfNames(REFIID riid, LPOLESTR* names, UINT count,
                                                DISPID* dispids) const;
    KEYSTEAD_PLATFORM_API HRESULT invoke(void* object, DISPID dispid, REFIID riid, WORD flags,
                                         DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                         UINT* argError) const;

    const std::vector<Member>& members() const { return members_; }
    const Member* find(DISPID dispid, MemberKind kind) const;
    const Member* findByName(std::wstring_view name) const;

private:
    std::vector<Member> members_;
};

namespace detail {

template <class>
inline constexpr bool unsupportedParameter = false;

// The VARIANT field that carries each supported parameter type. COM's
// "long" is LONG (32 bits) here; C++ long is 64 bits and not accepted.
template <class A>
struct Arg {
    static_assert(unsupportedParameter<A>,
                  "dispatch parameters are BSTR, LONG, ULONG, SHORT (VARIANT_BOOL with [bool]), "
                  "DOUBLE, VARIANT, IDispatch* or a pointer to one of them for [out]");
};
#define KEYSTEAD_DISPATCH_ARG(Type, vartype, field)             \
    template <>                                                 \
    struct Arg<Type> {                                          \
        static constexpr VARTYPE type = vartype;                \
        static constexpr bool out = false;                      \
        static Type get(VARIANT& slot) { return slot.field; }   \
    };                                                          \
    template <>                                                 \
    struct Arg<Type*> {                                         \
        static constexpr VARTYPE type = vartype;                \
        static constexpr bool out = true;                       \
        static Type* get(VARIANT& slot) { return &slot.field; } \
    };
KEYSTEAD_DISPATCH_ARG(BSTR, VT_BSTR, bstrVal)
KEYSTEAD_DISPATCH_ARG(LONG, VT_I4, lVal)
KEYSTEAD_DISPATCH_ARG(ULONG, VT_UI4, ulVal)
KEYSTEAD_DISPATCH_ARG(SHORT, VT_I2, iVal)
KEYSTEAD_DISPATCH_ARG(DOUBLE, VT_R8, dblVal)
KEYSTEAD_DISPATCH_ARG(IDispatch*, VT_DISPATCH, pdispVal)
#undef KEYSTEAD_DISPATCH_ARG
template <>
struct Arg<VARIANT> {
    static constexpr VARTYPE type = VT_VARIANT;
    static constexpr bool out = false;
    static VARIANT get(VARIANT& slot) { return slot; }  // borrowed: the member must not clear it
};
template <>
struct Arg<VARIANT*> {
    static constexpr VARTYPE type = VT_VARIANT;
    static constexpr bool out = true;
    static VARIANT* get(VARIANT& slot) { return &slot; }
};

struct Shape {
    VARTYPE type;
    bool out;
};

template <class T, auto M>
struct Binding;

template <class T, class C, class... A, HRESULT (C::*M)(A...)>
struct Binding<T, M> {
    static std::vector<Shape> shapes() { return {Shape{Arg<A>::type, Arg<A>::out}...}; }
    static HRESULT call(void* object, VARIANT* slots) {
        return callWith(static_cast<T*>(object), slots, std::index_sequence_for<A...>{});
    }
    template <std::size_t... I>
    static HRESULT callWith(T* object, [[maybe_unused]] VARIANT* slots, std::index_sequence<I...>) {
        return (object->*M)(Arg<A>::get(slots[I])...);
    }
};

// Builds a member from its parameter specifications: an optional list of
// attributes in brackets ("in", "out", "retval", "bool") and the name, as
// in "[out, retval] pVal". Throws std::logic_error for a contradiction.
KEYSTEAD_PLATFORM_API Member makeMember(DISPID dispid, const char* name, MemberKind kind,
                                        std::vector<Shape> shapes,
                                        std::initializer_list<const char*> specs,
                                        HRESULT (*call)(void* object, VARIANT* slots));

}  // namespace detail

// Members of the dispatch table of class T. Without attributes, a value
// parameter is [in] and a pointer parameter [out], except that the last
// parameter of a property get is [out, retval].
//
//   Members<CMyCtrl>::method<&CMyCtrl::sign>(6, "sign",
//                                            {"signerCertB64", "digestHex", "[out, retval] pVal"})
//   Members<CMyCtrl>::get<&CMyCtrl::get_LastErrorStr>(2, "LastErrorStr")
//   Members<CMyCtrl>::put<&CMyCtrl::put_PWDCatch>(3, "PWDCatch")
template <class T>
struct Members {
    template <auto M>
    static Member method(DISPID dispid, const char* name,
                         std::initializer_list<const char*> parameters = {}) {
        using B = detail::Binding<T, M>;
        return detail::makeMember(dispid, name, MemberKind::Method, B::shapes(), parameters,
                                  &B::call);
    }
    template <auto M>
    static Member get(DISPID dispid, const char* name,
                      std::initializer_list<const char*> parameters = {}) {
        using B = detail::Binding<T, M>;
        return detail::makeMember(dispid, name, MemberKind::PropertyGet, B::shapes(), parameters,
                                  &B::call);
    }
    template <auto M>
    static Member put(DISPID dispid, const char* name,
                      std::initializer_list<const char*> parameters = {}) {
        using B = detail::Binding<T, M>;
        return detail::makeMember(dispid, name, MemberKind::PropertyPut, B::shapes(), parameters,
                                  &B::call);
    }
};

// ---------------------------------------------------------------------------
// Interfaces a control implements

// IObjectSafety: supports and enables INTERFACESAFE_FOR_UNTRUSTED_CALLER and
// INTERFACESAFE_FOR_UNTRUSTED_DATA for every interface the object has.
class KEYSTEAD_PLATFORM_API ObjectSafetyImpl : public IObjectSafety {
public:
    static constexpr DWORD kSupported =
        INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;

    HRESULT STDMETHODCALLTYPE GetInterfaceSafetyOptions(REFIID riid, DWORD* supported,
                                                        DWORD* enabled) override;
    HRESULT STDMETHODCALLTYPE SetInterfaceSafetyOptions(REFIID riid, DWORD mask,
                                                        DWORD enabled) override;

protected:
    ObjectSafetyImpl() = default;
    ~ObjectSafetyImpl() = default;

private:
    DWORD enabled_ = kSupported;
};

// IOleObject for an ActiveX control: keeps the client site; answers the
// class id and the misc status; the rest gives E_NOTIMPL.
class KEYSTEAD_PLATFORM_API OleObjectImpl : public IOleObject {
public:
    HRESULT STDMETHODCALLTYPE SetClientSite(IOleClientSite* site) override;
    HRESULT STDMETHODCALLTYPE GetClientSite(IOleClientSite** site) override;
    HRESULT STDMETHODCALLTYPE SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Close(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetMoniker(DWORD, IMoniker*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE InitFromData(IDataObject*, BOOL, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetClipboardData(DWORD, IDataObject**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DoVerb(LONG, LPMSG, IOleClientSite*, LONG, HWND, LPCRECT) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE EnumVerbs(IEnumOLEVERB**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Update() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE IsUpToDate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetUserClassID(CLSID* classId) override;
    HRESULT STDMETHODCALLTYPE GetUserType(DWORD, LPOLESTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetExtent(DWORD, SIZEL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetExtent(DWORD, SIZEL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Advise(IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMiscStatus(DWORD aspect, DWORD* status) override;
    HRESULT STDMETHODCALLTYPE SetColorScheme(LOGPALETTE*) override { return E_NOTIMPL; }

    // The site the container gave (m_spClientSite of the control classes).
    IOleClientSite* clientSite() const { return site_.get(); }

protected:
    explicit OleObjectImpl(const Registration& registration) : registration_(registration) {}
    ~OleObjectImpl() = default;

private:
    const Registration& registration_;
    ComPtr<IOleClientSite> site_;
};

// IObjectWithSite for a scriptable object: keeps the site its container
// gives (the page host and the controls' tests give the page's client site)
// and the IOleClientSite it offers, through which the page address is read.
class KEYSTEAD_PLATFORM_API ObjectWithSiteImpl : public IObjectWithSite {
public:
    HRESULT STDMETHODCALLTYPE SetSite(IUnknown* site) override;
    HRESULT STDMETHODCALLTYPE GetSite(REFIID riid, void** site) override;

    // The site's IOleClientSite; NULL while the object is not sited or its
    // site offers none.
    IOleClientSite* clientSite() const { return clientSite_.get(); }

protected:
    ObjectWithSiteImpl() = default;
    ~ObjectWithSiteImpl() = default;

private:
    ComPtr<IUnknown> site_;
    ComPtr<IOleClientSite> clientSite_;
};

// The display name of the site's container moniker (the hosting page's
// address): GetMoniker(OLEGETMONIKER_TEMPFORUSER, OLEWHICHMK_CONTAINER),
// then GetDisplayName(NULL, NULL). Empty when there is no site, no moniker
// or no name. The one reader of the page address: the toolkit's getPageURL
// and pageAddress() below are this text in UTF-8.
KEYSTEAD_PLATFORM_API std::wstring containerDisplayName(IOleClientSite* site);

// The base of a scriptable object whose dispatch interface is Itf (an
// IDispatch-derived interface declared by the control with its methods in
// DISPID order). T provides
//   static const keystead::com::Registration& registration();
//   static const keystead::com::DispatchTable& dispatchTable();
//   static const IID& interfaceId();   // Itf's IID
// and may add interfaces by declaring void* findInterface(REFIID) that asks
// its base for the rest. The member table stands in for a type library: the
// object reports no type information.
template <class T, class Itf>
class DispatchObject : public WithoutTypeInfo<Itf, DISP_E_BADINDEX>, public ObjectSafetyImpl {
public:
    using Members = com::Members<T>;

    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID,
                                            DISPID* dispids) override {
        return guard([&] { return T::dispatchTable().getIDsOfNames(riid, names, count, dispids); },
                     [] { return E_UNEXPECTED; });
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID riid, LCID, WORD flags,
                                     DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                     UINT* argError) override {
        return guard(
            [&] {
                return T::dispatchTable().invoke(static_cast<T*>(this), dispid, riid, flags, params,
                                                 result, exception, argError);
            },
            [] { return E_UNEXPECTED; });
    }

    // The interface for an IID, without a reference; NULL when unsupported.
    void* findInterface(REFIID riid) {
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == T::interfaceId()) {
            return static_cast<Itf*>(this);
        }
        if (riid == IID_IObjectSafety) {
            return static_cast<IObjectSafety*>(this);
        }
        return nullptr;
    }

    // The library's directory with its trailing "/".
    static std::string libraryDirectory() { return thisModule().directory(); }

protected:
    DispatchObject() = default;
    ~DispatchObject() = default;
};

// The base of an ActiveX control: a scriptable object with IOleObject.
template <class T, class Itf>
class ActiveXControl : public DispatchObject<T, Itf>, public OleObjectImpl {
public:
    void* findInterface(REFIID riid) {
        if (riid == IID_IOleObject) {
            return static_cast<IOleObject*>(this);
        }
        return DispatchObject<T, Itf>::findInterface(riid);
    }

    // The hosting page's address as UTF-8; empty when it cannot be had.
    std::string pageAddress() const;

protected:
    ActiveXControl() : OleObjectImpl(T::registration()) {}
    ~ActiveXControl() = default;
};

// The base of a scriptable object that its container sites through
// IObjectWithSite, so that it can check the page that scripts it.
template <class T, class Itf>
class SitedDispatchObject : public DispatchObject<T, Itf>, public ObjectWithSiteImpl {
public:
    void* findInterface(REFIID riid) {
        if (riid == IID_IObjectWithSite) {
            return static_cast<IObjectWithSite*>(this);
        }
        return DispatchObject<T, Itf>::findInterface(riid);
    }

    // The hosting page's address as UTF-8; empty when it cannot be had.
    std::string pageAddress() const;

protected:
    SitedDispatchObject() = default;
    ~SitedDispatchObject() = default;
};

// ---------------------------------------------------------------------------
// Identity, aggregation and creation

// The most derived class of every COM object of class T: reference
// counting, QueryInterface over T::findInterface, and aggregation. When
// aggregated, the IUnknown of every interface delegates to the outer
// object, and the inner (non-delegating) IUnknown is handed to the outer.
template <class T>
class Object final : public T {
public:
    // Creates an object and asks it for riid; with an outer object, riid
    // must be IID_IUnknown and the inner IUnknown is returned.
    static HRESULT create(IUnknown* outer, REFIID riid, void** result) {
        if (!result) {
            return E_POINTER;
        }
        *result = nullptr;
        if (outer && riid != IID_IUnknown) {
            return CLASS_E_NOAGGREGATION;
        }
        Object* object = nullptr;
        HRESULT hr = guard([&] {
            object = new Object(outer);
            return S_OK;
        });
        if (FAILED(hr)) {
            return hr;
        }
        IUnknown* inner = &object->inner_;
        inner->AddRef();
        hr = inner->QueryInterface(riid, result);
        inner->Release();  // destroys the object when the query failed
        return hr;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** result) override {
        return outer_ ? outer_->QueryInterface(riid, result) : inner_.QueryInterface(riid, result);
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        return outer_ ? outer_->AddRef() : inner_.AddRef();
    }
    ULONG STDMETHODCALLTYPE Release() override {
        return outer_ ? outer_->Release() : inner_.Release();
    }

private:
    // The non-delegating IUnknown.
    class Inner final : public IUnknown {
    public:
        explicit Inner(Object& object) : object_(object) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** result) override {
            if (!result) {
                return E_POINTER;
            }
            if (riid == IID_IUnknown && object_.outer_) {
                *result = static_cast<IUnknown*>(this);
                AddRef();
                return S_OK;
            }
            void* found = object_.findInterface(riid);
            *result = found;
            if (!found) {
                return E_NOINTERFACE;
            }
            // Through the interface, so an aggregated object counts on the outer one.
            static_cast<IUnknown*>(found)->AddRef();
            return S_OK;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
        ULONG STDMETHODCALLTYPE Release() override {
            ULONG left = --references_;
            if (left == 0) {
                references_ = 1;  // stays alive through the destructor's own calls
                delete &object_;
            }
            return left;
        }

    private:
        Object& object_;
        std::atomic<ULONG> references_{0};
    };

    explicit Object(IUnknown* outer) : outer_(outer), inner_(*this) {
        thisModule().objectCreated();
    }
    ~Object() { thisModule().objectDestroyed(); }

    IUnknown* outer_;
    Inner inner_;
};

// The class factory of T; counts as an object of the module while it lives.
template <class T>
class ClassFactory final : public UnknownImpl<IClassFactory, 0> {
public:
    static HRESULT getClassObject(REFCLSID clsid, REFIID riid, void** result) {
        if (!result) {
            return E_POINTER;
        }
        *result = nullptr;
        if (clsid != T::registration().classId) {
            return CLASS_E_CLASSNOTAVAILABLE;
        }
        ClassFactory* factory = new (std::nothrow) ClassFactory();
        if (!factory) {
            return E_OUTOFMEMORY;
        }
        factory->AddRef();
        HRESULT hr = factory->QueryInterface(riid, result);
        factory->Release();
        return hr;
    }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** result) override {
        return Object<T>::create(outer, riid, result);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) {
            thisModule().lock();
        } else {
            thisModule().unlock();
        }
        return S_OK;
    }

private:
    ClassFactory() { thisModule().objectCreated(); }
    ~ClassFactory() override { thisModule().objectDestroyed(); }
    bool answersTo(REFIID riid) const override { return riid == IID_IClassFactory; }
};

template <class T, class Itf>
std::string ActiveXControl<T, Itf>::pageAddress() const {
    try {
        Bstr name(std::wstring_view(containerDisplayName(clientSite())));
        return name.utf8();
    } catch (...) {
        return {};
    }
}

template <class T, class Itf>
std::string SitedDispatchObject<T, Itf>::pageAddress() const {
    try {
        Bstr name(std::wstring_view(containerDisplayName(clientSite())));
        return name.utf8();
    } catch (...) {
        return {};
    }
}

}  // namespace keystead::com

// The four exports of a control library whose one class is ControlClass,
// and the library's module object. Use once, in one source of the library.
#define KEYSTEAD_COM_SERVER(ControlClass)                                                    \
    namespace keystead::com {                                                                \
    Module& thisModule() {                                                                   \
        static Module module;                                                                \
        return module;                                                                       \
    }                                                                                        \
    const DispatchTable& thisDispatchTable() {                                               \
        return ControlClass::dispatchTable();                                                \
    }                                                                                        \
    }                                                                                        \
    extern "C" KEYSTEAD_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid,    \
                                                             LPVOID* object) {               \
        using Factory = ::keystead::com::ClassFactory<ControlClass>;                         \
        return ::keystead::com::guard(                                                       \
            [&] { return Factory::getClassObject(clsid, riid, object); });                   \
    }                                                                                        \
    /* An answer that cannot be had keeps the library loaded. */                             \
    extern "C" KEYSTEAD_COM_EXPORT HRESULT DllCanUnloadNow() {                               \
        auto answer = [] { return ::keystead::com::thisModule().canUnloadNow(); };           \
        return ::keystead::com::guard(answer, [] { return S_FALSE; });                       \
    }                                                                                        \
    extern "C" KEYSTEAD_COM_EXPORT HRESULT DllRegisterServer() {                             \
        return ::keystead::com::guard([] {                                                   \
            return ::keystead::com::registerServer(ControlClass::registration(),             \
                                                   ::keystead::com::thisModule().path());    \
        });                                                                                  \
    }                                                                                        \
    extern "C" KEYSTEAD_COM_EXPORT HRESULT DllUnregisterServer() {                           \
        return ::keystead::com::guard(                                                       \
            [] { return ::keystead::com::unregisterServer(ControlClass::registration()); }); \
    }
