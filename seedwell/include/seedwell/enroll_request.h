// One request handed to the enrollment worker thread. The worker owns its
// share of the hand-over, so a worker that outlives the progress dialog's
// wait never writes into memory that was freed; only one request runs in a
// process at a time.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/thread.h"
#include "seedwell/trans_sequence.h"

namespace seedwell {

struct EnrollHandOver {
    Token* token = nullptr;  // the control's; the control outlives the worker
    std::string commonName;
    int keyLength = 0;
    char result[kEnrollResultSize] = {};
    // Until the worker stores its result: a request that did not end.
    std::atomic<int> resultCode{4095};
    // Cleared once the worker no longer uses the token.
    std::atomic<bool> usesToken{true};

    // The control's side, once it stops waiting: true when the worker has
    // stored its result; false when it still runs, and then the request is
    // given up: no one reads its result and the worker destroys the key
    // pair of a request it still makes.
    bool collect();
    // The worker's side, with its result stored: false when the request was
    // given up.
    bool deliver();

private:
    enum class State { Running, Delivered, GivenUp };
    std::atomic<State> state_{State::Running};
};

// The thread routine: runs the request sequence on its hand-over (a
// std::shared_ptr<EnrollHandOver>* it takes over) and returns its result.
DWORD EnrollWorkerThread(LPVOID parameter);

// Claims the process's one request; false while another runs (in this
// control or another), until that request's worker has ended.
bool claimEnrollment();
void releaseEnrollment();

}  // namespace seedwell
