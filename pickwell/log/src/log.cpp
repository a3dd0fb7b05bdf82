#include "clog/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/clock.h"
#include "platform/file_descriptor.h"
#include "toolkit/page_file.h"

namespace {

// Types outside 1 to 4 can get here too: write only compares the type with the level, so 0 passes
// at level 4 and 7 passes at level 7. Both are marked as invalid rather than dropped.
const char* tagOf(int type) {
    switch (type) {
        case CLog::kError:
            return "[Error ]";
        case CLog::kWarning:
            return "[Warning]";
        case CLog::kDebug:
            return "[Debug ]";
        case CLog::kInfo:
            return "[Info  ]";
        default:
            return "[Invalid]";
    }
}

// stat follows symbolic links, so a link to a directory counts as one. A path that stat cannot
// examine for whatever reason counts as no directory.
bool isDirectory(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

using keystead::platform::FileDescriptor;

// The length of the longest prefix of text[0, length) that does not end
// inside a UTF-8 character.
std::size_t completeUtf8(const char* text, std::size_t length) {
    std::size_t start = length;
    int continuation = 0;
    // A UTF-8 character has at most three continuation bytes (10xxxxxx), so after the loop start -
    // 1 is the index of its lead byte.
    while (start > 0 && continuation < 3 &&
           (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
        --start;
        ++continuation;
    }
    // Without a lead byte there is nothing to judge by, and the length stays as it is.
    if (start == 0) {
        return length;
    }
    auto lead = static_cast<unsigned char>(text[start - 1]);
    std::size_t needed = lead < 0x80             ? 1
                         : (lead & 0xE0) == 0xC0 ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                         : (lead & 0xF8) == 0xF0 ? 4
                                                 : 1;
    // Compares the bytes present with the bytes the lead byte calls for. With a length of 80959
    // and a last byte 0xC3, one byte is present and two are needed, so 80958 is returned.
    return length - (start - 1) < needed ? start - 1 : length;
}

}  // namespace

int CLog::setLogFile(const char* logPath, const char* logFileName) {
    // Cleared before the checks, so that a refused call does not leave the log writing to its
    // earlier file.
    m_chLogFile[0] = '\0';
    if (!logPath || !logFileName) {
        return -1;
    }
    // The name is one file name; a "/" would put the log somewhere else.
    if (std::strchr(logFileName, '/')) {
        return -1;
    }
    if (std::strlen(logPath) > kMaxDirectory) {
        return -1;
    }
    // A missing directory is no refusal: the name is still built, in the current directory, and
    // only the result -1 tells the caller.
    const bool exists = isDirectory(logPath);
    char directory[kMaxDirectory + 1];
    if (exists) {
        std::snprintf(directory, sizeof directory, "%s", logPath);
    } else if (!::getcwd(directory, sizeof directory)) {
        // Unreadable, or longer than the directory may be.
        return -1;
    }
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char name[kMaxFileName + 1];
    int length = std::snprintf(name, sizeof name, "%s/%d%02d%02d-%s.log", directory, now.wYear,
                               now.wMonth, now.wDay, logFileName);
    // snprintf returns the length the whole name needs, so a value above 255 means that name was
    // cut.
    if (length < 0 || length > kMaxFileName) {
        return -1;
    }
    std::memcpy(m_chLogFile, name, static_cast<std::size_t>(length) + 1);
    return exists ? 0 : -1;
}

int CLog::setLevel(int level) {
    m_iLevel = level;
    return 0;
}

int CLog::write(int type, const char* text, int rtn) {
    if (type > m_iLevel) {
        return 0;
    }
    if (m_chLogFile[0] == '\0') {
        return -1;
    }
    // Appended to, created 0600, a regular file only and never through a link.
    FileDescriptor file =
        keystead::toolkit::openPageFile(m_chLogFile, keystead::toolkit::PageFileUse::Append, 0600);
    if (!file) {
        return -1;
    }
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const char* body = text ? text : "";
    // The whole line in one write, so that lines of several writers never mix.
    int size = std::snprintf(nullptr, 0, "%s    %d/%02d/%02d %02d:%02d:%02d >> %s >> rtn = %d\n",
                             tagOf(type), now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                             now.wSecond, body, rtn);
    if (size < 0) {
        return -1;
    }
    std::unique_ptr<char[]> line(new (std::nothrow) char[static_cast<std::size_t>(size) + 1]);
    if (!line) {
        return -1;
    }
    std::snprintf(line.get(), static_cast<std::size_t>(size) + 1,
                  "%s    %d/%02d/%02d %02d:%02d:%02d >> %s >> rtn = %d\n", tagOf(type), now.wYear,
                  now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, body, rtn);
    // Unbuffered: the line has reached the file when write returns.
    return keystead::toolkit::writeAll(file.get(),
                                       std::string_view(line.get(), static_cast<std::size_t>(size)))
               ? 0
               : -1;
}

int CLog::writef(int type, int rtn, const char* format, ...) {
    if (type > m_iLevel) {
        return 0;
    }
    if (!format) {
        return -1;
    }
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kFormatBufferSize]);
    if (!buffer) {
        return -1;
    }
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer.get(), kFormatBufferSize, format, args);
    va_end(args);
    if (length < 0) {
        return length;
    }
    // vsnprintf returns the length of the uncut text. From 80960 on, the buffer holds only the
    // first 80959 bytes, and a character split at its end is removed.
    if (length >= kFormatBufferSize) {
        buffer[completeUtf8(buffer.get(), kFormatBufferSize - 1)] = '\0';
    }
    return write(type, buffer.get(), rtn);
}

int setControlLogFile(CLog& log, const char* control, const std::string& logPath,
                      const std::string& logFileName, std::string& errorText) {
    const auto refuse = [&](const char* what, int code) {
        errorText = std::string(control) + "::setLogFile -> " + what;
        return code;
    };
    if (logPath.empty()) {
        return refuse("error during invalid parameter(logPath)!", 1);
    }
    if (logFileName.empty()) {
        return refuse("error during invalid parameter(logFileName)!", 1);
    }
    // The -1 for a missing directory ends here as well. The name in the current directory stays
    // set and the level unchanged, so a log that was on goes on there and one that was off stays
    // off.
    if (int rc = log.setLogFile(logPath.c_str(), logFileName.c_str())) {
        return refuse("setting log file full path error!", rc);
    }
    log.setLevel(CLog::kInfo);
    return 0;
}
