// Which names of one directory have changed since the last look, from the
// kernel's inotify events, so that an open store need not look at the
// status of every file it keeps on every enumeration.
#pragma once

#include <functional>
#include <string_view>

#include "platform/file_descriptor.h"

namespace keystead::platform::crypto {

class DirectoryWatch {
public:
    // Watches the directory open as directoryFd. The watch is active only on
    // a local file system, where every change made to a file through the
    // directory is reported; elsewhere (a network file system, no inotify
    // instance left) callers look at each file themselves.
    explicit DirectoryWatch(int directoryFd);

    bool active() const { return static_cast<bool>(fd_); }

    // Calls changed(name) for every name that an event has named since the
    // last call, and everything() once when events were lost (the queue
    // overflowed); a watch that ends (the directory removed or unmounted)
    // calls everything() and is inactive from then on.
    void collect(const std::function<void(std::string_view)>& changed,
                 const std::function<void()>& everything);

private:
    FileDescriptor fd_;
};

}  // namespace keystead::platform::crypto
