// The control framework driven the way a page host drives a control: the
// test control library is registered with keystead-regsvr into the test's
// own registry, created by ProgID through CoCreateInstance, sited with a
// client site, and called through IDispatch by name and by DISPID.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com.h"
#include "platform/com_support.h"
#include "platform/control.h"
#include "platform/module.h"
#include "platform/page_site.h"
#include "platform/registry.h"
#include "testing/control_page.h"
#include "testing/environment.h"

namespace {

using keystead::com::Bstr;
using keystead::com::ComPtr;
using keystead::com::Variant;
using keystead::testing::TestEnvironment;

// CLSIDFromProgID must give back exactly this value for the test control. kClassKey and the
// registration tests spell the same ID as text, so they change together.
constexpr CLSID kClassId = {
    0x5E1D7A10, 0x3C2B, 0x4F6A, {0x9D, 0x1E, 0x7A, 0x2B, 0x3C, 0x4D, 0x5E, 0x01}};
// The interface ID under which the control hands out its dual interface. Tests that register a
// class without a library also use it as a type library ID, where any well-formed ID would do.
constexpr IID kInterfaceId = {
    0x5E1D7A10, 0x3C2B, 0x4F6A, {0x9D, 0x1E, 0x7A, 0x2B, 0x3C, 0x4D, 0x5E, 0x02}};
const char* const kClassKey = "CLSID\\{5E1D7A10-3C2B-4F6A-9D1E-7A2B3C4D5E01}";

// A scriptable object with no control keys, as the registration tests use it.
keystead::com::Registration plainScriptable() {
    return {
        .classId = kClassId,
        .typeLibId = kInterfaceId,
        .description = "PlainCtrl Class",
        .progId = "Plain.PlainCtrl.1",
        .versionIndependentProgId = "Plain.PlainCtrl",
    };
}

// Resolves symbolic links and relative parts, because the registration test compares this path
// letter by letter with the one stored under InprocServer32. If the file does not exist, realpath
// fails and leaves its buffer unusable, so the unresolved path is returned and the registration
// that follows reports the failure.
std::string libraryPath() {
    std::string path = TestEnvironment::buildDir() + "/lib/platform-test/libKeysteadTestCtrl.so";
    char absolute[PATH_MAX];
    return ::realpath(path.c_str(), absolute) ? absolute : path;
}

// Returns the tool's exit status, where 0 is success. The arguments are appended without quoting,
// which lets a test add a redirection but also means that a path with spaces would be split.
int regsvr(const std::string& arguments) {
    return keystead::testing::runProgram(keystead::testing::regsvrPath() + " " + arguments);
}

using keystead::testing::classesRoot;

// Calls a member by name with its arguments in source order.
class Caller {
public:
    // The pointer is borrowed without AddRef, so the object must outlive the Caller. A temporary
    // Caller for a single call is fine.
    explicit Caller(IDispatch* object) : object_(object) {}

    // A failed lookup is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value. The test then goes on with the DISPID the object left behind,
    // DISPID_UNKNOWN if it wrote nothing.
    DISPID id(const wchar_t* name) const {
        DISPID dispid = DISPID_UNKNOWN;
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        EXPECT_EQ(object_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid), S_OK)
            << "no member named " << Bstr(name).utf8();
        return dispid;
    }

    // IDispatch wants its arguments last to first, so the list is turned round before the call.
    // Split(text, head, length) becomes rgvarg[0] = length, [1] = head, [2] = text, and an
    // argError of 1 therefore means head. VARIANT has no destructor, so the shallow copies are
    // dropped without freeing the strings they point to.
    HRESULT invoke(DISPID dispid, WORD flags, std::initializer_list<const VARIANT*> arguments,
                   VARIANT* result = nullptr, UINT* argError = nullptr) const {
        std::vector<VARIANT> reversed;
        for (auto it = std::rbegin(arguments); it != std::rend(arguments); ++it) {
            reversed.push_back(**it);  // shallow: the caller keeps ownership
        }
        // COM requires a property put to pass its new value as a named argument with the ID
        // DISPID_PROPERTYPUT. The flags are compared for equality, so a combination such as method
        // plus property get sends its arguments as plain positional ones.
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(),
                          flags == DISPATCH_PROPERTYPUT ? &named : nullptr,
                          static_cast<UINT>(reversed.size()),
                          flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
        return object_->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result,
                               nullptr, argError);
    }

    // On failure argError receives an index into the reversed array, not the position in the
    // source order used here.
    HRESULT call(const wchar_t* name, std::initializer_list<const VARIANT*> arguments,
                 VARIANT* result = nullptr, UINT* argError = nullptr) const {
        return invoke(id(name), DISPATCH_METHOD, arguments, result, argError);
    }
    HRESULT get(const wchar_t* name, VARIANT* result) const {
        return invoke(id(name), DISPATCH_PROPERTYGET, {}, result);
    }
    HRESULT put(const wchar_t* name, const VARIANT& value) const {
        return invoke(id(name), DISPATCH_PROPERTYPUT, {&value});
    }

private:
    IDispatch* object_;
};

// The length comes from SysStringLen, so characters after an embedded NUL are kept. A null BSTR
// gives the marker text and not an empty string, so comparing the result with L"" also proves that
// a real, allocated string came back.
std::wstring textOf(const VARIANT& value) {
    return value.vt == VT_BSTR && value.bstrVal
               ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal))
               : std::wstring(L"<not a text>");
}

// Builds the by-reference argument a script engine passes for an [out] parameter; VT_I4 gives
// 0x4003. The type must match what target really points to, because the callee writes through it.
// Target stays the caller's and must outlive the call.
Variant byRef(VARTYPE type, void* target) {
    Variant reference;
    reference.vt = VT_BYREF | type;
    reference.byref = target;
    return reference;
}

// Gives a test a registered control library and a thread on which COM is initialised. The
// Registration tests do without this fixture because they control for themselves what is
// registered and when.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(regsvr("/s " + libraryPath()), 0);
        // S_OK, not S_FALSE, is demanded: S_FALSE would mean that an earlier test left COM
        // initialised on this thread.
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    // Runs after the test body has ended, so ComPtr locals have already released their objects
    // while COM was still initialised.
    void TearDown() override { CoUninitialize(); }

    // Goes from ProgID to class ID to object, as a page does. Failures are recorded with EXPECT
    // and may leave the returned pointer empty, so a caller that must stop then has to check it.
    ComPtr<IDispatch> create() {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(L"KeysteadTest.TestCtrl.1", &clsid), S_OK);
        EXPECT_TRUE(IsEqualCLSID(clsid, kClassId));
        ComPtr<IDispatch> object;
        EXPECT_EQ(
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, object.putVoid()),
            S_OK);
        return object;
    }

    // Finds the library's own answer to whether it may be unloaded. Loading it here adds one count
    // to a library that is already in memory and FreeLibrary takes that count away again. An
    // object must therefore have been created first, and the returned pointer must not be called
    // once CoFreeUnusedLibraries may have unloaded the library.
    LPFNCANUNLOADNOW canUnloadNow() {
        HMODULE module = LoadLibraryA(libraryPath().c_str());
        auto entry = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module, "DllCanUnloadNow"));
        FreeLibrary(module);  // the runtime's own load keeps it in memory
        return entry;
    }
};

// ---------------------------------------------------------------------------
// Registration

TEST(Registration, WritesAndRemovesExactlyTheClassKeys) {
    {
        // A key that does not belong to the control, to show that registering and unregistering
        // leave other entries alone.
        HKEY unrelated = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "Unrelated", 0, nullptr, 0, KEY_WRITE, nullptr,
                                  &unrelated, nullptr),
                  ERROR_SUCCESS);
        // The size counts the terminating NUL, so "me" takes 3 bytes.
        ASSERT_EQ(
            RegSetValueExA(unrelated, "Keep", 0, REG_SZ, reinterpret_cast<const BYTE*>("me"), 3),
            ERROR_SUCCESS);
        RegCloseKey(unrelated);
    }
    const std::string path = libraryPath();
    ASSERT_EQ(regsvr("/s " + path), 0);

    const std::string id = "{5E1D7A10-3C2B-4F6A-9D1E-7A2B3C4D5E01}";
    const std::string appId = "{5E1D7A10-3C2B-4F6A-9D1E-7A2B3C4D5E04}";
    const std::string k = std::string(kClassKey);
    // An entry without a bar is a key; "key|@=" shows its default value and "key|"Name"=" a named
    // one. The whole set is compared, so an extra key fails the test just as a missing one does.
    // Whoever adds a registry entry to the control must add it here as well.
    const std::set<std::string> expected{
        "Unrelated",
        "Unrelated|\"Keep\"=\"me\"",
        "KeysteadTest.TestCtrl.1",
        "KeysteadTest.TestCtrl.1|@=\"TestCtrl Class\"",
        "KeysteadTest.TestCtrl.1\\CLSID",
        "KeysteadTest.TestCtrl.1\\CLSID|@=\"" + id + "\"",
        "KeysteadTest.TestCtrl",
        "KeysteadTest.TestCtrl|@=\"TestCtrl Class\"",
        "KeysteadTest.TestCtrl\\CLSID",
        "KeysteadTest.TestCtrl\\CLSID|@=\"" + id + "\"",
        "KeysteadTest.TestCtrl\\CurVer",
        "KeysteadTest.TestCtrl\\CurVer|@=\"KeysteadTest.TestCtrl.1\"",
        "CLSID",
        k,
        k + "|@=\"TestCtrl Class\"",
        k + "|\"AppID\"=\"" + appId + "\"",
        k + "\\ProgID",
        k + "\\ProgID|@=\"KeysteadTest.TestCtrl.1\"",
        k + "\\VersionIndependentProgID",
        k + "\\VersionIndependentProgID|@=\"KeysteadTest.TestCtrl\"",
        k + "\\Programmable",
        k + "\\InprocServer32",
        k + "\\InprocServer32|@=\"" + path + "\"",
        k + "\\InprocServer32|\"ThreadingModel\"=\"Apartment\"",
        k + "\\Control",
        k + "\\Insertable",
        k + "\\ToolboxBitmap32",
        k + "\\ToolboxBitmap32|@=\"" + path + ", 102\"",
        k + "\\MiscStatus",
        k + "\\MiscStatus|@=\"0\"",
        k + "\\MiscStatus\\1",
        k + "\\MiscStatus\\1|@=\"132497\"",
        k + "\\TypeLib",
        k + "\\TypeLib|@=\"{5E1D7A10-3C2B-4F6A-9D1E-7A2B3C4D5E03}\"",
        k + "\\Version",
        k + "\\Version|@=\"1.0\"",
        "AppID",
        "AppID\\" + appId,
        "AppID\\" + appId + "|@=\"KeysteadTestCtrl\"",
        "AppID\\KeysteadTestCtrl.DLL",
        "AppID\\KeysteadTestCtrl.DLL|\"AppID\"=\"" + appId + "\"",
    };
    EXPECT_EQ(classesRoot(), expected);

    // Registering again changes nothing.
    ASSERT_EQ(regsvr("/s " + path), 0);
    EXPECT_EQ(classesRoot(), expected);

    // Unregistering removes the class, both ProgIDs and the application entries, but leaves the
    // shared parents CLSID and AppID in place, since other classes may have keys beneath them.
    ASSERT_EQ(regsvr("/u /s " + path), 0);
    EXPECT_EQ(classesRoot(),
              (std::set<std::string>{"Unrelated", "Unrelated|\"Keep\"=\"me\"", "CLSID", "AppID"}));
    // The tool takes its switches with a dash as well as a slash, and in capitals too.
    ASSERT_EQ(regsvr("-U -S " + path), 0);  // nothing left to remove is no failure
}

TEST(Registration, AScriptableObjectHasNoControlKeys) {
    const keystead::com::Registration scriptable = plainScriptable();
    ASSERT_EQ(keystead::com::registerServer(scriptable, "/opt/plain.so"), S_OK);
    const std::string k = kClassKey;
    std::set<std::string> keys;
    for (const std::string& entry : classesRoot()) {
        if (entry.rfind(k, 0) == 0 && entry.find('|') == std::string::npos) {
            keys.insert(entry.substr(k.size()));
        }
    }
    EXPECT_EQ(keys, (std::set<std::string>{"", "\\ProgID", "\\VersionIndependentProgID",
                                           "\\Programmable", "\\InprocServer32", "\\TypeLib"}));
    EXPECT_EQ(keystead::com::unregisterServer(scriptable), S_OK);
    EXPECT_EQ(classesRoot(), (std::set<std::string>{"CLSID"}));
}

TEST(Registration, AReaderNeverFindsTheClassMissingWhileItIsRegisteredAgain) {
    const keystead::com::Registration scriptable = plainScriptable();
    ASSERT_EQ(keystead::com::registerServer(scriptable, "/opt/plain.so"), S_OK);
    const std::string server = std::string(kClassKey) + "\\InprocServer32";
    std::atomic<bool> stop{false};
    int reads = 0;
    int misses = 0;
    std::thread reader([&] {
        while (!stop) {
            HKEY key = nullptr;
            if (RegOpenKeyExA(HKEY_CLASSES_ROOT, server.c_str(), 0, KEY_READ, &key) ==
                ERROR_SUCCESS) {
                RegCloseKey(key);
            } else {
                ++misses;
            }
            ++reads;
        }
    });
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(keystead::com::registerServer(scriptable, "/opt/plain.so"), S_OK);
    }
    stop = true;
    reader.join();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(misses, 0) << "of " << reads << " reads";
}

// The hive cannot grow (a full disk, here a file-size limit in a child
// process): registering again under a longer path fails and leaves the
// class registered as it was.
TEST(Registration, AFailedRegistrationLeavesThePreviousOneInPlace) {
    const keystead::com::Registration scriptable = plainScriptable();
    ASSERT_EQ(keystead::com::registerServer(scriptable, "/opt/plain.so"), S_OK);
    const std::set<std::string> before = classesRoot();
    struct stat hive {};
    ASSERT_EQ(
        ::stat(
            (std::string(std::getenv("KEYSTEAD_HOME")) + "/registry/HKEY_CLASSES_ROOT.reg").c_str(),
            &hive),
        0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(hive.st_size), static_cast<rlim_t>(hive.st_size)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const HRESULT hr =
            keystead::com::registerServer(scriptable, "/opt/" + std::string(200, 'p') + ".so");
        ::_exit(hr == SELFREG_E_CLASS ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the registration did not fail";
    EXPECT_EQ(classesRoot(), before);
}

// The exit codes tell the failures apart: 1 when no library is named, 3 for a path that cannot be
// loaded, 4 for a library that exists but is no control server. The first call discards the tool's
// output, as it has no /s to keep it quiet.
TEST(Registration, ToolReportsLibrariesItCannotUse) {
    EXPECT_EQ(regsvr(">/dev/null 2>&1"), 1);
    EXPECT_EQ(regsvr("/s /nowhere/libmissing.so"), 3);
    std::string plain = TestEnvironment::buildDir() + "/lib/platform-test/TestModule.Dll";
    EXPECT_EQ(regsvr("/s " + plain), 4);
}

// Relies on starting with a registry in which the control is not registered.
TEST(Registration, UnregisteredClassesAreNotFound) {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(L"KeysteadTest.TestCtrl.1", &clsid), CO_E_CLASSSTRING);
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(kClassId, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    CoUninitialize();
    // The same call as above now fails earlier: without COM initialised on the thread, the missing
    // class is not even looked up.
    EXPECT_EQ(CoCreateInstance(kClassId, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object),
              CO_E_NOTINITIALIZED);
}

// ---------------------------------------------------------------------------
// Dispatch

TEST_F(ControlTest, StringsRoundTripByNameWithNullAndEmptyKeptApart) {
    ComPtr<IDispatch> control = create();
    ASSERT_TRUE(control);
    Caller caller(control.get());

    // Mixes Chinese, umlauts and the euro sign, so that a conversion through a narrow character
    // set on the way in or out would show.
    Variant chinese(L"中文簽章測試：ÄÖ€");
    Variant result;
    ASSERT_EQ(caller.call(L"Echo", {&chinese}, &result), S_OK);
    EXPECT_EQ(textOf(result), L"中文簽章測試：ÄÖ€");

    Variant empty(L"");
    Variant emptyResult;
    ASSERT_EQ(caller.call(L"eCHO", {&empty}, &emptyResult), S_OK);  // names ignore case
    ASSERT_EQ(emptyResult.vt, VT_BSTR);
    ASSERT_NE(emptyResult.bstrVal, nullptr);
    EXPECT_EQ(SysStringLen(emptyResult.bstrVal), 0u);

    // COM lets a null BSTR stand for an empty string, but a page can tell the two apart. The
    // control must give null back as null, which is why bstrVal is checked directly and not
    // through textOf.
    Variant null;
    null.vt = VT_BSTR;
    null.bstrVal = nullptr;
    Variant nullResult;
    ASSERT_EQ(caller.call(L"Echo", {&null}, &nullResult), S_OK);
    EXPECT_EQ(nullResult.vt, VT_BSTR);
    EXPECT_EQ(nullResult.bstrVal, nullptr);

    // Echo takes a text, so the number is converted before the member sees it.
    Variant number(LONG{42});
    Variant numberText;
    ASSERT_EQ(caller.call(L"Echo", {&number}, &numberText), S_OK);
    EXPECT_EQ(textOf(numberText), L"42");
}

TEST_F(ControlTest, NumbersAndBooleansAreCoercedAsScriptsPassThem) {
    ComPtr<IDispatch> control = create();
    Caller caller(control.get());

    // A text that reads as a number is accepted for a LONG parameter: 2 + "40" is 42, not "240".
    Variant two(LONG{2});
    Variant forty(L"40");
    Variant sum;
    ASSERT_EQ(caller.call(L"Add", {&two, &forty}, &sum), S_OK);
    EXPECT_EQ(sum.vt, VT_I4);
    EXPECT_EQ(sum.lVal, 42);

    Variant yes(true);
    Variant one(LONG{1});
    Variant zero;
    ASSERT_EQ(caller.call(L"Add", {&yes, &one}, &zero), S_OK);
    EXPECT_EQ(zero.lVal, 0);  // true is -1

    // A non-zero number counts as true and is stored as such: 5 goes in and VARIANT_TRUE, which is
    // -1, comes out.
    Variant five(LONG{5});
    ASSERT_EQ(caller.put(L"Flag", five), S_OK);
    Variant flag;
    ASSERT_EQ(caller.get(L"Flag", &flag), S_OK);
    EXPECT_EQ(flag.vt, VT_BOOL);
    EXPECT_EQ(flag.boolVal, VARIANT_TRUE);

    // A root key such as 0x80000001 arrives from script as a real.
    Variant root;
    // 2147483649 is 0x80000001, two more than the largest LONG, so it does not fit VT_I4. It must
    // come back as the unsigned VT_UI4 with the same bits.
    root.vt = VT_R8;
    root.dblVal = 2147483649.0;
    ASSERT_EQ(caller.put(L"RootKey", root), S_OK);
    Variant rootBack;
    ASSERT_EQ(caller.get(L"RootKey", &rootBack), S_OK);
    EXPECT_EQ(rootBack.vt, VT_UI4);
    EXPECT_EQ(rootBack.ulVal, 0x80000001u);

    Variant name(L"名稱");
    ASSERT_EQ(caller.put(L"Name", name), S_OK);
    Variant nameBack;
    ASSERT_EQ(caller.get(L"name", &nameBack), S_OK);
    EXPECT_EQ(textOf(nameBack), L"名稱");

    // A VARIANT parameter receives the argument as it was passed.
    Variant typeText;
    // 11 is VT_BOOL: the argument keeps its type where a LONG parameter would have turned it into
    // -1.
    ASSERT_EQ(caller.call(L"TypeOf", {&yes}, &typeText), S_OK);
    EXPECT_EQ(textOf(typeText), L"vt=11");
    LONG referenced = 3;
    // The reference is resolved before the member sees it, so TypeOf reports 3 for VT_I4 and not
    // 0x4003.
    Variant reference = byRef(VT_I4, &referenced);
    Variant referencedType;  // Invoke writes the result without clearing what was there
    ASSERT_EQ(caller.call(L"TypeOf", {&reference}, &referencedType), S_OK);
    EXPECT_EQ(textOf(referencedType), L"vt=3");
}

// A switch given a VARIANT of any type: numbers convert, everything else is
// refused with DISP_E_TYPEMISMATCH, and nothing is dereferenced blindly.
TEST_F(ControlTest, SwitchesTakeNumbersAndRefuseEveryOtherType) {
    ComPtr<IDispatch> control = create();
    Caller caller(control.get());
    // VT_EMPTY belongs here because an argument left undefined by the script converts to 0.
    // VT_NULL and VT_BSTR do not, so a switch refuses even a text.
    const std::set<VARTYPE> numbers{VT_EMPTY, VT_I2,  VT_I4,  VT_R4, VT_R8,  VT_BOOL, VT_I1,
                                    VT_UI1,   VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT,  VT_UINT};
    std::vector<VARTYPE> types;
    // Walks through the whole range of basic types, including numbers in it that name no type, so
    // unknown values are tried too.
    for (VARTYPE type = 0; type <= VT_RECORD; ++type) {
        types.push_back(type);
    }
    for (VARTYPE type : {VT_ARRAY | VT_I4, VT_BYREF | VT_I4, VT_BYREF | VT_BSTR,
                         VT_BYREF | VT_VARIANT, VT_VECTOR | VT_UI1}) {
        types.push_back(static_cast<VARTYPE>(type));
    }
    for (VARTYPE type : types) {
        VARIANT value;
        // A plain VARIANT is used so that no destructor tries to free a value of a made-up type.
        // With its pointers null, a reference such as VT_BYREF | VT_I4 has to be refused with a
        // type mismatch; reading through it would crash the test.
        std::memset(&value, 0, sizeof value);  // every pointer NULL
        value.vt = type;
        HRESULT expected = numbers.count(type) ? S_OK : DISP_E_TYPEMISMATCH;
        EXPECT_EQ(caller.put(L"Flag", value), expected) << "vt=" << type;
        EXPECT_EQ(caller.put(L"RootKey", value), expected) << "vt=" << type;
    }
}

// Split writes the first character and the length through its two [out] references, while its own
// return value arrives in the result.
TEST_F(ControlTest, OutArgumentsAreWrittenThroughTheirReferences) {
    ComPtr<IDispatch> control = create();
    Caller caller(control.get());

    Variant text(L"中文");
    BSTR head = nullptr;
    LONG length = -1;
    Variant headRef = byRef(VT_BSTR, &head);
    Variant lengthRef = byRef(VT_I4, &length);
    Variant code;
    // For the two characters given, head becomes the first one, length 2, and the member's return
    // value 0.
    ASSERT_EQ(caller.call(L"Split", {&text, &headRef, &lengthRef}, &code), S_OK);
    EXPECT_STREQ(head, L"中");
    EXPECT_EQ(length, 2);
    EXPECT_EQ(code.lVal, 0);
    // The string written through the reference belongs to the caller.
    SysFreeString(head);

    // VARIANT references take the parameter's type.
    Variant headVariant;
    // Starts out as a text to show that the old content is replaced and the type changes to VT_I4.
    // A caller that passes a VARIANT by reference need not give it the right type beforehand.
    Variant lengthVariant(L"not yet");
    Variant headVariantRef = byRef(VT_VARIANT, &headVariant);
    Variant lengthVariantRef = byRef(VT_VARIANT, &lengthVariant);
    ASSERT_EQ(caller.call(L"Split", {&text, &headVariantRef, &lengthVariantRef}, &code), S_OK);
    EXPECT_EQ(textOf(headVariant), L"中");
    EXPECT_EQ(lengthVariant.vt, VT_I4);
    EXPECT_EQ(lengthVariant.lVal, 2);

    // The member's S_FALSE comes through; what it did not write stays.
    Variant null;
    null.vt = VT_BSTR;
    Variant keep(L"old");
    Variant keepRef = byRef(VT_VARIANT, &keep);
    LONG count = 7;
    Variant countRef = byRef(VT_I4, &count);
    // With a null text the member gives 1, which Invoke passes on as S_FALSE and also stores in
    // the result. S_FALSE counts as success for callers that test with SUCCEEDED. The old head and
    // count must survive, as nothing was written to them.
    ASSERT_EQ(caller.call(L"Split", {&null, &keepRef, &countRef}, &code), S_FALSE);
    EXPECT_EQ(code.lVal, 1);
    EXPECT_EQ(textOf(keep), L"old");
    EXPECT_EQ(count, 7);

    // An [out] argument that is not a reference.
    Variant plain(LONG{0});
    // Starts at a value no index here can have, so the check also shows that it was written.
    UINT argError = 99;
    EXPECT_EQ(caller.call(L"Split", {&text, &plain, &countRef}, &code, &argError),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argError, 1u);  // rgvarg index: arguments go last to first
}

TEST_F(ControlTest, WrongCallsGiveTheDispatchErrors) {
    ComPtr<IDispatch> control = create();
    Caller caller(control.get());

    DISPID dispid = 0;
    LPOLESTR missing[] = {const_cast<LPOLESTR>(L"NoSuchMember")};
    EXPECT_EQ(control->GetIDsOfNames(IID_NULL, missing, 1, 0, &dispid), DISP_E_UNKNOWNNAME);
    // The ID is set even on failure; it started at 0 here, so an untouched value would be noticed.
    EXPECT_EQ(dispid, DISPID_UNKNOWN);
    DISPID ids[2] = {};
    // The first name is the member and the names after it are its parameters. Add has DISPID 2; B
    // is its second parameter and gets 1, counted from 0 in source order, unlike the reversed
    // order of the arguments. Parameter names ignore case as well.
    LPOLESTR withParameter[] = {const_cast<LPOLESTR>(L"add"), const_cast<LPOLESTR>(L"B")};
    ASSERT_EQ(control->GetIDsOfNames(IID_NULL, withParameter, 2, 0, ids), S_OK);
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(ids[1], 1);

    Variant one(LONG{1});
    Variant result;
    EXPECT_EQ(caller.invoke(77, DISPATCH_METHOD, {}, &result), DISP_E_MEMBERNOTFOUND);
    // DISPID 2 exists but is the method Add, so a property put finds no member that fits.
    EXPECT_EQ(caller.invoke(2, DISPATCH_PROPERTYPUT, {&one}), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(caller.invoke(8, DISPATCH_PROPERTYPUT, {&one}), DISP_E_MEMBERNOTFOUND);  // get only
    EXPECT_EQ(caller.call(L"Add", {&one}, &result), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(caller.call(L"Add", {&one, &one, &one}, &result), DISP_E_BADPARAMCOUNT);
    Variant words(L"abc");
    UINT argError = 99;
    // The bad value is the first of two arguments, which makes it index 1 in the reversed array;
    // the overflowing second argument below is index 0.
    EXPECT_EQ(caller.call(L"Add", {&words, &one}, &result, &argError), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argError, 1u);
    // The text is a valid number but larger than 2147483647, so the error is an overflow and not a
    // type mismatch.
    Variant huge(L"99999999999");
    EXPECT_EQ(caller.call(L"Add", {&one, &huge}, &result, &argError), DISP_E_OVERFLOW);
    EXPECT_EQ(argError, 0u);
    // RootKey is unsigned, and -1 must not quietly wrap round to 0xFFFFFFFF.
    Variant negative(LONG{-1});
    EXPECT_EQ(caller.put(L"RootKey", negative), DISP_E_OVERFLOW);

    // Invoke's interface ID argument is reserved and must be IID_NULL; another one is refused
    // before the arguments matter.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(
        control->Invoke(1, IID_IDispatch, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
        DISP_E_UNKNOWNINTERFACE);
    // None of the failed calls above may have written to the result they shared.
    EXPECT_EQ(result.vt, VT_EMPTY);
}

TEST_F(ControlTest, MembersAnswerByDispidAndThroughTheDualInterfaceTable) {
    ComPtr<IDispatch> control = create();
    Caller caller(control.get());
    Variant text(L"序");
    Variant result;
    // Script engines send both flags when they cannot tell a method call from reading a property
    // with arguments, so a method has to answer to the combination.
    ASSERT_EQ(caller.invoke(1, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {&text}, &result), S_OK);
    EXPECT_EQ(textOf(result), L"序");

    // A client that only knows COM's binary layout: slot 3 of IDispatch is
    // GetTypeInfoCount, slot 7 the interface's first member (Echo).
    ComPtr<IUnknown> dual;
    ASSERT_EQ(control.queryInterface(kInterfaceId, dual), S_OK);
    // The first word of a COM object points to its table of functions. IUnknown takes slots 0 to 2
    // and IDispatch 3 to 6, so the control's own members begin at 7. Moving a member within the
    // interface changes its slot and breaks clients that were built against this layout.
    auto** vtable = *reinterpret_cast<void***>(dual.get());
    using GetTypeInfoCountFn = HRESULT (*)(void*, UINT*);
    using EchoFn = HRESULT (*)(void*, BSTR, BSTR*);
    UINT count = 5;
    EXPECT_EQ(reinterpret_cast<GetTypeInfoCountFn>(vtable[3])(dual.get(), &count), S_OK);
    // No type information is offered, so clients have to look up names through GetIDsOfNames.
    EXPECT_EQ(count, 0u);
    Bstr input(L"表");
    BSTR output = nullptr;
    // This path has no VARIANTs and no conversion: the BSTR goes in directly and a new one comes
    // back, which the caller frees. The input stays with Bstr.
    ASSERT_EQ(reinterpret_cast<EchoFn>(vtable[7])(dual.get(), input.get(), &output), S_OK);
    EXPECT_STREQ(output, L"表");
    SysFreeString(output);
}

TEST_F(ControlTest, GuardTurnsAnExceptionIntoTheMembersOwnResult) {
    ComPtr<IDispatch> control = create();
    Caller caller(control.get());
    Variant code;
    // The exception must not cross the COM boundary. The call reports S_FALSE, the value 99
    // arrives as the member's result, and LastErrorStr then tells which member failed.
    EXPECT_EQ(caller.call(L"Fail", {}, &code), S_FALSE);
    EXPECT_EQ(code.lVal, 99);
    Variant text;
    ASSERT_EQ(caller.get(L"LastErrorStr", &text), S_OK);
    EXPECT_EQ(textOf(text), L"CTestCtrl::Fail -> Unknown error");
}

// An exception inside the class factory's export ends there as an HRESULT,
// as in the other exports; it never reaches the caller, who knows only C.
TEST(ControlExports, AnExceptionInDllGetClassObjectBecomesAnHresult) {
    HMODULE module = LoadLibraryA(libraryPath().c_str());
    ASSERT_NE(module, nullptr);
    auto getClassObject =
        reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    ASSERT_NE(getClassObject, nullptr);
    ::setenv("KEYSTEAD_TEST_CTRL_NO_REGISTRATION", "1", 1);
    void* factory = reinterpret_cast<void*>(1);
    HRESULT hr = S_OK;
    EXPECT_NO_THROW(hr = getClassObject(kClassId, IID_IClassFactory, &factory));
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(factory, nullptr);
    ::unsetenv("KEYSTEAD_TEST_CTRL_NO_REGISTRATION");
    ASSERT_EQ(getClassObject(kClassId, IID_IClassFactory, &factory), S_OK);
    static_cast<IClassFactory*>(factory)->Release();
    FreeLibrary(module);
}

// ---------------------------------------------------------------------------
// Identity, safety, lifetime

TEST_F(ControlTest, ObjectSafetyIsReportedAndAccepted) {
    ComPtr<IDispatch> control = create();
    ComPtr<IObjectSafety> safety;
    ASSERT_EQ(control.queryInterface(IID_IObjectSafety, safety), S_OK);
    ASSERT_NO_FATAL_FAILURE(keystead::testing::expectSafeForScripting(safety.get()));
    const DWORD both = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, both, both), S_OK);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACE_USES_DISPEX,
                                                INTERFACE_USES_DISPEX),
              E_FAIL);
    DWORD supported = 0;
    DWORD enabled = 0;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IClassFactory, &supported, &enabled),
              E_NOINTERFACE);

    // One identity: every interface answers the same IUnknown.
    ComPtr<IUnknown> fromDispatch;
    ComPtr<IUnknown> fromSafety;
    ASSERT_EQ(control.queryInterface(IID_IUnknown, fromDispatch), S_OK);
    ASSERT_EQ(safety.queryInterface(IID_IUnknown, fromSafety), S_OK);
    EXPECT_EQ(fromDispatch.get(), fromSafety.get());
    ComPtr<IUnknown> none;
    EXPECT_EQ(control.queryInterface(IID_IClassFactory, none), E_NOINTERFACE);
}

// Follows the two things that keep the library in memory: live objects, with the class factory
// among them, and locks taken through LockServer.
TEST_F(ControlTest, CanUnloadOnlyWithoutObjectsAndLocks) {
    // Declared outside the block because it is called again after the control is gone. The library
    // is still loaded at that point, since nothing has asked for unused libraries to be freed.
    LPFNCANUNLOADNOW canUnload = nullptr;
    {
        ComPtr<IDispatch> control = create();
        canUnload = canUnloadNow();
        ASSERT_NE(canUnload, nullptr);
        EXPECT_EQ(canUnload(), S_FALSE);
    }
    EXPECT_EQ(canUnload(), S_OK);

    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(kClassId, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               factory.putVoid()),
              S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    // The lock belongs to the library and not to this factory, so it remains after the factory is
    // released. A new factory object can take it off again below.
    factory.reset();
    EXPECT_EQ(canUnload(), S_FALSE);  // locked
    ASSERT_EQ(CoGetClassObject(kClassId, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               factory.putVoid()),
              S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(canUnload(), S_FALSE);  // the factory itself is alive
    factory.reset();
    EXPECT_EQ(canUnload(), S_OK);

    // Once unloaded, the next creation loads the library again.
    CoFreeUnusedLibraries();
    ComPtr<IDispatch> again = create();
    ASSERT_TRUE(again);
    Variant text(L"再");
    Variant result;
    ASSERT_EQ(Caller(again.get()).call(L"Echo", {&text}, &result), S_OK);
    EXPECT_EQ(textOf(result), L"再");

    void* object = nullptr;
    EXPECT_EQ(
        CoGetClassObject(IID_IDispatch, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &object),
        REGDB_E_CLASSNOTREG);
}

// An outer object that aggregates the control and exposes its IDispatch.
class Outer final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** result) override {
        if (riid == IID_IUnknown) {
            *result = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        if (riid == IID_IDispatch && inner) {
            // The inner unknown hands out the control's IDispatch, whose AddRef goes to the outer
            // object; that is why no reference is added here.
            return inner->QueryInterface(riid, result);
        }
        *result = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }

    ULONG references = 1;
    // Filled in by CoCreateInstance with the control's own, non-delegating unknown. It carries one
    // reference, which the test releases by hand.
    IUnknown* inner = nullptr;
};

TEST_F(ControlTest, AggregatedObjectDelegatesItsIdentityToTheOuterObject) {
    Outer outer;
    void* refused = nullptr;
    // COM lets an outer object ask for nothing but IUnknown at creation, because it needs the
    // non-delegating unknown to control the inner object's life. Another interface is refused.
    EXPECT_EQ(CoCreateInstance(kClassId, &outer, CLSCTX_INPROC_SERVER, IID_IDispatch, &refused),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(refused, nullptr);

    ASSERT_EQ(CoCreateInstance(kClassId, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&outer.inner)),
              S_OK);
    // A reference back to the outer object would form a cycle, and neither of the two could ever
    // be destroyed.
    EXPECT_EQ(outer.references, 1u);  // the inner object holds no reference on the outer one

    IDispatch* dispatch = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
    EXPECT_EQ(outer.references, 2u);  // counted on the outer object
    IUnknown* identity = nullptr;
    // Asking the inner IDispatch for IUnknown leads to the outer object, so a client cannot tell
    // that two objects are at work. This takes the outer count to 3, and the two releases bring it
    // back to 1.
    ASSERT_EQ(dispatch->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    identity->Release();

    Caller caller(dispatch);
    Variant text(L"聚合");
    Variant result;
    ASSERT_EQ(caller.call(L"Echo", {&text}, &result), S_OK);
    EXPECT_EQ(textOf(result), L"聚合");
    dispatch->Release();
    EXPECT_EQ(outer.references, 1u);

    // The inner unknown answers for itself.
    IUnknown* innerSelf = nullptr;
    // This one pointer must not delegate. If it did, the outer object would get itself back and
    // could no longer reach or release the inner one.
    ASSERT_EQ(outer.inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&innerSelf)),
              S_OK);
    EXPECT_EQ(innerSelf, outer.inner);
    innerSelf->Release();

    LPFNCANUNLOADNOW canUnload = canUnloadNow();
    EXPECT_EQ(canUnload(), S_FALSE);
    // The last reference on the inner object. The interfaces obtained from it had to be released
    // before, since they point into the object that is destroyed here.
    EXPECT_EQ(outer.inner->Release(), 0u);
    outer.inner = nullptr;
    EXPECT_EQ(canUnload(), S_OK);
}

// ---------------------------------------------------------------------------
// Client site and page address

class PageMoniker final : public IMoniker {
public:
    explicit PageMoniker(std::wstring name) : name_(std::move(name)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** result) override {
        if (riid == IID_IUnknown || riid == IID_IMoniker) {
            *result = this;
            AddRef();
            return S_OK;
        }
        *result = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsDirty() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Load(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Save(IStream*, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BindToObject(IBindCtx*, IMoniker*, REFIID, void**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE BindToStorage(IBindCtx*, IMoniker*, REFIID, void**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ComposeWith(IMoniker*, BOOL, IMoniker**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Enum(BOOL, IEnumMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsEqual(IMoniker*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Hash(DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsRunning(IBindCtx*, IMoniker*, IMoniker*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Inverse(IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CommonPrefixWith(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RelativePathTo(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
    // The name is handed over in memory from CoTaskMemAlloc, which the caller must free with
    // CoTaskMemFree. The one extra character holds the terminating NUL: a name of 10 characters
    // takes room for 11.
    HRESULT STDMETHODCALLTYPE GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* name) override {
        *name = static_cast<LPOLESTR>(CoTaskMemAlloc((name_.size() + 1) * sizeof(OLECHAR)));
        std::wmemcpy(*name, name_.c_str(), name_.size() + 1);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG*,
                                               IMoniker**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE IsSystemMoniker(DWORD*) override { return E_NOTIMPL; }

    ULONG references = 1;

private:
    std::wstring name_;
};

// A client site that hands out one fixed moniker and notes how it was asked. Like the moniker it
// lives on the stack and counts references without deleting itself.
class PageSite final : public IOleClientSite {
public:
    explicit PageSite(PageMoniker* moniker) : moniker_(moniker) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** result) override {
        if (riid == IID_IUnknown || riid == IID_IOleClientSite) {
            *result = this;
            AddRef();
            return S_OK;
        }
        *result = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    HRESULT STDMETHODCALLTYPE SaveObject() override { return E_NOTIMPL; }
    // The request is recorded before the outcome is decided, so failed ones are seen too. Without
    // a moniker the out pointer becomes null along with the error; otherwise the caller gets a
    // reference of its own, which it must release.
    HRESULT STDMETHODCALLTYPE GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) override {
        asked.emplace_back(assign, which);
        *moniker = moniker_;
        if (!moniker_) {
            return E_NOTIMPL;
        }
        moniker_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer**) override { return E_NOINTERFACE; }
    HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }

    ULONG references = 1;
    // The assign and which arguments of the GetMoniker calls, in the order in which they came.
    std::vector<std::pair<DWORD, DWORD>> asked;

private:
    // Borrowed and may be null; the test keeps the moniker alive longer than the site.
    PageMoniker* moniker_;
};

TEST_F(ControlTest, PageAddressComesFromTheSitesContainerMoniker) {
    // Both are declared outside the block that holds the control, because the control releases its
    // site when it is destroyed.
    PageMoniker moniker(L"https://bank.example/網銀/sign.html?x=1");
    PageSite site(&moniker);
    {
        ComPtr<IDispatch> control = create();
        Caller caller(control.get());
        Variant address;
        ASSERT_EQ(caller.get(L"PageAddress", &address), S_OK);
        EXPECT_EQ(textOf(address), L"");  // not sited yet

        ComPtr<IOleObject> ole;
        ASSERT_EQ(control.queryInterface(IID_IOleObject, ole), S_OK);
        ASSERT_EQ(ole->SetClientSite(&site), S_OK);
        IOleClientSite* back = nullptr;
        ASSERT_EQ(ole->GetClientSite(&back), S_OK);
        EXPECT_EQ(back, &site);
        // GetClientSite adds a reference for its caller; keeping it would spoil the final count of
        // 1.
        back->Release();
        CLSID classId{};
        ASSERT_EQ(ole->GetUserClassID(&classId), S_OK);
        EXPECT_TRUE(IsEqualCLSID(classId, kClassId));
        DWORD misc = 0;
        ASSERT_EQ(ole->GetMiscStatus(DVASPECT_CONTENT, &misc), S_OK);
        // The same number as the registry value under MiscStatus\1, which a host may read without
        // creating the control; the two must agree.
        EXPECT_EQ(misc, 132497u);

        Variant sited;
        ASSERT_EQ(caller.get(L"PageAddress", &sited), S_OK);
        EXPECT_EQ(textOf(sited), L"https://bank.example/網銀/sign.html?x=1");
        // Setting the site and reading the address once made a single request between them.
        ASSERT_EQ(site.asked.size(), 1u);
        EXPECT_EQ(site.asked[0].first, static_cast<DWORD>(OLEGETMONIKER_TEMPFORUSER));
        EXPECT_EQ(site.asked[0].second, static_cast<DWORD>(OLEWHICHMK_CONTAINER));
        EXPECT_EQ(moniker.references, 1u);  // released after use
        // How many references the control takes is left open; what counts is that it holds at
        // least one while sited.
        EXPECT_GT(site.references, 1u);     // held by the control
    }
    EXPECT_EQ(site.references, 1u);  // released with the control
}

TEST_F(ControlTest, ASiteWithoutMonikerGivesAnEmptyAddress) {
    PageSite site(nullptr);
    ComPtr<IDispatch> control = create();
    ComPtr<IOleObject> ole;
    ASSERT_EQ(control.queryInterface(IID_IOleObject, ole), S_OK);
    ASSERT_EQ(ole->SetClientSite(&site), S_OK);
    Variant address;
    ASSERT_EQ(Caller(control.get()).get(L"PageAddress", &address), S_OK);
    EXPECT_EQ(textOf(address), L"");
    // Taking the site away must release it at once, while the control is still alive.
    ASSERT_EQ(ole->SetClientSite(nullptr), S_OK);
    EXPECT_EQ(site.references, 1u);
    // The helper can be called without a site and then gives an empty text as well.
    EXPECT_EQ(keystead::com::containerDisplayName(nullptr), L"");
}

// Runs the control against the page site that the platform itself provides, with a normal address,
// an empty one and a null one, which must act like the empty one.
TEST_F(ControlTest, ThePlatformsPageSiteGivesItsAddressToTheControl) {
    struct Case {
        const wchar_t* address;
        const wchar_t* expected;
    };
    for (const Case& c : {Case{L"http://127.0.0.1:8080/頁面", L"http://127.0.0.1:8080/頁面"},
                          Case{L"", L""}, Case{nullptr, L""}}) {
        IOleClientSite* site = nullptr;
        ASSERT_EQ(keystead::com::createPageClientSite(c.address, &site), S_OK);
        // A non-null starting value, never followed, so the check below proves that a refused
        // request clears the out pointer.
        IMoniker* other = reinterpret_cast<IMoniker*>(1);
        EXPECT_EQ(site->GetMoniker(OLEGETMONIKER_ONLYIFTHERE, OLEWHICHMK_OBJFULL, &other),
                  E_NOTIMPL);
        EXPECT_EQ(other, nullptr);
        {
            ComPtr<IDispatch> control = create();
            ComPtr<IOleObject> ole;
            ASSERT_EQ(control.queryInterface(IID_IOleObject, ole), S_OK);
            ASSERT_EQ(ole->SetClientSite(site), S_OK);
            Variant address;
            ASSERT_EQ(Caller(control.get()).get(L"PageAddress", &address), S_OK);
            EXPECT_EQ(textOf(address), c.expected);
        }
        // Release returns the remaining count. 0 shows that the test held the last reference, so
        // neither the control nor reading the address kept one.
        EXPECT_EQ(site->Release(), 0u);  // the control let go of it
    }
}

// A client that knows COM only as tables of function pointers finds every
// member in the slot that COM gives it (IUnknown's three first).
template <class Function>
Function vtableSlot(void* object, std::size_t index) {
    return reinterpret_cast<Function>((*static_cast<void***>(object))[index]);
}

// Calls the members through raw table slots, so that a method declared in the wrong order fails
// here even though C++ callers built from the same headers would never notice.
TEST_F(ControlTest, AClientFindsTheMembersInTheirStandardVtableSlots) {
    using QueryInterfaceFn = HRESULT (*)(void*, REFIID, void**);
    using ReleaseFn = ULONG (*)(void*);
    CLSID clsid{};
    // Uses the ProgID without a version, while create() uses the one with it; both must lead to
    // the same class.
    ASSERT_EQ(CLSIDFromProgID(L"KeysteadTest.TestCtrl", &clsid), S_OK);
    void* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &factory),
              S_OK);
    void* control = nullptr;  // IClassFactory: CreateInstance 3, LockServer 4
    ASSERT_EQ(vtableSlot<HRESULT (*)(void*, IUnknown*, REFIID, void**)>(factory, 3)(
                  factory, nullptr, IID_IDispatch, &control),
              S_OK);
    EXPECT_EQ(vtableSlot<HRESULT (*)(void*, BOOL)>(factory, 4)(factory, TRUE), S_OK);
    // Undoes the lock just taken, which would otherwise keep the library loaded for the tests that
    // follow in this process.
    EXPECT_EQ(vtableSlot<HRESULT (*)(void*, BOOL)>(factory, 4)(factory, FALSE), S_OK);
    // Slot 2 is Release. The control does not depend on the factory that made it and stays usable.
    vtableSlot<ReleaseFn>(factory, 2)(factory);

    // IDispatch: GetTypeInfoCount 3, GetIDsOfNames 5, Invoke 6.
    UINT typeInfos = 9;
    EXPECT_EQ(vtableSlot<HRESULT (*)(void*, UINT*)>(control, 3)(control, &typeInfos), S_OK);
    EXPECT_EQ(typeInfos, 0u);
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"Echo")};
    DISPID echo = DISPID_UNKNOWN;
    ASSERT_EQ(vtableSlot<HRESULT (*)(void*, REFIID, LPOLESTR*, UINT, LCID, DISPID*)>(control, 5)(
                  control, IID_NULL, names, 1, LOCALE_USER_DEFAULT, &echo),
              S_OK);
    Variant argument(L"槽");
    // A single argument needs no reversing, and a method call has no named ones.
    DISPPARAMS params{&argument, nullptr, 1, 0};
    Variant result;
    ASSERT_EQ((vtableSlot<HRESULT (*)(void*, DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*,
                                      EXCEPINFO*, UINT*)>(control, 6)(
                  control, echo, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                  nullptr, nullptr)),
              S_OK);
    EXPECT_EQ(textOf(result), L"槽");

    // IObjectSafety: GetInterfaceSafetyOptions 3, SetInterfaceSafetyOptions 4.
    void* safety = nullptr;
    ASSERT_EQ(vtableSlot<QueryInterfaceFn>(control, 0)(control, IID_IObjectSafety, &safety), S_OK);
    DWORD supported = 0;
    DWORD enabled = 0;
    EXPECT_EQ(vtableSlot<HRESULT (*)(void*, REFIID, DWORD*, DWORD*)>(safety, 3)(
                  safety, IID_IDispatch, &supported, &enabled),
              S_OK);
    EXPECT_EQ(supported,
              DWORD{INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA});
    EXPECT_EQ(vtableSlot<HRESULT (*)(void*, REFIID, DWORD, DWORD)>(safety, 4)(safety, IID_IDispatch,
                                                                              supported, supported),
              S_OK);
    vtableSlot<ReleaseFn>(safety, 2)(safety);

    // IOleClientSite: GetMoniker 4; IMoniker: GetDisplayName 20, IsSystemMoniker 22.
    IOleClientSite* siteObject = nullptr;
    ASSERT_EQ(keystead::com::createPageClientSite(L"https://bank.example/槽.html", &siteObject),
              S_OK);
    void* site = siteObject;
    void* moniker = nullptr;
    // The moniker comes with a reference of its own, which is given back through slot 2 once its
    // name has been read.
    ASSERT_EQ(vtableSlot<HRESULT (*)(void*, DWORD, DWORD, void**)>(site, 4)(
                  site, OLEGETMONIKER_TEMPFORUSER, OLEWHICHMK_CONTAINER, &moniker),
              S_OK);
    LPOLESTR displayName = nullptr;
    ASSERT_EQ(vtableSlot<HRESULT (*)(void*, IBindCtx*, IMoniker*, LPOLESTR*)>(moniker, 20)(
                  moniker, nullptr, nullptr, &displayName),
              S_OK);
    EXPECT_STREQ(displayName, L"https://bank.example/槽.html");
    CoTaskMemFree(displayName);
    DWORD kind = 99;
    EXPECT_EQ(vtableSlot<HRESULT (*)(void*, DWORD*)>(moniker, 22)(moniker, &kind), S_OK);
    EXPECT_EQ(kind, 6u);  // MKSYS_URLMONIKER
    vtableSlot<ReleaseFn>(moniker, 2)(moniker);

    // IOleObject: SetClientSite 3, GetClientSite 4, GetUserClassID 15, GetMiscStatus 22.
    void* ole = nullptr;
    ASSERT_EQ(vtableSlot<QueryInterfaceFn>(control, 0)(control, IID_IOleObject, &ole), S_OK);
    ASSERT_EQ(vtableSlot<HRESULT (*)(void*, void*)>(ole, 3)(ole, site), S_OK);
    void* back = nullptr;
    ASSERT_EQ(vtableSlot<HRESULT (*)(void*, void**)>(ole, 4)(ole, &back), S_OK);
    EXPECT_EQ(back, site);
    vtableSlot<ReleaseFn>(back, 2)(back);
    CLSID classId{};
    ASSERT_EQ(vtableSlot<HRESULT (*)(void*, CLSID*)>(ole, 15)(ole, &classId), S_OK);
    EXPECT_TRUE(IsEqualCLSID(classId, kClassId));
    DWORD misc = 0;
    ASSERT_EQ(vtableSlot<HRESULT (*)(void*, DWORD, DWORD*)>(ole, 22)(ole, DVASPECT_CONTENT, &misc),
              S_OK);
    EXPECT_EQ(misc, 132497u);
    Variant address;
    ASSERT_EQ(Caller(static_cast<IDispatch*>(control)).get(L"PageAddress", &address), S_OK);
    EXPECT_EQ(textOf(address), L"https://bank.example/槽.html");
    // The control lets go of the site here, so the test's reference is the last one when the site
    // is released at the end.
    ASSERT_EQ(vtableSlot<HRESULT (*)(void*, void*)>(ole, 3)(ole, nullptr), S_OK);
    vtableSlot<ReleaseFn>(ole, 2)(ole);

    // Both counts must reach 0 here. The IObjectSafety and IOleObject pointers share the control's
    // count and were released before, and a reference missed in any step above would show up as a
    // remainder.
    EXPECT_EQ(vtableSlot<ReleaseFn>(control, 2)(control), 0u);
    EXPECT_EQ(vtableSlot<ReleaseFn>(site, 2)(site), 0u);
}

// ---------------------------------------------------------------------------
// Tables that contradict themselves are refused when they are built

struct Plain {
    HRESULT get(LONG* value) { return *value = 1, S_OK; }
    HRESULT put(LONG) { return S_OK; }
    HRESULT take(BSTR, LONG*) { return S_OK; }
};

// A mistake in a dispatch table throws std::logic_error while the table or one of its entries is
// built, so it comes to light at once and not when a page happens to call the member.
TEST(DispatchTable, ContradictionsAreRefused) {
    using M = keystead::com::Members<Plain>;
    using keystead::com::DispatchTable;
    EXPECT_THROW(DispatchTable({M::get<&Plain::get>(1, "A"), M::put<&Plain::put>(1, "B")}),
                 std::logic_error);  // one DISPID, two names
    // A DISPID may have one getter and one setter, but not two getters.
    EXPECT_THROW(DispatchTable({M::get<&Plain::get>(1, "A"), M::get<&Plain::get>(1, "A")}),
                 std::logic_error);
    // A method and a property cannot share a DISPID either, since a call with both flags set could
    // mean one or the other.
    EXPECT_THROW(DispatchTable({M::method<&Plain::take>(1, "A"), M::get<&Plain::get>(1, "A")}),
                 std::logic_error);
    // From here to the setter check the entry itself throws, before any table exists. The notes in
    // brackets must agree with the C++ type: a getter's pointer cannot be [in], and a BSTR passed
    // by value cannot be [out] or [bool].
    EXPECT_THROW(M::get<&Plain::get>(1, "A", {"[in] pVal"}), std::logic_error);
    EXPECT_THROW(M::method<&Plain::take>(1, "A", {"[out] text"}), std::logic_error);
    EXPECT_THROW(M::method<&Plain::take>(1, "A", {"[bool] text"}), std::logic_error);
    EXPECT_THROW(M::method<&Plain::take>(1, "A", {"[optional] text"}), std::logic_error);
    // A setter takes a single value, and take has two parameters.
    EXPECT_THROW(M::put<&Plain::take>(1, "A"), std::logic_error);
    // The valid counterpart: a getter and a setter may share a DISPID, and "A" and "a" count as
    // the same name because names ignore case.
    EXPECT_NO_THROW(DispatchTable({M::get<&Plain::get>(1, "A"), M::put<&Plain::put>(1, "a")}));
}

}  // namespace
