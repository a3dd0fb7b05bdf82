// Files that a page names (a template, an object's document, a file to
// save the signed document to, a log file): opened as regular files only,
// so a FIFO, a device or a directory is refused without the caller ever
// blocking on it, and never written through a symbolic link in the last
// component of the name.
//
//   FileDescriptor file = openPageFile(path, PageFileUse::Read);
//   std::string bytes;
//   if (!file || !readToEnd(file.get(), bytes)) ... strerror(errno) ...
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/file_descriptor.h"

namespace keystead::toolkit {

enum class PageFileUse {
    Read,    // an existing file, from its start
    Write,   // created when missing (mode), written from its start, not cut
    Append,  // created when missing (mode), every write at its end
};

// The open descriptor, or one of -1 with errno set: the open's own error,
// EISDIR for a directory, EINVAL for any other file that is not regular.
// Writing never follows a symbolic link (ELOOP).
platform::FileDescriptor openPageFile(const std::string& path, PageFileUse use, mode_t mode = 0666);

// Reads from the descriptor's position to the end of the file. False (errno
// set) on a read error or no memory.
bool readToEnd(int fd, std::string& bytes);

// Writes all of bytes at the descriptor's position. False (errno set) on a
// write error.
bool writeAll(int fd, std::string_view bytes);

}  // namespace keystead::toolkit
