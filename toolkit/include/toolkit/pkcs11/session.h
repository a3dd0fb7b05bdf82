// A session on one token and the searches in it.
//
// Session owns a session handle and closes it in its destructor (the answer
// is ignored: a token that was pulled out has ended it already). Search owns
// an active C_FindObjectsInit and always ends it with C_FindObjectsFinal, so
// the session can search again whatever path the caller takes. Both are
// move-only and never throw from their destructors.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "toolkit/pkcs11/cryptoki.h"
#include "toolkit/pkcs11/error.h"

namespace keystead::pkcs11 {

class Search;

class Session {
public:
    Session() = default;
    Session(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE handle)
        : functions_(functions), handle_(handle) {}
    ~Session() { close(); }
    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool open() const { return handle_ != CK_INVALID_HANDLE; }
    CK_SESSION_HANDLE handle() const { return handle_; }
    CK_FUNCTION_LIST* functions() const { return functions_; }

    // C_CloseSession when open; the answer, CKR_OK when nothing was open.
    CK_RV close();
    // Gives up ownership without closing.
    CK_SESSION_HANDLE release();

    Result<CK_SESSION_INFO> info() const;
    // C_Login with the text's bytes (no terminator).
    Error login(CK_USER_TYPE user, std::string_view pin) const;
    Error logout() const;
    Error setPin(std::string_view oldPin, std::string_view newPin) const;

    // Every object matching the template, read in batches of `batch`, up to
    // `limit` objects (0: no limit).
    Result<std::vector<CK_OBJECT_HANDLE>> findObjects(const CK_ATTRIBUTE* attributes,
                                                      CK_ULONG count, CK_ULONG limit = 0) const;

    // One attribute's value: the length query, then the read into a block of
    // that length. An attribute the object lacks (CK_UNAVAILABLE_INFORMATION)
    // fails as C_GetAttributeValue with CKR_ATTRIBUTE_TYPE_INVALID unless
    // the module answered otherwise; a length no block can be allocated for
    // fails with CKR_HOST_MEMORY.
    Result<std::vector<CK_BYTE>> attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;
    // The same into a buffer the caller reuses: one call while the buffer is
    // large enough, the length query only when it is not. The buffer is
    // resized to the value's length.
    Error readAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                        std::vector<CK_BYTE>& buffer) const;
    // C_GetAttributeValue for a caller's template as it stands.
    Error getAttributes(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes, CK_ULONG count) const;

    Error signInit(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key) const;
    // C_Sign; signatureLength holds the room on entry and the length after.
    Error sign(const CK_BYTE* data, CK_ULONG length, CK_BYTE* signature,
               CK_ULONG* signatureLength) const;

    Result<CK_OBJECT_HANDLE> createObject(CK_ATTRIBUTE* attributes, CK_ULONG count) const;
    Error generateKeyPair(CK_MECHANISM_TYPE mechanism, CK_ATTRIBUTE* publicTemplate,
                          CK_ULONG publicCount, CK_ATTRIBUTE* privateTemplate,
                          CK_ULONG privateCount, CK_OBJECT_HANDLE* publicKey,
                          CK_OBJECT_HANDLE* privateKey) const;

private:
    CK_FUNCTION_LIST* functions_ = nullptr;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
};

class Search {
public:
    Search() = default;
    ~Search() { finish(); }
    Search(Search&& other) noexcept;
    Search& operator=(Search&& other) noexcept;
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    // C_FindObjectsInit on the session; the search is active when no error.
    Error start(const Session& session, const CK_ATTRIBUTE* attributes, CK_ULONG count);
    // C_FindObjects for at most `room` handles into `found` (resized to what
    // came back).
    Error next(CK_ULONG room, std::vector<CK_OBJECT_HANDLE>& found);
    // C_FindObjects for one handle; *found stays 0 when there is none.
    Error first(CK_OBJECT_HANDLE* found);
    // C_FindObjectsFinal when active; its error for callers that report it.
    Error finish();

    bool active() const { return functions_ != nullptr; }

private:
    CK_FUNCTION_LIST* functions_ = nullptr;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

// An attribute of a template pointing at a caller's value.
template <typename T>
CK_ATTRIBUTE attributeOf(CK_ATTRIBUTE_TYPE type, T& value) {
    return CK_ATTRIBUTE{type, &value, sizeof value};
}
inline CK_ATTRIBUTE attributeOf(CK_ATTRIBUTE_TYPE type, const void* bytes, std::size_t length) {
    return CK_ATTRIBUTE{type, const_cast<void*>(bytes), static_cast<CK_ULONG>(length)};
}

}  // namespace keystead::pkcs11
