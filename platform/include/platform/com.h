// The COM runtime of the platform layer: HRESULT values, GUIDs, BSTR,
// VARIANT, the standard interfaces the controls and their hosts speak, and
// class creation through the registry's InprocServer32 entries.
//
// Binary layout is that of COM on this platform (x86-64 Linux, g++): an
// interface is a C++ class of pure virtual functions with single
// inheritance and no virtual destructor, so its vtable is a table of function
// pointers in declaration order, IUnknown's three first. VARIANT, DISPPARAMS
// and EXCEPINFO keep the standard field order with this platform's sizes
// (pointers 8 bytes, LONG 4, wchar_t 4: sizeof(VARIANT) == 24).
#pragma once

#include "platform/export.h"

#include <cstddef>
#include <cstdint>

#include "platform/clock.h"
#include "platform/wintypes.h"

// ---------------------------------------------------------------------------
// Basic types

using HRESULT = LONG;
using SCODE = LONG;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using FLOAT = float;
using DOUBLE = double;
using SIZE_T = std::size_t;
using LCID = DWORD;
using DISPID = LONG;
using MEMBERID = DISPID;
using VARTYPE = USHORT;
using VARIANT_BOOL = SHORT;
using DATE = double;
using OLECHAR = wchar_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;
using LPBSTR = BSTR*;
using PVOID = void*;
using HWND = struct HWND__*;

#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
// C linkage keeps the name of an exported function unmangled, so that it can be looked up in a
// loaded library by its plain name.
#define STDAPI extern "C" HRESULT

// True is -1, all 16 bits set, and not the 1 of BOOL. A BOOL stored unconverted in a VARIANT_BOOL
// is nonzero yet compares unequal to VARIANT_TRUE, so testing against VARIANT_FALSE is the
// reliable form.
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

// ---------------------------------------------------------------------------
// HRESULT values

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
// The sign bit alone separates failure from success. S_FALSE is 1 and so counts as success here;
// code that must tell it from S_OK compares the values.
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define HRESULT_CODE(hr) ((hr)&0xFFFF)
// The shift brings the upper half down and the mask keeps 13 bits, dropping the severity bit and
// any sign extension. For 0x80070005 this leaves 7, which is FACILITY_WIN32, while HRESULT_CODE
// gives 5.
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1FFF)
#define FACILITY_WIN32 7
// Zero stays S_OK, and a value that is already a failing HRESULT is negative after the cast and
// passes through unchanged. A positive code is wrapped: 5 becomes 0x80070005. The argument is
// evaluated more than once, so it must have no side effects.
#define HRESULT_FROM_WIN32(x)           \
    ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) \
                       : ((HRESULT)(((x)&0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000)))

#define S_OK ((HRESULT)0L)
#define S_FALSE ((HRESULT)1L)
// On this platform long has 64 bits, so 0x80004001L is a positive number. The cast to the 32-bit
// HRESULT makes it negative; without it, a returned HRESULT would compare unequal to the constant.
// The failure values below depend on the same cast.
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_ABORT ((HRESULT)0x80004004L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define E_ACCESSDENIED ((HRESULT)0x80070005L)
#define E_HANDLE ((HRESULT)0x80070006L)
// This wraps code 14 (0xE), not the 8 of kOutOfMemoryLastError. HRESULT_FROM_WIN32(8) gives
// 0x80070008, so a comparison with E_OUTOFMEMORY does not match an error converted that way.
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)

#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#define REGDB_E_READREGDB ((HRESULT)0x80040150L)
#define REGDB_E_WRITEREGDB ((HRESULT)0x80040151L)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0L)
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3L)
#define CO_E_DLLNOTFOUND ((HRESULT)0x800401F8L)
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9L)
#define SELFREG_E_TYPELIB ((HRESULT)0x80040200L)
#define SELFREG_E_CLASS ((HRESULT)0x80040201L)
#define OLE_E_NOCONNECTION ((HRESULT)0x80040004L)
#define OLE_E_NOT_INPLACEACTIVE ((HRESULT)0x80040010L)
#define MK_E_UNAVAILABLE ((HRESULT)0x800401E3L)
// Derived instead of written out: 1168 is 0x490, so the value is 0x80070490.
#define E_NOT_SET HRESULT_FROM_WIN32(1168L)

#define DISP_E_UNKNOWNINTERFACE ((HRESULT)0x80020001L)
#define DISP_E_MEMBERNOTFOUND ((HRESULT)0x80020003L)
#define DISP_E_PARAMNOTFOUND ((HRESULT)0x80020004L)
#define DISP_E_TYPEMISMATCH ((HRESULT)0x80020005L)
#define DISP_E_UNKNOWNNAME ((HRESULT)0x80020006L)
#define DISP_E_NONAMEDARGS ((HRESULT)0x80020007L)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008L)
#define DISP_E_EXCEPTION ((HRESULT)0x80020009L)
#define DISP_E_OVERFLOW ((HRESULT)0x8002000AL)
#define DISP_E_BADINDEX ((HRESULT)0x8002000BL)
#define DISP_E_UNKNOWNLCID ((HRESULT)0x8002000CL)
#define DISP_E_ARRAYISLOCKED ((HRESULT)0x8002000DL)
#define DISP_E_BADPARAMCOUNT ((HRESULT)0x8002000EL)
#define DISP_E_PARAMNOTOPTIONAL ((HRESULT)0x8002000FL)
#define DISP_E_NOTACOLLECTION ((HRESULT)0x80020011L)
#define TYPE_E_ELEMENTNOTFOUND ((HRESULT)0x8002802BL)

// ---------------------------------------------------------------------------
// GUIDs

struct GUID {
    // The fields take 4 + 2 + 2 + 8 = 16 bytes without padding. The first three are integers in
    // host byte order and Data4 is a plain byte sequence, which matters when a GUID is read from
    // raw bytes or text.
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using LPGUID = GUID*;
using LPIID = IID*;
using LPCLSID = CLSID*;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

// Compares the three integer fields first, so a difference there ends the comparison before the
// byte loop runs.
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}
inline bool IsEqualIID(REFIID a, REFIID b) {
    return IsEqualGUID(a, b);
}
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) {
    return IsEqualGUID(a, b);
}
// IID and CLSID are aliases of GUID, so this one operator serves them too. The compiler cannot
// catch a class identifier passed where an interface identifier is meant.
inline bool operator==(REFGUID a, REFGUID b) {
    return IsEqualGUID(a, b);
}

// The standard identifiers.
inline constexpr IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr CLSID CLSID_NULL = IID_NULL;
#define KEYSTEAD_OLE_IID(n)                                \
    {                                                      \
        n, 0x0000, 0x0000, {                               \
            0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46 \
        }                                                  \
    }
inline constexpr IID IID_IUnknown = KEYSTEAD_OLE_IID(0x00000000);
inline constexpr IID IID_IClassFactory = KEYSTEAD_OLE_IID(0x00000001);
inline constexpr IID IID_IStream = KEYSTEAD_OLE_IID(0x0000000C);
inline constexpr IID IID_IBindCtx = KEYSTEAD_OLE_IID(0x0000000E);
inline constexpr IID IID_IMoniker = KEYSTEAD_OLE_IID(0x0000000F);
inline constexpr IID IID_IPersistStream = KEYSTEAD_OLE_IID(0x00000109);
inline constexpr IID IID_IPersist = KEYSTEAD_OLE_IID(0x0000010C);
inline constexpr IID IID_IOleObject = KEYSTEAD_OLE_IID(0x00000112);
inline constexpr IID IID_IOleClientSite = KEYSTEAD_OLE_IID(0x00000118);
inline constexpr IID IID_IDispatch = KEYSTEAD_OLE_IID(0x00020400);
inline constexpr IID IID_IObjectSafety = {
    0xCB5BDC81, 0x93C1, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
inline constexpr IID IID_IObjectWithSite = {
    0xFC4801A3, 0x2BA9, 0x11CF, {0xA2, 0x29, 0x00, 0xAA, 0x00, 0x3D, 0x73, 0x52}};
#undef KEYSTEAD_OLE_IID

// ---------------------------------------------------------------------------
// Forward declarations of interfaces and structures used only as pointers

struct IUnknown;
struct IDispatch;
struct ITypeInfo;
struct IStream;
struct IEnumMoniker;
struct IRunningObjectTable;
struct IEnumString;
struct IDataObject;
struct IEnumOLEVERB;
struct IAdviseSink;
struct IEnumSTATDATA;
struct IOleContainer;
struct IRecordInfo;
struct SAFEARRAY;
struct MSG;
struct RECT;
struct LOGPALETTE;
struct BIND_OPTS;
using LPMSG = MSG*;
using LPCRECT = const RECT*;

struct SIZEL {
    LONG cx;
    LONG cy;
};
union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
};
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
// A currency amount is held as an integer count of ten-thousandths, so 1.50 is stored as 15000. Hi
// is signed because it carries the sign of the whole value.
union CY {
    struct {
        ULONG Lo;
        LONG Hi;
    } s;
    LONGLONG int64;
};
// The number is the 96-bit integer formed by Hi32 and Lo64, divided by ten to the power of scale,
// with the sign kept apart in its own byte. For 12.5 that is Lo64 = 125 and scale = 1.
struct DECIMAL {
    // Inside a VARIANT these two bytes lie over vt, which is why the decimal itself makes no use
    // of them.
    USHORT wReserved;
    BYTE scale;
    BYTE sign;
    ULONG Hi32;
    ULONGLONG Lo64;
};

// ---------------------------------------------------------------------------
// VARIANT

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    // With scode set to DISP_E_PARAMNOTFOUND, this type marks an optional argument that the caller
    // left out.
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_PTR = 26,
    VT_SAFEARRAY = 27,
    VT_CARRAY = 28,
    VT_USERDEFINED = 29,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_RECORD = 36,
    // From here on the values are flags to combine with a base type, and VT_TYPEMASK strips them
    // again. A string by reference is VT_BYREF | VT_BSTR = 0x4008, and masking with 0x0FFF gives
    // back 8.
    VT_VECTOR = 0x1000,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_RESERVED = 0x8000,
    VT_TYPEMASK = 0x0FFF,
};

// The standard declaration nests anonymous structs in unions; ISO C++ has
// only anonymous unions, so -Wpedantic is quiet for this declaration alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
struct VARIANT {
    union {
        // The ordinary view: a type tag, three reserved words, then the value at offset 8. vt
        // decides which member of the inner union is valid; reading another one reinterprets the
        // same bytes.
        struct {
            VARTYPE vt;
            WORD wReserved1;
            WORD wReserved2;
            WORD wReserved3;
            union {
                LONGLONG llVal;
                LONG lVal;
                BYTE bVal;
                SHORT iVal;
                FLOAT fltVal;
                DOUBLE dblVal;
                VARIANT_BOOL boolVal;
                SCODE scode;
                CY cyVal;
                DATE date;
                BSTR bstrVal;
                IUnknown* punkVal;
                IDispatch* pdispVal;
                SAFEARRAY* parray;
                BYTE* pbVal;
                SHORT* piVal;
                LONG* plVal;
                LONGLONG* pllVal;
                FLOAT* pfltVal;
                DOUBLE* pdblVal;
                VARIANT_BOOL* pboolVal;
                SCODE* pscode;
                CY* pcyVal;
                DATE* pdate;
                BSTR* pbstrVal;
                IUnknown** ppunkVal;
                IDispatch** ppdispVal;
                SAFEARRAY** pparray;
                // Used with VT_BYREF | VT_VARIANT. The pointer refers to a VARIANT held elsewhere,
                // so that one must outlive this one.
                VARIANT* pvarVal;
                PVOID byref;
                CHAR cVal;
                USHORT uiVal;
                ULONG ulVal;
                ULONGLONG ullVal;
                INT intVal;
                UINT uintVal;
                DECIMAL* pdecVal;
                CHAR* pcVal;
                USHORT* puiVal;
                ULONG* pulVal;
                ULONGLONG* pullVal;
                INT* pintVal;
                UINT* puintVal;
                // Two pointers make this the largest member at 16 bytes. It is what brings the
                // whole VARIANT to 24 bytes.
                struct {
                    PVOID pvRecord;
                    IRecordInfo* pRecInfo;
                } brecVal;
            };
        };
        // A decimal by value covers the first 16 bytes, including vt. Assigning decVal therefore
        // overwrites the tag, and vt has to be set to VT_DECIMAL afterwards, not before.
        DECIMAL decVal;
    };
};
#pragma GCC diagnostic pop
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;
using LPVARIANTARG = VARIANT*;

// Four 2-byte words plus the 16-byte record member give 24. Callers step through argument arrays
// by this size, so a change would misplace each element after the first.
static_assert(sizeof(VARIANT) == 24, "VARIANT has COM's 64-bit size");
static_assert(offsetof(VARIANT, bstrVal) == 8, "the value follows vt and three reserved words");

// The accessor macros expand to the member itself, so they can be assigned to as well as read.
// They do not look at vt; the caller checks it first.
#define V_VT(v) ((v)->vt)
// The result is the flag bit 0x4000 or 0, not 1 or 0, so it is to be tested for nonzero.
#define V_ISBYREF(v) (V_VT(v) & VT_BYREF)
#define V_I4(v) ((v)->lVal)
#define V_UI4(v) ((v)->ulVal)
#define V_I2(v) ((v)->iVal)
#define V_R8(v) ((v)->dblVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_BSTR(v) ((v)->bstrVal)
#define V_UNKNOWN(v) ((v)->punkVal)
#define V_DISPATCH(v) ((v)->pdispVal)
#define V_VARIANTREF(v) ((v)->pvarVal)
#define V_BYREF(v) ((v)->byref)

// VariantChangeType flags.
#define VARIANT_NOVALUEPROP 0x01
// Changes how a VT_BOOL converts to text: True or False in place of -1 or 0.
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_LOCALBOOL 0x10

// ---------------------------------------------------------------------------
// Dispatch structures

struct DISPPARAMS {
    // Arguments are stored in reverse. For f(a, b, c), rgvarg[0] is c and rgvarg[2] is a. Named
    // arguments come before the positional ones.
    VARIANTARG* rgvarg;
    // Runs parallel to the first cNamedArgs entries of rgvarg. cArgs counts named and positional
    // arguments together, so the positional ones number cArgs - cNamedArgs.
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    // An error is reported either here or in scode at the end of the structure, with the other one
    // left zero.
    WORD wCode;
    WORD wReserved;
    // The receiver of a filled structure owns these three strings and releases each with
    // SysFreeString.
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    // When set, the receiver calls this before it reads the strings, so that the callee can put
    // off building the texts until they are wanted.
    HRESULT(STDAPICALLTYPE* pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};
using LPEXCEPINFO = EXCEPINFO*;

#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
// A property assignment passes its new value as a named argument carrying this identifier, so
// DISPPARAMS then has cNamedArgs of at least 1.
#define DISPID_PROPERTYPUT (-3)
#define DISPID_NEWENUM (-4)

// The kinds are bits because a caller may not know which one it needs: x = obj.name can be sent as
// DISPATCH_METHOD | DISPATCH_PROPERTYGET, which is 0x3.
#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_SYSTEM_DEFAULT 0x0800

// ---------------------------------------------------------------------------
// Interfaces

struct IUnknown {
    // On success the returned pointer carries a reference that the caller must release. Asking for
    // IID_IUnknown has to give the same pointer value each time, since that is how two interface
    // pointers are recognised as one object.
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    // Objects end their own life here when the count reaches zero. The interfaces have no virtual
    // destructor, so deleting through an interface pointer would be undefined behaviour.
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
using LPUNKNOWN = IUnknown*;

struct IDispatch : IUnknown {
    // The three inherited slots come first, so this is slot 3 and Invoke is slot 6. Reordering or
    // inserting a method in any interface here breaks callers that were built with the old table.
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
    // names[0] is the member and the names after it are its parameters. A name that is not known
    // gets DISPID_UNKNOWN in its place in dispids.
    virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count,
                                                    LCID lcid, DISPID* dispids) = 0;
    // For DISP_E_EXCEPTION the details are in exception. For a type mismatch or a missing
    // parameter, argError receives an index into rgvarg, which counts from the last argument.
    virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID riid, LCID lcid, WORD flags,
                                             DISPPARAMS* params, VARIANT* result,
                                             EXCEPINFO* exception, UINT* argError) = 0;
};
using LPDISPATCH = IDispatch*;

struct IClassFactory : IUnknown {
    // A non-null outer asks for aggregation. The request must then be for IID_IUnknown, and a
    // class that does not support it answers CLASS_E_NOAGGREGATION.
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid,
                                                     void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;
};

#define INTERFACESAFE_FOR_UNTRUSTED_CALLER 0x00000001
#define INTERFACESAFE_FOR_UNTRUSTED_DATA 0x00000002
#define INTERFACE_USES_DISPEX 0x00000004
#define INTERFACE_USES_SECURITY_MANAGER 0x00000008

struct IObjectSafety : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetInterfaceSafetyOptions(REFIID riid, DWORD* supported,
                                                                DWORD* enabled) = 0;
    // mask chooses the bits to change and enabled gives their new values. With mask 3 and enabled
    // 1, the caller bit is switched on and the data bit off.
    virtual HRESULT STDMETHODCALLTYPE SetInterfaceSafetyOptions(REFIID riid, DWORD mask,
                                                                DWORD enabled) = 0;
};

// How a container sites an object that is no ActiveX control (a scriptable
// object created by page script): the site is the container's client site.
struct IObjectWithSite : IUnknown {
    // The object holds a reference to the site, and a null site makes it drop that reference. This
    // breaks the cycle between object and container before either goes away.
    virtual HRESULT STDMETHODCALLTYPE SetSite(IUnknown* site) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSite(REFIID riid, void** site) = 0;
};

struct IBindCtx : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE RegisterObjectBound(IUnknown* object) = 0;
    virtual HRESULT STDMETHODCALLTYPE RevokeObjectBound(IUnknown* object) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReleaseBoundObjects() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBindOptions(BIND_OPTS* options) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBindOptions(BIND_OPTS* options) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRunningObjectTable(IRunningObjectTable** table) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterObjectParam(LPOLESTR key, IUnknown* object) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetObjectParam(LPOLESTR key, IUnknown** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumObjectParam(IEnumString** keys) = 0;
    virtual HRESULT STDMETHODCALLTYPE RevokeObjectParam(LPOLESTR key) = 0;
};

// A byte stream. Seek origins and Stat's structure are those of COM;
// STATSTG is only declared, as no caller here reads it.
struct STATSTG;
enum STREAM_SEEK { STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2 };
struct ISequentialStream : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG size, ULONG* read) = 0;
    virtual HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG size, ULONG* written) = 0;
};
struct IStream : ISequentialStream {
    virtual HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                           ULARGE_INTEGER* position) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) = 0;
    virtual HRESULT STDMETHODCALLTYPE CopyTo(IStream* target, ULARGE_INTEGER size,
                                             ULARGE_INTEGER* read, ULARGE_INTEGER* written) = 0;
    virtual HRESULT STDMETHODCALLTYPE Commit(DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Revert() = 0;
    virtual HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER size,
                                                 DWORD type) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER size,
                                                   DWORD type) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stat(STATSTG* status, DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IStream** copy) = 0;
};

struct IPersist : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetClassID(CLSID* classId) = 0;
};

struct IPersistStream : IPersist {
    // The answer is S_OK for changed and S_FALSE for unchanged. Both pass SUCCEEDED, so the result
    // must be compared with S_OK.
    virtual HRESULT STDMETHODCALLTYPE IsDirty() = 0;
    virtual HRESULT STDMETHODCALLTYPE Load(IStream* stream) = 0;
    virtual HRESULT STDMETHODCALLTYPE Save(IStream* stream, BOOL clearDirty) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* size) = 0;
};

struct IMoniker : IPersistStream {
    // IUnknown, IPersist and IPersistStream fill eight slots before this one. It is slot 8 of the
    // table.
    virtual HRESULT STDMETHODCALLTYPE BindToObject(IBindCtx* context, IMoniker* left, REFIID riid,
                                                   void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE BindToStorage(IBindCtx* context, IMoniker* left, REFIID riid,
                                                    void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reduce(IBindCtx* context, DWORD howFar, IMoniker** toLeft,
                                             IMoniker** reduced) = 0;
    virtual HRESULT STDMETHODCALLTYPE ComposeWith(IMoniker* right, BOOL onlyIfNotGeneric,
                                                  IMoniker** composite) = 0;
    virtual HRESULT STDMETHODCALLTYPE Enum(BOOL forward, IEnumMoniker** monikers) = 0;
    // Another yes-or-no answer given as S_OK or S_FALSE, where SUCCEEDED would accept both.
    virtual HRESULT STDMETHODCALLTYPE IsEqual(IMoniker* other) = 0;
    virtual HRESULT STDMETHODCALLTYPE Hash(DWORD* hash) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsRunning(IBindCtx* context, IMoniker* left,
                                                IMoniker* newlyRunning) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTimeOfLastChange(IBindCtx* context, IMoniker* left,
                                                          FILETIME* time) = 0;
    virtual HRESULT STDMETHODCALLTYPE Inverse(IMoniker** inverse) = 0;
    virtual HRESULT STDMETHODCALLTYPE CommonPrefixWith(IMoniker* other, IMoniker** prefix) = 0;
    virtual HRESULT STDMETHODCALLTYPE RelativePathTo(IMoniker* other, IMoniker** relative) = 0;
    // The text is allocated for the caller, who frees it with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE GetDisplayName(IBindCtx* context, IMoniker* left,
                                                     LPOLESTR* displayName) = 0;
    // eaten receives the number of characters consumed, so the caller can go on parsing the rest
    // of the name from there.
    virtual HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx* context, IMoniker* left,
                                                       LPOLESTR displayName, ULONG* eaten,
                                                       IMoniker** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsSystemMoniker(DWORD* kind) = 0;
};

// OLEGETMONIKER and OLEWHICHMK values.
#define OLEGETMONIKER_ONLYIFTHERE 1
#define OLEGETMONIKER_FORCEASSIGN 2
#define OLEGETMONIKER_UNASSIGN 3
#define OLEGETMONIKER_TEMPFORUSER 4
#define OLEWHICHMK_CONTAINER 1
#define OLEWHICHMK_OBJREL 2
#define OLEWHICHMK_OBJFULL 3

struct IOleClientSite : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SaveObject() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMoniker(DWORD assign, DWORD whichMoniker,
                                                 IMoniker** moniker) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** container) = 0;
    virtual HRESULT STDMETHODCALLTYPE ShowObject() = 0;
    virtual HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL show) = 0;
    virtual HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() = 0;
};

// OLEMISC bits a control reports through GetMiscStatus and its registration.
#define OLEMISC_RECOMPOSEONRESIZE 0x1
#define OLEMISC_CANTLINKINSIDE 0x10
#define OLEMISC_INSIDEOUT 0x80
#define OLEMISC_ACTIVATEWHENVISIBLE 0x100
#define OLEMISC_INVISIBLEATRUNTIME 0x400
// Asks the container to call SetClientSite before it loads or initialises the control, for
// controls that need their site during loading.
#define OLEMISC_SETCLIENTSITEFIRST 0x20000
#define DVASPECT_CONTENT 1

struct IOleObject : IUnknown {
    // The control keeps a reference to the site until it is given another one or null. A container
    // passes null when it shuts down, or the two would keep each other alive.
    virtual HRESULT STDMETHODCALLTYPE SetClientSite(IOleClientSite* site) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetClientSite(IOleClientSite** site) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHostNames(LPCOLESTR containerApp,
                                                   LPCOLESTR containerObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE Close(DWORD saveOption) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMoniker(DWORD whichMoniker, IMoniker* moniker) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMoniker(DWORD assign, DWORD whichMoniker,
                                                 IMoniker** moniker) = 0;
    virtual HRESULT STDMETHODCALLTYPE InitFromData(IDataObject* data, BOOL creation,
                                                   DWORD reserved) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetClipboardData(DWORD reserved, IDataObject** data) = 0;
    virtual HRESULT STDMETHODCALLTYPE DoVerb(LONG verb, LPMSG message, IOleClientSite* site,
                                             LONG index, HWND parent, LPCRECT position) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumVerbs(IEnumOLEVERB** verbs) = 0;
    virtual HRESULT STDMETHODCALLTYPE Update() = 0;
    virtual HRESULT STDMETHODCALLTYPE IsUpToDate() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUserClassID(CLSID* classId) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUserType(DWORD form, LPOLESTR* userType) = 0;
    // Extents are in units of 0.01 mm, not pixels: one inch is 2540.
    virtual HRESULT STDMETHODCALLTYPE SetExtent(DWORD drawAspect, SIZEL* size) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetExtent(DWORD drawAspect, SIZEL* size) = 0;
    // connection receives the token that Unadvise needs later to end this notification.
    virtual HRESULT STDMETHODCALLTYPE Advise(IAdviseSink* sink, DWORD* connection) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD connection) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumAdvise(IEnumSTATDATA** advise) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMiscStatus(DWORD aspect, DWORD* status) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetColorScheme(LOGPALETTE* palette) = 0;
};

// ---------------------------------------------------------------------------
// Functions

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
// Works out to 0x1 | 0x2 | 0x4 = 0x7. Despite its name it leaves out CLSCTX_REMOTE_SERVER.
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER)

// This model is the value zero, so it cannot be tested with a bit mask. It is the absence of
// COINIT_APARTMENTTHREADED.
#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2

// A GUID's text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" has 38
// characters; StringFromGUID2 needs room for 39.
#define CHARS_IN_GUID 39

extern "C" {
// Memory that crosses interfaces (display names, StringFromCLSID texts).
KEYSTEAD_PLATFORM_API LPVOID CoTaskMemAlloc(SIZE_T size);
KEYSTEAD_PLATFORM_API LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size);
KEYSTEAD_PLATFORM_API void CoTaskMemFree(LPVOID block);

// BSTR: a length-prefixed wchar_t string. NULL is a valid BSTR of length 0
// and stays apart from an allocated empty string.
KEYSTEAD_PLATFORM_API BSTR SysAllocString(const OLECHAR* text);
KEYSTEAD_PLATFORM_API BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
KEYSTEAD_PLATFORM_API BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length);
KEYSTEAD_PLATFORM_API INT SysReAllocString(BSTR* target, const OLECHAR* text);
KEYSTEAD_PLATFORM_API INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length);
KEYSTEAD_PLATFORM_API void SysFreeString(BSTR text);
KEYSTEAD_PLATFORM_API UINT SysStringLen(BSTR text);
KEYSTEAD_PLATFORM_API UINT SysStringByteLen(BSTR text);

KEYSTEAD_PLATFORM_API void VariantInit(VARIANTARG* variant);
KEYSTEAD_PLATFORM_API HRESULT VariantClear(VARIANTARG* variant);
KEYSTEAD_PLATFORM_API HRESULT VariantCopy(VARIANTARG* destination, const VARIANTARG* source);
KEYSTEAD_PLATFORM_API HRESULT VariantCopyInd(VARIANT* destination, const VARIANTARG* source);
KEYSTEAD_PLATFORM_API HRESULT VariantChangeType(VARIANTARG* destination, const VARIANTARG* source,
                                                USHORT flags, VARTYPE type);
KEYSTEAD_PLATFORM_API HRESULT VariantChangeTypeEx(VARIANTARG* destination, const VARIANTARG* source,
                                                  LCID lcid, USHORT flags, VARTYPE type);

KEYSTEAD_PLATFORM_API int StringFromGUID2(REFGUID guid, LPOLESTR text, int size);
KEYSTEAD_PLATFORM_API HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
KEYSTEAD_PLATFORM_API HRESULT StringFromIID(REFIID iid, LPOLESTR* text);
KEYSTEAD_PLATFORM_API HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
KEYSTEAD_PLATFORM_API HRESULT IIDFromString(LPCOLESTR text, LPIID iid);
KEYSTEAD_PLATFORM_API HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid);
KEYSTEAD_PLATFORM_API HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId);

// Apartments: one count per thread. The first call on a thread gives S_OK,
// later ones S_FALSE; a different model than the thread's gives
// RPC_E_CHANGED_MODE.
KEYSTEAD_PLATFORM_API HRESULT CoInitialize(LPVOID reserved);
KEYSTEAD_PLATFORM_API HRESULT CoInitializeEx(LPVOID reserved, DWORD model);
KEYSTEAD_PLATFORM_API void CoUninitialize();

// In-process servers only: HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32
// names the library, which stays loaded until CoFreeUnusedLibraries finds
// that its DllCanUnloadNow answers S_OK.
KEYSTEAD_PLATFORM_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID serverInfo,
                                               REFIID riid, LPVOID* object);
KEYSTEAD_PLATFORM_API HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context,
                                               REFIID riid, LPVOID* object);
KEYSTEAD_PLATFORM_API void CoFreeUnusedLibraries();
}

// The four exports of an in-process server.
using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using LPFNCANUNLOADNOW = HRESULT (*)();
using LPFNREGISTERSERVER = HRESULT (*)();
