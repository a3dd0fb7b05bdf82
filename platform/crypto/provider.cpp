// Private-key providers: the provider that a certificate's key link names.
#include <cstring>
#include <new>

#include "internal.h"
#include "platform/crypt.h"

using namespace keystead::platform::crypto;

namespace {

Provider* providerOf(HCRYPTPROV handle) {
    auto* provider = reinterpret_cast<Provider*>(handle);
    return provider && provider->magic == kProviderMagic ? provider : nullptr;
}

}  // namespace

extern "C" BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT context, DWORD flags,
                                                  void* parameters,
                                                  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* provider,
                                                  DWORD* keySpec, BOOL* callerFree) {
    ContextHolder* holder = holderOf(context);
    if (!holder || !provider) {
        SetLastError(E_INVALIDARG_DWORD);
        return FALSE;
    }
    if (!holder->data->hasProvider) {
        SetLastError(CRYPT_E_NO_KEY_PROPERTY);
        return FALSE;
    }
    try {
        *provider = reinterpret_cast<HCRYPTPROV>(new Provider(holder->data->provider));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (keySpec) {
        *keySpec = AT_KEYEXCHANGE;
    }
    if (callerFree) {
        *callerFree = TRUE;
    }
    return TRUE;
}

extern "C" BOOL CryptGetProvParam(HCRYPTPROV handle, DWORD param, BYTE* data, DWORD* dataLength,
                                  DWORD flags) {
    Provider* provider = providerOf(handle);
    if (!provider || !dataLength) {
        SetLastError(provider ? ERROR_INVALID_PARAMETER : NTE_BAD_UID);
        return FALSE;
    }
    if (param != PP_NAME) {
        SetLastError(NTE_BAD_TYPE);
        return FALSE;
    }
    const auto needed = static_cast<DWORD>(provider->name().size() + 1);
    if (!data) {
        *dataLength = needed;
        return TRUE;
    }
    if (*dataLength < needed) {
        *dataLength = needed;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(data, provider->name().c_str(), needed);
    *dataLength = needed;
    return TRUE;
}

extern "C" BOOL CryptReleaseContext(HCRYPTPROV handle, DWORD flags) {
    Provider* provider = providerOf(handle);
    if (!provider) {
        SetLastError(NTE_BAD_UID);
        return FALSE;
    }
    if (flags) {
        SetLastError(NTE_BAD_FLAGS);
        return FALSE;
    }
    delete provider;
    return TRUE;
}
