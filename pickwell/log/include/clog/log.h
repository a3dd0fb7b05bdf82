// CLog: the daily log file of a control object. Off (level 0) until
// setLogFile names the file; then every line whose type is within the
// level is appended to "<directory>/<yyyymmdd>-<name>.log", the date being
// that of the setLogFile call. The file is opened, written, flushed and
// closed for each line, so several objects logging to one file interleave
// whole lines.
//
//   CLog log;                                  // a member of the control
//   if (log.setLogFile(logPath, logName) == 0) log.setLevel(4);
//   log.writef(4, 0, "selectCertificate[%s] success!", subject);
//   log.write(1, m_chLastErrorStr, code);
//
// Files are created with mode 0600 and never through a symbolic link.
#pragma once

#include <string>

class CLog {
public:
    // Line types.
    static constexpr int kError = 1;
    static constexpr int kWarning = 2;
    static constexpr int kDebug = 3;
    static constexpr int kInfo = 4;

    // The longest directory and file name taken, in bytes.
    static constexpr int kMaxDirectory = 127;
    static constexpr int kMaxFileName = 255;
    // The room for a text formatted by writef, terminator included.
    static constexpr int kFormatBufferSize = 80960;

    CLog() = default;
    virtual ~CLog() = default;
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    // Names the file after today's date: "<logPath>/<yyyymmdd>-<logFileName>.log"
    // when logPath is an existing directory (0), else the same name in the
    // current directory (-1). -1 with no file name at all when either text is
    // NULL, logFileName holds a "/", logPath is longer than 127 bytes, the
    // current directory is needed and cannot be read or is longer than 127
    // bytes, or the name would exceed 255 bytes.
    int setLogFile(const char* logPath, const char* logFileName);
    // The highest line type written from now on. Always 0.
    int setLevel(int level);
    // Appends "<tag>    yyyy/mm/dd hh:mm:ss >> <text> >> rtn = <rtn>\n" when
    // type is at most the level: 0, or -1 when the file cannot be opened or
    // written. A type above the level gives 0 and touches nothing.
    int write(int type, const char* text, int rtn);
    // Formats the text as printf does (cut at 80959 bytes) and writes it; a
    // type above the level gives 0 without formatting. A formatting error
    // gives its negative result.
    int writef(int type, int rtn, const char* format, ...) __attribute__((format(printf, 4, 5)));

    int level() const { return m_iLevel; }
    const char* fileName() const { return m_chLogFile; }

private:
    int m_iLevel = 0;
    char m_chLogFile[kMaxFileName + 1] = {};
};

// The setLogFile member of a control that logs (control "CPickwellCtrl",
// "CQuillmarkCtrl"): an empty logPath or logFileName gives 1, a file that
// cannot be named gives setLogFile's code, each with its text in errorText
// ("<control>::setLogFile -> ..."); otherwise the log writes every line type
// from now on and the result is 0.
int setControlLogFile(CLog& log, const char* control, const std::string& logPath,
                      const std::string& logFileName, std::string& errorText);
