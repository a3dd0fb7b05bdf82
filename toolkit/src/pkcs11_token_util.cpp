// Start-up, session, token count and login of CPKCS11TokenUtil.
#include "toolkit/pkcs11_token_util.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr CK_FLAGS kSessionFlags = CKF_RW_SESSION | CKF_SERIAL_SESSION;
constexpr int kLoginSlots = 6;

}  // namespace

// What the two start-ups report in their own words.
struct CPKCS11TokenUtil::StartupTexts {
    int noTokenCode;
    const char* noTokenText;
    const char* slotListFormat;
};

const CPKCS11TokenUtil::StartupTexts CPKCS11TokenUtil::kPlainStartup = {
    13, "CPKCS11TokenUtil::init -> No token present!",
    "CPKCS11TokenUtil::init -> error 0x%lX during C_GetSlotList(2)"};
const CPKCS11TokenUtil::StartupTexts CPKCS11TokenUtil::kETokenStartup = {
    55, "CPKCS11TokenUtil::init5200 -> No token present!",
    "CPKCS11TokenUtil::init5200 -> error 0x%lX during C_GetSlotList(2)"};

namespace {

bool containsWithin(const CK_UTF8CHAR* field, std::size_t size, const char* word) {
    char text[65] = {};
    std::memcpy(text, field, size < sizeof text - 1 ? size : sizeof text - 1);
    return std::strstr(text, word) != nullptr;
}

}  // namespace

CPKCS11TokenUtil::CPKCS11TokenUtil(Startup startup) : m_startup(startup) {}

CPKCS11TokenUtil::~CPKCS11TokenUtil() {
    if (m_pFunctionList) {
        m_pFunctionList->C_Logout(m_hSession);
        m_pFunctionList->C_CloseSession(m_hSession);
        m_pFunctionList->C_Finalize(nullptr);
    }
    if (m_hModule) {
        FreeLibrary(m_hModule);
    }
    m_bInitialized = m_bSessionOpened = m_bLogined = false;
}

int CPKCS11TokenUtil::fail(int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(m_chErrMsg, sizeof m_chErrMsg, format, args);
    va_end(args);
    return code;
}

int CPKCS11TokenUtil::startModule(const char* libraryName) {
    if (m_bInitialized) {
        return 0;
    }
    if (!m_hModule) {
        m_hModule = LoadLibraryA(libraryName);
        if (!m_hModule) {
            return fail(23, "CPKCS11TokenUtil::init -> error during Load dll:%s Failure.",
                        libraryName ? libraryName : "");
        }
    }
    if (!m_pC_GetFunctionList) {
        m_pC_GetFunctionList =
            reinterpret_cast<CK_C_GetFunctionList>(GetProcAddress(m_hModule, "C_GetFunctionList"));
        if (!m_pC_GetFunctionList) {
            return fail(23, "CPKCS11TokenUtil::init -> GetProcAddres Failure.");
        }
    }
    if (!m_pFunctionList) {
        CK_RV rv = m_pC_GetFunctionList(&m_pFunctionList);
        if (rv != CKR_OK || !m_pFunctionList) {
            m_pFunctionList = nullptr;
            return fail(23, "CPKCS11TokenUtil::init -> error 0x%lX during m_pC_GetFunctionList",
                        rv);
        }
    }
    // Another user in the process (the dialog library, another control) may
    // have initialised the module already: that leaves it initialised too.
    CK_RV rv = m_pFunctionList->C_Initialize(nullptr);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        return fail(23, "CPKCS11TokenUtil::init -> error 0x%lX during C_Initialize", rv);
    }
    m_bInitialized = true;
    return 0;
}

bool CPKCS11TokenUtil::sessionStillValid() {
    if (!m_bSessionOpened) {
        return false;
    }
    CK_SESSION_INFO info{};
    if (m_hSession == 0 || m_pFunctionList->C_GetSessionInfo(m_hSession, &info) != CKR_OK) {
        m_bSessionOpened = false;
    }
    return m_bSessionOpened;
}

CK_RV CPKCS11TokenUtil::countSlotsWithToken(CK_ULONG* count) {
    CK_RV rv = m_pFunctionList->C_GetSlotList(CK_TRUE, nullptr, count);
    if (rv != CKR_CRYPTOKI_NOT_INITIALIZED) {
        return rv;
    }
    // Another user of the shared module finalised it, which ended our session
    // and login with it: start the module again rather than fail until this
    // object is destroyed.
    m_bInitialized = m_bSessionOpened = m_bLogined = false;
    rv = m_pFunctionList->C_Initialize(nullptr);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        return rv;
    }
    m_bInitialized = true;
    return m_pFunctionList->C_GetSlotList(CK_TRUE, nullptr, count);
}

int CPKCS11TokenUtil::findSingleToken(const char* libraryName, const StartupTexts& texts,
                                      CK_SLOT_ID* slot, bool* reused) {
    if (int rc = startModule(libraryName)) {
        return rc;
    }
    if (sessionStillValid()) {
        *reused = true;
        return 0;
    }
    CK_ULONG count = 0;
    CK_RV rv = countSlotsWithToken(&count);
    if (rv != CKR_OK) {
        return fail(23, "CPKCS11TokenUtil::init -> error 0x%lX during C_GetSlotList(1)", rv);
    }
    if (count == 0) {
        return fail(texts.noTokenCode, "%s", texts.noTokenText);
    }
    if (count > 1) {
        return fail(64, "CPKCS11TokenUtil::init5200 -> No token present!");
    }
    count = 1;
    rv = m_pFunctionList->C_GetSlotList(CK_TRUE, slot, &count);
    if (rv != CKR_OK) {
        return fail(23, texts.slotListFormat, rv);
    }
    return 0;
}

int CPKCS11TokenUtil::init(const char* libraryName) {
    try {
        if (libraryName && std::strstr(libraryName, "etoken.dll")) {
            return init5200(libraryName);
        }
        CK_SLOT_ID slot = 0;
        bool reused = false;
        if (int rc = findSingleToken(libraryName, kPlainStartup, &slot, &reused); rc || reused) {
            return rc;
        }
        CK_RV rv =
            m_pFunctionList->C_OpenSession(slot, kSessionFlags, nullptr, nullptr, &m_hSession);
        if (rv != CKR_OK) {
            return fail(23, "CPKCS11TokenUtil::init -> error 0x%lX during C_OpenSession", rv);
        }
        if (m_startup == Startup::WithTokenInfo) {
            CK_TOKEN_INFO info{};
            rv = m_pFunctionList->C_GetTokenInfo(slot, &info);
            if (rv != CKR_OK) {
                // The session just opened would otherwise stay open on the token.
                m_pFunctionList->C_CloseSession(m_hSession);
                m_bSessionOpened = false;
                return fail(23, "CPKCS11TokenUtil::init -> error 0x%lX during C_GetTokenInfo", rv);
            }
            m_bModel400 = containsWithin(info.model, sizeof info.model, "Model 400");
        }
        m_slotID = slot;
        m_bSessionOpened = true;
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::init -> unknown error");
    }
}

int CPKCS11TokenUtil::init5200(const char* libraryName) {
    try {
        CK_SLOT_ID slot = 0;
        bool reused = false;
        if (int rc = findSingleToken(libraryName, kETokenStartup, &slot, &reused); rc || reused) {
            return rc;
        }
        CK_SLOT_INFO slotInfo{};
        CK_RV rv = m_pFunctionList->C_GetSlotInfo(slot, &slotInfo);
        if (rv != CKR_OK) {
            m_bSessionOpened = false;
            return fail(23, "CPKCS11TokenUtil::init5200 -> error 0x%lX during C_GetSlotInfo", rv);
        }
        CK_TOKEN_INFO info{};
        rv = m_pFunctionList->C_GetTokenInfo(slot, &info);
        if (rv != CKR_OK) {
            m_bSessionOpened = false;
            return fail(23, "CPKCS11TokenUtil::init5200 -> error 0x%lX during C_GetTokenInfo", rv);
        }
        if (!containsWithin(info.model, sizeof info.model, "eToken")) {
            m_bSessionOpened = false;
            return fail(55, "CPKCS11TokenUtil::init5200 -> No token present!");
        }
        rv = m_pFunctionList->C_OpenSession(slot, kSessionFlags, nullptr, nullptr, &m_hSession);
        if (rv != CKR_OK) {
            return fail(23, "CPKCS11TokenUtil::init -> error 0x%lX during C_OpenSession", rv);
        }
        m_slotID = slot;
        m_bSessionOpened = true;
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::init -> unknown error");
    }
}

int CPKCS11TokenUtil::getTokenCount(CK_ULONG* count) {
    try {
        CK_ULONG ignored = 0;
        CK_RV rv = m_pFunctionList
                       ? m_pFunctionList->C_GetSlotList(CK_TRUE, nullptr, count ? count : &ignored)
                       : CKR_CRYPTOKI_NOT_INITIALIZED;
        if (rv != CKR_OK) {
            return fail(23, "CPKCS11TokenUtil::getTokenCount -> error 0x%lX during C_GetSlotList",
                        rv);
        }
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::getTokenCount -> unknown error");
    }
}

int CPKCS11TokenUtil::Login(const char* pin) {
    try {
        if (!m_pFunctionList) {
            return fail(23, "CPKCS11TokenUtil::init -> error 0x%lX during C_GetSlotList(1)",
                        CKR_CRYPTOKI_NOT_INITIALIZED);
        }
        m_pFunctionList->C_Logout(m_hSession);
        m_pFunctionList->C_CloseSession(m_hSession);
        m_bSessionOpened = false;

        CK_ULONG count = 0;
        CK_RV rv = countSlotsWithToken(&count);
        if (rv != CKR_OK) {
            return fail(23, "CPKCS11TokenUtil::init -> error 0x%lX during C_GetSlotList(1)", rv);
        }
        if (count == 0) {
            return fail(13, "CPKCS11TokenUtil::init -> No token present!");
        }
        CK_SLOT_ID slots[kLoginSlots] = {};
        count = kLoginSlots;
        rv = m_pFunctionList->C_GetSlotList(CK_TRUE, slots, &count);
        if (rv != CKR_OK) {
            return fail(23, "CPKCS11TokenUtil::init -> error 0x%lX during C_GetSlotList(2)", rv);
        }
        rv = m_pFunctionList->C_OpenSession(slots[0], kSessionFlags, nullptr, nullptr, &m_hSession);
        if (rv != CKR_OK) {
            return fail(23, "CPKCS11TokenUtil::init -> error 0x%lX during C_OpenSession", rv);
        }
        m_slotID = slots[0];
        m_bSessionOpened = true;

        const char* text = pin ? pin : "";
        rv = m_pFunctionList->C_Login(m_hSession, CKU_USER,
                                      reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text)),
                                      std::strlen(text));
        if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
            m_bLogined = true;
            return 0;
        }
        const int code = rv == CKR_PIN_INCORRECT ? 21 : rv == CKR_PIN_LOCKED ? 52 : 23;
        return fail(code, "CPKCS11TokenUtil::Login -> error 0x%lX during C_Login", rv);
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::signRSA -> unknown error");
    }
}

int CPKCS11TokenUtil::Logout() {
    try {
        if (!m_pFunctionList) {
            return 0;
        }
        CK_RV rv = m_pFunctionList->C_Logout(m_hSession);
        if (rv == CKR_OK || rv == CKR_USER_NOT_LOGGED_IN) {
            m_bLogined = false;
            return 0;
        }
        return fail(23, "CPKCS11TokenUtil::Logout -> error 0x%lX during C_Logout", rv);
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::signRSA -> unknown error");
    }
}

bool CPKCS11TokenUtil::isLoggedIn() {
    if (!m_bLogined) {
        return false;
    }
    CK_ULONG count = 0;
    if (getTokenCount(&count) != 0 || count == 0) {
        m_bSessionOpened = false;
        m_bLogined = false;
    }
    return m_bLogined;
}
