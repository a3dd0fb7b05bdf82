// VARIANT helpers: initialisation, clearing, deep copies and the type
// conversions that scripting needs (integers, reals, booleans and strings
// both ways; an object's value property).
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <limits>
#include <string>

#include "platform/c_boundary.h"
#include "platform/com.h"
#include "platform/com_support.h"

// For storage whose content is unknown or no longer owned: nothing is released. A VARIANT that
// owns a string or an object has to go through VariantClear instead.
extern "C" void VariantInit(VARIANTARG* variant) {
    keystead::platform::cBoundaryVoid([&] {
        if (variant) {
            variant->vt = VT_EMPTY;
            variant->wReserved1 = variant->wReserved2 = variant->wReserved3 = 0;
            // The two writes together cover the payload: the first eight bytes, then the second
            // pointer of the record form.
            variant->llVal = 0;
            variant->brecVal.pRecInfo = nullptr;
        }
    });
}

namespace {

// The gate in front of clearing, copying and converting. It lets through the types whose ownership
// this file knows how to handle, judging the base type and the flag bits separately.
bool knownType(VARTYPE type) {
    // The mask takes off the flags, so VT_BYREF | VT_I4 is looked up as VT_I4.
    switch (type & VT_TYPEMASK) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_BSTR:
        case VT_DISPATCH:
        case VT_ERROR:
        case VT_BOOL:
        case VT_VARIANT:
        case VT_UNKNOWN:
        case VT_DECIMAL:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
            break;
        default:
            return false;
    }
    // Arrays are not supported by this runtime; a plain VT_VARIANT is only
    // meaningful by reference.
    if (type & (VT_ARRAY | VT_VECTOR | VT_RESERVED)) {
        return false;
    }
    // A plain VT_VARIANT fails here; with VT_BYREF it passes.
    return (type & VT_TYPEMASK) != VT_VARIANT || (type & VT_BYREF);
}

}  // namespace

extern "C" HRESULT VariantClear(VARIANTARG* variant) {
    return keystead::platform::cBoundary(E_FAIL, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!variant) {
            return E_INVALIDARG;
        }
        // With an unknown type there is no telling what the payload owns, so the VARIANT is left
        // as it is.
        if (!knownType(variant->vt)) {
            return DISP_E_BADVARTYPE;
        }
        // A by-reference VARIANT owns nothing: what it points to belongs to someone else and is
        // neither freed nor released.
        if (!(variant->vt & VT_BYREF)) {
            switch (variant->vt) {
                case VT_BSTR:
                    SysFreeString(variant->bstrVal);
                    break;
                // IDispatch derives from IUnknown and both pointers share the storage, so punkVal
                // serves for either type.
                case VT_DISPATCH:
                case VT_UNKNOWN:
                    if (variant->punkVal) {
                        variant->punkVal->Release();
                    }
                    break;
                default:
                    break;
            }
        }
        // Leaves VT_EMPTY behind, so clearing again does nothing.
        VariantInit(variant);
        return S_OK;
    });
}

// Makes the complete copy first, then clears the destination, then assigns. If the copy cannot be
// made, the destination still has its old value.
extern "C" HRESULT VariantCopy(VARIANTARG* destination, const VARIANTARG* source) {
    return keystead::platform::cBoundary(E_FAIL, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!destination || !source) {
            return E_INVALIDARG;
        }
        if (!knownType(source->vt)) {
            return DISP_E_BADVARTYPE;
        }
        if (destination == source) {
            return S_OK;
        }
        // This copy of the bits is enough for numbers and for references, which go on pointing to
        // the same place. Owned strings and objects need the steps below.
        VARIANT copy = *source;
        if (!(source->vt & VT_BYREF)) {
            if (source->vt == VT_BSTR && source->bstrVal) {
                // Goes by the byte length, so embedded nulls and strings with an odd number of
                // bytes survive.
                copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(source->bstrVal),
                                                     SysStringByteLen(source->bstrVal));
                if (!copy.bstrVal) {
                    return E_OUTOFMEMORY;
                }
            } else if ((source->vt == VT_DISPATCH || source->vt == VT_UNKNOWN) && source->punkVal) {
                // The copied bits already hold the pointer; the added reference makes the copy a
                // second owner.
                source->punkVal->AddRef();
            }
        }
        HRESULT hr = VariantClear(destination);
        if (FAILED(hr)) {
            // The destination had a type that cannot be cleared. The new copy is given up so that
            // its string or reference does not leak.
            VariantClear(&copy);
            return hr;
        }
        *destination = copy;
        return S_OK;
    });
}

namespace {

// A by-reference VARIANT seen as the value it points to (not owning).
HRESULT dereference(const VARIANT& source, VARIANT& value) {
    // The result shares its string or object with the source. It may be read or copied but must
    // not be passed to VariantClear, which would free what the source owns.
    VariantInit(&value);
    if (!(source.vt & VT_BYREF)) {
        // Not a reference, so the value stands for itself, with its type not checked here.
        value = source;
        return S_OK;
    }
    if (!source.byref) {
        return E_INVALIDARG;
    }
    VARTYPE type = source.vt & ~VT_BYREF;
    switch (type) {
        case VT_VARIANT:
            if (source.pvarVal->vt & VT_BYREF) {
                return DISP_E_BADVARTYPE;  // no chains of references
            }
            value = *source.pvarVal;
            return S_OK;
        // From here on the cases go by width, not by meaning. A VT_R4 is moved through lVal and a
        // VT_R8 through llVal as plain bits: 1.0f travels as 0x3F800000 and reads as 1.0 again
        // through fltVal.
        case VT_I1:
        case VT_UI1:
            value.bVal = *source.pbVal;
            break;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            value.iVal = *source.piVal;
            break;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_ERROR:
        case VT_R4:
            value.lVal = *source.plVal;
            break;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_DATE:
        case VT_CY:
            value.llVal = *source.pllVal;
            break;
        case VT_BSTR:
            value.bstrVal = *source.pbstrVal;
            break;
        case VT_DISPATCH:
        case VT_UNKNOWN:
            value.punkVal = *source.ppunkVal;
            break;
        case VT_DECIMAL:
            value.decVal = *source.pdecVal;
            break;
        // Reached by VT_BYREF with VT_EMPTY or VT_NULL, which knownType accepts but which have
        // nothing to point to.
        default:
            return DISP_E_BADVARTYPE;
    }
    // Must come after the payload, because a DECIMAL covers the whole VARIANT and assigning decVal
    // overwrites vt.
    value.vt = type;
    return S_OK;
}

}  // namespace

// Resolves a reference first and then copies deeply, so the destination owns its value even if the
// source merely pointed to one.
extern "C" HRESULT VariantCopyInd(VARIANT* destination, const VARIANTARG* source) {
    return keystead::platform::cBoundary(E_FAIL, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!destination || !source) {
            return E_INVALIDARG;
        }
        VARIANT value;
        HRESULT hr = dereference(*source, value);
        if (FAILED(hr)) {
            return hr;
        }
        if (destination == source) {
            if (!(source->vt & VT_BYREF)) {
                // Already the value itself; a copy over it would leak the original.
                return knownType(source->vt) ? S_OK : DISP_E_BADVARTYPE;
            }
            // Source and destination are one by-reference VARIANT. The copy is made aside and then
            // put over the reference, so a failure leaves the reference intact.
            VARIANT copy;
            VariantInit(&copy);
            hr = VariantCopy(&copy, &value);
            if (SUCCEEDED(hr)) {
                *destination = copy;  // a by-reference source owned nothing
            }
            return hr;
        }
        // The reference may lead to the destination itself. That works because VariantCopy
        // duplicates the value before it clears the destination.
        return VariantCopy(destination, &value);
    });
}

namespace {

// An intermediate number on the way from one type to another.
struct Number {
    // Says which of the three fields below holds the value; the other two stay zero. Integers are
    // kept apart from reals because a double cannot hold every 64-bit value, and unsigned ones
    // have their own field because they can exceed the int64 range.
    enum Kind { Signed, Unsigned, Real } kind = Signed;
    std::int64_t s = 0;
    std::uint64_t u = 0;
    double r = 0;
};

Number signedNumber(std::int64_t value) {
    Number n;
    n.kind = Number::Signed;
    n.s = value;
    return n;
}

Number unsignedNumber(std::uint64_t value) {
    Number n;
    n.kind = Number::Unsigned;
    n.u = value;
    return n;
}

Number realNumber(double value) {
    Number n;
    n.kind = Number::Real;
    n.r = value;
    return n;
}

std::wstring trimmed(std::wstring_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::iswspace(static_cast<wint_t>(text[begin]))) {
        ++begin;
    }
    // The end stops at begin, so a text of blanks alone becomes empty.
    while (end > begin && std::iswspace(static_cast<wint_t>(text[end - 1]))) {
        --end;
    }
    return std::wstring(text.substr(begin, end - begin));
}

bool equalsIgnoringCase(std::wstring_view a, std::wstring_view b) {
    // Different lengths cannot match, and the loop below relies on equal ones when it indexes b.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Decimal integers, decimal reals with an optional exponent, and "&H"
// hexadecimal, with blanks around them.
HRESULT parseNumber(BSTR text, Number& number) {
    // The length comes from the BSTR and not from a terminator, so an embedded null is seen and
    // refused below. A null BSTR has length 0 and is a type mismatch, like an empty text.
    std::wstring value = trimmed({text ? text : L"", SysStringLen(text)});
    if (value.empty() || value.find(L'\0') != std::wstring::npos) {
        return DISP_E_TYPEMISMATCH;
    }
    // At least one digit must follow: "&H" alone goes on to the decimal branch, where the "&" is
    // refused.
    if (value.size() > 2 && value[0] == L'&' && (value[1] == L'H' || value[1] == L'h')) {
        std::uint64_t result = 0;
        for (std::size_t i = 2; i < value.size(); ++i) {
            wchar_t c = value[i];
            int digit = std::iswdigit(static_cast<wint_t>(c)) ? c - L'0'
                        : (c >= L'a' && c <= L'f')            ? c - L'a' + 10
                        : (c >= L'A' && c <= L'F')            ? c - L'A' + 10
                                                              : -1;
            if (digit < 0) {
                return DISP_E_TYPEMISMATCH;
            }
            // The shift below would push out the top four bits, so they must still be zero.
            // Sixteen significant digits fit and a seventeenth overflows; leading zeros do not
            // count.
            if (result > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
                return DISP_E_OVERFLOW;
            }
            // Four bits per digit: "&H1F" gives 1 and then (1 << 4) | 15 = 31.
            result = (result << 4) | static_cast<std::uint64_t>(digit);
        }
        number = unsignedNumber(result);
        return S_OK;
    }
    // Only the characters of a plain decimal number.
    std::string ascii;
    // Stays true until a point or an exponent turns up: "1000" is read as an integer, "1e3" as a
    // real.
    bool integral = true;
    // This filter is stricter than the C functions used below, which would otherwise take forms
    // such as "inf", "nan" or "0x10".
    for (wchar_t c : value) {
        if (c > 0x7F) {
            return DISP_E_TYPEMISMATCH;
        }
        if (c == L'.' || c == L'e' || c == L'E') {
            integral = false;
        } else if (!std::iswdigit(static_cast<wint_t>(c)) && c != L'+' && c != L'-') {
            return DISP_E_TYPEMISMATCH;
        }
        ascii.push_back(static_cast<char>(c));
    }
    char* end = nullptr;
    // The C functions set errno on failure but do not clear it on success, so an old ERANGE would
    // be mistaken for a new one.
    errno = 0;
    if (integral) {
        long long result = std::strtoll(ascii.c_str(), &end, 10);
        // The filter looks at single characters, so their order is checked here: "1-2" stops at
        // the minus and "--5" does not start at all.
        if (end == ascii.c_str() || *end != '\0') {
            return DISP_E_TYPEMISMATCH;
        }
        if (errno == ERANGE) {
            // A negative number below the int64 range has no wider type to go to. It must not
            // reach strtoull, which accepts a minus sign and wraps the value round.
            if (ascii[0] == '-') {
                return DISP_E_OVERFLOW;
            }
            errno = 0;
            // A second attempt for the upper half of the unsigned range: 9223372036854775808 is
            // too large for strtoll but fits here.
            unsigned long long big = std::strtoull(ascii.c_str(), &end, 10);
            if (errno == ERANGE) {
                return DISP_E_OVERFLOW;
            }
            number = unsignedNumber(big);
            return S_OK;
        }
        number = signedNumber(result);
        return S_OK;
    }
    double result = std::strtod(ascii.c_str(), &end);
    if (end == ascii.c_str() || *end != '\0') {
        return DISP_E_TYPEMISMATCH;
    }
    // strtod reports ERANGE for tiny values too. "1e400" becomes infinite and is refused, while
    // "1e-400" is accepted as zero or nearly so.
    if (errno == ERANGE && std::isinf(result)) {
        return DISP_E_OVERFLOW;
    }
    number = realNumber(result);
    return S_OK;
}

// The types are compared without masking flags, so a reference has to be resolved first. VT_NULL,
// dates, currency, decimals, error codes and objects have no number here and end as a mismatch.
HRESULT numberOf(const VARIANT& value, Number& number) {
    switch (value.vt) {
        case VT_EMPTY:
            number = signedNumber(0);
            return S_OK;
        case VT_I1:
            number = signedNumber(value.cVal);
            return S_OK;
        case VT_UI1:
            number = unsignedNumber(value.bVal);
            return S_OK;
        case VT_I2:
            number = signedNumber(value.iVal);
            return S_OK;
        case VT_BOOL:
            // A true value counts as -1 whatever non-zero bits it holds, so further conversions
            // see a single number for true.
            number = signedNumber(value.boolVal ? -1 : 0);
            return S_OK;
        case VT_UI2:
            number = unsignedNumber(value.uiVal);
            return S_OK;
        case VT_I4:
        case VT_INT:
            number = signedNumber(value.lVal);
            return S_OK;
        case VT_UI4:
        case VT_UINT:
            number = unsignedNumber(value.ulVal);
            return S_OK;
        case VT_I8:
            number = signedNumber(value.llVal);
            return S_OK;
        case VT_UI8:
            number = unsignedNumber(value.ullVal);
            return S_OK;
        case VT_R4:
            number = realNumber(value.fltVal);
            return S_OK;
        case VT_R8:
            number = realNumber(value.dblVal);
            return S_OK;
        case VT_BSTR:
            return parseNumber(value.bstrVal, number);
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

// Reals round to the nearest integer, halves to even, as the system does.
HRESULT toSigned(const Number& n, std::int64_t low, std::int64_t high, std::int64_t& out) {
    // The output is written on success alone; callers set it to zero beforehand.
    switch (n.kind) {
        case Number::Signed:
            if (n.s < low || n.s > high) {
                return DISP_E_OVERFLOW;
            }
            out = n.s;
            return S_OK;
        case Number::Unsigned:
            // The cast of the upper limit relies on it not being negative, which holds for the
            // limits convert passes. The lower limit needs no test, as an unsigned value is at
            // least zero.
            if (n.u > static_cast<std::uint64_t>(high)) {
                return DISP_E_OVERFLOW;
            }
            out = static_cast<std::int64_t>(n.u);
            return S_OK;
        case Number::Real: {
            // Rounding comes before the range test: for VT_I1, 127.4 becomes 127 and fits, 127.5
            // becomes 128 and overflows. The separate test against 2^63 is needed because
            // INT64_MAX turned into a double rounds up to 2^63, and comparing with high would let
            // that value through to a cast it does not fit.
            double rounded = std::nearbyint(n.r);
            // 2^63 is the first double above the int64 range.
            if (std::isnan(rounded) || rounded < static_cast<double>(low) ||
                rounded >= 9223372036854775808.0 || rounded > static_cast<double>(high)) {
                return DISP_E_OVERFLOW;
            }
            out = static_cast<std::int64_t>(rounded);
            return S_OK;
        }
    }
    return DISP_E_TYPEMISMATCH;
}

HRESULT toUnsigned(const Number& n, std::uint64_t high, std::uint64_t& out) {
    switch (n.kind) {
        case Number::Signed:
            // The sign is tested first, since the cast would turn -1 into a huge positive number.
            if (n.s < 0 || static_cast<std::uint64_t>(n.s) > high) {
                return DISP_E_OVERFLOW;
            }
            out = static_cast<std::uint64_t>(n.s);
            return S_OK;
        case Number::Unsigned:
            if (n.u > high) {
                return DISP_E_OVERFLOW;
            }
            out = n.u;
            return S_OK;
        case Number::Real: {
            // Small negative values can round to zero and pass: -0.5 gives 0, while -0.6 gives -1
            // and overflows. The constant below is 2^64, with the same purpose as 2^63 in
            // toSigned.
            double rounded = std::nearbyint(n.r);
            if (std::isnan(rounded) || rounded < 0 || rounded >= 18446744073709551616.0 ||
                rounded > static_cast<double>(high)) {
                return DISP_E_OVERFLOW;
            }
            out = static_cast<std::uint64_t>(rounded);
            return S_OK;
        }
    }
    return DISP_E_TYPEMISMATCH;
}

// Does not fail, but integers beyond 2^53 may be rounded to the nearest double.
double toReal(const Number& n) {
    switch (n.kind) {
        case Number::Signed:
            return static_cast<double>(n.s);
        case Number::Unsigned:
            return static_cast<double>(n.u);
        case Number::Real:
            return n.r;
    }
    return 0;
}

// Widens character by character, which is right for ASCII alone; the callers pass formatted
// numbers and fixed words. The caller owns the new BSTR.
HRESULT allocateText(const std::string& ascii, VARIANT& result) {
    std::wstring wide(ascii.begin(), ascii.end());
    result.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    return result.bstrVal ? S_OK : E_OUTOFMEMORY;
}

// Formats one value as a new BSTR. The result must come in cleared, as convert does it, so that
// its string is null if this fails.
HRESULT textOf(const VARIANT& value, USHORT flags, VARIANT& result) {
    result.vt = VT_BSTR;
    char buffer[64];
    switch (value.vt) {
        case VT_EMPTY:
            result.bstrVal = SysAllocStringLen(L"", 0);
            return result.bstrVal ? S_OK : E_OUTOFMEMORY;
        case VT_BOOL:
            // Either flag asks for the words; without them true is written as the number -1.
            if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) {
                return allocateText(value.boolVal ? "True" : "False", result);
            }
            return allocateText(value.boolVal ? "-1" : "0", result);
        case VT_R4:
            // Seven significant digits hide the noise of the wider type: 0.1f prints as "0.1" and
            // not as "0.1000000015". VT_R8 gets fifteen for the same reason.
            std::snprintf(buffer, sizeof buffer, "%.7G", static_cast<double>(value.fltVal));
            return allocateText(buffer, result);
        case VT_R8:
            std::snprintf(buffer, sizeof buffer, "%.15G", value.dblVal);
            return allocateText(buffer, result);
        default: {
            Number n;
            HRESULT hr = numberOf(value, n);
            if (FAILED(hr)) {
                return hr;
            }
            // Reals do not arrive here: VT_R4 and VT_R8 have their own cases, and convert copies a
            // string source before it would call this.
            if (n.kind == Number::Signed) {
                std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(n.s));
            } else {
                std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(n.u));
            }
            return allocateText(buffer, result);
        }
    }
}

// A string is tried as a word first and then as a number: " TRUE " and "2.5" are true, "0" is
// false, and "yes" is a mismatch.
HRESULT booleanOf(const VARIANT& value, VARIANT_BOOL& result) {
    if (value.vt == VT_BSTR) {
        std::wstring text =
            trimmed({value.bstrVal ? value.bstrVal : L"", SysStringLen(value.bstrVal)});
        if (equalsIgnoringCase(text, L"true")) {
            result = VARIANT_TRUE;
            return S_OK;
        }
        if (equalsIgnoringCase(text, L"false")) {
            result = VARIANT_FALSE;
            return S_OK;
        }
    }
    Number n;
    HRESULT hr = numberOf(value, n);
    if (FAILED(hr)) {
        return hr;
    }
    bool on = n.kind == Number::Signed     ? n.s != 0
              : n.kind == Number::Unsigned ? n.u != 0
                                           : n.r != 0;
    result = on ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// An object converts through its value property (DISPID_VALUE).
HRESULT valueProperty(IDispatch* object, VARIANT& value) {
    if (!object) {
        return DISP_E_TYPEMISMATCH;
    }
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // Invoke gets an empty VARIANT to fill, so no leftover bits can be taken for a value.
    VariantInit(&value);
    HRESULT hr = object->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                                &none, &value, nullptr, nullptr);
    // The caller asked for a conversion, so the object's own error code is replaced by a mismatch.
    if (FAILED(hr)) {
        return DISP_E_TYPEMISMATCH;
    }
    // Another object or a reference is refused, which also limits the recursion in convert to one
    // level: an object whose value is itself would otherwise be followed without end.
    if (value.vt == VT_DISPATCH || value.vt == VT_UNKNOWN || (value.vt & VT_BYREF)) {
        VariantClear(&value);
        return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
}

// Builds the converted value in a fresh result, which the caller owns on success. The source must
// be free of references. The order of the tests matters, as the later steps rely on objects, nulls
// and equal types having been dealt with.
HRESULT convert(const VARIANT& value, USHORT flags, VARTYPE type, VARIANT& result) {
    VariantInit(&result);
    // An equal type needs a copy and no conversion, so a date or a decimal succeeds here although
    // numberOf would refuse it.
    if (value.vt == type) {
        return VariantCopy(&result, &value);
    }
    // Objects turn into objects through QueryInterface alone, and the reference it returns becomes
    // the result's. A null object has nothing to query and is a mismatch.
    if (type == VT_UNKNOWN || type == VT_DISPATCH) {
        if ((value.vt != VT_UNKNOWN && value.vt != VT_DISPATCH) || !value.punkVal) {
            return DISP_E_TYPEMISMATCH;
        }
        HRESULT hr =
            value.punkVal->QueryInterface(type == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch,
                                          reinterpret_cast<void**>(&result.punkVal));
        if (FAILED(hr)) {
            return E_NOINTERFACE;
        }
        result.vt = type;
        return S_OK;
    }
    // A VT_UNKNOWN source skips this step, as it has no Invoke to ask; a number or text made from
    // it fails later as a mismatch.
    if (value.vt == VT_DISPATCH) {
        if (flags & VARIANT_NOVALUEPROP) {
            return DISP_E_TYPEMISMATCH;
        }
        VARIANT inner;
        HRESULT hr = valueProperty(value.pdispVal, inner);
        if (FAILED(hr)) {
            return hr;
        }
        hr = convert(inner, flags, type, result);
        // inner is owned here and has to be released whether or not the conversion worked; the
        // result holds its own copy.
        VariantClear(&inner);
        return hr;
    }
    // Null to null was settled by the equal-type test. What remains is empty to null; null does
    // not become a number, a text or a boolean.
    if (value.vt == VT_NULL || type == VT_NULL) {
        if (type == VT_NULL && value.vt == VT_EMPTY) {
            result.vt = VT_NULL;
            return S_OK;
        }
        return DISP_E_TYPEMISMATCH;
    }
    // The result was initialised as empty, so there is nothing left to do.
    if (type == VT_EMPTY) {
        return S_OK;
    }
    if (type == VT_BSTR) {
        return textOf(value, flags, result);
    }
    if (type == VT_BOOL) {
        VARIANT_BOOL on = VARIANT_FALSE;
        HRESULT hr = booleanOf(value, on);
        if (SUCCEEDED(hr)) {
            result.vt = VT_BOOL;
            result.boolVal = on;
        }
        return hr;
    }
    // The remaining targets are numeric and go through Number, so a source type and a target type
    // need not know each other: the text "300" becomes 300, which fits VT_I2 but overflows VT_I1.
    Number n;
    HRESULT hr = numberOf(value, n);
    if (FAILED(hr)) {
        return hr;
    }
    std::int64_t s = 0;
    std::uint64_t u = 0;
    // If a range check fails, s or u is still zero when it is stored; the test after the switch
    // then drops the result.
    switch (type) {
        case VT_I1:
            hr = toSigned(n, INT8_MIN, INT8_MAX, s);
            result.cVal = static_cast<CHAR>(s);
            break;
        case VT_I2:
            hr = toSigned(n, INT16_MIN, INT16_MAX, s);
            result.iVal = static_cast<SHORT>(s);
            break;
        case VT_I4:
        case VT_INT:
            hr = toSigned(n, INT32_MIN, INT32_MAX, s);
            result.lVal = static_cast<LONG>(s);
            break;
        case VT_I8:
            hr = toSigned(n, INT64_MIN, INT64_MAX, s);
            result.llVal = s;
            break;
        case VT_UI1:
            hr = toUnsigned(n, UINT8_MAX, u);
            result.bVal = static_cast<BYTE>(u);
            break;
        case VT_UI2:
            hr = toUnsigned(n, UINT16_MAX, u);
            result.uiVal = static_cast<USHORT>(u);
            break;
        case VT_UI4:
        case VT_UINT:
            hr = toUnsigned(n, UINT32_MAX, u);
            result.ulVal = static_cast<ULONG>(u);
            break;
        case VT_UI8:
            hr = toUnsigned(n, UINT64_MAX, u);
            result.ullVal = u;
            break;
        case VT_R4: {
            double r = toReal(n);
            // A finite value beyond the float range, such as 1e39, is an overflow. Infinities and
            // NaN exist as floats too and pass through.
            if (std::isfinite(r) && std::fabs(r) > std::numeric_limits<float>::max()) {
                return DISP_E_OVERFLOW;
            }
            result.fltVal = static_cast<float>(r);
            break;
        }
        case VT_R8:
            result.dblVal = toReal(n);
            break;
        default:
            return DISP_E_TYPEMISMATCH;
    }
    if (FAILED(hr)) {
        // Puts the result back to empty, so a failed conversion leaves no partial value in it.
        VariantInit(&result);
        return hr;
    }
    // The type is set last, once the payload is known to be valid.
    result.vt = type;
    return S_OK;
}

}  // namespace

// Resolves references, converts into a separate result and replaces the destination at the end, so
// a failed conversion leaves the destination unchanged. The locale is ignored: numbers and
// booleans are handled the same way for each one.
extern "C" HRESULT VariantChangeTypeEx(VARIANTARG* destination, const VARIANTARG* source,
                                       LCID /*lcid*/, USHORT flags, VARTYPE type) {
    return keystead::platform::cBoundary(E_FAIL, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!destination || !source) {
            return E_INVALIDARG;
        }
        // A reference is accepted as the source but not as the target type, since there would be
        // no storage for it to point to.
        if (!knownType(source->vt) || !knownType(type) || (type & VT_BYREF)) {
            return DISP_E_BADVARTYPE;
        }
        // Borrowed from the source through dereference, so it is deliberately not cleared on the
        // paths below.
        VARIANT value;
        HRESULT hr = dereference(*source, value);
        if (FAILED(hr)) {
            return hr;
        }
        VARIANT result;
        hr = convert(value, flags, type, result);
        if (FAILED(hr)) {
            return hr;
        }
        // The destination may be the source: it is replaced only now.
        hr = VariantClear(destination);
        if (FAILED(hr)) {
            // The destination could not be cleared and is not overwritten, so the finished result
            // is released here.
            VariantClear(&result);
            return hr;
        }
        *destination = result;
        return S_OK;
    });
}

extern "C" HRESULT VariantChangeType(VARIANTARG* destination, const VARIANTARG* source,
                                     USHORT flags, VARTYPE type) {
    return keystead::platform::cBoundary(E_FAIL, E_OUTOFMEMORY, [&]() -> HRESULT {
        return VariantChangeTypeEx(destination, source, LOCALE_USER_DEFAULT, flags, type);
    });
}
