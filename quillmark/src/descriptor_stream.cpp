#include "descriptor_stream.h"

#include <unistd.h>

#include <cerrno>

namespace quillmark::detail {

namespace {

HRESULT errorOf(int error) {
    return error == EACCES || error == EPERM ? E_ACCESSDENIED : E_FAIL;
}

}  // namespace

VARIANT DescriptorStream::asVariant() {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_UNKNOWN;
    value.punkVal = this;
    return value;
}

HRESULT DescriptorStream::QueryInterface(REFIID riid, void** object) {
    if (!object) {
        return E_POINTER;
    }
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IStream)) {
        *object = static_cast<IStream*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT DescriptorStream::Read(void* buffer, ULONG size, ULONG* read) {
    ULONG done = 0;
    while (done < size) {
        ssize_t n = ::read(fd_, static_cast<char*>(buffer) + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            if (read) {
                *read = done;
            }
            return errorOf(errno);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<ULONG>(n);
    }
    if (read) {
        *read = done;
    }
    return done < size ? S_FALSE : S_OK;
}

HRESULT DescriptorStream::Write(const void* buffer, ULONG size, ULONG* written) {
    ULONG done = 0;
    while (done < size) {
        ssize_t n = ::write(fd_, static_cast<const char*>(buffer) + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (written) {
                *written = done;
            }
            return errorOf(n < 0 ? errno : ENOSPC);
        }
        done += static_cast<ULONG>(n);
    }
    if (written) {
        *written = done;
    }
    return S_OK;
}

HRESULT DescriptorStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) {
    const int whence = origin == STREAM_SEEK_SET   ? SEEK_SET
                       : origin == STREAM_SEEK_CUR ? SEEK_CUR
                       : origin == STREAM_SEEK_END ? SEEK_END
                                                   : -1;
    if (whence < 0) {
        return E_INVALIDARG;
    }
    off_t at = ::lseek(fd_, static_cast<off_t>(move.QuadPart), whence);
    if (at < 0) {
        return E_INVALIDARG;
    }
    if (position) {
        position->QuadPart = static_cast<ULONGLONG>(at);
    }
    return S_OK;
}

HRESULT DescriptorStream::SetSize(ULARGE_INTEGER size) {
    return ::ftruncate(fd_, static_cast<off_t>(size.QuadPart)) == 0 ? S_OK : errorOf(errno);
}

}  // namespace quillmark::detail
