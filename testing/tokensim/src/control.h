// The control file: what a test wants the simulated tokens to look like and
// which answers it wants to force. The format is described in ../README.md.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkcs11/cryptoki.h"

namespace keystead::tokensim {

struct SlotSettings {
    std::optional<std::string> description;       // CK_SLOT_INFO.slotDescription
    std::optional<std::string> slotManufacturer;  // CK_SLOT_INFO.manufacturerID
    std::optional<std::string> manufacturer;      // CK_TOKEN_INFO.manufacturerID
    std::optional<std::string> model;             // CK_TOKEN_INFO.model
    std::optional<std::string> serial;            // CK_TOKEN_INFO.serialNumber
    bool present = true;
    // How often the token was pulled out so far: a rise means its sessions
    // died even if this module never saw it absent.
    unsigned long removals = 0;
};

// Answer `rv` from `function` ("*": every function, its calls counted
// together): always, or once `after` calls have passed.
struct FailureRule {
    std::string function;
    CK_RV rv = CKR_OK;
    std::optional<unsigned long> after;
    std::string key;  // the rule's canonical text, which keys its call counter
};

// Answer `rv` in place of CKR_OK to C_GetAttributeValue calls whose template
// asks only for lengths: every such call, or the first `first` of them.
struct LengthQueryRule {
    CK_RV rv = CKR_OK;
    std::optional<unsigned long> first;
    std::string key;
};

struct Control {
    std::map<CK_ULONG, SlotSettings> slots;  // by simulated slot ID
    std::vector<FailureRule> failures;
    std::optional<LengthQueryRule> lengthQuery;
    // Every call's function name is appended here, one a line, when set.
    std::string tracePath;
    // Functions whose calls wait while their line stands.
    std::vector<std::string> heldFunctions;

    const SlotSettings* slot(CK_ULONG id) const;
    bool holds(std::string_view function) const;

    // The canonical keys of every counted rule.
    std::vector<std::string> ruleKeys() const;
};

// Parses the text of a control file; each line it cannot use is described
// in `problems` and otherwise ignored.
Control parseControl(const std::string& text, std::vector<std::string>& problems);

// The control file named by KEYSTEAD_TOKENSIM_CONTROL, read on every call
// and parsed again whenever its text changed. No variable, or no file, is an
// empty control: plain pass-through.
class ControlFile {
public:
    // The current settings; `changed` tells whether they differ from the
    // previous call's.
    const Control& refresh(bool& changed);

private:
    std::string path_;
    std::string text_;
    bool loaded_ = false;
    Control control_;
};

}  // namespace keystead::tokensim
