// Dispatch by name and by DISPID over a control's member table.
#include <cwctype>
#include <string>
#include <string_view>
#include <vector>

#include "platform/control.h"
#include "platform/debug.h"

namespace keystead::com {

namespace {

// Compares one byte with one wide character, which holds for ASCII names only. The cast through
// unsigned char keeps a negative char from reaching towlower as an invalid value.
bool sameNameIgnoringCase(std::string_view ascii, std::wstring_view wide) {
    if (ascii.size() != wide.size()) {
        return false;
    }
    for (std::size_t i = 0; i < ascii.size(); ++i) {
        auto a = static_cast<wint_t>(static_cast<unsigned char>(ascii[i]));
        if (std::towlower(a) != std::towlower(static_cast<wint_t>(wide[i]))) {
            return false;
        }
    }
    return true;
}

// The same rule for two names of the table, so that the constructor's check for duplicates agrees
// with the lookup by name.
bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(static_cast<unsigned char>(a[i])) !=
            std::towlower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Reports a table that contradicts itself. The text goes to the debug output before the throw, so
// it can be read even where the exception's message is lost.
[[noreturn]] void contradiction(const std::string& member, const std::string& what) {
    std::string message = "dispatch table: member " + member + ": " + what;
    OutputDebugStringA(message.c_str());
    throw std::logic_error(message);
}

std::string trim(std::string_view text) {
    std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) {
        return {};
    }
    std::size_t end = text.find_last_not_of(" \t");
    return std::string(text.substr(begin, end - begin + 1));
}

// What one parameter text says, before makeMember checks it against the C++ type of the parameter.
struct Spec {
    std::string name;
    bool in = false;
    bool out = false;
    bool retval = false;
    bool boolean = false;
};

// Reads an optional attribute list in brackets and then the name: "[out, retval] Value" sets out
// and retval and gives the name "Value". The text may also be a bare name or empty.
Spec parseSpec(const std::string& member, std::string_view text) {
    Spec spec;
    // For a text of spaces only, the start becomes text.size(), which gives an empty view; substr
    // would throw for npos.
    text = std::string_view(text).substr(text.find_first_not_of(' ') == std::string_view::npos
                                             ? text.size()
                                             : text.find_first_not_of(' '));
    if (!text.empty() && text.front() == '[') {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            contradiction(member, "unclosed attribute list in \"" + std::string(text) + "\"");
        }
        std::string_view attributes = text.substr(1, close - 1);
        while (!attributes.empty()) {
            std::size_t comma = attributes.find(',');
            // With no comma left, the count is npos and the piece runs to the end of the list.
            // Empty pieces are passed over, so "[]" is accepted.
            std::string attribute = trim(attributes.substr(0, comma));
            if (attribute == "in") {
                spec.in = true;
            } else if (attribute == "out") {
                spec.out = true;
            } else if (attribute == "retval") {
                spec.retval = true;
            } else if (attribute == "bool") {
                spec.boolean = true;
            } else if (!attribute.empty()) {
                contradiction(member, "unknown attribute \"" + attribute + "\"");
            }
            if (comma == std::string_view::npos) {
                break;
            }
            attributes.remove_prefix(comma + 1);
        }
        text.remove_prefix(close + 1);
    }
    spec.name = trim(text);
    return spec;
}

}  // namespace

namespace detail {

// Joins two sources: the shapes give each parameter's type and whether it is a pointer, the specs
// give names and attributes in the same order. There may be fewer specs than shapes, and the
// remaining parameters then have no name. A contradiction throws, so invoke can rely on the rules
// checked here.
Member makeMember(DISPID dispid, const char* name, MemberKind kind, std::vector<Shape> shapes,
                  std::initializer_list<const char*> specs,
                  HRESULT (*call)(void* object, VARIANT* slots)) {
    Member member{dispid, name ? name : "", kind, {}, call};
    if (member.name.empty()) {
        contradiction("#" + std::to_string(dispid), "no name");
    }
    if (specs.size() > shapes.size()) {
        contradiction(member.name, "more parameter names than parameters");
    }
    auto spec = specs.begin();
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        Spec parsed = spec != specs.end() ? parseSpec(member.name, *spec++) : Spec{};
        const Shape& shape = shapes[i];
        bool last = i + 1 == shapes.size();
        Parameter parameter{parsed.name, shape.type, Direction::In};
        if (shape.out) {
            if (parsed.in) {
                contradiction(member.name, "[in] on a pointer parameter");
            }
            // The last pointer of a property get is its return value even when the text does not
            // say so. An explicit [out] without retval turns this off, and the check after the
            // loop then rejects the member.
            bool retval = parsed.retval || (kind == MemberKind::PropertyGet && last && !parsed.out);
            parameter.direction = retval ? Direction::RetVal : Direction::Out;
        } else if (parsed.out || parsed.retval) {
            contradiction(member.name, "[out] on a parameter that is not a pointer");
        }
        // invoke leaves just the last parameter out of the argument count, so a return value
        // elsewhere would shift the arguments.
        if (parameter.direction == Direction::RetVal && !last) {
            contradiction(member.name, "[retval] on a parameter that is not the last");
        }
        if (parsed.boolean) {
            // VARIANT_BOOL is a 16-bit value like SHORT, so only the type seen by the caller
            // changes, not the storage.
            if (shape.type != VT_I2) {
                contradiction(member.name, "[bool] on a parameter that is not SHORT");
            }
            parameter.type = VT_BOOL;
        }
        member.parameters.push_back(std::move(parameter));
    }
    if (kind == MemberKind::PropertyGet &&
        (member.parameters.empty() || member.parameters.back().direction != Direction::RetVal)) {
        contradiction(member.name, "a property get needs an [out, retval] parameter");
    }
    // A put has at least one parameter and no return value, so the passed - 1 in invoke cannot
    // fall below zero.
    if (kind == MemberKind::PropertyPut) {
        if (member.parameters.empty()) {
            contradiction(member.name, "a property put needs a value parameter");
        }
        for (const Parameter& parameter : member.parameters) {
            if (parameter.direction != Direction::In) {
                contradiction(member.name, "a property put takes [in] parameters only");
            }
        }
    }
    return member;
}

}  // namespace detail

// Compares each pair of members once and throws on a clash. What may share a DISPID is a
// property's get and put: "Name" as a get with 5 and "name" as a put with 5 pass, while "Name"
// with 5 and "Name" with 6 do not.
DispatchTable::DispatchTable(std::vector<Member> members) : members_(std::move(members)) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const Member& a = members_[i];
            const Member& b = members_[j];
            if (a.dispid == b.dispid && a.kind == b.kind) {
                contradiction(a.name, "DISPID " + std::to_string(a.dispid) + " given twice");
            }
            // Comparing the two answers catches both cases: one name with two DISPIDs, and two
            // names with one DISPID.
            if (sameNameIgnoringCase(a.name, b.name) != (a.dispid == b.dispid)) {
                contradiction(a.name,
                              "a name and its DISPID must belong together (" + b.name + ")");
            }
            if (a.dispid == b.dispid &&
                (a.kind == MemberKind::Method || b.kind == MemberKind::Method)) {
                contradiction(a.name, "a method shares its DISPID with a property");
            }
        }
    }
}

// The kind is part of the key, because a property's get and put have the same DISPID.
const Member* DispatchTable::find(DISPID dispid, MemberKind kind) const {
    for (const Member& member : members_) {
        if (member.dispid == dispid && member.kind == kind) {
            return &member;
        }
    }
    return nullptr;
}

// For a property with a get and a put this returns whichever comes first in the table; the DISPID
// is the same for both.
const Member* DispatchTable::findByName(std::wstring_view name) const {
    for (const Member& member : members_) {
        if (sameNameIgnoringCase(member.name, name)) {
            return &member;
        }
    }
    return nullptr;
}

// Looks up names[0] as a member and the other names as its parameters. The search goes on after an
// unknown name, so that each entry of dispids is written and the caller can see which ones are
// DISPID_UNKNOWN.
HRESULT DispatchTable::getIDsOfNames(REFIID riid, LPOLESTR* names, UINT count,
                                     DISPID* dispids) const {
    if (riid != IID_NULL) {
        return DISP_E_UNKNOWNINTERFACE;
    }
    if (!names || !dispids || count == 0) {
        return E_INVALIDARG;
    }
    HRESULT hr = S_OK;
    // Holds both the get and the put of a property, whose parameter names may differ. The first
    // one that knows a further name decides its number.
    std::vector<const Member*> candidates;
    if (names[0]) {
        for (const Member& member : members_) {
            if (sameNameIgnoringCase(member.name, std::wstring_view(names[0]))) {
                candidates.push_back(&member);
            }
        }
    }
    dispids[0] = candidates.empty() ? DISPID_UNKNOWN : candidates.front()->dispid;
    if (candidates.empty()) {
        hr = DISP_E_UNKNOWNNAME;
    }
    // Further names are the member's parameters, numbered from 0.
    for (UINT i = 1; i < count; ++i) {
        dispids[i] = DISPID_UNKNOWN;
        for (const Member* member : candidates) {
            // A null name matches nothing and stays unknown. The number found is the parameter's
            // position, which invoke accepts as a named argument.
            for (std::size_t p = 0; names[i] && p < member->parameters.size(); ++p) {
                if (!member->parameters[p].name.empty() &&
                    sameNameIgnoringCase(member->parameters[p].name, std::wstring_view(names[i]))) {
                    dispids[i] = static_cast<DISPID>(p);
                    break;
                }
            }
            if (dispids[i] != DISPID_UNKNOWN) {
                break;
            }
        }
        if (dispids[i] == DISPID_UNKNOWN) {
            hr = DISP_E_UNKNOWNNAME;
        }
    }
    return hr;
}

namespace {

// The prepared arguments of one call; clears what they still own.
class Slots {
public:
    // The vector gets its full size here and never grows, so the pointer from data() stays good
    // for the whole call.
    explicit Slots(std::size_t count) : slots_(count) {
        for (VARIANT& slot : slots_) {
            VariantInit(&slot);
        }
    }
    // A copy would make two owners clear the same strings and objects.
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;
    ~Slots() {
        for (VARIANT& slot : slots_) {
            VariantClear(&slot);
        }
    }
    VARIANT& operator[](std::size_t i) { return slots_[i]; }
    VARIANT* data() { return slots_.empty() ? nullptr : slots_.data(); }

private:
    std::vector<VARIANT> slots_;
};

// COM callers pass this error value in the place of an argument that they leave out.
bool missingArgument(const VARIANT& argument) {
    return argument.vt == VT_ERROR && argument.scode == DISP_E_PARAMNOTFOUND;
}

// The caller's storage that an [out] argument refers to accepts the
// parameter's type when it is of that type or a VARIANT.
bool acceptsOut(const VARIANT& argument, VARTYPE type) {
    if (!(argument.vt & VT_BYREF) || !argument.byref) {
        return false;
    }
    // With the by-reference bit gone, the bare type has to match exactly. A reference to VT_I4 is
    // refused for a VT_I2 parameter, since storeOut writes without converting.
    VARTYPE target = argument.vt & ~VT_BYREF;
    return target == VT_VARIANT || target == type;
}

HRESULT prepareIn(const Parameter& parameter, const VARIANT& argument, VARIANT& slot) {
    if (missingArgument(argument)) {
        return DISP_E_PARAMNOTOPTIONAL;
    }
    if (parameter.type == VT_VARIANT) {
        // Follows a by-reference argument, so that the slot owns a copy of the value itself.
        return VariantCopyInd(&slot, &argument);
    }
    HRESULT hr = VariantChangeType(&slot, &argument, 0, parameter.type);
    // Both codes say that the argument's type cannot be used, and the caller gets the one code for
    // that. Other failures, such as an overflow, pass through unchanged.
    if (hr == DISP_E_BADVARTYPE || hr == E_INVALIDARG) {
        return DISP_E_TYPEMISMATCH;
    }
    return hr;
}

// An [out] slot starts with the caller's number, so that a member that
// writes nothing leaves it as it was; strings, objects and VARIANTs start
// empty and are copied back only when the member set them.
void prepareOut(const Parameter& parameter, const VARIANT& argument, VARIANT& slot) {
    if (parameter.type == VT_VARIANT) {
        return;
    }
    if (parameter.type != VT_BSTR && parameter.type != VT_DISPATCH &&
        SUCCEEDED(VariantChangeType(&slot, &argument, 0, parameter.type))) {
        return;
    }
    // Reached for strings and objects, and for a number whose old value does not convert, such as
    // a VARIANT holding text that is no number.
    VariantInit(&slot);
    slot.vt = parameter.type;
}

// Hands a slot's value to the caller's storage. Strings and objects are moved and not copied: the
// old value is released, the pointer is taken over, and the slot is reset so that Slots does not
// free it again.
void storeOut(const Parameter& parameter, VARIANT& slot, const VARIANT& argument) {
    VARTYPE target = argument.vt & ~VT_BYREF;
    // A null string or object counts as not set, so the caller keeps the old value. An empty but
    // non-null BSTR is stored.
    bool unset = (parameter.type == VT_VARIANT && slot.vt == VT_EMPTY) ||
                 (parameter.type == VT_BSTR && !slot.bstrVal) ||
                 (parameter.type == VT_DISPATCH && !slot.pdispVal);
    if (unset) {
        return;
    }
    if (target == VT_VARIANT) {
        VariantClear(argument.pvarVal);
        *argument.pvarVal = slot;
        VariantInit(&slot);
        return;
    }
    // acceptsOut has let through only storage of the parameter's own type here, so that type picks
    // the right pointer.
    switch (parameter.type) {
        case VT_BSTR:
            SysFreeString(*argument.pbstrVal);
            *argument.pbstrVal = slot.bstrVal;
            VariantInit(&slot);
            break;
        case VT_DISPATCH:
            if (*argument.ppdispVal) {
                (*argument.ppdispVal)->Release();
            }
            *argument.ppdispVal = slot.pdispVal;
            VariantInit(&slot);
            break;
        // Both types are 16 bits wide and share the union's storage, so one assignment serves
        // them. The same holds for the two 32-bit types below.
        case VT_I2:
        case VT_BOOL:
            *argument.piVal = slot.iVal;
            break;
        case VT_I4:
        case VT_UI4:
            *argument.plVal = slot.lVal;
            break;
        case VT_R8:
            *argument.pdblVal = slot.dblVal;
            break;
        default:
            break;
    }
}

}  // namespace

// Finds the member, sorts the caller's arguments into parameter order, converts them into slots,
// calls, and copies the outputs back. Before the call nothing of the caller's is changed except
// argError, so a rejected argument leaves the [out] storage as it was.
HRESULT DispatchTable::invoke(void* object, DISPID dispid, REFIID riid, WORD flags,
                              DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                              UINT* argError) const {
    if (riid != IID_NULL) {
        return DISP_E_UNKNOWNINTERFACE;
    }
    if (!params || (params->cArgs && !params->rgvarg) ||
        (params->cNamedArgs && !params->rgdispidNamedArgs) || params->cNamedArgs > params->cArgs) {
        return E_INVALIDARG;
    }
    const Member* member = nullptr;
    // A put by reference is served by the same member as a plain put. The put flags also win over
    // others given with them.
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
        member = find(dispid, MemberKind::PropertyPut);
    } else {
        // Callers may set the method and get flags together, so a get is tried when no method has
        // the DISPID.
        if (flags & DISPATCH_METHOD) {
            member = find(dispid, MemberKind::Method);
        }
        if (!member && (flags & DISPATCH_PROPERTYGET)) {
            member = find(dispid, MemberKind::PropertyGet);
        }
    }
    if (!member) {
        return DISP_E_MEMBERNOTFOUND;
    }

    // Which argument goes to which parameter: named ones first (by
    // parameter number; a put's value by DISPID_PROPERTYPUT), then the
    // positional ones, which COM passes last to first.
    const std::vector<Parameter>& parameters = member->parameters;
    // The number of parameters that the caller has to supply. A return value travels through
    // result: with two [in] and one [retval] parameter, passed is 2.
    std::size_t passed = parameters.size();
    if (passed && parameters.back().direction == Direction::RetVal) {
        --passed;
    }
    std::vector<const VARIANT*> arguments(parameters.size(), nullptr);
    // Remembers each argument's place in rgvarg, because argError reports that place and not the
    // parameter's number.
    std::vector<UINT> argumentIndex(parameters.size(), 0);
    for (UINT i = 0; i < params->cNamedArgs; ++i) {
        DISPID named = params->rgdispidNamedArgs[i];
        std::size_t target;
        // The value of a put is its last parameter. For a put with an index and a value, passed is
        // 2 and the value goes to position 1.
        if (named == DISPID_PROPERTYPUT && member->kind == MemberKind::PropertyPut) {
            target = passed - 1;
        } else if (named >= 0 && static_cast<std::size_t>(named) < passed) {
            target = static_cast<std::size_t>(named);
        } else {
            if (argError) {
                *argError = i;
            }
            return DISP_E_PARAMNOTFOUND;
        }
        // Two named arguments for one parameter are refused, as the second would silently replace
        // the first.
        if (arguments[target]) {
            return DISP_E_PARAMNOTFOUND;
        }
        arguments[target] = &params->rgvarg[i];
        argumentIndex[target] = i;
    }
    const UINT positional = params->cArgs - params->cNamedArgs;
    // Has to come before the loop, which would otherwise index past the end of arguments.
    if (positional > passed) {
        return DISP_E_BADPARAMCOUNT;
    }
    for (UINT p = 0; p < positional; ++p) {
        if (arguments[p]) {
            return DISP_E_PARAMNOTFOUND;
        }
        // Named arguments fill the front of rgvarg and the rest run backwards. With cArgs 3 and
        // one named, the first parameter takes rgvarg[2] and the second rgvarg[1].
        UINT index = params->cArgs - 1 - p;
        arguments[p] = &params->rgvarg[index];
        argumentIndex[p] = index;
    }
    for (std::size_t p = 0; p < passed; ++p) {
        // No parameter is optional, so a gap ends the call. An argument that is present but marked
        // as left out is caught later, by prepareIn.
        if (!arguments[p]) {
            return params->cArgs < passed ? DISP_E_BADPARAMCOUNT : DISP_E_PARAMNOTOPTIONAL;
        }
    }

    // From here on the slots own the converted values, and each return below clears what was not
    // handed over.
    Slots slots(parameters.size());
    for (std::size_t p = 0; p < parameters.size(); ++p) {
        const Parameter& parameter = parameters[p];
        HRESULT hr = S_OK;
        switch (parameter.direction) {
            case Direction::In:
                hr = prepareIn(parameter, *arguments[p], slots[p]);
                break;
            case Direction::Out:
                if (!acceptsOut(*arguments[p], parameter.type)) {
                    hr = DISP_E_TYPEMISMATCH;
                } else {
                    prepareOut(parameter, *arguments[p], slots[p]);
                }
                break;
            case Direction::RetVal:
                // The type is set before the call and goes to the caller with the value. A VARIANT
                // stays empty, as the member chooses its type.
                if (parameter.type != VT_VARIANT) {
                    slots[p].vt = parameter.type;
                }
                break;
        }
        if (FAILED(hr)) {
            if (argError) {
                *argError = argumentIndex[p];
            }
            return hr;
        }
    }

    HRESULT hr;
    // No C++ exception may cross the COM boundary. Lack of memory has its own code; for others the
    // caller gets DISP_E_EXCEPTION and, if it passed an EXCEPINFO, E_UNEXPECTED in it.
    try {
        hr = member->call(object, slots.data());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        if (exception) {
            *exception = EXCEPINFO{};
            exception->scode = E_UNEXPECTED;
        }
        return DISP_E_EXCEPTION;
    }
    if (FAILED(hr)) {
        return hr;  // [out] values of a failed call are dropped with the slots
    }
    for (std::size_t p = 0; p < parameters.size(); ++p) {
        if (parameters[p].direction == Direction::Out) {
            storeOut(parameters[p], slots[p], *arguments[p]);
        } else if (parameters[p].direction == Direction::RetVal && result) {
            *result = slots[p];
            // The value has been moved to result, so the slot must not clear it. Without a result
            // pointer it stays in the slot and is freed there.
            VariantInit(&slots[p]);
        }
    }
    // A member without a return value still sets result to empty, so that the caller does not read
    // what was in it before.
    if (result && (parameters.empty() || parameters.back().direction != Direction::RetVal)) {
        VariantInit(result);
    }
    return hr;
}

}  // namespace keystead::com
