// Provider handles: the provider that a certificate's key link names, and
// the RSA provider with its key containers.
#include <cstring>
#include <new>

#include "internal.h"
#include "keys.h"
#include "platform/c_boundary.h"
#include "platform/crypt.h"
#include "platform/text.h"

using namespace keystead::platform::crypto;

namespace keystead::platform::crypto {

// Hands out provider handles, answers the name query on them and releases them. A handle is made
// either by acquire, which opens or creates a key container, or from the provider text that a
// certificate took from its key link; both kinds live in this one table, built on first use. The
// wide and the narrow entry point only convert their strings and share acquire, where a null
// container name and an empty one mean different things. Failures return FALSE with the reason in
// the last error.
HandleTable<Provider>& providers() {
    static HandleTable<Provider> table;
    return table;
}

}  // namespace keystead::platform::crypto

namespace {

// Any bit outside this set is refused. CRYPT_SILENT is accepted and has no effect on what acquire
// does.
constexpr DWORD kAcquireFlags = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_SILENT;

// A container name is one plain file name.
bool isPlainName(const std::string& name) {
    // The name becomes the last part of a path: a slash or ".." would lead out of the crypto
    // directory, and a NUL would cut the path short at c_str().
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BOOL acquire(HCRYPTPROV* handle, const std::string* container, const std::string* providerName,
             DWORD providerType, DWORD flags) {
    if (!handle) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    *handle = 0;
    // A null name accepts the one provider there is; an empty string is a name that does not match
    // and fails.
    if (providerName && *providerName != MS_ENHANCED_PROV_A) {
        return fail(NTE_KEYSET_NOT_DEF);
    }
    if (providerType != PROV_RSA_FULL) {
        return fail(NTE_PROV_TYPE_NO_MATCH);
    }
    if ((flags & ~kAcquireFlags) != 0) {
        return fail(NTE_BAD_FLAGS);
    }
    const DWORD verifyBits = flags & CRYPT_VERIFYCONTEXT;
    // CRYPT_VERIFYCONTEXT is several bits (0xF0000000 in the Windows API), so 0x80000000 alone
    // passes the mask test above and has to be caught here.
    if (verifyBits != 0 && verifyBits != CRYPT_VERIFYCONTEXT) {
        return fail(NTE_BAD_FLAGS);
    }
    const bool verify = verifyBits == CRYPT_VERIFYCONTEXT;
    // The test is on the pointer, so even an empty container name is refused together with a
    // verify context.
    if (verify && container) {
        return fail(NTE_BAD_KEYSET_PARAM);
    }
    std::shared_ptr<KeyContainer> keys;
    if (verify) {
        if (flags & CRYPT_NEWKEYSET) {
            return fail(NTE_BAD_FLAGS);
        }
        // Without a directory the container is not persistent, so setPair changes memory only and
        // the keys go with it.
        keys = std::make_shared<KeyContainer>();
    } else {
        // Only a null name means the default container; an empty one fails the check below.
        const std::string name = container ? *container : defaultContainerName();
        if (!isPlainName(name)) {
            return fail(NTE_BAD_KEYSET_PARAM);
        }
        const std::string directory = containerDirectory(name);
        DWORD error = ERROR_SUCCESS;
        // With CRYPT_NEWKEYSET an existing container fails with NTE_EXISTS; without it a missing
        // one fails in open with NTE_BAD_KEYSET. A container made here opens with no pairs in it.
        if ((flags & CRYPT_NEWKEYSET) && !createContainerDirectory(directory, error)) {
            return fail(error);
        }
        keys = KeyContainer::open(directory, error);
        if (!keys) {
            return fail(error);
        }
    }
    *handle = providers().add(std::make_shared<Provider>(MS_ENHANCED_PROV_A, std::move(keys)));
    return TRUE;
}

}  // namespace

extern "C" BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName,
                                     DWORD providerType, DWORD flags) {
    return keystead::platform::cBoundaryLastError(FALSE, [&]() -> BOOL {
        try {
            std::string containerText;
            std::string nameText;
            if (container) {
                containerText = keystead::platform::toUtf8(container);
            }
            if (providerName) {
                nameText = keystead::platform::toUtf8(providerName);
            }
            // Null stays null instead of turning into an empty string, so that acquire can choose
            // the default container.
            return acquire(provider, container ? &containerText : nullptr,
                           providerName ? &nameText : nullptr, providerType, flags);
        } catch (const std::bad_alloc&) {
            return fail(NTE_NO_MEMORY);
        }
    });
}

extern "C" BOOL CryptAcquireContextA(HCRYPTPROV* provider, LPCSTR container, LPCSTR providerName,
                                     DWORD providerType, DWORD flags) {
    return keystead::platform::cBoundaryLastError(FALSE, [&]() -> BOOL {
        try {
            // A std::string must not be built from a null pointer, hence the empty stand-by; the
            // pointers passed below still tell null from empty.
            const std::string containerText = container ? container : "";
            const std::string nameText = providerName ? providerName : "";
            return acquire(provider, container ? &containerText : nullptr,
                           providerName ? &nameText : nullptr, providerType, flags);
        } catch (const std::bad_alloc&) {
            return fail(NTE_NO_MEMORY);
        }
    });
}

extern "C" BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT context, DWORD flags,
                                                  void* parameters,
                                                  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* provider,
                                                  DWORD* keySpec, BOOL* callerFree) {
    return keystead::platform::cBoundaryLastError(FALSE, [&]() -> BOOL {
        ContextHolder* holder = holderOf(context);
        if (!holder || !provider) {
            SetLastError(E_INVALIDARG_DWORD);
            return FALSE;
        }
        if (!holder->data->provider) {
            SetLastError(CRYPT_E_NO_KEY_PROPERTY);
            return FALSE;
        }
        *provider = providers().add(std::make_shared<Provider>(*holder->data->provider));
        if (keySpec) {
            *keySpec = AT_KEYEXCHANGE;
        }
        if (callerFree) {
            *callerFree = TRUE;
        }
        return TRUE;
    });
}

extern "C" BOOL CryptGetProvParam(HCRYPTPROV handle, DWORD param, BYTE* data, DWORD* dataLength,
                                  DWORD flags) {
    return keystead::platform::cBoundaryLastError(FALSE, [&]() -> BOOL {
        // The shared pointer keeps the provider alive through this call even if another thread
        // releases the handle meanwhile.
        const std::shared_ptr<Provider> provider = providers().find(handle);
        if (!provider || !dataLength) {
            SetLastError(provider ? ERROR_INVALID_PARAMETER : NTE_BAD_UID);
            return FALSE;
        }
        if (param != PP_NAME) {
            SetLastError(NTE_BAD_TYPE);
            return FALSE;
        }
        // Counts the terminator, so a name of 10 characters needs 11 bytes. A call without a
        // buffer reports that size and succeeds.
        const auto needed = static_cast<DWORD>(provider->name().size() + 1);
        if (!data) {
            *dataLength = needed;
            return TRUE;
        }
        // The needed size is stored on failure too, so the caller can retry with a larger buffer.
        if (*dataLength < needed) {
            *dataLength = needed;
            SetLastError(ERROR_MORE_DATA);
            return FALSE;
        }
        std::memcpy(data, provider->name().c_str(), needed);
        *dataLength = needed;
        return TRUE;
    });
}

extern "C" BOOL CryptReleaseContext(HCRYPTPROV handle, DWORD flags) {
    return keystead::platform::cBoundaryLastError(FALSE, [&]() -> BOOL {
        if (!providers().find(handle)) {
            SetLastError(NTE_BAD_UID);
            return FALSE;
        }
        // Flags are looked at after the handle, and a call refused for them leaves the handle
        // valid.
        if (flags) {
            SetLastError(NTE_BAD_FLAGS);
            return FALSE;
        }
        // Drops the table's reference; a call that has already found the provider can still finish
        // with it.
        providers().remove(handle);
        return TRUE;
    });
}
