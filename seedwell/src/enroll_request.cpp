/*
 * Runs one enrollment on a worker thread and settles whether its result still counts. The worker
 * and the waiting side each try to move the state away from Running, and only the first succeeds.
 * A process-wide flag admits one enrollment at a time.
 */
#include "seedwell/enroll_request.h"

#include "platform/clock.h"

namespace seedwell {
namespace {

std::atomic<bool> enrollmentRunning{false};

}  // namespace

// True when the worker delivered first; otherwise the request is now given up.
bool EnrollHandOver::collect() {
    State running = State::Running;
    return !state_.compare_exchange_strong(running, State::GivenUp);
}

bool EnrollHandOver::deliver() {
    State running = State::Running;
    return state_.compare_exchange_strong(running, State::Delivered);
}

bool claimEnrollment() {
    bool expected = false;
    return enrollmentRunning.compare_exchange_strong(expected, true);
}

void releaseEnrollment() {
    enrollmentRunning = false;
}

DWORD EnrollWorkerThread(LPVOID parameter) {
    // Takes over the heap-allocated share, which keeps the hand-over alive even if the waiting
    // side has left.
    std::unique_ptr<std::shared_ptr<EnrollHandOver>> share(
        static_cast<std::shared_ptr<EnrollHandOver>*>(parameter));
    EnrollHandOver& request = **share;
    int code = 4095;
    try {
        code = TransSequenceBRTL::CreatePKCS10(request.token, request.commonName.c_str(),
                                               request.keyLength, request.result);
    } catch (...) {
    }
    // Stored before deliver(), so whoever sees Delivered finds it complete.
    request.resultCode = code;
    if (!request.deliver() && code == 0) {
        // The page was told that this request failed: no one will certify
        // its key pair.
        request.token->DestroyKeyPair();
    }
    request.usesToken = false;
    Sleep(100);
    releaseEnrollment();
    return static_cast<DWORD>(code);
}

}  // namespace seedwell
