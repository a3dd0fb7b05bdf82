#include "testing/control_page.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/page_site.h"
#include "platform/text.h"
#include "testing/environment.h"
#include "testing/tokensim_control.h"

namespace keystead::testing {

// Other types give a visible marker instead of an error, so a comparison with the expected text
// fails and shows why. A null BSTR counts as an empty string, as COM has it, and taking the length
// from SysStringLen keeps embedded NULs.
std::wstring Answer::text() const {
    if (value.vt != VT_BSTR) {
        return L"<no text>";
    }
    return value.bstrVal ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal))
                         : std::wstring();
}

// VariantCopy duplicates a string and adds a reference to an interface, so the argument owns its
// content apart from `any`. It also clears its destination first, so `value` must be a valid
// VARIANT by then.
Arg::Arg(const VARIANT& any) {
    EXPECT_EQ(VariantCopy(&value, &any), S_OK);
}

Arg Arg::flag(bool on) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    // VARIANT_TRUE is -1, not 1, so the bool can't simply be assigned.
    v.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
    return Arg(v);
}

// A failed lookup is recorded as a test failure but does not stop the caller: invoke() goes on
// with whatever id is left here, which starts out as DISPID_UNKNOWN.
DISPID ControlPage::id(const wchar_t* name) const {
    DISPID dispid = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    EXPECT_EQ(control_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid), S_OK)
        << "no member " << platform::toUtf8(name);
    return dispid;
}

Answer ControlPage::invoke(const wchar_t* name, WORD flags,
                           const std::vector<const VARIANT*>& arguments, UINT* argError) const {
    return invoke(id(name), flags, arguments, argError);
}

// Takes the arguments in call order and turns them round, because IDispatch wants the last one
// first: for (a, b), rgvarg[0] is b and rgvarg[1] is a. In a property put the new value is the
// last argument, so it lands in rgvarg[0], the place that the single named argument
// DISPID_PROPERTYPUT refers to.
Answer ControlPage::invoke(DISPID dispid, WORD flags, const std::vector<const VARIANT*>& arguments,
                           UINT* argError) const {
    // A plain VARIANT has no destructor, so dropping this vector releases nothing the caller still
    // owns.
    std::vector<VARIANT> reversed;
    for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) {
        reversed.push_back(**it);  // shallow: the caller keeps them
    }
    DISPID named = DISPID_PROPERTYPUT;
    // The comparison is exact: combined flags, such as a method call that is also a property get,
    // count as a call with a result.
    const bool put = flags == DISPATCH_PROPERTYPUT;
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), put ? &named : nullptr,
                      static_cast<UINT>(reversed.size()), put ? 1u : 0u};
    Answer answer;
    // A put has no result, so it passes no place for one. Exception details are not asked for, and
    // the test sees just the HRESULT. A position written to `argError` counts in the reversed
    // order: with two arguments, 0 means the last one.
    answer.hr = control_->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                                 put ? nullptr : &answer.value, nullptr, argError);
    return answer;
}

// The pointers refer to the elements of `arguments`, which outlive the call, so the values are not
// copied again.
Answer ControlPage::call(const wchar_t* name, const std::vector<Arg>& arguments) const {
    std::vector<const VARIANT*> pointers;
    for (const Arg& argument : arguments) {
        pointers.push_back(&argument.value);
    }
    return invoke(name, DISPATCH_METHOD, pointers);
}

ControlLibrary::ControlLibrary(const std::string& builtLibrary, bool withEToken) {
    namespace fs = std::filesystem;
    const fs::path built = fs::path(TestEnvironment::buildDir()) / "lib" / builtLibrary;
    static int installs = 0;
    directory_ = TestEnvironment::instance().makeDirectory(built.stem().string() + "-" +
                                                           std::to_string(installs++));
    path_ = directory_ + "/" + built.filename().string();
    fs::copy_file(built, path_, fs::copy_options::overwrite_existing);
    // The suite's libraries that the control finds beside itself, as in the
    // built and the installed directories.
    for (const fs::directory_entry& entry : fs::directory_iterator(built.parent_path())) {
        if (entry.is_symlink()) {
            fs::create_symlink(fs::canonical(entry.path()),
                               fs::path(directory_) / entry.path().filename());
        }
    }
    if (withEToken) {
        fs::copy_file(TokenSimControl::modulePath("etoken.dll"), directory_ + "/etoken.dll",
                      fs::copy_options::overwrite_existing);
    }
    EXPECT_EQ(runProgram(regsvrPath() + " /s " + path_), 0) << "registering " << path_;
}

// Both checks merely record a failure, so the returned pointer can be empty; siteIn() tests for
// that before using it.
com::ComPtr<IDispatch> ControlLibrary::create(const wchar_t* progId) {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK) << platform::toUtf8(progId);
    com::ComPtr<IDispatch> object;
    EXPECT_EQ(
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, object.putVoid()),
        S_OK);
    return object;
}

// The ASSERT macros need a void function and leave just that function: after a failure here the
// caller carries on unless it checks for one. IOleObject is tried first, and IObjectWithSite
// serves objects that lack it.
void siteIn(IDispatch* control, IOleClientSite* site) {
    ASSERT_TRUE(control);
    com::ComPtr<IOleObject> ole;
    if (SUCCEEDED(control->QueryInterface(IID_IOleObject, ole.putVoid())) && ole) {
        ASSERT_EQ(ole->SetClientSite(site), S_OK);
        return;
    }
    // A scriptable object is sited as the page host sites it.
    com::ComPtr<IObjectWithSite> withSite;
    ASSERT_EQ(control->QueryInterface(IID_IObjectWithSite, withSite.putVoid()), S_OK)
        << "the control can be sited neither as a control nor as an object";
    ASSERT_EQ(withSite->SetSite(site), S_OK);
}

// The local reference to the site goes away on return, so the site lives on through the references
// the control has taken.
void sitePage(IDispatch* control, const wchar_t* address) {
    com::ComPtr<IOleClientSite> site;
    ASSERT_EQ(com::createPageClientSite(address, site.put()), S_OK);
    siteIn(control, site.get());
}

void expectSafeForScripting(IObjectSafety* safety) {
    ASSERT_TRUE(safety);
    DWORD supported = 0;
    DWORD enabled = 0;
    ASSERT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    const DWORD both = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
    EXPECT_EQ(supported, both);
    EXPECT_EQ(enabled, both);
}

std::vector<std::wstring> messageBoxTexts(const UiOperator& op) {
    std::vector<std::wstring> texts;
    for (const auto& box : op.messageBoxes()) {
        texts.push_back(box.text);
    }
    return texts;
}

// std::system returns a wait status, not an exit code: on Linux an exit with 3 arrives as 768, and
// WEXITSTATUS brings back 3. A signal, or a shell that could not be started, gives -1.
int runProgram(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Collects standard output; standard error still goes wherever the test's own does. `status` may
// be null, and receives -1 when the pipe can't be opened or the command does not exit normally.
std::string runAndRead(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        if (status) {
            *status = -1;
        }
        return out;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    // Closing waits for the command to end, so it comes after the output has been read to its end.
    const int rc = ::pclose(pipe);
    if (status) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

std::string regsvrPath() {
    return TestEnvironment::buildDir() + "/bin/keystead-regsvr";
}

// Flattens the file so that order and repetition don't matter: "[A\B]" followed by @="x" gives the
// entries "A\B" and "A\B|@="x"". A file that can't be opened gives an empty set. KEYSTEAD_HOME
// must be set beforehand, which the TestEnvironment constructor does.
std::set<std::string> classesRoot() {
    std::ifstream in(std::string(std::getenv("KEYSTEAD_HOME")) + "/registry/HKEY_CLASSES_ROOT.reg");
    std::set<std::string> entries;
    std::string line;
    std::string section;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            // Drops the first and last characters, the two brackets.
            section = line.substr(1, line.size() - 2);
            entries.insert(section);
        } else {
            entries.insert(section + "|" + line);
        }
    }
    return entries;
}

// Lists section names as entries of their own beside their values, parents such as "CLSID"
// included, because classesRoot() adds an entry for each section header. The strings must match
// the file's text exactly, quotes included.
std::set<std::string> registrationKeys(const ClassRegistration& registration) {
    const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
    const std::string& id = registration.classId;
    const std::string& progId = registration.progId;
    const std::string& versionIndependent = registration.versionIndependentProgId;
    const std::string description = quoted(registration.description);
    const std::string k = "CLSID\\" + id;
    std::set<std::string> keys{
        progId,
        progId + "|@=" + description,
        progId + "\\CLSID",
        progId + "\\CLSID|@=" + quoted(id),
        versionIndependent,
        versionIndependent + "|@=" + description,
        versionIndependent + "\\CLSID",
        versionIndependent + "\\CLSID|@=" + quoted(id),
        versionIndependent + "\\CurVer",
        versionIndependent + "\\CurVer|@=" + quoted(progId),
        "CLSID",
        k,
        k + "|@=" + description,
        k + "\\ProgID",
        k + "\\ProgID|@=" + quoted(progId),
        k + "\\VersionIndependentProgID",
        k + "\\VersionIndependentProgID|@=" + quoted(versionIndependent),
        k + "\\Programmable",
        k + "\\InprocServer32",
        k + "\\InprocServer32|@=" + quoted(registration.libraryPath),
        k + "\\InprocServer32|\"ThreadingModel\"=\"Apartment\"",
        k + "\\TypeLib",
        k + "\\TypeLib|@=" + quoted(registration.typeLibId),
    };
    // Present just for classes registered as controls. With a library path of /d/a.so and bitmap
    // 101, the toolbox value reads "/d/a.so, 101".
    if (const auto& control = registration.control) {
        keys.insert({
            k + "\\Control",
            k + "\\ToolboxBitmap32",
            k + "\\ToolboxBitmap32|@=" +
                quoted(registration.libraryPath + ", " + std::to_string(control->toolboxBitmap)),
            k + "\\MiscStatus",
            k + "\\MiscStatus|@=\"0\"",
            k + "\\MiscStatus\\1",
            k + "\\MiscStatus\\1|@=" + quoted(std::to_string(control->miscStatus)),
            k + "\\Version",
            k + "\\Version|@=\"1.0\"",
        });
        if (control->insertable) {
            keys.insert(k + "\\Insertable");
        }
    }
    // The class refers to the application id, and a second key named after the module refers to
    // that same id.
    if (const auto& app = registration.appId) {
        keys.insert({
            k + "|\"AppID\"=" + quoted(app->id),
            "AppID",
            "AppID\\" + app->id,
            "AppID\\" + app->id + "|@=" + quoted(app->name),
            "AppID\\" + app->moduleKey,
            "AppID\\" + app->moduleKey + "|\"AppID\"=" + quoted(app->id),
        });
    }
    return keys;
}

}  // namespace keystead::testing
