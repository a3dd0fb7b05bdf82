// How the engine and COM meet.
//
// MuJS reports errors with longjmp. A longjmp that passes a C++ frame whose
// objects have destructors is undefined behaviour, so the code is split in
// two layers:
//   - engine-side functions (the callbacks and the js_* callers below them)
//     hold only trivially destructible locals and may be unwound at any call
//     into the engine;
//   - COM-side helpers (members of State) do all C++ work, never call an
//     engine function that can throw, catch every C++ exception, and return
//     before the engine-side code goes on.
// What a call needs while the engine may unwind (argument VARIANTs, [out]
// VARIANTs, texts) lives in a PendingCall that State owns; each callback
// opens one and closes it on every way out (js_try catches, closes,
// rethrows).
#include "script_host.h"

#include <mujs.h>

#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "engine_memory.h"
#include "engine_text.h"
#include "platform/com.h"
#include "platform/com_support.h"
#include "platform/page_site.h"
#include "platform/text.h"

namespace keystead::pagehost {

using com::ComPtr;

namespace {

// MuJS tells kinds of userdata apart by this tag. pushObject sets it and addArgument tests it
// before treating a script object's data as a Binding.
constexpr const char* kObjectTag = "pagehost.ActiveXObject";
// Registry name of the prototype object that ActiveXObject.prototype and the objects made by
// pushObject share. The registry keeps it out of reach of script and alive for the garbage
// collector.
constexpr const char* kPrototypeKey = "pagehost.prototype";
// Passed both as the mask and as the wanted values, so a control has to accept both options being
// switched on.
constexpr DWORD kSafeForScripting =
    INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
constexpr DWORD kCloseNoSave = 1;  // OLECLOSE_NOSAVE

// What script holds: a COM object, or one method of one.
struct Binding {
    // Holds its own reference, so a method that script has stored in a variable keeps working
    // after the object it was read from has been collected.
    ComPtr<IDispatch> dispatch;
    std::string owner;   // the ProgID, or "object" for one a member returned
    std::string member;  // for a method
    // Stays DISPID_UNKNOWN for an object; a method's binding carries the id and the flags that
    // getMember found for it.
    DISPID dispid = DISPID_UNKNOWN;
    WORD flags = DISPATCH_METHOD;
};

// One call's COM-side state while the engine may unwind.
struct PendingCall {
    std::vector<VARIANT> arguments;  // COM order: last argument first
    // A VT_BYREF argument points into this vector, so it must not grow beyond its reserved size
    // during a call.
    std::vector<VARIANT> outs;       // what [out] arguments refer to
    std::vector<int> outHolders;     // stack index of each [out] holder
    VARIANT result;
    std::string text;   // engine text being pushed
    std::string error;  // the failure's message
    HRESULT hr = S_OK;  // the failure's HRESULT, S_OK for a script-side error

    // The destructor and invoke both clear the result, which needs an initialised VARIANT even
    // when no call was made.
    PendingCall() { VariantInit(&result); }
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    // Clearing a VT_BYREF argument does not free what it refers to. The [out] VARIANTs are
    // therefore cleared on their own, and what they hold is released once.
    ~PendingCall() {
        for (VARIANT& v : arguments) {
            VariantClear(&v);
        }
        for (VARIANT& v : outs) {
            VariantClear(&v);
        }
        VariantClear(&result);
    }
};

// What a VARIANT becomes in script.
enum class ValueKind { Undefined, Null, Boolean, Number, String, Object, Error };
// Trivially destructible on purpose: pushValue holds one while the engine may unwind. That is why
// a string result is put in PendingCall::text and not here.
struct Value {
    ValueKind kind = ValueKind::Undefined;
    double number = 0;
    bool boolean = false;
    Binding* object = nullptr;  // owned by State
};

std::string hex(HRESULT hr) {
    // Ten characters and the terminating zero fit: E_NOTIMPL gives "0x80004001". The cast to
    // unsigned gives %X the type it expects for a negative HRESULT.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

std::string withHresult(const std::string& message, HRESULT hr) {
    return message + " (HRESULT " + hex(hr) + ")";
}

// Why a call failed, for the HRESULTs that dispatch and creation give.
std::string reasonFor(HRESULT hr, UINT argumentNumber, UINT given) {
    // argumentNumber counts from 1 in script order and matters for the type and range errors;
    // given matters for the wrong count. A caller without arguments, such as lookup, passes zero
    // for both.
    switch (hr) {
        case DISP_E_BADPARAMCOUNT:
            return "wrong number of arguments (" + std::to_string(given) + " given)";
        case DISP_E_TYPEMISMATCH:
            return "argument " + std::to_string(argumentNumber) + " has the wrong type";
        case DISP_E_OVERFLOW:
            return "argument " + std::to_string(argumentNumber) + " is out of range";
        case DISP_E_PARAMNOTOPTIONAL:
            return "an argument is missing";
        case DISP_E_PARAMNOTFOUND:
            return "an argument is not accepted";
        case DISP_E_MEMBERNOTFOUND:
            return "the member cannot be used this way";
        case DISP_E_UNKNOWNNAME:
            return "the object has no member of this name";
        case DISP_E_EXCEPTION:
            return "the member raised an exception";
        case DISP_E_BADVARTYPE:
            return "an argument has a type the object does not take";
        case E_NOINTERFACE:
            return "the object does not offer the interface";
        case E_OUTOFMEMORY:
            return "out of memory";
        case E_INVALIDARG:
            return "invalid argument";
        case E_NOTIMPL:
            return "not implemented";
        default:
            return "failed";
    }
}

// Names that every object has from Object.prototype: when a COM object has
// no member of that name, the engine's own is used.
bool isObjectPrototypeName(const char* name) {
    static const char* const kNames[] = {
        "toString",    "toLocaleString",      "valueOf", "hasOwnProperty", "isPrototypeOf",
        "constructor", "propertyIsEnumerable"};
    // The comparison is case-sensitive: "tostring" is not on the list, so an unknown member of
    // that name is an error and does not fall back to the engine.
    for (const char* n : kNames) {
        if (std::strcmp(n, name) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

struct ScriptHost::State {
    js_State* J = nullptr;
    Options options;
    std::unique_ptr<EngineMemory> memory;  // outlives J
    // Keyed by the raw pointer that the engine keeps as user data, so the finaliser can erase an
    // entry with nothing but that pointer.
    std::unordered_map<Binding*, std::unique_ptr<Binding>> bindings;
    // The calls are held by pointer because they nest: a script's valueOf, run while arguments are
    // prepared, may call another control. The vector may then reallocate, but the outer callback's
    // PendingCall reference stays good.
    std::vector<std::unique_ptr<PendingCall>> calls;
    std::vector<ComPtr<IOleObject>> sited;
    std::vector<ComPtr<IObjectWithSite>> sitedObjects;

    // --- PendingCall stack (noexcept) --------------------------------------

    std::size_t openCall() noexcept {
        // The index serves as the handle of the call: with two calls open, the new one gets 2. The
        // largest size_t means out of memory, since an exception must not leave this layer.
        try {
            calls.push_back(std::make_unique<PendingCall>());
        } catch (...) {
            return std::numeric_limits<std::size_t>::max();
        }
        return calls.size() - 1;
    }
    PendingCall& call(std::size_t depth) noexcept { return *calls[depth]; }
    void closeCall(std::size_t depth) noexcept {
        // Also closes calls opened above this one. With three open, closeCall(1) removes two and
        // leaves the outermost; a depth that is already closed does nothing.
        while (calls.size() > depth) {
            calls.pop_back();
        }
    }

    // --- Objects script holds (noexcept) -----------------------------------

    Binding* addBinding(ComPtr<IDispatch> dispatch, const std::string& owner,
                        const std::string& member, DISPID dispid, WORD flags) noexcept {
        try {
            auto b = std::make_unique<Binding>();
            b->dispatch = std::move(dispatch);
            b->owner = owner;
            b->member = member;
            b->dispid = dispid;
            b->flags = flags;
            // Taken before the move, after which b is empty. The address stays valid because the
            // map stores the unique_ptr and not the Binding itself.
            Binding* raw = b.get();
            bindings.emplace(raw, std::move(b));
            return raw;
        } catch (...) {
            // The dispatch reference is released on this path as well; null tells the caller to
            // report the lack of memory.
            return nullptr;
        }
    }
    // Releases the binding's reference, which may be the last one and destroy the COM object. A
    // pointer that is not in the map is ignored.
    void drop(Binding* binding) noexcept { bindings.erase(binding); }

    // Creates a control as a page does: by ProgID through the registry,
    // refused unless it is safe for scripting, sited when it is an ActiveX
    // control (IOleObject) or a scriptable object that takes a site
    // (IObjectWithSite).
    Binding* create(const char* progIdText, PendingCall& c) noexcept {
        try {
            const std::wstring progIdWide = wideFromEngine(progIdText);
            const std::string progId = platform::toUtf8(progIdWide);
            const std::string what = "new ActiveXObject(\"" + progId + "\")";
            CLSID clsid{};
            HRESULT hr = CLSIDFromProgID(progIdWide.c_str(), &clsid);
            if (FAILED(hr)) {
                return fail(c, hr, what + ": no control of this name is registered");
            }
            ComPtr<IUnknown> unknown;
            hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                  unknown.putVoid());
            if (FAILED(hr)) {
                return fail(c, hr, what + ": the control could not be created");
            }
            ComPtr<IDispatch> dispatch;
            hr = unknown.queryInterface(IID_IDispatch, dispatch);
            if (FAILED(hr) || !dispatch) {
                return fail(c, FAILED(hr) ? hr : E_NOINTERFACE,
                            what + ": the control cannot be scripted (no IDispatch)");
            }
            ComPtr<IObjectSafety> safety;
            hr = unknown.queryInterface(IID_IObjectSafety, safety);
            if (FAILED(hr) || !safety) {
                return fail(c, FAILED(hr) ? hr : E_NOINTERFACE,
                            what + ": the control is not marked safe for scripting");
            }
            hr = safety->SetInterfaceSafetyOptions(IID_IDispatch, kSafeForScripting,
                                                   kSafeForScripting);
            if (FAILED(hr)) {
                return fail(c, hr, what + ": the control is not safe for scripting");
            }
            // A site of this page handed to `give`, or the failure to make it.
            const auto givePageSite = [&](const auto& give) {
                ComPtr<IOleClientSite> site;
                const HRESULT made =
                    com::createPageClientSite(options.pageAddress.c_str(), site.put());
                return SUCCEEDED(made) ? give(site.get()) : made;
            };
            ComPtr<IOleObject> ole;
            if (SUCCEEDED(unknown.queryInterface(IID_IOleObject, ole)) && ole) {
                hr = givePageSite([&](IOleClientSite* site) { return ole->SetClientSite(site); });
                if (FAILED(hr)) {
                    return fail(c, hr, what + ": the control refused its client site");
                }
                sited.push_back(ole);
            } else if (ComPtr<IObjectWithSite> withSite;
                       SUCCEEDED(unknown.queryInterface(IID_IObjectWithSite, withSite)) &&
                       withSite) {
                hr = givePageSite([&](IOleClientSite* site) { return withSite->SetSite(site); });
                if (FAILED(hr)) {
                    return fail(c, hr, what + ": the control refused its site");
                }
                sitedObjects.push_back(withSite);
            }
            Binding* b = addBinding(std::move(dispatch), progId, {}, DISPID_UNKNOWN, 0);
            if (!b) {
                return fail(c, E_OUTOFMEMORY, what + ": out of memory");
            }
            return b;
        } catch (...) {
            return fail(c, E_OUTOFMEMORY, "new ActiveXObject: out of memory");
        }
    }

    // Records the failure for throwFailure to raise later, since no engine error may start in this
    // layer. It returns a null pointer so that create can pass the result straight on. If the text
    // cannot be built, the HRESULT is still kept.
    std::nullptr_t fail(PendingCall& c, HRESULT hr, const std::string& message) noexcept {
        try {
            c.hr = hr;
            c.error = withHresult(message, hr);
        } catch (...) {
            c.hr = hr;
        }
        return nullptr;
    }

    bool scriptError(PendingCall& c, const std::string& message) noexcept {
        try {
            // S_OK marks an error that did not come from COM, so throwFailure gives the script
            // error no number. The false result lets callers return it directly.
            c.hr = S_OK;
            c.error = message;
        } catch (...) {
        }
        return false;
    }

    // The DISPID of a member by name; DISPID_UNKNOWN with the failure in
    // `c` when there is none.
    DISPID lookup(Binding& b, const char* name, PendingCall& c) noexcept {
        try {
            std::wstring wide = wideFromEngine(name);
            // GetIDsOfNames takes an array of non-const names, hence data() on a local copy. One
            // entry asks for the member alone, without parameter names.
            LPOLESTR names[] = {wide.data()};
            DISPID dispid = DISPID_UNKNOWN;
            HRESULT hr =
                b.dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid);
            if (FAILED(hr)) {
                // Gives, for example, "object.Foo: the object has no member of this name (HRESULT
                // 0x80020006)". getMember relies on c.hr keeping this exact HRESULT.
                fail(c, hr, b.owner + "." + platform::toUtf8(wide) + ": " + reasonFor(hr, 0, 0));
                return DISPID_UNKNOWN;
            }
            return dispid;
        } catch (...) {
            fail(c, E_OUTOFMEMORY, b.owner + ": out of memory");
            return DISPID_UNKNOWN;
        }
    }

    // --- Arguments ----------------------------------------------------------

    // Reserves room so that VARIANTs never move once referred to.
    bool reserveArguments(PendingCall& c, int count) noexcept {
        try {
            // Reserving also means that adding an argument cannot fail halfway: a VARIANT that
            // already owns a BSTR or a reference always reaches the vector that clears it.
            c.arguments.reserve(static_cast<std::size_t>(count));
            c.outs.reserve(static_cast<std::size_t>(count));
            c.outHolders.reserve(static_cast<std::size_t>(count));
            return true;
        } catch (...) {
            return scriptError(c, "out of memory");
        }
    }

    // Adds the script value at stack index `index` as the next argument
    // (script order). Calls only engine functions that cannot throw: the
    // value is a primitive, a function, or an object (boxed primitives were
    // unboxed by the caller).
    bool addArgument(js_State* J, int index, PendingCall& c, bool allowOut, const Binding& b,
                     const char* member, int position) noexcept {
        try {
            const std::string what = b.owner + "." + member;
            VARIANT v;
            VariantInit(&v);
            if (js_isundefined(J, index)) {
                v.vt = VT_EMPTY;
            } else if (js_isnull(J, index)) {
                v.vt = VT_NULL;
            } else if (js_isboolean(J, index)) {
                v.vt = VT_BOOL;
                v.boolVal = js_toboolean(J, index) ? VARIANT_TRUE : VARIANT_FALSE;
            } else if (js_isnumber(J, index)) {
                double d = js_tonumber(J, index);
                // Whole numbers in the 32-bit range go as VT_I4, others as VT_R8: 3 is an integer,
                // while 2.5, NaN and 3000000000 stay doubles. The range test comes before the
                // cast, which is undefined for a value that does not fit. Negative zero becomes
                // plain 0.
                if (std::isfinite(d) && d == std::trunc(d) && d >= -2147483648.0 &&
                    d <= 2147483647.0) {
                    v.vt = VT_I4;
                    v.lVal = static_cast<LONG>(d);
                } else {
                    v.vt = VT_R8;
                    v.dblVal = d;
                }
            } else if (js_isstring(J, index)) {
                // The value is known to be a primitive string here, so js_tostring returns its
                // text without running script or throwing.
                const std::wstring wide = wideFromEngine(js_tostring(J, index));
                com::Bstr bstr{std::wstring_view(wide)};
                v.vt = VT_BSTR;
                v.bstrVal = bstr.detach();
            } else if (js_isuserdata(J, index, kObjectTag)) {
                // Hides the parameter b: this is the object being passed, not the one whose member
                // is called.
                auto* b = static_cast<Binding*>(js_touserdata(J, index, kObjectTag));
                v.vt = VT_DISPATCH;
                v.pdispVal = b->dispatch.get();
                // Balances the release that VariantClear makes when the call is closed.
                v.pdispVal->AddRef();
            } else if (js_iscallable(J, index)) {
                // Functions are objects too, so this test has to come before the one for [out]
                // holders; otherwise a callback would be taken for a holder.
                return scriptError(c, what + ": argument " + std::to_string(position) +
                                          " is a function, which a control cannot take");
            } else if (js_isobject(J, index) && allowOut) {
                // An [out] argument: the control writes a VARIANT that
                // becomes the holder's `value` after the call.
                c.outs.emplace_back();
                VariantInit(&c.outs.back());
                // Entry k here goes with outs[k]. The stack index is enough because the arguments
                // stay in the callback's frame until it returns.
                c.outHolders.push_back(index);
                v.vt = VT_BYREF | VT_VARIANT;
                v.pvarVal = &c.outs.back();
            } else {
                // Plain objects end here on a property write, where allowOut is false and there is
                // no holder to fill in.
                return scriptError(c, what + ": this value cannot be passed to a control");
            }
            // IDispatch expects the arguments last to first, so inserting at the front turns f(a,
            // b, c) into c, b, a. The reserved room keeps the insertion from throwing, so v does
            // not leak.
            c.arguments.insert(c.arguments.begin(), v);
            return true;
        } catch (...) {
            return scriptError(c, "out of memory");
        }
    }

    // --- Invoke -------------------------------------------------------------

    HRESULT invoke(Binding& b, DISPID dispid, const char* member, WORD flags,
                   PendingCall& c) noexcept {
        try {
            DISPID putId = DISPID_PROPERTYPUT;
            const bool put = (flags & DISPATCH_PROPERTYPUT) != 0;
            DISPPARAMS params{};
            params.rgvarg = c.arguments.empty() ? nullptr : c.arguments.data();
            params.cArgs = static_cast<UINT>(c.arguments.size());
            // A property write passes the new value as an argument named DISPID_PROPERTYPUT, as
            // Invoke requires; it is the sole named argument.
            if (put) {
                params.rgdispidNamedArgs = &putId;
                params.cNamedArgs = 1;
            }
            EXCEPINFO exception{};
            UINT argError = 0;
            // The result may still hold the value of an earlier call, which Invoke would overwrite
            // without freeing it.
            VariantClear(&c.result);
            HRESULT hr = b.dispatch->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                                            put ? nullptr : &c.result, &exception, &argError);
            // The caller owns these three strings. Adopting them at once frees them on every way
            // out, also when the control filled them in and still succeeded.
            com::Bstr source = com::Bstr::adopt(exception.bstrSource);
            com::Bstr description = com::Bstr::adopt(exception.bstrDescription);
            com::Bstr helpFile = com::Bstr::adopt(exception.bstrHelpFile);
            if (SUCCEEDED(hr)) {
                return hr;
            }
            const UINT given = params.cArgs - params.cNamedArgs;
            // argError is an index into the reversed array. With three arguments, index 0 is
            // argument 3 and index 2 is argument 1. An index outside the array gives 0, meaning
            // not known.
            const UINT position = argError < params.cArgs ? params.cArgs - argError : 0;
            std::string reason = reasonFor(hr, position, given);
            HRESULT reported = hr;
            // A control that raised an exception may bring its own text and code. They replace the
            // general ones, so script sees the control's code as the error's number.
            if (hr == DISP_E_EXCEPTION) {
                if (!description.isNull() && description.length()) {
                    reason = description.utf8();
                }
                if (exception.scode) {
                    reported = exception.scode;
                }
            }
            fail(c, reported, b.owner + "." + member + ": " + reason);
            return reported;
        } catch (...) {
            fail(c, E_OUTOFMEMORY, b.owner + "." + member + ": out of memory");
            return E_OUTOFMEMORY;
        }
    }

    // --- Results ------------------------------------------------------------

    // What a VARIANT becomes in script; strings land in c.text.
    Value convert(const VARIANT& source, PendingCall& c) noexcept {
        try {
            // Looks through one reference to a VARIANT, so the switch below sees the type of the
            // value itself.
            const VARIANT* v = &source;
            if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) {
                v = v->pvarVal;
            }
            Value out;
            switch (v->vt) {
                case VT_EMPTY:
                    return out;
                case VT_NULL:
                    out.kind = ValueKind::Null;
                    return out;
                case VT_BOOL:
                    out.kind = ValueKind::Boolean;
                    // A control may use any nonzero value for true, not just VARIANT_TRUE, which
                    // is -1.
                    out.boolean = v->boolVal != VARIANT_FALSE;
                    return out;
                case VT_BSTR:
                    out.kind = ValueKind::String;
                    // The length comes from the BSTR, so embedded zero characters are kept. A null
                    // BSTR is a valid empty string.
                    c.text = engineFromWide(
                        v->bstrVal ? std::wstring_view(v->bstrVal, SysStringLen(v->bstrVal))
                                   : std::wstring_view());
                    return out;
                case VT_I1:
                    return number(v->cVal);
                case VT_UI1:
                    return number(v->bVal);
                case VT_I2:
                    return number(v->iVal);
                case VT_UI2:
                    return number(v->uiVal);
                case VT_I4:
                case VT_INT:
                    return number(v->lVal);
                case VT_UI4:
                case VT_UINT:
                    return number(v->ulVal);
                case VT_I8:
                    // Script numbers are doubles, so integers beyond 2^53 are rounded:
                    // 9007199254740993 arrives as 9007199254740992.
                    return number(static_cast<double>(v->llVal));
                case VT_UI8:
                    return number(static_cast<double>(v->ullVal));
                case VT_R4:
                    return number(v->fltVal);
                case VT_R8:
                    return number(v->dblVal);
                case VT_ERROR:
                    // The code arrives as a signed number: DISP_E_PARAMNOTFOUND, 0x80020004,
                    // becomes -2147352572.
                    return number(v->scode);
                case VT_DISPATCH:
                case VT_UNKNOWN: {
                    if (!v->punkVal) {
                        out.kind = ValueKind::Null;
                        return out;
                    }
                    ComPtr<IDispatch> dispatch;
                    // The binding gets a reference of its own here, so it stays valid after the
                    // VARIANT has been cleared.
                    HRESULT hr = v->punkVal->QueryInterface(IID_IDispatch, dispatch.putVoid());
                    if (FAILED(hr) || !dispatch) {
                        fail(c, E_NOINTERFACE,
                             "a control returned an object that cannot be scripted");
                        out.kind = ValueKind::Error;
                        return out;
                    }
                    // The ProgID is not known for a returned object, so messages say "object". The
                    // same COM object returned twice gets two bindings and becomes two script
                    // objects that do not compare equal.
                    out.object = addBinding(std::move(dispatch), "object", {}, DISPID_UNKNOWN, 0);
                    out.kind = out.object ? ValueKind::Object : ValueKind::Error;
                    if (!out.object) {
                        fail(c, E_OUTOFMEMORY, "out of memory");
                    }
                    return out;
                }
                default: {
                    // VariantCopyInd follows the reference: VT_BYREF | VT_I4 becomes a plain
                    // VT_I4, which the recursive call then converts. The copy can be cleared
                    // before the return because text and objects have been taken over by c and by
                    // State.
                    if (v->vt & VT_BYREF) {
                        VARIANT copy;
                        VariantInit(&copy);
                        if (SUCCEEDED(VariantCopyInd(&copy, v))) {
                            Value inner = convert(copy, c);
                            VariantClear(&copy);
                            return inner;
                        }
                    }
                    fail(c, DISP_E_BADVARTYPE,
                         "a control returned a value of VARIANT type " + std::to_string(v->vt) +
                             ", which script cannot hold");
                    out.kind = ValueKind::Error;
                    return out;
                }
            }
        } catch (...) {
            fail(c, E_OUTOFMEMORY, "out of memory");
            Value error;
            error.kind = ValueKind::Error;
            return error;
        }
    }

    static Value number(double d) {
        Value v;
        v.kind = ValueKind::Number;
        v.number = d;
        return v;
    }

    // Writes engine text as UTF-8 (noexcept; output errors are ignored).
    void write(std::FILE* file, const char* text) noexcept {
        try {
            std::string utf8 = platform::toUtf8(wideFromEngine(text));
            std::fwrite(utf8.data(), 1, utf8.size(), file);
        } catch (...) {
        }
    }
};

// ---------------------------------------------------------------------------
// Engine side: only trivially destructible locals below.

namespace {

// js_try for C++: the engine hands out its jump buffer as void*.
#define PAGEHOST_TRY(J) setjmp(*static_cast<std::jmp_buf*>(js_savetry(J)))

ScriptHost::State* stateOf(js_State* J) {
    return static_cast<ScriptHost::State*>(js_getcontext(J));
}

// Reached with c still open. The engine copies the message, so the error outlives c, which the
// callback closes before it throws again. The number is signed, as script expects: E_NOTIMPL reads
// as -2147467263.
[[noreturn]] void throwFailure(js_State* J, PendingCall& c) {
    js_newerror(J, c.error.empty() ? "failed" : c.error.c_str());
    if (c.hr != S_OK) {
        js_pushnumber(J, static_cast<double>(c.hr));
        js_setproperty(J, -2, "number");
    }
    js_throw(J);
}

// Runs when the garbage collector frees an object or a method, and again for the remaining ones
// when the engine is freed. The state must therefore still hold its bindings at that time.
void finalizeBinding(js_State* J, void* data) {
    if (ScriptHost::State* state = stateOf(J)) {
        state->drop(static_cast<Binding*>(data));
    }
}

void methodCallback(js_State* J);
void pushObject(js_State* J, Binding* b);

void pushValue(js_State* J, ScriptHost::State* s, PendingCall& c, const VARIANT& v) {
    // The C++ work is finished once convert returns. The pushes below may throw, and what they
    // read then still belongs to c or State.
    Value value = s->convert(v, c);
    switch (value.kind) {
        case ValueKind::Undefined:
            js_pushundefined(J);
            break;
        case ValueKind::Null:
            js_pushnull(J);
            break;
        case ValueKind::Boolean:
            js_pushboolean(J, value.boolean);
            break;
        case ValueKind::Number:
            js_pushnumber(J, value.number);
            break;
        case ValueKind::String:
            js_pushlstring(J, c.text.data(), static_cast<int>(c.text.size()));
            break;
        case ValueKind::Object:
            pushObject(J, value.object);
            break;
        case ValueKind::Error:
            throwFailure(J, c);
    }
}

// Replaces a boxed primitive (new String("x")) at `index` (counted from
// the frame's bottom) by its value.
void unbox(js_State* J, int index) {
    if (js_isstringobject(J, index) || js_isnumberobject(J, index) ||
        js_isbooleanobject(J, index)) {
        // Puts the valueOf function and then the object as its "this" on the stack, and calls it
        // without arguments; the result replaces the box. The index has to count from the bottom
        // because the pushes would shift one counted from the top. A script may have replaced
        // valueOf, so this can run script code and throw.
        js_getproperty(J, index, "valueOf");
        js_copy(J, index);
        js_call(J, 0);
        js_replace(J, index);
    }
}

// Calls a member with the arguments at stack indexes 1..argc (a method
// call's frame) and leaves the result on the stack.
void callMember(js_State* J, ScriptHost::State* s, PendingCall& c, Binding& b, int argc) {
    // All unboxing comes first because it may run script. From addArgument on, until the control
    // has been called, the arguments no longer change.
    for (int i = 1; i <= argc; ++i) {
        unbox(J, i);
    }
    if (!s->reserveArguments(c, argc)) {
        throwFailure(J, c);
    }
    for (int i = 1; i <= argc; ++i) {
        if (!s->addArgument(J, i, c, true, b, b.member.c_str(), i)) {
            throwFailure(J, c);
        }
    }
    HRESULT hr = s->invoke(b, b.dispid, b.member.c_str(), b.flags, c);
    if (FAILED(hr)) {
        throwFailure(J, c);
    }
    // An [out] argument that the control left unwritten keeps its value.
    for (std::size_t k = 0; k < c.outs.size(); ++k) {
        if (c.outs[k].vt == VT_EMPTY) {
            continue;
        }
        // For f(1, h) where the control writes 5 to its second argument, this pushes 5 and sets
        // h.value; js_setproperty takes the value off again, so the frame is as before.
        pushValue(J, s, c, c.outs[k]);
        js_setproperty(J, c.outHolders[k], "value");
    }
    // Pushed last, so that it is on top of the stack, where the engine looks for a function's
    // return value.
    pushValue(J, s, c, c.result);
}

void methodCallback(js_State* J) {
    ScriptHost::State* s = stateOf(J);
    auto* b = static_cast<Binding*>(js_currentfunctiondata(J));
    // Index 0 of the frame is "this", so the arguments start at 1 and are one fewer than the
    // values on the stack.
    const int argc = js_gettop(J) - 1;
    // Opened before the try: if it fails, there is no call to close and no jump buffer to take
    // back.
    const std::size_t depth = s->openCall();
    if (depth == std::numeric_limits<std::size_t>::max()) {
        js_error(J, "out of memory");
    }
    // An engine error anywhere below comes back here with the error on the stack. The call's
    // VARIANTs are released and the error goes on to the script's own catch. depth is const, so
    // its value survives the jump.
    if (PAGEHOST_TRY(J)) {
        s->closeCall(depth);
        js_throw(J);
    }
    callMember(J, s, s->call(depth), *b, argc);
    // The jump buffer has to be taken back before the function returns, or a later error would
    // jump into a frame that no longer exists.
    js_endtry(J);
    s->closeCall(depth);
}

// A property read: a property's value, or the method as a function.
int getMember(js_State* J, ScriptHost::State* s, PendingCall& c, Binding& b, const char* name) {
    DISPID dispid = s->lookup(b, name, c);
    if (dispid == DISPID_UNKNOWN) {
        // Returning 0 sends the engine on to its own lookup, so String(control) finds
        // Object.prototype.toString. Any other unknown name is an error and not undefined.
        if (c.hr == DISP_E_UNKNOWNNAME && isObjectPrototypeName(name)) {
            return 0;
        }
        throwFailure(J, c);
    }
    // COM does not say beforehand whether a name is a property or a method, so each read tries a
    // property get without arguments first.
    HRESULT hr = s->invoke(b, dispid, name, DISPATCH_PROPERTYGET, c);
    if (SUCCEEDED(hr)) {
        pushValue(J, s, c, c.result);
        return 1;
    }
    // These three results mean that the member exists but is not a property readable without
    // arguments. Anything else is a real failure of the read.
    if (hr != DISP_E_MEMBERNOTFOUND && hr != DISP_E_BADPARAMCOUNT &&
        hr != DISP_E_PARAMNOTOPTIONAL) {
        throwFailure(J, c);
    }
    // Not a property without arguments: a method (or a property with
    // arguments), called with what script passes.
    const WORD flags =
        hr == DISP_E_MEMBERNOTFOUND ? DISPATCH_METHOD : DISPATCH_METHOD | DISPATCH_PROPERTYGET;
    // The new binding shares the COM object and the owner's name, so a later error reads like
    // "Prog.Member: ...". Each read of a method makes a new binding and a new function.
    Binding* method = s->addBinding(b.dispatch, b.owner, name, dispid, flags);
    if (!method) {
        js_error(J, "out of memory");
    }
    // MuJS fills up missing arguments with undefined to the declared length. Length 0 avoids that,
    // so the control gets exactly as many arguments as script passed.
    js_newcfunctionx(J, methodCallback, name, 0, method, finalizeBinding);
    return 1;
}

// The engine calls this for a property read on a control. Nonzero means that the value has been
// pushed; zero lets the engine search the object and its prototype. A script error has to release
// the pending call on the way, hence the same try as in methodCallback.
int hasCallback(js_State* J, void* data, const char* name) {
    ScriptHost::State* s = stateOf(J);
    const std::size_t depth = s->openCall();
    if (depth == std::numeric_limits<std::size_t>::max()) {
        js_error(J, "out of memory");
    }
    if (PAGEHOST_TRY(J)) {
        s->closeCall(depth);
        js_throw(J);
    }
    int handled = getMember(J, s, s->call(depth), *static_cast<Binding*>(data), name);
    js_endtry(J);
    s->closeCall(depth);
    return handled;
}

// A property write; the value is on top of the stack and stays there.
void putMember(js_State* J, ScriptHost::State* s, PendingCall& c, Binding& b, const char* name) {
    DISPID dispid = s->lookup(b, name, c);
    if (dispid == DISPID_UNKNOWN) {
        throwFailure(J, c);
    }
    // The copy is what gets unboxed, so the assigned value itself stays as script wrote it.
    js_copy(J, -1);
    // The index from the bottom of the top value, as unbox needs it: with four values on the stack
    // it is 3.
    const int value = js_gettop(J) - 1;
    unbox(J, value);
    if (!s->reserveArguments(c, 1) || !s->addArgument(J, value, c, false, b, name, 1)) {
        throwFailure(J, c);
    }
    // The value now lives in c.arguments, so the copy can go before the control is called.
    js_pop(J, 1);
    if (FAILED(s->invoke(b, dispid, name, DISPATCH_PROPERTYPUT, c))) {
        throwFailure(J, c);
    }
}

int putCallback(js_State* J, void* data, const char* name) {
    ScriptHost::State* s = stateOf(J);
    const std::size_t depth = s->openCall();
    if (depth == std::numeric_limits<std::size_t>::max()) {
        js_error(J, "out of memory");
    }
    if (PAGEHOST_TRY(J)) {
        s->closeCall(depth);
        js_throw(J);
    }
    putMember(J, s, s->call(depth), *static_cast<Binding*>(data), name);
    js_endtry(J);
    s->closeCall(depth);
    // Tells the engine that the write is done; otherwise it would also store a property of its own
    // on the script object.
    return 1;
}

// A COM object in script: member reads and writes go to IDispatch.
void pushObject(js_State* J, Binding* b) {
    // js_newuserdatax takes this prototype off the stack and leaves the new object there. The
    // object holds a raw Binding pointer, which stays valid until finalizeBinding drops it.
    js_getregistry(J, kPrototypeKey);
    js_newuserdatax(J, kObjectTag, b, hasCallback, putCallback, nullptr, finalizeBinding);
}

void activeXObjectCallback(js_State* J) {
    // With "this" at index 0, a ProgID needs two values on the stack. The check comes before
    // openCall because the type error leaves the function at once.
    if (js_gettop(J) < 2 || !js_isstring(J, 1)) {
        js_typeerror(J, "new ActiveXObject needs a ProgID as its one argument");
    }
    ScriptHost::State* s = stateOf(J);
    // Points into the string at stack index 1, which stays there for the whole call, so no copy is
    // needed.
    const char* progId = js_tostring(J, 1);
    const std::size_t depth = s->openCall();
    if (depth == std::numeric_limits<std::size_t>::max()) {
        js_error(J, "out of memory");
    }
    if (PAGEHOST_TRY(J)) {
        s->closeCall(depth);
        js_throw(J);
    }
    PendingCall& c = s->call(depth);
    Binding* b = s->create(progId, c);
    if (!b) {
        throwFailure(J, c);
    }
    pushObject(J, b);
    js_endtry(J);
    s->closeCall(depth);
}

void printCallback(js_State* J) {
    ScriptHost::State* s = stateOf(J);
    const int argc = js_gettop(J) - 1;
    for (int i = 1; i <= argc; ++i) {
        // May run a script's toString and throw, which is harmless here as no C++ object is alive.
        // An error in a later argument leaves the earlier ones already written.
        const char* text = js_tostring(J, i);
        if (i > 1) {
            std::fputc(' ', s->options.out);
        }
        s->write(s->options.out, text);
    }
    std::fputc('\n', s->options.out);
    // Keeps the printed lines in step with error messages when both streams go to the same place.
    std::fflush(s->options.out);
    js_pushundefined(J);
}

// The script frames of an error's trace ("file:line"), innermost first.
std::vector<std::string> scriptFrames(const std::string& trace) {
    std::vector<std::string> frames;
    std::size_t at = 0;
    while ((at = trace.find("\tat ", at)) != std::string::npos) {
        // Steps over the tab, "at" and the space, four characters, so that the next search starts
        // behind this marker.
        at += 4;
        std::size_t end = trace.find('\n', at);
        std::string frame =
            trace.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (frame.find("(native)") != std::string::npos) {
            continue;
        }
        std::size_t open = frame.rfind('(');
        // "f (a.js:7)" becomes "a.js:7": open is 2, and 10 - 2 - 2 = 6 characters are taken from
        // index 3. A frame without a closing bracket at its end is kept whole.
        if (open != std::string::npos && frame.back() == ')') {
            frame = frame.substr(open + 1, frame.size() - open - 2);
        }
        frames.push_back(frame);
    }
    return frames;
}

void reportRuntimeError(js_State* J, ScriptHost::State* s, const std::string& fileName) {
    // The error value is on top of the stack.
    if (PAGEHOST_TRY(J)) {
        js_pop(J, 1);
        std::fprintf(s->options.err, "%s: the script failed\n", fileName.c_str());
        return;
    }
    // The trace first: js_tostring turns the error on the stack into text.
    const char* trace = nullptr;
    // Both branches push one value, so the error is at -2 below and two values are popped at the
    // end. A thrown string or number has no trace and is reported as uncaught.
    if (js_iserror(J, -1)) {
        js_getproperty(J, -1, "stackTrace");
        trace = js_isstring(J, -1) ? js_tostring(J, -1) : nullptr;
    } else {
        js_pushundefined(J);
    }
    const char* message = js_tostring(J, -2);
    // From here on no engine call can throw, so C++ objects may be created. trace and message
    // point at strings on the stack and are valid until the pop.
    js_endtry(J);
    try {
        std::string text = platform::toUtf8(wideFromEngine(message));
        std::vector<std::string> frames = trace ? scriptFrames(trace) : std::vector<std::string>();
        if (frames.empty()) {
            std::fprintf(s->options.err, "%s: uncaught exception: %s\n", fileName.c_str(),
                         text.c_str());
        } else {
            // The innermost script frame leads the line, as in "a.js:7: Error: bad"; the frames
            // that called it follow on lines of their own.
            std::fprintf(s->options.err, "%s: %s\n", frames.front().c_str(), text.c_str());
            for (std::size_t i = 1; i < frames.size(); ++i) {
                std::fprintf(s->options.err, "    called from %s\n", frames[i].c_str());
            }
        }
    } catch (...) {
    }
    js_pop(J, 2);
}

void reportLoadError(js_State* J, ScriptHost::State* s, const std::string& fileName) {
    const char* message = js_trystring(J, -1, "the script does not parse");
    try {
        // The engine writes "SyntaxError: file:line: text"; the location goes first.
        std::string text = platform::toUtf8(wideFromEngine(message));
        const std::string kind = "SyntaxError: ";
        const std::string prefix = kind + fileName + ":";
        // "SyntaxError: a.js:3: unexpected token" becomes "a.js:3: SyntaxError: unexpected token".
        // The file name is matched as a whole, so a name containing ": " does not split in the
        // wrong place. Text of another form is printed unchanged after the file name.
        if (text.compare(0, prefix.size(), prefix) == 0) {
            std::size_t lineEnd = text.find(": ", prefix.size());
            if (lineEnd != std::string::npos) {
                std::string where = text.substr(kind.size(), lineEnd - kind.size());
                text = where + ": " + kind + text.substr(lineEnd + 2);
                std::fprintf(s->options.err, "%s\n", text.c_str());
                js_pop(J, 1);
                return;
            }
        }
        std::fprintf(s->options.err, "%s: %s\n", fileName.c_str(), text.c_str());
    } catch (...) {
    }
    js_pop(J, 1);
}

// The error or result on top of the stack goes; the memory bound is named.
void reportOutOfMemory(js_State* J, ScriptHost::State* s, const std::string& fileName) {
    js_pop(J, 1);
    std::fprintf(s->options.err,
                 "%s: out of memory: the page holds more than the %zu MiB that the page host "
                 "allows a page\n",
                 fileName.c_str(), s->memory->bound() >> 20);
}

void panic(js_State* J) {
    // The engine comes here for an error outside any try, when there is no frame to return to, so
    // the process ends.
    std::fprintf(stderr, "keystead-pagehost: the script engine failed: %s\n",
                 js_trystring(J, -1, "unknown error"));
    std::abort();
}

}  // namespace

ScriptHost::ScriptHost(Options options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    state_->memory = std::make_unique<EngineMemory>(kDefaultMemoryBound);
    js_State* J = js_newstate(EngineMemory::allocate, state_->memory.get(), 0);
    if (!J) {
        throw std::bad_alloc();
    }
    state_->memory->attach(J);
    state_->J = J;
    js_setcontext(J, state_.get());
    js_atpanic(J, panic);

    js_newobject(J);
    js_setregistry(J, kPrototypeKey);

    js_getregistry(J, kPrototypeKey);  // ActiveXObject.prototype
    js_newcconstructor(J, activeXObjectCallback, activeXObjectCallback, "ActiveXObject", 1);
    js_setglobal(J, "ActiveXObject");
    js_newcfunction(J, printCallback, "print", 1);
    js_setglobal(J, "print");
}

ScriptHost::~ScriptHost() {
    close();
}

RunStatus ScriptHost::run(const std::string& fileName, const std::string& source) {
    js_State* J = state_->J;
    const EngineMemory& memory = *state_->memory;
    if (!J || memory.exhausted()) {
        return kScriptFailed;
    }
    if (js_ploadstring(J, fileName.c_str(), source.c_str())) {
        if (memory.exhausted()) {
            reportOutOfMemory(J, state_.get(), fileName);
        } else {
            reportLoadError(J, state_.get(), fileName);
        }
        return kNotLoadable;
    }
    js_pushundefined(J);
    const bool failed = js_pcall(J, 0) != 0;
    // A page that caught the engine's "out of memory" ends all the same.
    if (memory.exhausted()) {
        reportOutOfMemory(J, state_.get(), fileName);
        return kScriptFailed;
    }
    if (failed) {
        reportRuntimeError(J, state_.get(), fileName);
        return kScriptFailed;
    }
    js_pop(J, 1);
    return kRanToEnd;
}

void ScriptHost::close() {
    if (!state_ || !state_->J) {
        return;
    }
    // The page goes away: its controls are closed and leave their sites.
    for (ComPtr<IOleObject>& ole : state_->sited) {
        ole->Close(kCloseNoSave);
        ole->SetClientSite(nullptr);
    }
    state_->sited.clear();
    for (ComPtr<IObjectWithSite>& object : state_->sitedObjects) {
        object->SetSite(nullptr);
    }
    state_->sitedObjects.clear();
    // Freeing the engine finalises every object script still holds.
    state_->memory->detach();
    js_freestate(state_->J);
    state_->J = nullptr;
    state_->bindings.clear();
    state_->calls.clear();
}

}  // namespace keystead::pagehost
