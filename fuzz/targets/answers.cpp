// The page host's answers file over any content: it parses, or it throws
// AnswersError naming a line of the file (never another exception) whose
// message holds no text that the file quotes (a PIN); what parses keeps the
// line numbers of the file in order, and each message box answer names a
// button.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "answers.h"
#include "check.h"

namespace {

// Quoted runs of 6 or more digits: PINs a line may type.
std::vector<std::string> quotedWords(std::string_view text) {
    std::vector<std::string> words;
    bool quoted = false;
    std::string word;
    for (char c : text) {
        if (c == '"') {
            if (quoted && word.size() >= 6) {
                words.push_back(word);
            }
            quoted = !quoted;
            word.clear();
        } else if (quoted && std::isdigit(static_cast<unsigned char>(c))) {
            word += c;
        } else {
            if (word.size() >= 6) {
                words.push_back(word);
            }
            word.clear();
        }
    }
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    int lines = 1;
    for (char c : text) {
        lines += c == '\n';
    }
    try {
        const keystead::pagehost::Answers answers = keystead::pagehost::Answers::parse(text);
        int previous = 0;
        for (const auto& dialog : answers.dialogs) {
            FUZZ_CHECK(dialog.line >= 1 && dialog.line <= lines);
            FUZZ_CHECK(dialog.line > previous);
            previous = dialog.line;
        }
        for (const auto& box : answers.messageBoxes) {
            FUZZ_CHECK(box.line >= 1 && box.line <= lines);
            FUZZ_CHECK(box.button != 0);
        }
    } catch (const keystead::pagehost::AnswersError& error) {
        FUZZ_CHECK(error.line() >= 1 && error.line() <= lines);
        const std::string message = error.what();
        FUZZ_CHECK(!message.empty());
        for (const std::string& word : quotedWords(text)) {
            FUZZ_CHECK(message.find(word) == std::string::npos);
        }
    }
    return 0;
}
