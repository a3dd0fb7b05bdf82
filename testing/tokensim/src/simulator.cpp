/*
 * Stands between a program and SoftHSM2, passing calls on while changing what the tokens look like
 * and how calls end, as the control file asks. Callers see slot IDs that are indices into slots_,
 * while sessions_ and dead_ record the real slot IDs. refreshControl must run before the methods
 * that read control_; once initialised, it also ends the sessions of pulled tokens. sessions_ and
 * rawSignLength_ are both keyed by session handle, so whatever ends a session has to clear both.
 */
#include "simulator.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <tuple>

namespace keystead::tokensim {
namespace {

constexpr const char* kDefaultTarget = "/usr/lib/softhsm/libsofthsm2.so";
// A held call goes on after this long all the same, so that a test that
// fails before it lets go does not hang its process.
constexpr auto kLongestHold = std::chrono::seconds(60);

// Blank-pads `text` into a fixed Cryptoki text field, cutting what is longer.
template <std::size_t N>
void setField(CK_UTF8CHAR (&field)[N], const std::string& text) {
    // These fields have no terminating null: a 16-byte model set to "X" becomes X and 15 blanks.
    std::memset(field, ' ', N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

std::string fieldText(const CK_UTF8CHAR* field, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(field), size);
}

// Returning 0 keeps the walk going. An empty name, as the main program has, does not identify a
// library and is skipped.
extern "C" int collectObjectName(struct dl_phdr_info* info, size_t, void* data) {
    if (info->dlpi_name && *info->dlpi_name) {
        static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name);
    }
    return 0;
}

}  // namespace

// Asked by the other copies of the simulator in this process: one SoftHSM2
// sits behind all of them, and only the last copy to finalise may finalise it.
extern "C" __attribute__((visibility("default"))) int keystead_tokensim_active(void) {
    return Simulator::instance().initialized() ? 1 : 0;
}

namespace {

using ActiveQuery = int (*)();

// Whether another copy of the simulator in this process is initialised. The
// copies are loaded privately (RTLD_LOCAL), so each is found through the list
// of loaded objects rather than by a global symbol.
bool otherCopyActive() {
    std::vector<std::string> objects;
    dl_iterate_phdr(collectObjectName, &objects);
    // Seeding the set with this copy's own function keeps the copy from finding itself. dlsym also
    // searches an object's dependencies, so one copy can turn up through several objects; the
    // insert lets it be asked once.
    std::set<ActiveQuery> asked{&keystead_tokensim_active};
    for (const auto& object : objects) {
        // RTLD_NOLOAD gives a handle to what is already in the process and loads nothing, but it
        // still adds a reference, which dlclose gives back.
        void* handle = dlopen(object.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (!handle) {
            continue;
        }
        auto query = reinterpret_cast<ActiveQuery>(dlsym(handle, "keystead_tokensim_active"));
        bool active = query && asked.insert(query).second && query() != 0;
        dlclose(handle);
        if (active) {
            return true;
        }
    }
    return false;
}

}  // namespace

Simulator& Simulator::instance() {
    static Simulator simulator;
    return simulator;
}

void Simulator::refreshControl() {
    bool changed = false;
    control_ = &controlFile_.refresh(changed);
    if (changed) {
        // A rule counts from when it appeared: forget the counts of rules
        // that are gone, so that a rule written again starts afresh.
        std::vector<std::string> keys = control_->ruleKeys();
        std::set<std::string> live(keys.begin(), keys.end());
        for (auto it = counters_.begin(); it != counters_.end();) {
            it = live.count(it->first) ? std::next(it) : counters_.erase(it);
        }
    }
    // Runs on each refresh, whether the file changed or not. Before initialisation there are no
    // slots or sessions to act on.
    if (initialized_) {
        applyPulls();
    }
}

// Opening in append mode and closing again for each call puts the line into the file at once, so a
// test can read it while the process still runs. A trace file that cannot be opened does not
// affect the call.
void Simulator::traceCall(Function function) const {
    if (!control_->tracePath.empty()) {
        if (FILE* trace = std::fopen(control_->tracePath.c_str(), "a")) {
            const std::string_view name = functionName(function);
            std::fprintf(trace, "%.*s\n", static_cast<int>(name.size()), name.data());
            std::fclose(trace);
        }
    }
}

// The caller must hold the lock, and holds it again on return. It is let go during the sleep so
// that other calls can run, which means sessions and settings may have changed by the time this
// returns. Each round rereads the control file, which is how removing the hold line ends the wait.
void Simulator::waitWhileHeld(Function function, std::unique_lock<std::mutex>& lock) {
    const auto deadline = std::chrono::steady_clock::now() + kLongestHold;
    while (control_->holds(functionName(function)) && std::chrono::steady_clock::now() < deadline) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        lock.lock();
        refreshControl();
    }
}

// CKR_OK means that no answer is forced. Rules are tried in file order and the first one due wins
// before a count is raised, so a forced call adds to no counter. For a lone rule with "after 2",
// calls one and two see counts 0 and 1 and pass; call three sees 2 and gets the rule's code, as do
// later ones, since the count then stays at 2.
CK_RV Simulator::forcedAnswer(Function function) {
    std::vector<const FailureRule*> matching;
    for (const auto& rule : control_->failures) {
        if (rule.function != "*" && rule.function != functionName(function)) {
            continue;
        }
        if (!rule.after || counters_[rule.key] >= *rule.after) {
            return rule.rv;
        }
        matching.push_back(&rule);
    }
    for (const FailureRule* rule : matching) {
        ++counters_[rule->key];
    }
    return CKR_OK;
}

CK_RV Simulator::loadTarget() {
    if (target_) {
        return CKR_OK;
    }
    const char* variable = std::getenv("KEYSTEAD_TOKENSIM_TARGET");
    const char* path = variable && *variable ? variable : kDefaultTarget;
    // Never unloaded: SoftHSM2 is not made to be loaded a second time.
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!module) {
        std::fprintf(stderr, "tokensim: cannot load %s: %s\n", path, dlerror());
        return CKR_GENERAL_ERROR;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR list = nullptr;
    if (!getList || getList(&list) != CKR_OK || !list) {
        std::fprintf(stderr, "tokensim: %s has no function list\n", path);
        dlclose(module);
        return CKR_GENERAL_ERROR;
    }
    // Set once a list was obtained and not before, so that after a failure the next initialize
    // tries again.
    target_ = list;
    return CKR_OK;
}

CK_RV Simulator::initialize(CK_VOID_PTR initArgs) {
    if (initialized_) {
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    }
    if (initArgs) {
        const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(initArgs);
        // The mutex callbacks must come all four or not at all: two of them make given 2, and the
        // arguments are refused. They are checked here but not passed on to SoftHSM2.
        int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                    (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
        if (args->pReserved || (given != 0 && given != 4)) {
            return CKR_ARGUMENTS_BAD;
        }
    }
    if (CK_RV rv = loadTarget(); rv != CKR_OK) {
        return rv;
    }
    const bool shared = otherCopyActive();
    // The simulator serialises its calls itself; SoftHSM2 may lock as it likes.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = target_->C_Initialize(&args);
    if (rv == CKR_OK) {
        ownsTarget_ = true;
    } else if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        // Started by another copy (which leaves finalising to the last copy)
        // or by someone else in the process (whose it stays).
        ownsTarget_ = shared;
    } else {
        return rv;
    }
    initialized_ = true;
    sessions_.clear();
    dead_.clear();
    rawSignLength_.clear();
    refreshSlots();
    // The removals counted so far become the baseline: if the file already says 3, sessions opened
    // from now on live until that number changes. The loop needs the slots_ that refreshSlots has
    // just built.
    seenRemovals_.clear();
    for (CK_SLOT_ID slot = 0; slot < slots_.size(); ++slot) {
        const SlotSettings* settings = control_->slot(slot);
        seenRemovals_[slot] = settings ? settings->removals : 0;
    }
    return CKR_OK;
}

// counters_ is left alone, so the count of a rule carries over to the next initialize while the
// rule stands.
CK_RV Simulator::finalize(CK_VOID_PTR reserved) {
    if (reserved) {
        return CKR_ARGUMENTS_BAD;
    }
    // Closing this copy's sessions ends their login in SoftHSM2.
    for (const auto& [session, slot] : sessions_) {
        target_->C_CloseSession(session);
    }
    sessions_.clear();
    dead_.clear();
    rawSignLength_.clear();
    slots_.clear();
    initialized_ = false;
    // When copy A starts SoftHSM2 and copy B joins it, both have ownsTarget_ set. A, finalising
    // first, sees B active and leaves SoftHSM2 running; B then finds no other copy and finalises
    // it. If the host program had started it before any copy, ownsTarget_ is false and it keeps
    // running.
    if (ownsTarget_ && !otherCopyActive()) {
        target_->C_Finalize(nullptr);
    }
    ownsTarget_ = false;
    return CKR_OK;
}

// Hands out this module's own list and not SoftHSM2's, so that calls made through its pointers
// also pass through the simulator.
CK_RV Simulator::getFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!list) {
        return CKR_ARGUMENTS_BAD;
    }
    *list = &gFunctionList;
    return CKR_OK;
}

// Rebuilds the numbering that callers see: a token labelled beta in real slot 7 and one labelled
// alpha in real slot 9 give slots_ = {9, 7}, so slot 0 is alpha. A new token can shift these IDs,
// but sessions remember the real slot and keep their token. Labels and serial numbers come
// straight from SoftHSM2, so a serial set in the control file does not change the order.
void Simulator::refreshSlots() {
    CK_ULONG count = 0;
    std::vector<CK_SLOT_ID> all;
    if (target_->C_GetSlotList(CK_FALSE, nullptr, &count) == CKR_OK) {
        all.resize(count);
        // The number of slots may change between the two calls. A smaller count trims the vector;
        // a failure, such as a buffer that is now too small, leaves no slots.
        if (target_->C_GetSlotList(CK_FALSE, all.data(), &count) != CKR_OK) {
            count = 0;
        }
        all.resize(count);
    }
    // Only initialised tokens, ordered by label and then serial number, so
    // that a test decides the order through the labels it gives.
    std::vector<std::tuple<std::string, std::string, CK_SLOT_ID>> tokens;
    for (CK_SLOT_ID slot : all) {
        CK_TOKEN_INFO info{};
        if (target_->C_GetTokenInfo(slot, &info) == CKR_OK &&
            (info.flags & CKF_TOKEN_INITIALIZED) != 0) {
            tokens.emplace_back(fieldText(info.label, sizeof info.label),
                                fieldText(info.serialNumber, sizeof info.serialNumber), slot);
        }
    }
    std::sort(tokens.begin(), tokens.end());
    slots_.clear();
    for (const auto& token : tokens) {
        slots_.push_back(std::get<2>(token));
    }
}

void Simulator::applyPulls() {
    for (CK_SLOT_ID slot = 0; slot < slots_.size(); ++slot) {
        const SlotSettings* settings = control_->slot(slot);
        unsigned long removals = settings ? settings->removals : 0;
        // A differing count catches a token that was pulled and put back between two calls: with 1
        // seen and 2 in the file, its sessions die although the token is present.
        if (!present(slot) || removals != seenRemovals_[slot]) {
            killSessions(slots_[slot]);
        }
        seenRemovals_[slot] = removals;
    }
}

void Simulator::killSessions(CK_SLOT_ID realSlot) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second != realSlot) {
            ++it;
            continue;
        }
        target_->C_CloseSession(it->first);
        rawSignLength_.erase(it->first);
        // Remembering the handle lets checkSession tell a pulled token from an unknown handle.
        // This must come before the erase, which invalidates the iterator.
        dead_[it->first] = it->second;
        it = sessions_.erase(it);
    }
}

bool Simulator::realSlot(CK_SLOT_ID slot, CK_SLOT_ID& real) const {
    if (slot >= slots_.size()) {
        return false;
    }
    real = slots_[slot];
    return true;
}

// The reverse of realSlot. A real slot that is not in slots_ gives CK_UNAVAILABLE_INFORMATION,
// which is no index and must not be used as one.
CK_SLOT_ID Simulator::simulatedSlot(CK_SLOT_ID real) const {
    auto found = std::find(slots_.begin(), slots_.end(), real);
    return found == slots_.end() ? CK_UNAVAILABLE_INFORMATION
                                 : static_cast<CK_SLOT_ID>(found - slots_.begin());
}

bool Simulator::present(CK_SLOT_ID slot) const {
    const SlotSettings* settings = control_->slot(slot);
    return !settings || settings->present;
}

// Handles opened through another copy are refused here even though SoftHSM2 knows them, because
// sessions_ holds just those opened through this one.
CK_RV Simulator::checkSession(CK_SESSION_HANDLE session) const {
    if (sessions_.count(session)) {
        return CKR_OK;
    }
    auto dead = dead_.find(session);
    if (dead != dead_.end()) {
        CK_SLOT_ID slot = simulatedSlot(dead->second);
        // While the token is out its sessions report the removal; once it is
        // back they are simply gone.
        if (slot != CK_UNAVAILABLE_INFORMATION && !present(slot)) {
            return CKR_DEVICE_REMOVED;
        }
    }
    return CKR_SESSION_HANDLE_INVALID;
}

CK_RV Simulator::getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slotList, CK_ULONG_PTR count) {
    if (!count) {
        return CKR_ARGUMENTS_BAD;
    }
    // New tokens come in here and IDs may shift, so pulls are applied again to the rebuilt list.
    refreshSlots();
    applyPulls();
    // A pulled token's slot stays a slot (the reader is still there), but
    // holds no token.
    std::vector<CK_SLOT_ID> listed;
    for (CK_SLOT_ID slot = 0; slot < slots_.size(); ++slot) {
        // The IDs keep their gaps: with slot 1 of three pulled, a tokenPresent query lists 0 and
        // 2.
        if (!tokenPresent || present(slot)) {
            listed.push_back(slot);
        }
    }
    const CK_ULONG needed = listed.size();
    if (!slotList) {
        *count = needed;
        return CKR_OK;
    }
    if (*count < needed) {
        *count = needed;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(listed.begin(), listed.end(), slotList);
    *count = needed;
    return CKR_OK;
}

CK_RV Simulator::getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    CK_SLOT_ID real = 0;
    if (!realSlot(slot, real)) {
        return CKR_SLOT_ID_INVALID;
    }
    if (!info) {
        return CKR_ARGUMENTS_BAD;
    }
    if (CK_RV rv = target_->C_GetSlotInfo(real, info); rv != CKR_OK) {
        return rv;
    }
    // Tokens can be pulled here, so the slot claims a removable device whatever SoftHSM2 reports.
    // The texts below are applied even while the token is out, since they describe the slot.
    info->flags |= CKF_REMOVABLE_DEVICE;
    if (!present(slot)) {
        info->flags &= ~CKF_TOKEN_PRESENT;
    }
    if (const SlotSettings* settings = control_->slot(slot)) {
        if (settings->description) {
            setField(info->slotDescription, *settings->description);
        }
        if (settings->slotManufacturer) {
            setField(info->manufacturerID, *settings->slotManufacturer);
        }
    }
    return CKR_OK;
}

CK_RV Simulator::getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    CK_SLOT_ID real = 0;
    if (!realSlot(slot, real)) {
        return CKR_SLOT_ID_INVALID;
    }
    if (!present(slot)) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    if (!info) {
        return CKR_ARGUMENTS_BAD;
    }
    if (CK_RV rv = target_->C_GetTokenInfo(real, info); rv != CKR_OK) {
        return rv;
    }
    // This has to follow the call to SoftHSM2, which fills the same fields.
    if (const SlotSettings* settings = control_->slot(slot)) {
        if (settings->manufacturer) {
            setField(info->manufacturerID, *settings->manufacturer);
        }
        if (settings->model) {
            setField(info->model, *settings->model);
        }
        if (settings->serial) {
            setField(info->serialNumber, *settings->serial);
        }
    }
    return CKR_OK;
}

CK_RV Simulator::openSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application,
                             CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session) {
    CK_SLOT_ID real = 0;
    if (!realSlot(slot, real)) {
        return CKR_SLOT_ID_INVALID;
    }
    if (!present(slot)) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    if (!session) {
        return CKR_ARGUMENTS_BAD;
    }
    CK_RV rv = target_->C_OpenSession(real, flags, application, notify, session);
    if (rv == CKR_OK) {
        sessions_[*session] = real;
        // A handle value may be given out again; dropping its old entry keeps a live handle out of
        // dead_.
        dead_.erase(*session);
    }
    return rv;
}

CK_RV Simulator::closeSession(CK_SESSION_HANDLE session) {
    if (CK_RV rv = checkSession(session); rv != CKR_OK) {
        return rv;
    }
    CK_RV rv = target_->C_CloseSession(session);
    sessions_.erase(session);
    rawSignLength_.erase(session);
    return rv;
}

CK_RV Simulator::closeAllSessions(CK_SLOT_ID slot) {
    CK_SLOT_ID real = 0;
    if (!realSlot(slot, real)) {
        return CKR_SLOT_ID_INVALID;
    }
    // Only this copy's sessions: SoftHSM2's own C_CloseAllSessions would
    // also close those of the other copies.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second == real) {
            target_->C_CloseSession(it->first);
            rawSignLength_.erase(it->first);
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
    // Dead handles are dropped too, so from here on they are reported as invalid even while the
    // token is out.
    for (auto it = dead_.begin(); it != dead_.end();) {
        it = it->second == real ? dead_.erase(it) : std::next(it);
    }
    return CKR_OK;
}

CK_RV Simulator::getSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    if (CK_RV rv = checkSession(session); rv != CKR_OK) {
        return rv;
    }
    CK_RV rv = target_->C_GetSessionInfo(session, info);
    if (rv == CKR_OK && info) {
        // SoftHSM2 reports its real slot ID, which means nothing to a caller that knows the
        // simulated ones.
        info->slotID = simulatedSlot(info->slotID);
    }
    return rv;
}

CK_RV Simulator::getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                   CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    if (CK_RV rv = checkSession(session); rv != CKR_OK) {
        return rv;
    }
    const bool lengthsOnly =
        attributes && count > 0 &&
        std::all_of(attributes, attributes + count,
                    [](const CK_ATTRIBUTE& attribute) { return attribute.pValue == nullptr; });
    // The real call comes first, so the lengths are already filled in when the code is replaced,
    // and a genuine error stays as it is. With "first 2", counts 0 and 1 are below the limit and
    // two calls are changed; the third sees 2 and keeps CKR_OK.
    CK_RV rv = target_->C_GetAttributeValue(session, object, attributes, count);
    const auto& rule = control_->lengthQuery;
    if (rv == CKR_OK && lengthsOnly && rule) {
        unsigned long& answered = counters_[rule->key];
        if (!rule->first || answered < *rule->first) {
            ++answered;
            rv = rule->rv;
        }
    }
    return rv;
}

CK_RV Simulator::signInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                          CK_OBJECT_HANDLE key) {
    if (CK_RV rv = checkSession(session); rv != CKR_OK) {
        return rv;
    }
    CK_RV rv = target_->C_SignInit(session, mechanism, key);
    if (rv != CKR_OK) {
        return rv;  // an operation already under way goes on as it was
    }
    // The limit of an earlier operation must not carry over to a new mechanism or key.
    rawSignLength_.erase(session);
    if (mechanism && mechanism->mechanism == CKM_RSA_X_509) {
        // A null pValue asks for the length alone: a 2048-bit key gives 256. Asking SoftHSM2
        // directly keeps lengthquery rules and their counts out of it. If the length cannot be
        // had, no limit is recorded and sign passes the data on as it is.
        CK_ATTRIBUTE modulus{CKA_MODULUS, nullptr, 0};
        if (target_->C_GetAttributeValue(session, key, &modulus, 1) == CKR_OK &&
            modulus.ulValueLen != CK_UNAVAILABLE_INFORMATION && modulus.ulValueLen > 0) {
            rawSignLength_[session] = modulus.ulValueLen;
        }
    }
    return rv;
}

CK_RV Simulator::sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength,
                      CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
    if (CK_RV rv = checkSession(session); rv != CKR_OK) {
        return rv;
    }
    auto raw = rawSignLength_.find(session);
    // With a limit of 256, a block of 256 bytes goes through and one of 257 is refused. Other
    // mechanisms have no entry and skip this check.
    if (raw != rawSignLength_.end() && dataLength > raw->second) {
        // A raw block longer than the modulus: a token refuses it, and
        // SoftHSM2 must never see it. The refusal ends the operation, so end
        // SoftHSM2's too, with a harmless block of zeros.
        std::vector<CK_BYTE> zeros(raw->second, 0), out(raw->second);
        CK_ULONG outLength = out.size();
        target_->C_Sign(session, zeros.data(), zeros.size(), out.data(), &outLength);
        rawSignLength_.erase(raw);
        return CKR_DATA_LEN_RANGE;
    }
    CK_RV rv = target_->C_Sign(session, data, dataLength, signature, signatureLength);
    // A length query or a buffer that is too small leaves the operation open for another C_Sign,
    // so the limit must stay for that call. With other results the operation is over and its limit
    // goes too.
    const bool stillActive = rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && !signature);
    if (!stillActive) {
        rawSignLength_.erase(session);
    }
    return rv;
}

}  // namespace keystead::tokensim
