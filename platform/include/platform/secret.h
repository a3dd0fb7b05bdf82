// Secret text: every copy of a PIN or a captcha lives in one of these types,
// which wipe their bytes on destruction, on reassignment and on clear(), and
// copy only when asked (clone()).
//
// - keystead::SecretText / SecretWideText: a growing text (UTF-8 or wide),
//   for PINs typed into dialogs and PINs taken from pages. Every block it
//   ever used is wiped before it is released.
// - keystead::SecretBuffer<N>: a fixed array of N bytes for the C-style
//   calls that write a PIN into a caller's buffer (ShowWardlight, the
//   console prompt); wiped on destruction and clear().
#pragma once

#include <string.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace keystead {

// Overwrites bytes with zeros in a way the compiler may not drop.
inline void wipeSecret(void* bytes, std::size_t length) noexcept {
    if (bytes != nullptr && length != 0) {
        explicit_bzero(bytes, length);
    }
}

// An allocator that wipes each block before it gives it back, so that a
// text that grows leaves no copy behind in freed memory.
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* block, std::size_t n) noexcept {
        wipeSecret(block, n * sizeof(T));
        std::allocator<T>().deallocate(block, n);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

template <typename Char>
class BasicSecretText {
public:
    using View = std::basic_string_view<Char>;

    BasicSecretText() = default;
    explicit BasicSecretText(View text) { assign(text); }
    // Takes over a plain string's contents and wipes the plain string
    // (GetDlgItemTextW's answer, a page's text converted).
    static BasicSecretText adopt(std::basic_string<Char>&& plain) {
        BasicSecretText secret{View(plain)};
        wipeSecret(plain.data(), plain.capacity() * sizeof(Char));
        plain.clear();
        return secret;
    }
    ~BasicSecretText() { clear(); }

    BasicSecretText(BasicSecretText&& other) noexcept : text_(std::move(other.text_)) {
        other.clear();  // a short text is copied, not moved: wipe the source
    }
    BasicSecretText& operator=(BasicSecretText&& other) noexcept {
        if (this != &other) {
            clear();
            text_ = std::move(other.text_);
            other.clear();
        }
        return *this;
    }
    BasicSecretText(const BasicSecretText&) = delete;
    BasicSecretText& operator=(const BasicSecretText&) = delete;
    BasicSecretText clone() const { return BasicSecretText(view()); }

    void assign(View text) {
        clear();
        text_.assign(text.data(), text.size());
    }
    void push_back(Char c) { text_.push_back(c); }
    void pop_back() {
        if (!text_.empty()) {
            text_.back() = Char();
            text_.pop_back();
        }
    }
    // Wipes every byte the text holds room for, then empties it.
    void clear() noexcept {
        wipeSecret(text_.data(), text_.capacity() * sizeof(Char));
        text_.clear();
    }

    const Char* c_str() const { return text_.c_str(); }
    const Char* data() const { return text_.data(); }
    std::size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }
    View view() const { return View(text_); }
    bool operator==(View other) const { return view() == other; }

private:
    std::basic_string<Char, std::char_traits<Char>, WipingAllocator<Char>> text_;
};

using SecretText = BasicSecretText<char>;
using SecretWideText = BasicSecretText<wchar_t>;

// N bytes, zero at the start, wiped when the buffer ends.
template <std::size_t N>
class SecretBuffer {
public:
    static_assert(N > 0);
    SecretBuffer() = default;
    ~SecretBuffer() { clear(); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    char* data() { return bytes_; }
    const char* c_str() const { return bytes_; }
    static constexpr std::size_t size() { return N; }
    // The text up to its first NUL, at most N bytes.
    std::string_view view() const { return std::string_view(bytes_, strnlen(bytes_, N)); }
    void clear() noexcept { wipeSecret(bytes_, N); }
    // Reads as the C text it holds, as the plain array it replaces did.
    operator const char*() const { return bytes_; }
    // Ends the text within the buffer.
    void terminate() { bytes_[N - 1] = '\0'; }

private:
    char bytes_[N] = {};
};

}  // namespace keystead
