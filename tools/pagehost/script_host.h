// The page: a script engine (MuJS) in which page script creates controls
// with `new ActiveXObject(progId)` and reaches their members through
// IDispatch by name, as a browser's script does.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace keystead::pagehost {

// Exit statuses of a run.
enum RunStatus : int {
    kRanToEnd = 0,
    kScriptFailed = 1,  // an exception the script did not catch
    kNotLoadable = 2,   // the script could not be read or does not parse
};

class ScriptHost {
public:
    struct Options {
        std::wstring pageAddress;  // empty: the controls' site has no moniker
        std::FILE* out = stdout;   // print()
        std::FILE* err = stderr;   // script errors
    };

    // Needs a COM apartment on the calling thread for as long as it lives.
    explicit ScriptHost(Options options);
    ~ScriptHost();
    ScriptHost(const ScriptHost&) = delete;
    ScriptHost& operator=(const ScriptHost&) = delete;

    // Runs a script's text; `fileName` names it in error messages. A page
    // that holds more than kDefaultMemoryBound (engine_memory.h) in the
    // engine ends with an error, and nothing more runs in it.
    RunStatus run(const std::string& fileName, const std::string& source);

    // Ends the page: closes and unsites its controls and releases every
    // object that script still holds. The destructor does it too.
    void close();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace keystead::pagehost
