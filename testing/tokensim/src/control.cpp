/*
 * Turns the text of the control file into the Control that the simulator consults. refresh reads
 * the file named by the environment and, when path or text differ from the last call, hands the
 * text to parseControl, which feeds it line by line to applyLine. That either changes the Control
 * or returns a message, so a bad line leaves the rest of the file in force. Rules get a canonical
 * key here, under which the simulator keeps its counters.
 */
#include "control.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "functions.h"
#include "pkcs11/ckr_names.h"

namespace keystead::tokensim {
namespace {

// Digits alone are let through because strtoul would also take leading blanks and a sign, and
// would turn "-1" into a huge value. A number too large for unsigned long shows up through errno,
// which strtoul sets but does not clear, hence the reset before the call.
std::optional<unsigned long> parseCount(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    errno = 0;
    unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (errno != 0) {
        return std::nullopt;
    }
    return value;
}

// The text after the first `words` blank-separated words of the line, less
// the one blank that ends the last of them.
std::string restOfLine(const std::string& line, int words) {
    // With words = 3, "slot 0 model  X" stops at the blank after "model" and returns " X", so
    // further blanks belong to the value. A line that ends with its last counted word yields an
    // empty string.
    std::size_t at = 0;
    for (int i = 0; i < words; ++i) {
        at = line.find_first_not_of(" \t", at);
        at = line.find_first_of(" \t", at);
        if (at == std::string::npos) {
            return {};
        }
    }
    return line.substr(at + 1);
}

std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// Why the line is unusable, or empty when it was applied.
std::string applyLine(const std::string& line, Control& control) {
    const std::vector<std::string> words = splitWords(line);
    if (words.empty() || words[0][0] == '#') {
        return {};
    }
    if (words[0] == "slot") {
        if (words.size() < 3) {
            return "a slot line needs an ID and a setting";
        }
        auto id = parseCount(words[1]);
        if (!id) {
            return "bad slot ID";
        }
        SlotSettings& slot = control.slots[*id];
        const std::string& setting = words[2];
        // Text settings share one path: the chosen field takes the raw rest of the line. With
        // nothing after the setting it becomes an empty string, which still counts as set and
        // blanks the reported field.
        std::optional<std::string>* text = nullptr;
        if (setting == "description") {
            text = &slot.description;
        } else if (setting == "slot-manufacturer") {
            text = &slot.slotManufacturer;
        } else if (setting == "manufacturer") {
            text = &slot.manufacturer;
        } else if (setting == "model") {
            text = &slot.model;
        } else if (setting == "serial") {
            text = &slot.serial;
        }
        if (text) {
            *text = restOfLine(line, 3);
            return {};
        }
        if (words.size() != 4) {
            return "the setting " + setting + " takes one value";
        }
        auto value = parseCount(words[3]);
        if (!value) {
            return "bad number";
        }
        if (setting == "present" && *value <= 1) {
            slot.present = *value == 1;
        } else if (setting == "removals") {
            slot.removals = *value;
        } else {
            return "unknown slot setting " + setting;
        }
        return {};
    }
    if (words[0] == "fail") {
        if (words.size() != 3 && !(words.size() == 5 && words[3] == "after")) {
            return "expected: fail <function> <CKR> [after <N>]";
        }
        // A misspelt name is refused here, so it shows up as a message and not as a rule that
        // never matches.
        if (words[1] != "*" && !isFunctionName(words[1])) {
            return "unknown function " + words[1];
        }
        FailureRule rule;
        rule.function = words[1];
        auto rv = pkcs11::parseCkr(words[2]);
        if (!rv) {
            return "unknown return code " + words[2];
        }
        rule.rv = *rv;
        if (words.size() == 5) {
            rule.after = parseCount(words[4]);
            if (!rule.after) {
                return "bad count";
            }
        }
        // The key uses the number of the return code, not its spelling: 0xA4 for C_Sign after 2
        // calls becomes "fail C_Sign 164 after 2". Changing a part of the rule gives a new key and
        // so a new count, while moving the line keeps the old one.
        rule.key = "fail " + rule.function + " " + std::to_string(rule.rv) +
                   (rule.after ? " after " + std::to_string(*rule.after) : "");
        control.failures.push_back(rule);
        return {};
    }
    if (words[0] == "hold") {
        if (words.size() != 2 || !isFunctionName(words[1])) {
            return "expected: hold <function>";
        }
        control.heldFunctions.push_back(words[1]);
        return {};
    }
    if (words[0] == "trace") {
        const std::string path = restOfLine(line, 1);
        if (path.empty()) {
            return "expected: trace <file>";
        }
        // A later trace line replaces an earlier one, as a later lengthquery line does, whereas
        // fail and hold lines add up.
        control.tracePath = path;
        return {};
    }
    if (words[0] == "lengthquery") {
        if (words.size() != 2 && !(words.size() == 4 && words[2] == "first")) {
            return "expected: lengthquery <CKR> [first <N>]";
        }
        LengthQueryRule rule;
        auto rv = pkcs11::parseCkr(words[1]);
        if (!rv) {
            return "unknown return code " + words[1];
        }
        rule.rv = *rv;
        if (words.size() == 4) {
            rule.first = parseCount(words[3]);
            if (!rule.first) {
                return "bad count";
            }
        }
        rule.key = "lengthquery " + std::to_string(rule.rv) +
                   (rule.first ? " first " + std::to_string(*rule.first) : "");
        control.lengthQuery = rule;
        return {};
    }
    return "unknown line";
}

// The whole file, or nothing when there is none.
std::string readFile(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt the read before data arrives; that is not the end of the file, so
        // try again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

}  // namespace

// The pointer leads into the map and stays good until refresh parses a changed file, so it must
// not be kept from one call to the next.
const SlotSettings* Control::slot(CK_ULONG id) const {
    auto found = slots.find(id);
    return found == slots.end() ? nullptr : &found->second;
}

bool Control::holds(std::string_view function) const {
    return std::find(heldFunctions.begin(), heldFunctions.end(), function) != heldFunctions.end();
}

std::vector<std::string> Control::ruleKeys() const {
    std::vector<std::string> keys;
    for (const auto& rule : failures) {
        keys.push_back(rule.key);
    }
    if (lengthQuery) {
        keys.push_back(lengthQuery->key);
    }
    return keys;
}

Control parseControl(const std::string& text, std::vector<std::string>& problems) {
    Control control;
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        // getline strips the newline alone; the carriage return of a CRLF file would otherwise end
        // up in a text value or the trace path.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::string problem = applyLine(line, control);
        if (!problem.empty()) {
            problems.push_back("line " + std::to_string(number) + ": " + problem);
        }
    }
    return control;
}

const Control& ControlFile::refresh(bool& changed) {
    const char* variable = std::getenv("KEYSTEAD_TOKENSIM_CONTROL");
    std::string path = variable ? variable : "";
    std::string text = path.empty() ? std::string() : readFile(path);
    // loaded_ makes the first call report a change even when path and text are both empty. As long
    // as path and text stay the same, nothing is parsed and no problem is printed again.
    changed = !loaded_ || path != path_ || text != text_;
    if (changed) {
        std::vector<std::string> problems;
        control_ = parseControl(text, problems);
        for (const auto& problem : problems) {
            std::fprintf(stderr, "tokensim: %s, %s (ignored)\n", path.c_str(), problem.c_str());
        }
        path_ = path;
        text_ = std::move(text);
        loaded_ = true;
    }
    return control_;
}

}  // namespace keystead::tokensim
