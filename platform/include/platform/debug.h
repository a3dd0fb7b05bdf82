// Debugger output. Off by default; when KEYSTEAD_DEBUG names "stderr" or a
// file, each message is written there (a file is opened for appending, 0600).
// Tests capture the messages with a DebugCapture.
#pragma once

#include "platform/export.h"

#include <functional>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

extern "C" {
KEYSTEAD_PLATFORM_API void OutputDebugStringA(LPCSTR text);
KEYSTEAD_PLATFORM_API void OutputDebugStringW(LPCWSTR text);
}

namespace keystead::platform {

using DebugSink = std::function<void(std::string_view)>;

// Replaces the sink that KEYSTEAD_DEBUG selected; an empty function restores
// it. Returns the sink that was in place.
DebugSink setDebugSink(DebugSink sink);

// Collects every debugger message while it lives.
class KEYSTEAD_PLATFORM_API DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    const std::string& text() const { return text_; }

private:
    std::string text_;
    DebugSink previous_;
};

}  // namespace keystead::platform
