// keystead-pagehost: runs a page script as a browser would host it, with the
// controls' dialogs answered from a file. See README.md.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "answers.h"
#include "answers_operator.h"
#include "file_text.h"
#include "platform/com.h"
#include "platform/text.h"
#include "platform/ui_backend.h"
#include "script_host.h"

namespace {

using keystead::pagehost::Answers;
using keystead::pagehost::AnswersError;
using keystead::pagehost::AnswersOperator;
using keystead::pagehost::ScriptHost;

// Also returned when the answers file cannot be used or COM does not start.
constexpr int kUsage = 3;
constexpr int kNoDisplay = 4;

constexpr const char* kUsageText =
    "usage: keystead-pagehost [--url ADDRESS] [--answers FILE] [--dialogs KIND] SCRIPT...\n"
    "       keystead-pagehost --help | --version\n"
    "  --url ADDRESS    the address of the page (what the controls' site reports)\n"
    "  --answers FILE   what the user does in each dialog and message box\n"
    "  --dialogs KIND   screen: real windows for a person; scripted: unattended\n"
    "                   (default: scripted with --answers, else screen)\n"
    "  SCRIPT...        the page's scripts, run in order in one page\n"
    "exit status: 0 the scripts ran to their end, 1 one stopped on an error,\n"
    "             2 it could not be read or does not parse, 3 bad command line,\n"
    "             4 no display for the dialogs\n";

// Default is settled in main, once it is known whether an answers file was given.
enum class Dialogs { Default, Screen, Scripted };

// What the command line asks for beside running a page.
enum class Request { RunPage, Help, Version };

struct CommandLine {
    Request request = Request::RunPage;
    std::string url;
    std::optional<std::string> answers;
    Dialogs dialogs = Dialogs::Default;
    // Run in order in one page, as a page's script elements are.
    std::vector<std::string> scripts;
};

// Returns nothing for a command line that is misused, and main then prints the usage text. --help
// and --version end the parsing at once, so whatever follows them is not checked and no script is
// needed.
std::optional<CommandLine> parse(int argc, char** argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "--version") {
            line.request = arg == "--help" ? Request::Help : Request::Version;
            return line;
        }
        // An option that is the last argument has no value; it fails this test and is refused
        // below as an unknown option. If --url or --answers is repeated, the last value wins.
        if ((arg == "--url" || arg == "--answers") && i + 1 < argc) {
            (arg == "--url" ? line.url : line.answers.emplace()) = argv[++i];
        } else if (arg == "--dialogs" && i + 1 < argc) {
            std::string_view kind = argv[++i];
            if (kind == "screen") {
                line.dialogs = Dialogs::Screen;
            } else if (kind == "scripted") {
                line.dialogs = Dialogs::Scripted;
            } else {
                return std::nullopt;
            }
        } else if (arg == "--") {
            // After -- each argument is a script, even one that starts with a dash.
            line.scripts.insert(line.scripts.end(), argv + i + 1, argv + argc);
            break;
        } else if (arg.empty() || arg[0] == '-') {
            // This refuses a lone - too, so standard input cannot be named that way.
            return std::nullopt;
        } else {
            line.scripts.emplace_back(arg);
        }
    }
    if (line.scripts.empty()) {
        return std::nullopt;
    }
    // An answers file answers the scripted dialogs only.
    if (line.answers && line.dialogs == Dialogs::Screen) {
        return std::nullopt;
    }
    return line;
}

// Prints its own message on failure, so main only has to return the exit status. An empty file is
// a valid script.
std::optional<std::string> readScript(const std::string& path) {
    keystead::pagehost::FileText file = keystead::pagehost::readFileText(path);
    if (file.openError != 0) {
        std::fprintf(stderr, "keystead-pagehost: cannot read the script %s: %s\n", path.c_str(),
                     std::strerror(file.openError));
        return std::nullopt;
    }
    if (file.readFailed) {
        std::fprintf(stderr, "keystead-pagehost: cannot read the script %s\n", path.c_str());
        return std::nullopt;
    }
    std::string text = std::move(file.text);
    if (text.find('\0') != std::string::npos) {
        std::fprintf(stderr, "%s: the script holds a NUL byte\n", path.c_str());
        return std::nullopt;
    }
    // The byte order mark is not part of the script, so it is cut off before the engine sees the
    // text.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);
    }
    return text;
}

// One COM apartment for the page's thread.
class Apartment {
public:
    Apartment() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~Apartment() {
        // CoUninitialize must balance only a successful CoInitializeEx. S_FALSE, for a thread
        // already initialized, counts as success and needs the call as well.
        if (SUCCEEDED(hr_)) {
            CoFreeUnusedLibraries();
            CoUninitialize();
        }
    }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;
    HRESULT result() const { return hr_; }

private:
    HRESULT hr_;
};

}  // namespace

// The order matters: the command line, answers and scripts are checked first, so bad input ends
// the run before COM or a display is touched. Then come the apartment, the UI backend, the
// operator and at last the script host.
int main(int argc, char** argv) {
    std::optional<CommandLine> line = parse(argc, argv);
    if (!line) {
        std::fputs(kUsageText, stderr);
        return kUsage;
    }
    if (line->request == Request::Help) {
        std::fputs(kUsageText, stdout);
        return 0;
    }
    if (line->request == Request::Version) {
        std::printf("keystead-pagehost %s\n", KEYSTEAD_VERSION);
        return 0;
    }

    Answers answers;
    if (line->answers) {
        try {
            answers = Answers::load(*line->answers);
        } catch (const AnswersError& e) {
            if (e.line() > 0) {
                std::fprintf(stderr, "%s:%d: %s\n", line->answers->c_str(), e.line(), e.what());
            } else {
                std::fprintf(stderr, "keystead-pagehost: the answers file %s: %s\n",
                             line->answers->c_str(), e.what());
            }
            return kUsage;
        }
    }

    // Every script is read before the page runs: one that cannot be read
    // stops the page before any of it has run.
    std::vector<std::string> sources;
    for (const std::string& script : line->scripts) {
        std::optional<std::string> source = readScript(script);
        if (!source) {
            return keystead::pagehost::kNotLoadable;
        }
        sources.push_back(std::move(*source));
    }

    // Declared before the operator and the host, so it is destroyed after both and COM is still
    // running while they are torn down.
    Apartment apartment;
    if (FAILED(apartment.result())) {
        std::fprintf(stderr, "keystead-pagehost: COM did not start (HRESULT 0x%08X)\n",
                     static_cast<unsigned>(apartment.result()));
        return kUsage;
    }

    // Real windows for a person unless the run is unattended (an answers
    // file, or --dialogs scripted): then the scripted backend, answered
    // from the file.
    const bool screen =
        line->dialogs == Dialogs::Screen || (line->dialogs == Dialogs::Default && !line->answers);
    // With neither --dialogs nor --answers this is true; --answers alone makes it false.
    if (screen) {
        std::string reason;
        if (!keystead::platform::ui::installDisplayBackend(&reason)) {
            std::fprintf(stderr,
                         "keystead-pagehost: %s; for an unattended run give --answers FILE "
                         "or --dialogs scripted\n",
                         reason.c_str());
            return kNoDisplay;
        }
    } else {
        keystead::platform::ui::setUiBackend(nullptr);
    }
    // Takes over the parsed answers, while line->answers still holds the file's path for the
    // messages below.
    AnswersOperator op(std::move(answers), stdout, stderr);

    int status;
    try {
        ScriptHost::Options options;
        options.pageAddress = keystead::platform::toWide(line->url);
        ScriptHost host(options);
        status = keystead::pagehost::kRanToEnd;
        // All scripts run in the same host, so they share one page. The first one that does not
        // run to its end stops the loop, and its status becomes the exit status: if the second of
        // three fails, the third is not run.
        for (std::size_t i = 0; i < sources.size() && status == keystead::pagehost::kRanToEnd;
             ++i) {
            status = host.run(line->scripts[i], sources[i]);
        }
    } catch (const std::exception& e) {
        // Exceptions from setting up the host end here too and count as a failed script. The host
        // is already destroyed by then, as its scope is the try block.
        std::fprintf(stderr, "keystead-pagehost: %s\n", e.what());
        status = keystead::pagehost::kScriptFailed;
    }
    // Runs after a failure as well, when answers may be left over because the page stopped early.
    // It only warns and leaves the exit status alone. Without an answers file the operator got no
    // answers, so the path is not needed.
    for (int unused : op.unusedLines()) {
        std::fprintf(stderr, "%s:%d: this answer was not used\n", line->answers->c_str(), unused);
    }
    return status;
}
