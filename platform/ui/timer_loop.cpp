/*
 * Waits for a dialog by running timers: run asks nextDue for the earliest due time, sleeps on the
 * platform clock until then and has fireDue call the handlers. It repeats this until the window
 * has ended or the deadline comes first. Timers of the other running windows are served as well.
 */
#include <algorithm>
#include <limits>

#include "internal.h"
#include "platform/clock.h"
#include "platform/ui_backend.h"

namespace keystead::platform::ui {
namespace {

// Compares addresses only, so the pointer may belong to a window that is already destroyed.
bool stillRunning(const DialogWindow* window) {
    const auto& windows = detail::runningWindows();
    return std::find(windows.begin(), windows.end(), window) != windows.end();
}

}  // namespace

bool TimerLoop::nextDue(std::uint64_t* due) {
    bool any = false;
    std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
    for (const DialogWindow* w : detail::runningWindows()) {
        std::uint64_t d;
        if (w->nextTimerDue(&d)) {
            any = true;
            earliest = std::min(earliest, d);
        }
    }
    if (any) {
        *due = earliest;
    }
    return any;
}

void TimerLoop::fireDue() {
    const std::uint64_t now = platformClock().monotonicMs();
    // A handler may end, open or close windows: walk a copy and skip the
    // windows that are gone.
    std::vector<DialogWindow*> snapshot = detail::runningWindows();
    for (DialogWindow* w : snapshot) {
        if (stillRunning(w)) {
            w->fireDueTimers(now);
        }
    }
}

bool TimerLoop::run(DialogWindow& window, std::optional<std::uint64_t> deadline) {
    Clock& clock = platformClock();
    while (!window.ended()) {
        const std::uint64_t now = clock.monotonicMs();
        std::uint64_t due = 0;
        const bool any = nextDue(&due);
        // A timer due exactly at the deadline still fires: with both at 100 this test fails and
        // the loop goes on to fireDue.
        if (deadline && (!any || due > *deadline)) {
            if (*deadline > now) {
                clock.sleepMs(static_cast<std::uint32_t>(*deadline - now));
            }
            return true;
        }
        if (!any) {
            // With no timer and no deadline nothing could end the wait, so the caller gets false.
            return false;
        }
        if (due > now) {
            clock.sleepMs(static_cast<std::uint32_t>(due - now));
        }
        fireDue();
    }
    return true;
}

}  // namespace keystead::platform::ui
