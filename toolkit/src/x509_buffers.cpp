// The length-prefixed buffers of the X.509 parse and the small readers of its
// texts (validity time, one line of a name).
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "toolkit/x509_parse.h"

namespace {

// Allocates the buffer record and its zero-filled block; the record with a
// NULL block (size 0) when only the block cannot be had.
template <typename Buffer, typename Element>
Buffer* newBuffer(int size) {
    if (size <= 0) {
        return nullptr;
    }
    auto* buffer = static_cast<Buffer*>(std::calloc(1, sizeof(Buffer)));
    if (buffer == nullptr) {
        return nullptr;
    }
    buffer->data = static_cast<Element*>(std::calloc(static_cast<size_t>(size), 1));
    buffer->size = buffer->data != nullptr ? size : 0;
    buffer->length = 0;
    return buffer;
}

template <typename Buffer>
void freeBuffer(Buffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    std::free(buffer->data);
    std::free(buffer);
}

// The decimal number in at most width characters of text (stopping at the
// end of the text); advances text past what it read.
int readField(const char*& text, int width) {
    char field[8] = {};
    int taken = 0;
    while (taken < width && *text != '\0') {
        field[taken++] = *text++;
    }
    return std::atoi(field);
}

}  // namespace

DataBuffer* newDataBuffer(int size) {
    return newBuffer<DataBuffer, unsigned char>(size);
}

TextBuffer* newTextBuffer(int size) {
    return newBuffer<TextBuffer, char>(size);
}

void freeDataBuffer(DataBuffer* buffer) {
    freeBuffer(buffer);
}

void freeTextBuffer(TextBuffer* buffer) {
    freeBuffer(buffer);
}

int setDataBuffer(DataBuffer* buffer, int length, const unsigned char* bytes) {
    if (buffer == nullptr || length < 0 || length > buffer->size) {
        return x509::kInvalidArgument;
    }
    if (length > 0 && (buffer->data == nullptr || bytes == nullptr)) {
        buffer->length = 0;
        return x509::kInvalidArgument;
    }
    if (length > 0) {
        std::memcpy(buffer->data, bytes, static_cast<size_t>(length));
    }
    buffer->length = length;
    return 0;
}

int setTextBuffer(TextBuffer* buffer, int length, const char* text) {
    if (buffer == nullptr || buffer->data == nullptr || length < 0 || length >= buffer->size) {
        return x509::kInvalidArgument;
    }
    const size_t count = text != nullptr ? strnlen(text, static_cast<size_t>(length)) : 0;
    std::memcpy(buffer->data, text != nullptr ? text : "", count);
    buffer->data[count] = '\0';
    buffer->length = static_cast<int>(count);
    return 0;
}

int parseCertTime(CertTime* out, const char* text) {
    if (out == nullptr || text == nullptr) {
        return x509::kInvalidArgument;
    }
    out->year = readField(text, 4);
    out->month = readField(text, 2);
    out->day = readField(text, 2);
    out->hour = readField(text, 2);
    out->minute = readField(text, 2);
    out->second = readField(text, 2);
    return 0;
}

int getDNField(const TextBuffer* name, const char* key, TextBuffer* out) {
    constexpr size_t kMaxKeyLength = 14;
    if (name == nullptr || name->data == nullptr || key == nullptr || out == nullptr ||
        strnlen(key, kMaxKeyLength + 1) > kMaxKeyLength) {
        return x509::kInvalidArgument;
    }
    char pattern[16] = {};
    std::strcat(pattern, key);
    std::strcat(pattern, "=");

    const std::string_view text(name->data, strnlen(name->data, static_cast<size_t>(name->size)));
    const size_t start = text.find(pattern);
    if (start == std::string_view::npos) {
        return x509::kFieldNotFound;
    }
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
        end = text.size();
    }
    // A line too long for out is not an error of the search: out stays as
    // it was.
    setTextBuffer(out, static_cast<int>(end - start), text.data() + start);
    return 0;
}

void ParsedCert::clear() {
    freeTextBuffer(serialNo);
    freeTextBuffer(issuer);
    freeTextBuffer(subject);
    freeDataBuffer(publicKey.exponent);
    freeDataBuffer(publicKey.modulus);
    freeDataBuffer(signature);
    freeDataBuffer(der);
    serialNo = issuer = subject = nullptr;
    publicKey.exponent = publicKey.modulus = signature = der = nullptr;
    notBefore = notAfter = CertTime{};
    keyUsage = 0;
    expired = false;
}
