// The whole text of a file the page host is given (a script, the answers),
// read through one descriptor without the stream library.
#pragma once

#include <string>

namespace keystead::pagehost {

struct FileText {
    std::string text;
    // errno of a failed open (a directory is refused with EISDIR), or 0.
    int openError = 0;
    // Set when reading an opened file failed.
    bool readFailed = false;

    bool ok() const { return openError == 0 && !readFailed; }
};

// Pipes and other files that read to an end are taken as they are.
FileText readFileText(const std::string& path);

}  // namespace keystead::pagehost
