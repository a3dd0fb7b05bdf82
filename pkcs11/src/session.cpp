#include "pkcs11/session.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace keystead::pkcs11 {
namespace {

CK_UTF8CHAR* pinBytes(std::string_view pin) {
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data()));
}

// How many handles one C_FindObjects asks for while collecting.
constexpr CK_ULONG kSearchBatch = 64;

}  // namespace

Session::Session(Session&& other) noexcept
    : SessionRef(std::exchange(other.functions_, nullptr),
                 std::exchange(other.handle_, CK_INVALID_HANDLE)) {}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        close();
        functions_ = std::exchange(other.functions_, nullptr);
        handle_ = std::exchange(other.handle_, CK_INVALID_HANDLE);
    }
    return *this;
}

CK_RV Session::close() {
    if (handle_ == CK_INVALID_HANDLE) {
        return CKR_OK;
    }
    const CK_RV rv = KEYSTEAD_PKCS11_CALL(functions_, C_CloseSession, handle_).rv();
    handle_ = CK_INVALID_HANDLE;
    return rv;
}

CK_SESSION_HANDLE Session::release() {
    return std::exchange(handle_, CK_INVALID_HANDLE);
}

Result<CK_SESSION_INFO> SessionRef::info() const {
    Result<CK_SESSION_INFO> result;
    result.error = KEYSTEAD_PKCS11_CALL(functions_, C_GetSessionInfo, handle_, &result.value);
    return result;
}

Error SessionRef::login(CK_USER_TYPE user, std::string_view pin) const {
    return KEYSTEAD_PKCS11_CALL(functions_, C_Login, handle_, user, pinBytes(pin), pin.size());
}

Error SessionRef::logout() const {
    return KEYSTEAD_PKCS11_CALL(functions_, C_Logout, handle_);
}

Error SessionRef::setPin(std::string_view oldPin, std::string_view newPin) const {
    return KEYSTEAD_PKCS11_CALL(functions_, C_SetPIN, handle_, pinBytes(oldPin), oldPin.size(),
                                pinBytes(newPin), newPin.size());
}

Result<std::vector<CK_OBJECT_HANDLE>> SessionRef::findObjects(const CK_ATTRIBUTE* attributes,
                                                              CK_ULONG count,
                                                              CK_ULONG limit) const {
    Result<std::vector<CK_OBJECT_HANDLE>> result;
    Search search;
    if (Error e = search.start(*this, attributes, count)) {
        return result.failed(e);
    }
    std::vector<CK_OBJECT_HANDLE> batch;
    for (;;) {
        CK_ULONG room = kSearchBatch;
        if (limit != 0 && limit - result.value.size() < room) {
            room = limit - result.value.size();
        }
        if (room == 0) {
            break;
        }
        if (Error e = search.next(room, batch)) {
            return result.failed(e);
        }
        result.value.insert(result.value.end(), batch.begin(), batch.end());
        if (batch.size() < room) {
            break;
        }
    }
    if (Error e = search.finish()) {
        return result.failed(e);
    }
    return result;
}

Result<CK_OBJECT_HANDLE> SessionRef::findFirst(const CK_ATTRIBUTE* attributes,
                                               CK_ULONG count) const {
    Result<CK_OBJECT_HANDLE> result{CK_INVALID_HANDLE, Error()};
    Search search;
    if (Error e = search.start(*this, attributes, count)) {
        return result.failed(e);
    }
    if (Error e = search.first(&result.value)) {
        return result.failed(e);
    }
    if (Error e = search.finish()) {
        return result.failed(e);
    }
    return result;
}

Result<std::vector<CK_BYTE>> SessionRef::attribute(CK_OBJECT_HANDLE object,
                                                   CK_ATTRIBUTE_TYPE type) const {
    Result<std::vector<CK_BYTE>> result;
    result.error = readAttribute(object, type, result.value).error();
    return result;
}

AttributeRead SessionRef::readAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                        std::vector<CK_BYTE>& buffer, CK_ULONG maxLength) const {
    AttributeRead read;
    const std::size_t room = buffer.capacity();
    if (room > 0) {
        buffer.resize(room);
        CK_ATTRIBUTE value{type, buffer.data(), static_cast<CK_ULONG>(room)};
        read.rv =
            KEYSTEAD_PKCS11_CALL(functions_, C_GetAttributeValue, handle_, object, &value, 1).rv();
        if (read.rv == CKR_OK && value.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
            // A module's answer may claim more than the block it filled.
            buffer.resize(value.ulValueLen < room ? value.ulValueLen : room);
            read.length = value.ulValueLen;
            return read;
        }
        buffer.clear();
        if (read.rv != CKR_BUFFER_TOO_SMALL) {
            read.failed = AttributeRead::Step::Read;
            return read;
        }
    }
    // The length query, then the read into a block of that length.
    CK_ATTRIBUTE value{type, nullptr, 0};
    read.rv =
        KEYSTEAD_PKCS11_CALL(functions_, C_GetAttributeValue, handle_, object, &value, 1).rv();
    read.length = value.ulValueLen;
    if (read.rv != CKR_OK && read.rv != CKR_BUFFER_TOO_SMALL) {
        read.failed = AttributeRead::Step::LengthQuery;
        return read;
    }
    if (read.length == CK_UNAVAILABLE_INFORMATION || read.length > maxLength) {
        read.failed = AttributeRead::Step::Allocation;
        return read;
    }
    try {
        // Room for twice the old block, so that values growing a little
        // from object to object do not ask for their length each time.
        buffer.clear();
        buffer.reserve(std::max<std::size_t>(read.length, 2 * room));
        buffer.assign(read.length, 0);
    } catch (const std::exception&) {  // bad_alloc, length_error
        buffer = std::vector<CK_BYTE>();
        read.failed = AttributeRead::Step::Allocation;
        return read;
    }
    if (read.length == 0) {
        read.rv = CKR_OK;
        return read;
    }
    value.pValue = buffer.data();
    read.rv =
        KEYSTEAD_PKCS11_CALL(functions_, C_GetAttributeValue, handle_, object, &value, 1).rv();
    if (read.rv != CKR_OK) {
        buffer.clear();
        read.failed = AttributeRead::Step::Read;
        return read;
    }
    buffer.resize(value.ulValueLen < read.length ? value.ulValueLen : read.length);
    return read;
}

Error SessionRef::getAttributes(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes,
                                CK_ULONG count) const {
    return KEYSTEAD_PKCS11_CALL(functions_, C_GetAttributeValue, handle_, object, attributes,
                                count);
}

Error SessionRef::signInit(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key) const {
    CK_MECHANISM m{mechanism, nullptr, 0};
    return KEYSTEAD_PKCS11_CALL(functions_, C_SignInit, handle_, &m, key);
}

Error SessionRef::sign(const CK_BYTE* data, CK_ULONG length, CK_BYTE* signature,
                       CK_ULONG* signatureLength) const {
    return KEYSTEAD_PKCS11_CALL(functions_, C_Sign, handle_, const_cast<CK_BYTE*>(data), length,
                                signature, signatureLength);
}

Result<CK_OBJECT_HANDLE> SessionRef::createObject(CK_ATTRIBUTE* attributes, CK_ULONG count) const {
    Result<CK_OBJECT_HANDLE> result;
    result.error =
        KEYSTEAD_PKCS11_CALL(functions_, C_CreateObject, handle_, attributes, count, &result.value);
    return result;
}

Error SessionRef::destroyObject(CK_OBJECT_HANDLE object) const {
    return KEYSTEAD_PKCS11_CALL(functions_, C_DestroyObject, handle_, object);
}

Error SessionRef::generateKeyPair(CK_MECHANISM_TYPE mechanism, CK_ATTRIBUTE* publicTemplate,
                                  CK_ULONG publicCount, CK_ATTRIBUTE* privateTemplate,
                                  CK_ULONG privateCount, CK_OBJECT_HANDLE* publicKey,
                                  CK_OBJECT_HANDLE* privateKey) const {
    CK_MECHANISM m{mechanism, nullptr, 0};
    return KEYSTEAD_PKCS11_CALL(functions_, C_GenerateKeyPair, handle_, &m, publicTemplate,
                                publicCount, privateTemplate, privateCount, publicKey, privateKey);
}

Search::Search(Search&& other) noexcept
    : functions_(std::exchange(other.functions_, nullptr)),
      session_(std::exchange(other.session_, CK_INVALID_HANDLE)) {}

Search& Search::operator=(Search&& other) noexcept {
    if (this != &other) {
        finish();
        functions_ = std::exchange(other.functions_, nullptr);
        session_ = std::exchange(other.session_, CK_INVALID_HANDLE);
    }
    return *this;
}

Error Search::start(const SessionRef& session, const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    finish();
    Error e = KEYSTEAD_PKCS11_CALL(session.functions(), C_FindObjectsInit, session.handle(),
                                   const_cast<CK_ATTRIBUTE*>(attributes), count);
    if (!e) {
        functions_ = session.functions();
        session_ = session.handle();
    }
    return e;
}

Error Search::next(CK_ULONG room, std::vector<CK_OBJECT_HANDLE>& found) {
    found.assign(room, CK_INVALID_HANDLE);
    CK_ULONG n = 0;
    Error e = KEYSTEAD_PKCS11_CALL(functions_, C_FindObjects, session_,
                                   room ? found.data() : nullptr, room, &n);
    found.resize(e ? 0 : (n < room ? n : room));
    return e;
}

Error Search::first(CK_OBJECT_HANDLE* found) {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CK_ULONG n = 0;
    Error e = KEYSTEAD_PKCS11_CALL(functions_, C_FindObjects, session_, &handle, 1, &n);
    if (!e && n > 0 && found) {
        *found = handle;
    }
    return e;
}

Error Search::finish() {
    if (!functions_) {
        return Error();
    }
    Error e = KEYSTEAD_PKCS11_CALL(functions_, C_FindObjectsFinal, session_);
    functions_ = nullptr;
    session_ = CK_INVALID_HANDLE;
    return e;
}

}  // namespace keystead::pkcs11
