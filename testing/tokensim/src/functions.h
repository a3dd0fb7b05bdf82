// Every Cryptoki entry point as a value, with its name and its member of the
// function list, generated from the declarations' list.
#pragma once

#include <cstddef>
#include <string_view>

#include "pkcs11/cryptoki.h"

namespace keystead::tokensim {

enum class Function : int {
#define KEYSTEAD_TOKENSIM_ENUMERATOR(name, args) name,
    KEYSTEAD_CK_FUNCTIONS(KEYSTEAD_TOKENSIM_ENUMERATOR)
#undef KEYSTEAD_TOKENSIM_ENUMERATOR
};

inline constexpr std::string_view kFunctionNames[] = {
#define KEYSTEAD_TOKENSIM_NAME(name, args) #name,
    KEYSTEAD_CK_FUNCTIONS(KEYSTEAD_TOKENSIM_NAME)
#undef KEYSTEAD_TOKENSIM_NAME
};

constexpr std::string_view functionName(Function function) {
    return kFunctionNames[static_cast<std::size_t>(function)];
}

inline bool isFunctionName(std::string_view name) {
    for (std::string_view known : kFunctionNames) {
        if (known == name) {
            return true;
        }
    }
    return false;
}

// FunctionTraits<F>::member is the function list's pointer to F.
template <Function F>
struct FunctionTraits;
#define KEYSTEAD_TOKENSIM_TRAITS(name, args)                    \
    template <>                                                 \
    struct FunctionTraits<Function::name> {                     \
        static constexpr auto member = &CK_FUNCTION_LIST::name; \
    };
KEYSTEAD_CK_FUNCTIONS(KEYSTEAD_TOKENSIM_TRAITS)
#undef KEYSTEAD_TOKENSIM_TRAITS

// What the first argument of a function names: nothing of note, a slot, or
// a session.
enum class Subject { None, Slot, Session };

constexpr Subject subjectOf(Function function) {
    switch (function) {
        case Function::C_Initialize:
        case Function::C_Finalize:
        case Function::C_GetInfo:
        case Function::C_GetFunctionList:
        case Function::C_GetSlotList:
        case Function::C_WaitForSlotEvent:
            return Subject::None;
        case Function::C_GetSlotInfo:
        case Function::C_GetTokenInfo:
        case Function::C_GetMechanismList:
        case Function::C_GetMechanismInfo:
        case Function::C_InitToken:
        case Function::C_OpenSession:
        case Function::C_CloseAllSessions:
            return Subject::Slot;
        default:
            return Subject::Session;
    }
}

}  // namespace keystead::tokensim
