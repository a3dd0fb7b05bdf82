// The token simulator against real SoftHSM2 tokens: what it shows, what it
// hides, pulling tokens, forced answers, held calls, the raw RSA guard,
// several copies in one process, and what pkcs11-tool reads through it.
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkcs11/ckr_names.h"
#include "testing/ckr.h"
#include "testing/softhsm_token.h"
#include "testing/tokensim_control.h"

// Drives copies of the token simulator, loaded into this process, through their PKCS #11 function
// lists, while TokenSimControl changes the control file that steers them. SetUp makes two tokens
// and initialises one copy; a test then changes the control state, repeats calls through Module
// and compares the answers. Changes must show at the next call, without a restart. The SoftHSM2
// underneath is shared by the copies, so the order of C_Initialize and C_Finalize matters. For
// pkcs11-tool, run() starts a separate process and hands it the environment it needs.
extern char** environ;

namespace keystead::testing {
namespace {


// Module::login uses this PIN, so a token that is to be logged in to must be created with it.
constexpr const char* kUserPin = "1234";

// The status stays -1 when the pipe or the spawn fails, or when a signal ended the program. Output
// holds both streams mixed, as they share one pipe.
struct Outcome {
    int status = -1;
    std::string output;
};

// Runs a program (no shell) with this process's environment, and what a
// program needs to load the simulator, and collects what it writes to stdout
// and stderr.
Outcome run(const std::vector<std::string>& command) {
    // Has to live until the spawn, because envp keeps pointers into these strings.
    std::vector<std::string> extra = TokenSimControl::outsideProgramEnvironment();
    std::vector<char*> envp;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view current(*entry);
        bool replaced = false;
        for (const auto& added : extra) {
            // Compares names up to and including the '=', so PATH= does not match PATHS=. An
            // inherited variable that extra also sets is left out; with both in the list, which
            // value the child reads would be uncertain.
            replaced |= current.substr(0, current.find('=') + 1) ==
                        std::string_view(added).substr(0, added.find('=') + 1);
        }
        if (!replaced) {
            envp.push_back(*entry);
        }
    }
    // Taken by reference: data() must point into extra and not into a copy that ends with each
    // turn of the loop.
    for (auto& added : extra) {
        envp.push_back(added.data());
    }
    // posix_spawnp takes no lengths; a null pointer marks the end of this array and of argv.
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& word : command) {
        // The cast only suits the signature, as posix_spawnp does not write to the argument
        // strings.
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and standard error both become the write end of the pipe. The child has no
    // use for the read end.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t child = 0;
    // Returns 0 or an error number. A name without a slash, such as pkcs11-tool, is looked up in
    // PATH.
    int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    Outcome outcome;
    char buffer[4096];
    // The parent has closed its write end by now; otherwise read would never return 0 and the loop
    // would hang. Reading comes before waitpid because a child with more output than the pipe
    // holds would block, and waiting for it first would never end.
    for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        outcome.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeFds[0]);
    // After a failed spawn there is no child to wait for, and the loop above has already ended
    // with nothing read.
    if (spawned == 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return outcome;
}

// One loaded copy of a module, by path.
class Module {
public:
    // A constructor cannot use ASSERT, so a failed load is recorded and leaves list_ null. SetUp
    // asserts on list() for that reason.
    explicit Module(const std::string& path) : handle_(::dlopen(path.c_str(), RTLD_NOW)) {
        if (!handle_) {
            ADD_FAILURE() << "cannot load " << path << ": " << ::dlerror();
            return;
        }
        auto getList =
            reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle_, "C_GetFunctionList"));
        // The order of the two tests keeps a missing symbol from being called.
        if (!getList || getList(&list_) != CKR_OK) {
            ADD_FAILURE() << path << " gives no function list";
            list_ = nullptr;
        }
    }
    ~Module() {
        if (handle_) {
            ::dlclose(handle_);
        }
    }
    // A copy would close the same handle a second time in its destructor.
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Lets module->C_Login(...) reach the function list directly. The list must not be null.
    CK_FUNCTION_LIST* operator->() const { return list_; }
    CK_FUNCTION_LIST* list() const { return list_; }

    // The usual two steps of PKCS #11: a null buffer asks for the count, then the second call
    // fills the list. The count is read again afterwards, since the second call may return fewer
    // slots than the first announced.
    std::vector<CK_SLOT_ID> slots(CK_BBOOL tokenPresent = CK_TRUE) const {
        CK_ULONG count = 0;
        EXPECT_CKR(CKR_OK, list_->C_GetSlotList(tokenPresent, nullptr, &count));
        std::vector<CK_SLOT_ID> slots(count);
        EXPECT_CKR(CKR_OK, list_->C_GetSlotList(tokenPresent, slots.data(), &count));
        slots.resize(count);
        return slots;
    }
    CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot) const {
        // Zeroed first, so a failed call gives the test defined values to compare as well as the
        // recorded failure.
        CK_TOKEN_INFO info{};
        EXPECT_CKR(CKR_OK, list_->C_GetTokenInfo(slot, &info));
        return info;
    }
    CK_SLOT_INFO slotInfo(CK_SLOT_ID slot) const {
        CK_SLOT_INFO info{};
        EXPECT_CKR(CKR_OK, list_->C_GetSlotInfo(slot, &info));
        return info;
    }
    // The session is read-write, so its state is CKS_RW_PUBLIC_SESSION before login and
    // CKS_RW_USER_FUNCTIONS after.
    CK_SESSION_HANDLE openSession(CK_SLOT_ID slot) const {
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        EXPECT_CKR(CKR_OK, list_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                                nullptr, &session));
        return session;
    }
    // Returns the code unchecked, because some tests expect the login to be refused.
    CK_RV login(CK_SESSION_HANDLE session) const {
        return list_->C_Login(session, CKU_USER,
                              reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                              std::strlen(kUserPin));
    }
    CK_STATE sessionState(CK_SESSION_HANDLE session) const {
        CK_SESSION_INFO info{};
        EXPECT_CKR(CKR_OK, list_->C_GetSessionInfo(session, &info));
        return info.state;
    }

private:
    void* handle_ = nullptr;
    // Points into the loaded library, so it is valid only while handle_ is open.
    CK_FUNCTION_LIST* list_ = nullptr;
};

// PKCS #11 text fields are filled with blanks and have no terminating zero, so the length comes
// from the array type and the blanks stay in the result.
template <std::size_t N>
std::string field(const CK_UTF8CHAR (&value)[N]) {
    return std::string(reinterpret_cast<const char*>(value), N);
}

// The text must not be longer than size, as the subtraction is unsigned. padded("beta", 32) is
// "beta" and 28 blanks.
std::string padded(const std::string& text, std::size_t size) {
    return text + std::string(size - text.size(), ' ');
}

// Two tokens, labelled so that "alpha" is slot 0 and "beta" slot 1, behind
// the simulator's plain copy, initialised.
class TokenSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Created in the opposite of label order, so alpha in slot 0 shows that the simulator
        // sorts by label and not by creation.
        hsm_.createToken("beta", kUserPin);
        hsm_.createToken("alpha", kUserPin);
        // Checked before the first call through the list. TearDown asks again, because it runs
        // even when SetUp has failed.
        ASSERT_NE(nullptr, module_.list());
        ASSERT_CKR(CKR_OK, module_->C_Initialize(nullptr));
    }
    void TearDown() override {
        if (module_.list()) {
            // The result is not checked, as a test may have finalised the module already.
            module_->C_Finalize(nullptr);
        }
    }

    // Members are built from the top down, so the fixture and the control object exist before the
    // simulator is loaded, and module_ is unloaded before control_ goes.
    SoftHsm& hsm_ = SoftHsm::instance();
    TokenSimControl control_;
    Module module_{TokenSimControl::modulePath()};
};

TEST_F(TokenSimTest, ShowsOnlyInitialisedTokensInLabelOrder) {
    // SoftHSM2 itself has a spare uninitialised slot besides the two tokens.
    Module softhsm(SoftHsm::modulePath());
    // The simulator has initialised SoftHSM2 in this process already, and this handle shares that
    // state, so it can be used at once.
    ASSERT_CKR(CKR_CRYPTOKI_ALREADY_INITIALIZED, softhsm->C_Initialize(nullptr));
    // alpha, beta and the spare slot make three. The number holds only if nothing earlier in the
    // process created tokens.
    EXPECT_EQ(3u, softhsm.slots().size());

    EXPECT_EQ((std::vector<CK_SLOT_ID>{0, 1}), module_.slots(CK_TRUE));
    // Asking for empty slots too must not bring the spare one back.
    EXPECT_EQ((std::vector<CK_SLOT_ID>{0, 1}), module_.slots(CK_FALSE));
    EXPECT_EQ(padded("alpha", 32), field(module_.tokenInfo(0).label));
    EXPECT_EQ(padded("beta", 32), field(module_.tokenInfo(1).label));
    // Slot 2 is one past the end; the id is refused although the info pointer is null.
    EXPECT_CKR(CKR_SLOT_ID_INVALID, module_->C_GetTokenInfo(2, nullptr));

    // The same order after a restart and through another copy.
    ASSERT_CKR(CKR_OK, module_->C_Finalize(nullptr));
    ASSERT_CKR(CKR_OK, module_->C_Initialize(nullptr));
    Module copy(TokenSimControl::modulePath("DKCK232.dll"));
    // CKR_OK although module_ is initialised: a copy under another name keeps its own state.
    ASSERT_CKR(CKR_OK, copy->C_Initialize(nullptr));
    EXPECT_EQ(padded("alpha", 32), field(copy.tokenInfo(0).label));
    EXPECT_EQ(padded("beta", 32), field(module_.tokenInfo(1).label));
    EXPECT_CKR(CKR_OK, copy->C_Finalize(nullptr));
}

TEST_F(TokenSimTest, TokenMadeWhileInitialisedTakesItsPlaceInTheOrder) {
    // "aardvark" sorts first, so alpha moves from slot 0 to 1 and beta from 1 to 2 without a
    // restart. A slot id is a position in the order, not a lasting name for a token.
    hsm_.createToken("aardvark", kUserPin);
    ASSERT_EQ((std::vector<CK_SLOT_ID>{0, 1, 2}), module_.slots());
    EXPECT_EQ(padded("aardvark", 32), field(module_.tokenInfo(0).label));
    EXPECT_EQ(padded("alpha", 32), field(module_.tokenInfo(1).label));
    EXPECT_EQ(padded("beta", 32), field(module_.tokenInfo(2).label));
}

TEST_F(TokenSimTest, SlotLooksReplaceSoftHsmTexts) {
    // Read before any look is set, so it holds SoftHSM2's own texts for the comparisons below.
    const CK_TOKEN_INFO before = module_.tokenInfo(1);
    control_.setSlot(0, {.description = "Rainbow iKey 3000",
                         .manufacturer = "SafeNet, Inc.",
                         .model = "eToken",
                         .serial = "0042",
                         .slotManufacturer = "Rainbow Technologies"});
    control_.setSlot(1, {.model = "Model 400 with a long name"});

    const CK_SLOT_INFO slot0 = module_.slotInfo(0);
    EXPECT_EQ(padded("Rainbow iKey 3000", 64), field(slot0.slotDescription));
    EXPECT_EQ(padded("Rainbow Technologies", 32), field(slot0.manufacturerID));
    EXPECT_NE(0u, slot0.flags & CKF_TOKEN_PRESENT);
    const CK_TOKEN_INFO token0 = module_.tokenInfo(0);
    EXPECT_EQ(padded("SafeNet, Inc.", 32), field(token0.manufacturerID));
    EXPECT_EQ(padded("eToken", 16), field(token0.model));
    EXPECT_EQ(padded("0042", 16), std::string(reinterpret_cast<const char*>(token0.serialNumber),
                                              sizeof token0.serialNumber));
    // The label was not set and must come through as it is.
    EXPECT_EQ(padded("alpha", 32), field(token0.label));

    // Too long a text is cut to the field; what is not set stays SoftHSM2's.
    const CK_TOKEN_INFO token1 = module_.tokenInfo(1);
    // The field has 16 bytes and "Model 400 with a" is exactly 16 characters, so no padding
    // follows.
    EXPECT_EQ("Model 400 with a", field(token1.model));
    EXPECT_EQ(field(before.manufacturerID), field(token1.manufacturerID));
    EXPECT_EQ(0, std::memcmp(before.serialNumber, token1.serialNumber, 16));

    control_.clear();
    EXPECT_EQ(field(before.model), field(module_.tokenInfo(1).model));
}

TEST_F(TokenSimTest, PulledTokenLeavesTheListAndItsSessionsDie) {
    // One session on each slot, to show that a pull ends those of its own slot and no others.
    const CK_SESSION_HANDLE pulled = module_.openSession(0);
    const CK_SESSION_HANDLE other = module_.openSession(1);
    ASSERT_CKR(CKR_OK, module_.login(pulled));
    ASSERT_EQ(CKS_RW_USER_FUNCTIONS, module_.sessionState(pulled));

    control_.pull(0);
    // With CK_TRUE the empty slot is gone, with CK_FALSE it stays. Slot 1 keeps its id in both
    // lists and does not move down to 0.
    EXPECT_EQ((std::vector<CK_SLOT_ID>{1}), module_.slots(CK_TRUE));
    EXPECT_EQ((std::vector<CK_SLOT_ID>{0, 1}), module_.slots(CK_FALSE));
    EXPECT_EQ(0u, module_.slotInfo(0).flags & CKF_TOKEN_PRESENT);
    CK_TOKEN_INFO info{};
    EXPECT_CKR(CKR_TOKEN_NOT_PRESENT, module_->C_GetTokenInfo(0, &info));
    CK_SESSION_HANDLE refused = CK_INVALID_HANDLE;
    EXPECT_CKR(CKR_TOKEN_NOT_PRESENT,
               module_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &refused));
    CK_SESSION_INFO sessionInfo{};
    // While the token is out, the old handle answers CKR_DEVICE_REMOVED. Once it is back, the same
    // handle is CKR_SESSION_HANDLE_INVALID, so the caller must open a new session in either case.
    EXPECT_CKR(CKR_DEVICE_REMOVED, module_->C_GetSessionInfo(pulled, &sessionInfo));
    EXPECT_CKR(CKR_DEVICE_REMOVED, module_.login(pulled));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, module_.sessionState(other));

    control_.insert(0);
    EXPECT_EQ((std::vector<CK_SLOT_ID>{0, 1}), module_.slots(CK_TRUE));
    EXPECT_CKR(CKR_SESSION_HANDLE_INVALID, module_->C_GetSessionInfo(pulled, &sessionInfo));
    // The login ended with the session in SoftHSM2: a new session is public.
    const CK_SESSION_HANDLE fresh = module_.openSession(0);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, module_.sessionState(fresh));
    EXPECT_NE(0u, module_.slotInfo(0).flags & CKF_TOKEN_PRESENT);
}

TEST_F(TokenSimTest, TokenPulledAndPutBackUnseenStillEndsItsSessions) {
    const CK_SESSION_HANDLE session = module_.openSession(1);
    ASSERT_CKR(CKR_OK, module_.login(session));
    // No call reaches the simulator between the pull and the insert, so it cannot learn of the
    // pull by checking presence alone.
    control_.pull(1);
    control_.insert(1);
    CK_SESSION_INFO info{};
    EXPECT_CKR(CKR_SESSION_HANDLE_INVALID, module_->C_GetSessionInfo(session, &info));
    // A new session on a logged-in token would start in the user state; the public state shows
    // that the login ended as well.
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, module_.sessionState(module_.openSession(1)));
}

TEST_F(TokenSimTest, ForcedAnswersAlwaysOrAfterCalls) {
    const CK_SESSION_HANDLE session = module_.openSession(0);
    control_.failAlways("C_Login", CKR_PIN_LOCKED);
    EXPECT_CKR(CKR_PIN_LOCKED, module_.login(session));
    EXPECT_CKR(CKR_PIN_LOCKED, module_.login(session));
    // Still public after two attempts: the forced code is given instead of the login, not after
    // it.
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, module_.sessionState(session));
    control_.stopFailing("C_Login");
    EXPECT_CKR(CKR_OK, module_.login(session));

    // The 2 is the number of calls let through: the first and second succeed, the third and later
    // ones fail. Calls for both slots count together.
    control_.failAfter("C_GetSlotInfo", 2, CKR_DEVICE_ERROR);
    CK_SLOT_INFO info{};
    EXPECT_CKR(CKR_OK, module_->C_GetSlotInfo(0, &info));
    EXPECT_CKR(CKR_OK, module_->C_GetSlotInfo(1, &info));
    EXPECT_CKR(CKR_DEVICE_ERROR, module_->C_GetSlotInfo(0, &info));
    EXPECT_CKR(CKR_DEVICE_ERROR, module_->C_GetSlotInfo(1, &info));
    // Another change of the file leaves the count alone; the rule written
    // anew counts afresh.
    control_.setSlot(0, {.model = "eToken"});
    // The fifth call. Had setSlot restarted the count, this one would have been let through.
    EXPECT_CKR(CKR_DEVICE_ERROR, module_->C_GetSlotInfo(0, &info));
    control_.stopFailing("C_GetSlotInfo");
    EXPECT_CKR(CKR_OK, module_->C_GetSlotInfo(0, &info));
    control_.failAfter("C_GetSlotInfo", 2, CKR_DEVICE_ERROR);
    EXPECT_CKR(CKR_OK, module_->C_GetSlotInfo(0, &info));

    // Even C_Initialize and C_Finalize.
    control_.failAlways("C_Finalize", CKR_GENERAL_ERROR);
    // The forced error leaves the module initialised, since the same call after clear() returns
    // CKR_OK and not CKR_CRYPTOKI_NOT_INITIALIZED.
    EXPECT_CKR(CKR_GENERAL_ERROR, module_->C_Finalize(nullptr));
    control_.clear();
    EXPECT_CKR(CKR_OK, module_->C_Finalize(nullptr));
    control_.failAlways("C_Initialize", CKR_DEVICE_ERROR);
    EXPECT_CKR(CKR_DEVICE_ERROR, module_->C_Initialize(nullptr));
    control_.clear();
    EXPECT_CKR(CKR_OK, module_->C_Initialize(nullptr));
}

TEST_F(TokenSimTest, AnyFunctionCanFailFromTheKthCallOnAndCallsAreTraced) {
    // Begins after SetUp's C_Initialize, which is why that call is missing from the list below.
    control_.startTracing();
    // "*" keeps one count over all functions. C_GetSlotInfo is call 1 and C_GetTokenInfo call 2,
    // so the next C_GetSlotInfo is call 3 and fails, although that function has succeeded only
    // once.
    control_.failAfter("*", 2, CKR_DEVICE_REMOVED);
    CK_SLOT_INFO slot{};
    CK_TOKEN_INFO token{};
    EXPECT_CKR(CKR_OK, module_->C_GetSlotInfo(0, &slot));
    EXPECT_CKR(CKR_OK, module_->C_GetTokenInfo(0, &token));
    // The third call of any function, and every later one.
    EXPECT_CKR(CKR_DEVICE_REMOVED, module_->C_GetSlotInfo(0, &slot));
    EXPECT_CKR(CKR_DEVICE_REMOVED, module_->C_GetTokenInfo(0, &token));
    control_.stopFailing("*");
    EXPECT_CKR(CKR_OK, module_->C_GetTokenInfo(0, &token));
    // Calls with a forced answer are traced as well: the third and fourth entries are the two that
    // failed.
    EXPECT_EQ(control_.tracedCalls(),
              (std::vector<std::string>{"C_GetSlotInfo", "C_GetTokenInfo", "C_GetSlotInfo",
                                        "C_GetTokenInfo", "C_GetTokenInfo"}));
    control_.stopTracing();
    EXPECT_CKR(CKR_OK, module_->C_GetSlotInfo(0, &slot));
    // Empty means that the five earlier entries are gone too, not just that the last call went
    // unrecorded.
    EXPECT_TRUE(control_.tracedCalls().empty());
}

TEST_F(TokenSimTest, AHeldFunctionWaitsUntilReleasedWhileOtherCallsGoOn) {
    control_.startTracing();
    control_.hold("C_GetSlotInfo");
    std::atomic<bool> answered{false};
    CK_RV heldAnswer = CKR_GENERAL_ERROR;
    std::thread caller([&] {
        CK_SLOT_INFO slot{};
        heldAnswer = module_->C_GetSlotInfo(0, &slot);
        answered = true;
    });
    while (control_.tracedCalls().empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CK_TOKEN_INFO token{};
    EXPECT_CKR(CKR_OK, module_->C_GetTokenInfo(0, &token));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(answered);
    control_.release("C_GetSlotInfo");
    caller.join();
    EXPECT_CKR(CKR_OK, heldAnswer);
    EXPECT_EQ(control_.tracedCalls(),
              (std::vector<std::string>{"C_GetSlotInfo", "C_GetTokenInfo"}));
}

TEST_F(TokenSimTest, LengthQueryCanAnswerBufferTooSmall) {
    const CK_SESSION_HANDLE session = module_.openSession(0);
    ASSERT_CKR(CKR_OK, module_.login(session));
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    // With CKA_TOKEN false this is a session object, which disappears with its session.
    CK_BBOOL no = CK_FALSE;
    // The terminating zero is left out of the attribute's length, so the label is 4 bytes long,
    // the number queryLength expects.
    char label[] = "note";
    CK_ATTRIBUTE object[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                             {CKA_TOKEN, &no, sizeof no},
                             {CKA_LABEL, label, sizeof label - 1}};
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    ASSERT_CKR(CKR_OK, module_->C_CreateObject(session, object, 3, &handle));

    // A null value pointer makes this a length query. The length must be right with either code,
    // so a caller told CKR_BUFFER_TOO_SMALL can still size its buffer.
    auto queryLength = [&](CK_RV expected) {
        CK_ATTRIBUTE query{CKA_LABEL, nullptr, 0};
        EXPECT_CKR(expected, module_->C_GetAttributeValue(session, handle, &query, 1));
        EXPECT_EQ(4u, query.ulValueLen);
    };
    control_.bufferTooSmallOnLengthQuery(true);
    queryLength(CKR_BUFFER_TOO_SMALL);
    queryLength(CKR_BUFFER_TOO_SMALL);
    char value[4];
    // A call with a real buffer is not a length query, so the setting must leave it alone.
    CK_ATTRIBUTE read{CKA_LABEL, value, sizeof value};
    EXPECT_CKR(CKR_OK, module_->C_GetAttributeValue(session, handle, &read, 1));
    EXPECT_EQ("note", std::string(value, 4));

    // The 1 limits the forced answer to one length query; the second gets CKR_OK again.
    control_.lengthQueryAnswer(CKR_BUFFER_TOO_SMALL, 1);
    queryLength(CKR_BUFFER_TOO_SMALL);
    queryLength(CKR_OK);
    control_.bufferTooSmallOnLengthQuery(false);
    queryLength(CKR_OK);
}

// s^e mod n, by OpenSSL, to check a raw RSA signature.
std::vector<unsigned char> rawVerify(const std::vector<unsigned char>& signature,
                                     const std::vector<unsigned char>& modulus,
                                     const std::vector<unsigned char>& exponent) {
    keystead::ossl::BnCtxPtr context(BN_CTX_new());
    // Reads the bytes as a big-endian number, the form in which PKCS #11 gives the modulus, the
    // exponent and the signature.
    auto number = [](const std::vector<unsigned char>& bytes) {
        return keystead::ossl::BignumPtr(
            BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    };
    auto s = number(signature), n = number(modulus), e = number(exponent);
    keystead::ossl::BignumPtr m(BN_new());
    BN_mod_exp(m.get(), s.get(), e.get(), n.get(), context.get());
    std::vector<unsigned char> out(modulus.size());
    // Pads with leading zeros to the length of the modulus. Without the padding, a 128-byte block
    // that starts with 0x00 would come back as at most 127 bytes and the comparison would fail.
    BN_bn2binpad(m.get(), out.data(), static_cast<int>(out.size()));
    return out;
}

TEST_F(TokenSimTest, RawRsaBlockLongerThanTheKeyIsRefused) {
    const CK_SESSION_HANDLE session = module_.openSession(0);
    ASSERT_CKR(CKR_OK, module_.login(session));
    CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    // 1024 bits are 128 bytes: a block of 129 is one too long for this key, and 128 is the length
    // of a full block and of the signature.
    CK_ULONG bits = 1024;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &no, sizeof no},
                                     {CKA_VERIFY, &yes, sizeof yes},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &no, sizeof no},
                                      {CKA_SIGN, &yes, sizeof yes},
                                      {CKA_SENSITIVE, &yes, sizeof yes}};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_CKR(CKR_OK, module_->C_GenerateKeyPair(session, &generate, publicTemplate, 3,
                                                  privateTemplate, 3, &publicKey, &privateKey));

    CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
    std::vector<unsigned char> tooLong(129, 0x01), signature(128);
    CK_ULONG length = signature.size();
    ASSERT_CKR(CKR_OK, module_->C_SignInit(session, &raw, privateKey));
    EXPECT_CKR(CKR_DATA_LEN_RANGE,
               module_->C_Sign(session, tooLong.data(), tooLong.size(), signature.data(), &length));

    // The refusal ended the operation: a new one starts and signs.
    std::vector<unsigned char> block(128, 0x5A);
    // Raw RSA signs the block as a number, which must be below the modulus. A 128-byte modulus
    // starts with a non-zero byte, so a block that starts with 0x00 is below it whatever follows.
    block[0] = 0x00;
    ASSERT_CKR(CKR_OK, module_->C_SignInit(session, &raw, privateKey));
    // C_Sign takes the buffer size here and returns the signature's length in the same variable,
    // so it is set again after the refused call.
    length = signature.size();
    ASSERT_CKR(CKR_OK,
               module_->C_Sign(session, block.data(), block.size(), signature.data(), &length));
    ASSERT_EQ(128u, length);

    std::vector<unsigned char> modulus(128), exponent(8);
    CK_ATTRIBUTE publicParts[] = {{CKA_MODULUS, modulus.data(), modulus.size()},
                                  {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()}};
    ASSERT_CKR(CKR_OK, module_->C_GetAttributeValue(session, publicKey, publicParts, 2));
    // Eight bytes were offered and the call reports how many it used. The unused tail has to go,
    // since extra bytes at the end of a big-endian number would change its value.
    exponent.resize(publicParts[1].ulValueLen);
    // The public operation gives the block back only if the token signed it as it was, with no
    // hash or padding added.
    EXPECT_EQ(block, rawVerify(signature, modulus, exponent));
}

TEST_F(TokenSimTest, CopiesAreModulesOfTheirOwnOverOneSoftHsm) {
    Module first(TokenSimControl::modulePath("etoken.dll"));
    Module second(TokenSimControl::modulePath("dkck201.dll"));
    // Different lists show that the loader took these names as separate libraries; opening one
    // library twice would give the same list.
    ASSERT_NE(first.list(), second.list());
    ASSERT_NE(first.list(), module_.list());

    CK_ULONG count = 0;
    // SetUp initialised module_, yet this copy still refuses calls until its own C_Initialize.
    EXPECT_CKR(CKR_CRYPTOKI_NOT_INITIALIZED, first->C_GetSlotList(CK_TRUE, nullptr, &count));
    EXPECT_CKR(CKR_CRYPTOKI_ALREADY_INITIALIZED, module_->C_Initialize(nullptr));
    ASSERT_CKR(CKR_OK, first->C_Initialize(nullptr));
    ASSERT_CKR(CKR_OK, second->C_Initialize(nullptr));
    EXPECT_CKR(CKR_CRYPTOKI_ALREADY_INITIALIZED, first->C_Initialize(nullptr));

    // A session belongs to the copy that opened it.
    const CK_SESSION_HANDLE mine = second.openSession(0);
    CK_SESSION_INFO info{};
    EXPECT_CKR(CKR_SESSION_HANDLE_INVALID, first->C_GetSessionInfo(mine, &info));
    // Closes the sessions that `first` has on slot 0, of which there are none. The one that
    // `second` holds on that slot must live on.
    EXPECT_CKR(CKR_OK, first->C_CloseAllSessions(0));
    EXPECT_CKR(CKR_OK, second->C_GetSessionInfo(mine, &info));
    EXPECT_EQ(0u, info.slotID);

    // Finalising copies leaves SoftHSM2 to those still initialised.
    EXPECT_CKR(CKR_OK, first->C_Finalize(nullptr));
    EXPECT_CKR(CKR_OK, module_->C_Finalize(nullptr));
    EXPECT_CKR(CKR_CRYPTOKI_NOT_INITIALIZED, first->C_GetSlotList(CK_TRUE, nullptr, &count));
    EXPECT_CKR(CKR_OK, second->C_GetSessionInfo(mine, &info));
    EXPECT_EQ(2u, second.slots().size());

    // The last one finalises SoftHSM2 itself.
    EXPECT_CKR(CKR_OK, second->C_Finalize(nullptr));
    Module softhsm(SoftHsm::modulePath());
    EXPECT_CKR(CKR_CRYPTOKI_NOT_INITIALIZED, softhsm->C_GetSlotList(CK_TRUE, nullptr, &count));
    // Starts again from nothing, as SoftHSM2 itself was finalised just above.
    EXPECT_CKR(CKR_OK, module_->C_Initialize(nullptr));
}

TEST_F(TokenSimTest, ControlFileWrittenByAnotherProcessIsSeen) {
    // The simulator answers once from the old state before the fork, so what it reports later is a
    // change it had to notice.
    ASSERT_EQ(2u, module_.slots().size());
    const CK_SESSION_HANDLE session = module_.openSession(1);
    pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        // The child's copy of the writer rewrites the same file.
        int code = 0;
        // No exception may leave this block, or the child would carry on as a second test run. It
        // becomes exit code 1, which the parent asserts on.
        try {
            // The child's memory is separate, so the parent's control_ learns nothing of these
            // changes; only the file can carry them over.
            control_.setSlot(0, {.description = "OMNIKEY CardMan 3121"});
            control_.pull(1);
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }
    int status = 0;
    // The file is complete once the child has ended, so the parent asks the simulator nothing
    // before that.
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ((std::vector<CK_SLOT_ID>{0}), module_.slots());
    EXPECT_EQ(padded("OMNIKEY CardMan 3121", 64), field(module_.slotInfo(0).slotDescription));
    CK_SESSION_INFO info{};
    EXPECT_CKR(CKR_DEVICE_REMOVED, module_->C_GetSessionInfo(session, &info));
}

TEST_F(TokenSimTest, UnusableControlLinesAreIgnored) {
    // The stream is a temporary, closed at the end of this statement, so the whole file is written
    // before the next call. Usable and unusable lines are mixed to show that a bad line does not
    // stop the ones after it.
    std::ofstream(control_.path()) << "# hand-written\n"
                                   << "slot 0 model eToken\n"
                                   << "slot x model nothing\n"
                                   << "fail C_NoSuchFunction CKR_GENERAL_ERROR\n"
                                   << "fail C_Login CKR_NO_SUCH_CODE\n"
                                   << "nonsense\n"
                                   << "fail C_Logout CKR_USER_NOT_LOGGED_IN after\n"
                                   << "slot 1 present 0\n"
                                   << "slot 0 description  two  blanks \n"
                                   << "slot 0 serial\n"
                                   << "fail C_GetInfo 0x191\n";
    EXPECT_EQ(padded("eToken", 16), field(module_.tokenInfo(0).model));
    // "slot 0 serial" with no value sets an empty text, so the field is 16 blanks and not
    // SoftHSM2's serial.
    EXPECT_EQ(std::string(16, ' '),
              std::string(reinterpret_cast<const char*>(module_.tokenInfo(0).serialNumber), 16));
    // Only one blank separates the value from the word before it. The second leading blank belongs
    // to the text, and the trailing one merges with the padding.
    EXPECT_EQ(padded(" two  blanks ", 64), field(module_.slotInfo(0).slotDescription));
    EXPECT_EQ((std::vector<CK_SLOT_ID>{0}), module_.slots());
    CK_INFO info{};
    // 0x191 is the value of CKR_CRYPTOKI_ALREADY_INITIALIZED, so a code may be written in hex as
    // well as by name.
    EXPECT_CKR(CKR_CRYPTOKI_ALREADY_INITIALIZED, module_->C_GetInfo(&info));
    const CK_SESSION_HANDLE session = module_.openSession(0);
    // Both calls succeed, so a line with an unknown code, or with "after" and no number, is
    // dropped whole and not taken as a rule that always fails.
    EXPECT_CKR(CKR_OK, module_.login(session));
    EXPECT_CKR(CKR_OK, module_->C_Logout(session));
}

TEST(TokenSimCopies, EveryMeaningfulNameIsACopy) {
    // Names that differ only in case are different files on a case-sensitive file system, and each
    // has to load as a module of its own.
    const char* names[] = {"etoken.dll",  "ETOKEN.DLL",  "dkck201.dll", "DKCK201.dll",
                           "DKCK201.DLL", "Dkck201.dll", "DKCK232.dll", "DKCK232.DLL",
                           "dkck232.dll", "settoki.dll", "SETTOKI.dll", "SETTOKI.DLL"};
    // Keeps the copies loaded until the end. An unloaded library's address could be used again,
    // and comparing lists would then show nothing.
    std::vector<std::unique_ptr<Module>> modules;
    for (const char* name : names) {
        modules.push_back(std::make_unique<Module>(TokenSimControl::modulePath(name)));
        ASSERT_NE(nullptr, modules.back()->list()) << name;
        // Compares the newest copy with those before it, so the 12 names give 66 pairs, each
        // checked once.
        for (std::size_t i = 0; i + 1 < modules.size(); ++i) {
            EXPECT_NE(modules[i]->list(), modules.back()->list()) << name;
        }
    }
}

TEST(TokenSimCopies, WithoutControlFileOnlyInitialisedTokensPassThrough) {
    SoftHsm::instance().createToken("only", kUserPin);
    ::unsetenv("KEYSTEAD_TOKENSIM_CONTROL");
    // Loaded after the variable is removed, with no TokenSimControl in this test. The texts are
    // then SoftHSM2's own, such as the model below, but the uninitialised slot stays hidden.
    Module module(TokenSimControl::modulePath("settoki.dll"));
    ASSERT_CKR(CKR_OK, module->C_Initialize(nullptr));
    EXPECT_EQ((std::vector<CK_SLOT_ID>{0}), module.slots());
    EXPECT_EQ(padded("only", 32), field(module.tokenInfo(0).label));
    EXPECT_EQ(padded("SoftHSM v2", 16), field(module.tokenInfo(0).model));
    EXPECT_CKR(CKR_OK, module->C_Finalize(nullptr));
}

TEST(TokenSimPkcs11Tool, ListsTheTokensWithTheirLooks) {
    SoftHsm::instance().createToken("first", kUserPin);
    SoftHsm::instance().createToken("second", kUserPin);
    TokenSimControl control;
    // "first" sorts before "second", so they are slots 0 and 1. Each slot sets different fields,
    // which lets the listing be searched for them without telling the slots apart.
    control.setSlot(0, {.description = "Rainbow iKey 3000", .model = "eToken"});
    control.setSlot(1, {.manufacturer = "SafeNet, Inc.", .serial = "5200-0001"});

    // The tool is another process, so the looks reach it only through the environment that run()
    // passes on and the control file.
    Outcome outcome =
        run({"pkcs11-tool", "--module", TokenSimControl::modulePath("etoken.dll"), "--list-slots"});
    ASSERT_EQ(0, outcome.status) << outcome.output;
    const std::string& listing = outcome.output;
    EXPECT_NE(std::string::npos, listing.find("Slot 0 (0x0): Rainbow iKey 3000")) << listing;
    EXPECT_NE(std::string::npos, listing.find("token model        : eToken")) << listing;
    EXPECT_NE(std::string::npos, listing.find("Slot 1 (0x1):")) << listing;
    EXPECT_NE(std::string::npos, listing.find("token manufacturer : SafeNet, Inc.")) << listing;
    EXPECT_NE(std::string::npos, listing.find("serial num         : 5200-0001")) << listing;
    // Neither a third slot nor the word "uninitialized" may appear: SoftHSM2's spare slot must
    // stay hidden from outside programs too.
    EXPECT_EQ(std::string::npos, listing.find("Slot 2")) << listing;
    EXPECT_EQ(std::string::npos, listing.find("uninitialized")) << listing;

    control.pull(0);
    // This option asks for slots that hold a token, so the pulled slot 0 must be missing while
    // "second" is still listed.
    outcome = run({"pkcs11-tool", "--module", TokenSimControl::modulePath("etoken.dll"),
                   "--list-token-slots"});
    EXPECT_EQ(std::string::npos, outcome.output.find("(0x0)")) << outcome.output;
    EXPECT_NE(std::string::npos, outcome.output.find("token label        : second"))
        << outcome.output;
}

}  // namespace
}  // namespace keystead::testing
