// Base64 of 1 MiB: the toolkit's codec next to OpenSSL's block functions.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "toolkit/codec.h"
#include "toolkit/heap.h"

namespace {

// Times encoding and decoding as two pairs over one shared megabyte. The inputs are function-local
// statics, built on first use, and plainText() is derived from input(), so both decoders read the
// same text. Each iteration allocates and releases its own result, making heap work part of the
// measured time.
constexpr int kSize = 1 << 20;

const std::vector<unsigned char>& input() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> b(kSize);
        unsigned state = 12345;
        for (auto& byte : b) {
            // Unsigned arithmetic wraps modulo 2^32. From 12345 the state becomes 3554416254,
            // whose bits 16 to 23 give 220 as the first byte, the same in every run.
            state = state * 1103515245u + 12345u;
            byte = static_cast<unsigned char>(state >> 16);
        }
        return b;
    }();
    return bytes;
}

// OpenSSL's one-line text of the same bytes (EVP_DecodeBlock takes no line breaks).
const std::vector<unsigned char>& plainText() {
    static const std::vector<unsigned char> text = [] {
        std::vector<unsigned char> t(4 * ((kSize + 2) / 3) + 1);
        EVP_EncodeBlock(t.data(), input().data(), kSize);
        // Drops the NUL EVP_EncodeBlock appends, leaving 1398104 characters, a multiple of four as
        // EVP_DecodeBlock needs.
        t.pop_back();
        return t;
    }();
    return text;
}

void BM_Encode_Keystead(benchmark::State& state) {
    for (auto _ : state) {
        keystead::HeapPtr<char> text(CBase64Utils::Encode(input().data(), kSize));
        benchmark::DoNotOptimize(text.get());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_Encode_OpenSSL(benchmark::State& state) {
    for (auto _ : state) {
        // Allocated per call like the toolkit's result, for a like-for-like comparison.
        keystead::HeapPtr<unsigned char> text(
            static_cast<unsigned char*>(std::malloc(4 * ((kSize + 2) / 3) + 1)));
        EVP_EncodeBlock(text.get(), input().data(), kSize);
        benchmark::DoNotOptimize(text.get());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_Decode_Keystead(benchmark::State& state) {
    const auto& text = plainText();
    for (auto _ : state) {
        // Passed by address, so set afresh for each call.
        int length = static_cast<int>(text.size());
        keystead::HeapPtr<unsigned char> bytes(
            CBase64Utils::Decode(reinterpret_cast<const char*>(text.data()), &length));
        benchmark::DoNotOptimize(bytes.get());
    }
    // Counts decoded bytes, not characters, keeping the rate comparable with encoding.
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_Decode_OpenSSL(benchmark::State& state) {
    const auto& text = plainText();
    for (auto _ : state) {
        // EVP_DecodeBlock writes three bytes per four characters, padding included: 1048578 here,
        // two more than kSize.
        keystead::HeapPtr<unsigned char> bytes(
            static_cast<unsigned char*>(std::malloc(text.size())));
        EVP_DecodeBlock(bytes.get(), text.data(), static_cast<int>(text.size()));
        benchmark::DoNotOptimize(bytes.get());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(BM_Encode_Keystead);
BENCHMARK(BM_Encode_OpenSSL);
BENCHMARK(BM_Decode_Keystead);
BENCHMARK(BM_Decode_OpenSSL);

}  // namespace

BENCHMARK_MAIN();
