// The writer of the token simulator's control file. Constructing it points
// KEYSTEAD_TOKENSIM_CONTROL at a file in the test's private directory; each
// change rewrites the whole file atomically, and every copy of the simulator
// in this or any other process sees it on its next call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkcs11/cryptoki.h"

namespace keystead::testing {

// What a simulated slot shows in place of SoftHSM2's texts; an empty
// optional leaves SoftHSM2's text. Texts are blank-padded or cut to the
// field's size.
struct SlotLook {
    std::optional<std::string> description{};       // CK_SLOT_INFO.slotDescription
    std::optional<std::string> manufacturer{};      // CK_TOKEN_INFO.manufacturerID
    std::optional<std::string> model{};             // CK_TOKEN_INFO.model
    std::optional<std::string> serial{};            // CK_TOKEN_INFO.serialNumber
    std::optional<std::string> slotManufacturer{};  // CK_SLOT_INFO.manufacturerID
};

class TokenSimControl {
public:
    // A control file "tokensim-control" in TestEnvironment's root.
    TokenSimControl();
    explicit TokenSimControl(std::string path);
    ~TokenSimControl();
    TokenSimControl(const TokenSimControl&) = delete;
    TokenSimControl& operator=(const TokenSimControl&) = delete;

    // The directory of the simulator's copies, <build>/lib/tokensim.
    static std::string directory();
    // The copy of the simulator under `name` ("etoken.dll", "DKCK201.dll", ...).
    static std::string modulePath(const std::string& name = "libtokensim.so");

    // What an outside program (pkcs11-tool) needs in its environment to load
    // a copy: under AddressSanitizer, its runtime preloaded ("LD_PRELOAD=...")
    // and leak checks off; otherwise nothing.
    static std::vector<std::string> outsideProgramEnvironment();

    const std::string& path() const { return path_; }

    // Simulated slots are numbered 0, 1, ... over SoftHSM2's initialised
    // tokens ordered by label (then serial number).
    void setSlot(CK_SLOT_ID slot, const SlotLook& look);
    // Pulls the token out: the slot leaves C_GetSlotList(CK_TRUE) and the
    // token's sessions die, also if it is put back before the module looks.
    void pull(CK_SLOT_ID slot);
    void insert(CK_SLOT_ID slot);

    // `function` ("C_Login") answers `rv` on every call from now on.
    void failAlways(const std::string& function, CK_RV rv);
    // `function` answers `rv` once `calls` calls have passed through; "*"
    // for every function, its calls counted together (the k-th PKCS#11
    // call of a road and every later one answers rv).
    void failAfter(const std::string& function, unsigned long calls, CK_RV rv);
    // Removes the failure rules of `function`.
    void stopFailing(const std::string& function);

    // Every call of `function` waits on its way in (after its trace line)
    // until release, at most a minute; other calls go on meanwhile.
    void hold(const std::string& function);
    void release(const std::string& function);

    // C_GetAttributeValue asked only for lengths (every pValue NULL) fills
    // the lengths and answers CKR_BUFFER_TOO_SMALL in place of CKR_OK.
    void bufferTooSmallOnLengthQuery(bool on);
    // The same with any answer, for every length query or the first `first`.
    void lengthQueryAnswer(CK_RV rv, std::optional<unsigned long> first = std::nullopt);

    // Every PKCS#11 call that reaches a copy of the simulator from now on is
    // recorded (tracedCalls: the function names in order); stopTracing ends
    // it and forgets them.
    void startTracing();
    std::vector<std::string> tracedCalls() const;
    void stopTracing();

    // Back to plain pass-through (tokens in, no looks, no rules).
    void clear();

private:
    struct SlotState {
        SlotLook look;
        bool present = true;
        unsigned long removals = 0;
    };
    struct Failure {
        std::string function;
        CK_RV rv;
        std::optional<unsigned long> after;
    };

    void write() const;

    std::string path_;
    std::map<CK_SLOT_ID, SlotState> slots_;
    std::vector<Failure> failures_;
    std::vector<std::string> holds_;
    std::optional<std::pair<CK_RV, std::optional<unsigned long>>> lengthQuery_;
    std::string tracePath_;
};

}  // namespace keystead::testing
