// BSTR, GUID text and VARIANT conversions of the COM runtime.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/com_support.h"

namespace {

using keystead::com::Bstr;
using keystead::com::Variant;

// A null BSTR and an empty one both report length 0, so only the pointer tells them apart.
// Allocating from null text gives null, while allocating from L"" gives a real block that holds
// just a terminator and still has to be freed.
TEST(Bstr, NullAndEmptyStayApart) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);

    BSTR empty = SysAllocString(L"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(empty[0], L'\0');
    SysFreeString(empty);
    SysFreeString(nullptr);  // allowed, does nothing
}

TEST(Bstr, LengthPrefixKeepsEmbeddedNulsAndChineseText) {
    // Five characters count here: two, an embedded NUL, then two more. The literal adds its own
    // terminator as a sixth, which the explicit length of 5 below leaves out.
    const wchar_t text[] = L"簽章\0測試";
    BSTR value = SysAllocStringLen(text, 5);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(SysStringLen(value), 5u);
    EXPECT_EQ(SysStringByteLen(value), 5u * sizeof(wchar_t));
    EXPECT_EQ(std::wmemcmp(value, text, 5), 0);
    // The terminator sits after the counted characters and is not part of the length.
    EXPECT_EQ(value[5], L'\0');
    // The prefix holds the byte count just before the text.
    std::uint32_t prefix;
    // The cast to char* makes the subtraction count bytes rather than wide characters, and memcpy
    // reads the four bytes without treating wchar_t storage as another type.
    std::memcpy(&prefix, reinterpret_cast<char*>(value) - 4, 4);
    EXPECT_EQ(prefix, 5u * sizeof(wchar_t));
    // The wrapper takes over the string here, so no SysFreeString follows. The expected text is
    // built with an explicit size because a std::string made from the bare literal would stop at
    // the embedded NUL.
    EXPECT_EQ(Bstr::adopt(value).utf8(), std::string("簽章\0測試", sizeof("簽章\0測試") - 1));
}

TEST(Bstr, AllocationWithoutTextIsZeroedAndByteLengthsAreKept) {
    BSTR blank = SysAllocStringLen(nullptr, 3);
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(SysStringLen(blank), 3u);
    EXPECT_EQ(blank[0], L'\0');
    // Index 3 is the terminator, one past the three counted characters.
    EXPECT_EQ(blank[3], L'\0');
    SysFreeString(blank);

    BSTR bytes = SysAllocStringByteLen("abcde", 5);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(SysStringByteLen(bytes), 5u);
    // Five bytes hold one whole four-byte wchar_t with one byte left over, so the character count
    // rounds down while the byte count above stays exact.
    EXPECT_EQ(SysStringLen(bytes), 1u);  // whole characters only
    SysFreeString(bytes);

    BSTR grown = SysAllocString(L"ab");
    // The address is passed because the call replaces the string, so the old pointer value must
    // not be used afterwards.
    ASSERT_TRUE(SysReAllocString(&grown, L"abcdef"));
    EXPECT_EQ(SysStringLen(grown), 6u);
    EXPECT_STREQ(grown, L"abcdef");
    SysFreeString(grown);
}

// What the release receives: the block's bytes as SysFreeString left them.
std::vector<unsigned char> releasedBlock;
// Stands in for the normal release of a BSTR block. It must copy the bytes before freeing, since
// they can't be read afterwards, and it must free the block itself because nothing else will.
void recordAndFree(void* block, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    releasedBlock.assign(bytes, bytes + size);
    std::free(block);
}

// A PIN a page passed in leaves nothing in freed memory, whichever way its
// string goes: the length, the text and the terminator are zero when the
// block is released.
TEST(Bstr, AStringIsWipedWholeBeforeItsBlockIsReleased) {
    // The hook is shared by the whole process, so the previous one is kept and put back at the
    // end. Otherwise later tests would go on recording their blocks here.
    const keystead::com::BstrBlockRelease before =
        keystead::com::setBstrBlockRelease(recordAndFree);
    // The whole block is expected: 8 bytes ahead of the text, six digits and one terminator. With
    // a four-byte wchar_t that is 8 + 24 + 4 = 36 zero bytes. The 6 must match the length of the
    // string allocated in the loop.
    const std::vector<unsigned char> wiped(8 + 6 * sizeof(wchar_t) + sizeof(wchar_t), 0);
    struct Case {
        const char* name;
        // Each function owns the string it is given and must return with that string's block, not
        // another one's, in releasedBlock.
        void (*release)(BSTR pin);
    };
    const Case cases[] = {
        {"SysFreeString", [](BSTR pin) { SysFreeString(pin); }},
        {"SysReAllocString",
         [](BSTR pin) {
             ASSERT_TRUE(SysReAllocString(&pin, L"x"));
             // The reallocation has just released the PIN's block and recorded it. Freeing the
             // one-character replacement records again and overwrites that, so the first recording
             // is saved here.
             const std::vector<unsigned char> old = releasedBlock;
             SysFreeString(pin);
             releasedBlock = old;  // the PIN's block, not the new one's
         }},
        {"VariantClear",
         [](BSTR pin) {
             // A plain VARIANT has no destructor, so VariantClear is the only thing that frees the
             // string in this case.
             VARIANT value;
             VariantInit(&value);
             value.vt = VT_BSTR;
             value.bstrVal = pin;
             EXPECT_EQ(VariantClear(&value), S_OK);
         }},
    };
    for (const Case& c : cases) {
        // Without this, a case that released nothing would be compared with the previous case's
        // zeros and pass. An empty vector differs from the expected one in size and fails.
        releasedBlock.clear();
        c.release(SysAllocString(L"975310"));
        EXPECT_EQ(releasedBlock, wiped) << c.name;
    }
    keystead::com::setBstrBlockRelease(before);
}

TEST(Guid, TextFormRoundTripsAndRefusesMalformedText) {
    wchar_t text[CHARS_IN_GUID];
    // The count returned includes the terminator: 32 digits, 4 hyphens and 2 braces make 38
    // characters, plus one. A buffer one character short gives 0 instead of cut-off text, as
    // checked below.
    ASSERT_EQ(StringFromGUID2(IID_IObjectSafety, text, CHARS_IN_GUID), CHARS_IN_GUID);
    EXPECT_STREQ(text, L"{CB5BDC81-93C1-11CF-8F20-00805F2CD064}");
    EXPECT_EQ(StringFromGUID2(IID_IObjectSafety, text, CHARS_IN_GUID - 1), 0);

    CLSID parsed{};
    // Lower-case digits parse to the same identifier that is printed in upper case above.
    ASSERT_EQ(CLSIDFromString(L"{cb5bdc81-93c1-11cf-8f20-00805f2cd064}", &parsed), S_OK);
    EXPECT_TRUE(IsEqualGUID(parsed, IID_IObjectSafety));
    EXPECT_EQ(keystead::com::guidToString(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");

    // Each text breaks one rule: a last group of 11 digits, no closing brace, a colon in place of
    // a hyphen, and a G among the hex digits.
    for (const wchar_t* bad :
         {L"{CB5BDC81-93C1-11CF-8F20-00805F2CD06}", L"{CB5BDC81-93C1-11CF-8F20-00805F2CD064",
          L"{CB5BDC81:93C1-11CF-8F20-00805F2CD064}", L"{CB5BDC8G-93C1-11CF-8F20-00805F2CD064}"}) {
        // The two parsers refuse the same text with different codes, so callers can't test for one
        // code in both places.
        EXPECT_EQ(CLSIDFromString(bad, &parsed), CO_E_CLASSSTRING) << bad;
        EXPECT_EQ(IIDFromString(bad, &parsed), E_INVALIDARG) << bad;
    }
}

TEST(Guid, StandardIdentifiers) {
    EXPECT_EQ(keystead::com::guidToString(IID_IUnknown), "{00000000-0000-0000-C000-000000000046}");
    EXPECT_EQ(keystead::com::guidToString(IID_IClassFactory),
              "{00000001-0000-0000-C000-000000000046}");
    EXPECT_EQ(keystead::com::guidToString(IID_IOleObject),
              "{00000112-0000-0000-C000-000000000046}");
    EXPECT_EQ(keystead::com::guidToString(IID_IOleClientSite),
              "{00000118-0000-0000-C000-000000000046}");
    EXPECT_EQ(keystead::com::guidToString(IID_IMoniker), "{0000000F-0000-0000-C000-000000000046}");
}

// The numbers assume eight-byte pointers. In EXCEPINFO, the two leading 16-bit fields are padded
// so that bstrSource starts at 8. Three pointers then bring dwHelpContext to 32, and padding plus
// two more pointers put scode at 56. Tail padding rounds the size up to 64.
TEST(Layout, StructuresKeepComFieldOrderWithThisPlatformsSizes) {
    EXPECT_EQ(sizeof(VARIANT), 24u);
    EXPECT_EQ(offsetof(VARIANT, vt), 0u);
    EXPECT_EQ(offsetof(VARIANT, lVal), 8u);
    EXPECT_EQ(sizeof(DISPPARAMS), 24u);
    EXPECT_EQ(offsetof(DISPPARAMS, rgdispidNamedArgs), 8u);
    EXPECT_EQ(offsetof(DISPPARAMS, cArgs), 16u);
    EXPECT_EQ(offsetof(DISPPARAMS, cNamedArgs), 20u);
    EXPECT_EQ(offsetof(EXCEPINFO, bstrSource), 8u);
    EXPECT_EQ(offsetof(EXCEPINFO, dwHelpContext), 32u);
    EXPECT_EQ(offsetof(EXCEPINFO, scode), 56u);
    EXPECT_EQ(sizeof(EXCEPINFO), 64u);
    EXPECT_EQ(sizeof(GUID), 16u);
}

// ---------------------------------------------------------------------------
// VariantChangeType

struct Conversion {
    // Used as the generated test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* label;
    // A function rather than a ready value, so that each test builds its own Variant when it runs
    // and the table itself owns no strings.
    Variant (*source)();
    VARTYPE target;
    HRESULT expected;
    // Checked when the conversion succeeds.
    bool (*check)(const VARIANT&);
};

Variant i4(LONG value) {
    return Variant(value);
}
Variant text(const wchar_t* value) {
    return Variant(value);
}
Variant real(double value) {
    Variant v;
    v.vt = VT_R8;
    v.dblVal = value;
    return v;
}
// A VT_BSTR whose pointer is null, which the table treats differently from text(L""): it stays
// null when converted to text.
Variant nullBstr() {
    Variant v;
    v.vt = VT_BSTR;
    v.bstrVal = nullptr;
    return v;
}
// Sets only the type tag, so it suits types that need no value, such as VT_NULL or a tag the
// converter doesn't know.
Variant ofType(VARTYPE type) {
    Variant v;
    v.vt = type;
    return v;
}
// Compares by stored length, so characters after an embedded NUL would count. A null string
// doesn't match even L"", which keeps null and empty results apart.
bool isText(const VARIANT& v, const wchar_t* expected) {
    return v.vt == VT_BSTR && v.bstrVal &&
           std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) == expected;
}

// Rows that expect failure carry a null check. Some rows work as pairs: 2.5 gives 2 and 3.5 gives
// 4, which rules out both truncation and always rounding halves up. The text 2147483647 fits
// VT_I4, while 2147483648 is one too many and reports overflow, not a type mismatch. Hex text &H1F
// is 16 + 15 = 31. True becomes -1 as a number because VARIANT_TRUE has all bits set.
const Conversion kConversions[] = {
    {"BoolTrueToI4", [] { return Variant(true); }, VT_I4, S_OK,
     [](const VARIANT& v) { return v.vt == VT_I4 && v.lVal == -1; }},
    {"BoolFalseToI4", [] { return Variant(false); }, VT_I4, S_OK,
     [](const VARIANT& v) { return v.lVal == 0; }},
    {"I4ToBoolNonZero", [] { return i4(2); }, VT_BOOL, S_OK,
     [](const VARIANT& v) { return v.vt == VT_BOOL && v.boolVal == VARIANT_TRUE; }},
    {"I4ToBoolZero", [] { return i4(0); }, VT_BOOL, S_OK,
     [](const VARIANT& v) { return v.boolVal == VARIANT_FALSE; }},
    {"I4ToText", [] { return i4(-42); }, VT_BSTR, S_OK,
     [](const VARIANT& v) { return isText(v, L"-42"); }},
    {"BoolToTextIsNumeric", [] { return Variant(true); }, VT_BSTR, S_OK,
     [](const VARIANT& v) { return isText(v, L"-1"); }},
    {"TextToI4", [] { return text(L" 123 "); }, VT_I4, S_OK,
     [](const VARIANT& v) { return v.vt == VT_I4 && v.lVal == 123; }},
    {"NegativeTextToI4", [] { return text(L"-7"); }, VT_I4, S_OK,
     [](const VARIANT& v) { return v.lVal == -7; }},
    {"HexTextToI4", [] { return text(L"&H1F"); }, VT_I4, S_OK,
     [](const VARIANT& v) { return v.lVal == 31; }},
    {"RealTextRoundsHalfToEven", [] { return text(L"2.5"); }, VT_I4, S_OK,
     [](const VARIANT& v) { return v.lVal == 2; }},
    {"RealRoundsHalfToEven", [] { return real(3.5); }, VT_I4, S_OK,
     [](const VARIANT& v) { return v.lVal == 4; }},
    {"TextTrueToBool", [] { return text(L"True"); }, VT_BOOL, S_OK,
     [](const VARIANT& v) { return v.boolVal == VARIANT_TRUE; }},
    {"TextFalseToBoolAnyCase", [] { return text(L"fALSE"); }, VT_BOOL, S_OK,
     [](const VARIANT& v) { return v.boolVal == VARIANT_FALSE; }},
    {"NumericTextToBool", [] { return text(L"-1"); }, VT_BOOL, S_OK,
     [](const VARIANT& v) { return v.boolVal == VARIANT_TRUE; }},
    {"TextTrueToI4Refused", [] { return text(L"True"); }, VT_I4, DISP_E_TYPEMISMATCH, nullptr},
    {"WordsToI4Refused", [] { return text(L"12abc"); }, VT_I4, DISP_E_TYPEMISMATCH, nullptr},
    {"EmptyTextToI4Refused", [] { return text(L""); }, VT_I4, DISP_E_TYPEMISMATCH, nullptr},
    {"ChineseTextToI4Refused", [] { return text(L"十二"); }, VT_I4, DISP_E_TYPEMISMATCH, nullptr},
    {"TooBigTextForI4", [] { return text(L"2147483648"); }, VT_I4, DISP_E_OVERFLOW, nullptr},
    {"LargestI4Text", [] { return text(L"2147483647"); }, VT_I4, S_OK,
     [](const VARIANT& v) { return v.lVal == 2147483647; }},
    {"NegativeToUI4", [] { return i4(-1); }, VT_UI4, DISP_E_OVERFLOW, nullptr},
    {"TextToUI4", [] { return text(L"4294967295"); }, VT_UI4, S_OK,
     [](const VARIANT& v) { return v.vt == VT_UI4 && v.ulVal == 4294967295u; }},
    {"RealToI2Overflow", [] { return real(40000); }, VT_I2, DISP_E_OVERFLOW, nullptr},
    {"RealToText", [] { return real(1.5); }, VT_BSTR, S_OK,
     [](const VARIANT& v) { return isText(v, L"1.5"); }},
    {"EmptyToText", [] { return Variant(); }, VT_BSTR, S_OK,
     [](const VARIANT& v) { return isText(v, L""); }},
    {"EmptyToI4", [] { return Variant(); }, VT_I4, S_OK,
     [](const VARIANT& v) { return v.vt == VT_I4 && v.lVal == 0; }},
    {"NullToI4Refused", [] { return ofType(VT_NULL); }, VT_I4, DISP_E_TYPEMISMATCH, nullptr},
    {"NullBstrStaysNull", [] { return nullBstr(); }, VT_BSTR, S_OK,
     [](const VARIANT& v) { return v.vt == VT_BSTR && v.bstrVal == nullptr; }},
    {"NullBstrToI4Refused", [] { return nullBstr(); }, VT_I4, DISP_E_TYPEMISMATCH, nullptr},
    {"ChineseTextCopies", [] { return text(L"中文測試"); }, VT_BSTR, S_OK,
     [](const VARIANT& v) { return isText(v, L"中文測試"); }},
    {"UnknownTypeRefused", [] { return ofType(0x7F); }, VT_I4, DISP_E_BADVARTYPE, nullptr},
};

class VariantConversion : public ::testing::TestWithParam<Conversion> {};

TEST_P(VariantConversion, GivesTheExpectedResult) {
    const Conversion& c = GetParam();
    Variant source = c.source();
    // Starts as VT_EMPTY, which is what lets the failure branch below see whether the destination
    // was touched.
    Variant result;
    EXPECT_EQ(VariantChangeType(&result, &source, 0, c.target), c.expected);
    // Decided by the expected code, not the actual one, so a null check is never called.
    if (c.expected == S_OK) {
        ASSERT_TRUE(c.check(result)) << "vt=" << result.vt;
    } else {
        EXPECT_EQ(result.vt, VT_EMPTY);  // a failed conversion leaves the destination alone
    }
}

INSTANTIATE_TEST_SUITE_P(Table, VariantConversion, ::testing::ValuesIn(kConversions),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Variant, AlphaBoolGivesWords) {
    Variant on(true);
    Variant result;
    // The flag is what changes the outcome: without it, the table expects the same value to become
    // "-1".
    ASSERT_EQ(VariantChangeType(&result, &on, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
    EXPECT_TRUE(isText(result, L"True"));
}

TEST(Variant, ByReferenceSourcesAreReadThrough) {
    LONG number = 17;
    Variant reference;
    reference.vt = VT_BYREF | VT_I4;
    // The VARIANT only points at the local number, which must outlive it.
    reference.plVal = &number;
    Variant result;
    ASSERT_EQ(VariantChangeType(&result, &reference, 0, VT_BSTR), S_OK);
    EXPECT_TRUE(isText(result, L"17"));

    Variant inner(L"簽");
    Variant byVariant;
    byVariant.vt = VT_BYREF | VT_VARIANT;
    byVariant.pvarVal = &inner;
    Variant copy;
    // Follows the pointer, so the copy has the inner value's type, VT_BSTR, and not the
    // by-reference type.
    ASSERT_EQ(VariantCopyInd(&copy, &byVariant), S_OK);
    ASSERT_TRUE(isText(copy, L"簽"));
    EXPECT_NE(copy.bstrVal, inner.bstrVal);  // a copy of its own
}

TEST(Variant, InPlaceCopyOfAValueLeavesItAsItIs) {
    Variant value(L"原值");
    BSTR held = value.bstrVal;
    // Source and destination are the same object, so clearing the destination first would free the
    // very string to be copied.
    ASSERT_EQ(VariantCopyInd(&value, &value), S_OK);
    EXPECT_EQ(value.vt, VT_BSTR);
    EXPECT_EQ(value.bstrVal, held);  // the same string, neither copied nor lost
    EXPECT_STREQ(value.bstrVal, L"原值");
}

TEST(Variant, InPlaceConversionReplacesTheValue) {
    Variant value(L"5");
    // The text has to be read before the destination is cleared, as both are the same VARIANT.
    ASSERT_EQ(VariantChangeType(&value, &value, 0, VT_I4), S_OK);
    EXPECT_EQ(value.vt, VT_I4);
    EXPECT_EQ(value.lVal, 5);
}

TEST(Variant, CopyIsDeepAndClearFreesTheCopy) {
    Variant original(L"複製");
    Variant copy(original);
    ASSERT_EQ(copy.vt, VT_BSTR);
    EXPECT_NE(copy.bstrVal, original.bstrVal);
    EXPECT_STREQ(copy.bstrVal, L"複製");
    // Cleared before the original is read again, so that a string shared by the two would show up
    // in the last check.
    copy.clear();
    EXPECT_EQ(copy.vt, VT_EMPTY);
    EXPECT_STREQ(original.bstrVal, L"複製");
}

// An object converts through its value property.
class ValueObject : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            *out = this;
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    // Only counts and never deletes, because the object lives on the test's stack.
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*,
                                     VARIANT* result, EXCEPINFO*, UINT*) override {
        // The flags are tested as a bit mask, so a property read combined with other flags is also
        // answered. Any other member is refused, which means a conversion succeeds only by asking
        // for the value property.
        if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET)) {
            return DISP_E_MEMBERNOTFOUND;
        }
        result->vt = VT_I4;
        result->lVal = 64;
        return S_OK;
    }
    // Starts at 1 for the test's own hold on the object.
    ULONG references = 1;
};

TEST(Variant, ObjectsConvertThroughTheirValueAndCopiesHoldAReference) {
    ValueObject object;
    Variant value;
    value.vt = VT_DISPATCH;
    value.pdispVal = &object;
    // Raises the count from 1 to 2. The copy below makes it 3, the end of its scope brings it back
    // to 2, and clearing value leaves 1. The conversions in between must therefore leave no
    // reference behind.
    object.AddRef();  // held by the VARIANT
    Variant result;
    ASSERT_EQ(VariantChangeType(&result, &value, 0, VT_BSTR), S_OK);
    EXPECT_TRUE(isText(result, L"64"));
    // With this flag the object's value property may not be read, so nothing is left to convert
    // from.
    EXPECT_EQ(VariantChangeType(&result, &value, VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
    {
        Variant copy(value);
        EXPECT_EQ(object.references, 3u);
    }
    EXPECT_EQ(object.references, 2u);
    value.clear();
    EXPECT_EQ(object.references, 1u);
}

}  // namespace

namespace {

TEST(Apartment, CountsPerThreadAndKeepsItsModel) {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // Asks for the same apartment model again. S_FALSE is still a success and adds to the count,
    // so it needs its own CoUninitialize.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    // A refused call adds nothing to the count, so two CoUninitialize calls balance the three
    // attempts. Had the count not reached zero, the multithreaded request after them would be
    // refused as well.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // a fresh start
    CoUninitialize();
}

}  // namespace
