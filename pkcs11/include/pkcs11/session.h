// A session on one token and the searches in it.
//
// Session owns a session handle and closes it in its destructor (the answer
// is ignored: a token that was pulled out has ended it already); SessionRef
// makes the same calls on a handle that someone else owns. Search owns
// an active C_FindObjectsInit and always ends it with C_FindObjectsFinal, so
// the session can search again whatever path the caller takes. Both are
// move-only and never throw from their destructors.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "pkcs11/cryptoki.h"
#include "pkcs11/error.h"

namespace keystead::pkcs11 {

class Search;

// How an attribute read ended. True when it failed, as Error is.
struct AttributeRead {
    enum class Step { None, LengthQuery, Allocation, Read };

    Step failed = Step::None;
    // The answer of the failed call; for Allocation the length query's.
    CK_RV rv = CKR_OK;
    // The length the module reported (CK_UNAVAILABLE_INFORMATION included).
    CK_ULONG length = 0;

    explicit operator bool() const { return failed != Step::None; }
    // The failure as an Error: CKR_HOST_MEMORY for Allocation.
    Error error() const {
        return failed == Step::None         ? Error()
               : failed == Step::Allocation ? Error("C_GetAttributeValue", CKR_HOST_MEMORY)
                                            : Error("C_GetAttributeValue", rv);
    }
};

// A session handle borrowed from its owner (a Session, or another object
// that opens and closes it): the calls on the session, and nothing that ends
// it. Copies borrow the same handle.
class SessionRef {
public:
    SessionRef() = default;
    SessionRef(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE handle)
        : functions_(functions), handle_(handle) {}

    bool open() const { return handle_ != CK_INVALID_HANDLE; }
    CK_SESSION_HANDLE handle() const { return handle_; }
    CK_FUNCTION_LIST* functions() const { return functions_; }

    Result<CK_SESSION_INFO> info() const;
    // C_Login with the text's bytes (no terminator).
    Error login(CK_USER_TYPE user, std::string_view pin) const;
    Error logout() const;
    Error setPin(std::string_view oldPin, std::string_view newPin) const;

    // Every object matching the template, up to `limit` objects (0: no
    // limit), in one search that is always ended.
    Result<std::vector<CK_OBJECT_HANDLE>> findObjects(const CK_ATTRIBUTE* attributes,
                                                      CK_ULONG count, CK_ULONG limit = 0) const;
    // The first matching object, CK_INVALID_HANDLE when there is none; the
    // error names the failing call of the search.
    Result<CK_OBJECT_HANDLE> findFirst(const CK_ATTRIBUTE* attributes, CK_ULONG count) const;

    // One attribute's value: the length query, then the read into a block of
    // that length. A length above maxLength, CK_UNAVAILABLE_INFORMATION with
    // a successful answer, or one no block can be allocated for fails as
    // Allocation; a module's answer of CKR_BUFFER_TOO_SMALL to the length
    // query is taken as the length.
    Result<std::vector<CK_BYTE>> attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;
    // The same into a buffer the caller reuses: one call while the buffer's
    // capacity is large enough, the length query only when it is not. The
    // buffer holds the value afterwards (nothing on failure).
    AttributeRead readAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                std::vector<CK_BYTE>& buffer,
                                CK_ULONG maxLength = CK_UNAVAILABLE_INFORMATION - 1) const;
    // C_GetAttributeValue for a caller's template as it stands.
    Error getAttributes(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes, CK_ULONG count) const;

    Error signInit(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key) const;
    // C_Sign; signatureLength holds the room on entry and the length after.
    Error sign(const CK_BYTE* data, CK_ULONG length, CK_BYTE* signature,
               CK_ULONG* signatureLength) const;

    Result<CK_OBJECT_HANDLE> createObject(CK_ATTRIBUTE* attributes, CK_ULONG count) const;
    Error destroyObject(CK_OBJECT_HANDLE object) const;
    Error generateKeyPair(CK_MECHANISM_TYPE mechanism, CK_ATTRIBUTE* publicTemplate,
                          CK_ULONG publicCount, CK_ATTRIBUTE* privateTemplate,
                          CK_ULONG privateCount, CK_OBJECT_HANDLE* publicKey,
                          CK_OBJECT_HANDLE* privateKey) const;

protected:
    CK_FUNCTION_LIST* functions_ = nullptr;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
};

// The owner of a session handle: the calls of SessionRef, and C_CloseSession
// when it is destroyed. Passed as a SessionRef, it lends the handle.
class Session : public SessionRef {
public:
    Session() = default;
    Session(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE handle)
        : SessionRef(functions, handle) {}
    ~Session() { close(); }
    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // C_CloseSession when open; the answer, CKR_OK when nothing was open.
    CK_RV close();
    // Gives up ownership without closing (a session that died with its
    // token or with C_Finalize); calls still reach the module.
    CK_SESSION_HANDLE release();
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
    Error start(const SessionRef& session, const CK_ATTRIBUTE* attributes, CK_ULONG count);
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
