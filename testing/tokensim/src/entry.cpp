// The module's entry points: every C_* function of the standard, and the
// function list that points back at them, generated from the declarations'
// list. Each one hands its arguments to this copy's simulator.
#include "simulator.h"

// The parameter names of a parameter list, for forwarding: each parameter is
// "<type> <name>", and pasting KEYSTEAD_TOKENSIM_NAME_OF_ to the type leaves
// the name alone. A type missing here fails the build.
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_VOID_PTR
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_INFO_PTR
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_FUNCTION_LIST_PTR_PTR
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_BBOOL
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_SLOT_ID_PTR
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_ULONG_PTR
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_SLOT_ID
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_SLOT_INFO_PTR
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_TOKEN_INFO_PTR
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_MECHANISM_TYPE_PTR
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_MECHANISM_TYPE
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_MECHANISM_INFO_PTR
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_UTF8CHAR_PTR
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_ULONG
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_SESSION_HANDLE
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_FLAGS
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_NOTIFY
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_SESSION_HANDLE_PTR
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_SESSION_INFO_PTR
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_BYTE_PTR
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_OBJECT_HANDLE
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_USER_TYPE
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_ATTRIBUTE_PTR
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_OBJECT_HANDLE_PTR
#define KEYSTEAD_TOKENSIM_NAME_OF_CK_MECHANISM_PTR

#define KEYSTEAD_TOKENSIM_NAME(parameter) KEYSTEAD_TOKENSIM_NAME_OF_##parameter
#define KEYSTEAD_TOKENSIM_N1(a) KEYSTEAD_TOKENSIM_NAME(a)
#define KEYSTEAD_TOKENSIM_N2(a, ...) KEYSTEAD_TOKENSIM_NAME(a), KEYSTEAD_TOKENSIM_N1(__VA_ARGS__)
#define KEYSTEAD_TOKENSIM_N3(a, ...) KEYSTEAD_TOKENSIM_NAME(a), KEYSTEAD_TOKENSIM_N2(__VA_ARGS__)
#define KEYSTEAD_TOKENSIM_N4(a, ...) KEYSTEAD_TOKENSIM_NAME(a), KEYSTEAD_TOKENSIM_N3(__VA_ARGS__)
#define KEYSTEAD_TOKENSIM_N5(a, ...) KEYSTEAD_TOKENSIM_NAME(a), KEYSTEAD_TOKENSIM_N4(__VA_ARGS__)
#define KEYSTEAD_TOKENSIM_N6(a, ...) KEYSTEAD_TOKENSIM_NAME(a), KEYSTEAD_TOKENSIM_N5(__VA_ARGS__)
#define KEYSTEAD_TOKENSIM_N7(a, ...) KEYSTEAD_TOKENSIM_NAME(a), KEYSTEAD_TOKENSIM_N6(__VA_ARGS__)
#define KEYSTEAD_TOKENSIM_N8(a, ...) KEYSTEAD_TOKENSIM_NAME(a), KEYSTEAD_TOKENSIM_N7(__VA_ARGS__)
#define KEYSTEAD_TOKENSIM_PICK(a1, a2, a3, a4, a5, a6, a7, a8, chosen, ...) chosen
#define KEYSTEAD_TOKENSIM_NAMES(...)                                                         \
    KEYSTEAD_TOKENSIM_PICK(__VA_ARGS__, KEYSTEAD_TOKENSIM_N8, KEYSTEAD_TOKENSIM_N7,          \
                           KEYSTEAD_TOKENSIM_N6, KEYSTEAD_TOKENSIM_N5, KEYSTEAD_TOKENSIM_N4, \
                           KEYSTEAD_TOKENSIM_N3, KEYSTEAD_TOKENSIM_N2, KEYSTEAD_TOKENSIM_N1) \
    (__VA_ARGS__)

#define KEYSTEAD_TOKENSIM_DEFINE(name, parameters)                                                 \
    extern "C" __attribute__((visibility("default"))) CK_RV name parameters {                      \
        return keystead::tokensim::Simulator::instance().call<keystead::tokensim::Function::name>( \
            KEYSTEAD_TOKENSIM_NAMES parameters);                                                   \
    }
KEYSTEAD_CK_FUNCTIONS(KEYSTEAD_TOKENSIM_DEFINE)
#undef KEYSTEAD_TOKENSIM_DEFINE

namespace keystead::tokensim {

#define KEYSTEAD_TOKENSIM_ENTRY(name, parameters) &::name,
CK_FUNCTION_LIST gFunctionList = {{2, 20}, KEYSTEAD_CK_FUNCTIONS(KEYSTEAD_TOKENSIM_ENTRY)};
#undef KEYSTEAD_TOKENSIM_ENTRY

}  // namespace keystead::tokensim
