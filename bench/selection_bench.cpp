// Selection by subject over stores of 1,000, 10,000 and 50,000 certificates,
// next to a bare enumeration of the same directory that only parses each
// file with d2i_X509: the first selection of a freshly opened store, and a
// selection repeated on a store kept open, as the control keeps it.
//
// The stores are made once per process (the 50,000 take about a minute);
// the smaller ones are hard links to the first files of the largest.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "pickwell/certificate_db_client.h"
#include "testing/certificate_factory.h"

namespace {

constexpr int kLargestStore = 50000;

// The stores, made on first use in a private directory.
class BenchStores {
public:
    static BenchStores& instance() {
        static BenchStores stores;
        return stores;
    }
    ~BenchStores() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // The directory of a store of `size` certificates, made the store "MY".
    const std::string& use(int size) {
        std::string& directory = stores_[size];
        if (directory.empty()) {
            makeLargest(size);
            directory = root_ + "/MY" + std::to_string(size);
            std::filesystem::create_directories(directory);
            // Copies, not hard links: a store's files have one name each, as
            // a user's do (a file with other names is looked at every time).
            for (int i = 0; i < size; ++i) {
                std::filesystem::copy_file(largest_ + fileName(i), directory + fileName(i));
            }
        }
        ::setenv("KEYSTEAD_CERT_STORE", directory.c_str(), 1);
        return directory;
    }

    // The subject that matches exactly one certificate, near the store's end.
    static std::string subjectNearTheEnd(int size) {
        return "CN=User " + std::to_string(size - 124);
    }

private:
    BenchStores() {
        std::string pattern = "/tmp/keystead-bench-XXXXXX";
        root_ = ::mkdtemp(pattern.data()) ? pattern : "/tmp/keystead-bench";
        largest_ = root_ + "/all";
        std::filesystem::create_directories(largest_);
        ::setenv("KEYSTEAD_HOME", root_.c_str(), 1);
    }

    static std::string fileName(int i) {
        char name[32];
        std::snprintf(name, sizeof name, "/%05d.cer", i);
        return name;
    }

    void makeLargest(int size) {
        keystead::testing::CertificateSpec spec;
        spec.issuer = keystead::testing::Name{{"C", "TW"}, {"O", "Bench Bank"}, {"CN", "Bench CA"}};
        spec.keyUsage = keystead::testing::key_usage::kDigitalSignature;
        for (; made_ < std::max(size, 0) && made_ < kLargestStore; ++made_) {
            const int i = made_;
            spec.subject = {{"C", "TW"}, {"O", "Bench Bank"}, {"CN", "User " + std::to_string(i)}};
            spec.serial = {static_cast<unsigned char>(0x10 + (i >> 16)),
                           static_cast<unsigned char>(i >> 8 & 0xFF),
                           static_cast<unsigned char>(i & 0xFF)};
            keystead::testing::IssuedCertificate(spec).writeDer(largest_ + fileName(i));
        }
    }

    std::string root_;
    std::string largest_;
    int made_ = 0;
    std::map<int, std::string> stores_;
};

void reportSkip(benchmark::State& state, const CCertificateDBClient& engine) {
    state.SkipWithError(engine.getErrMsg());
}

// The engine's first selection: the store opened, every file read and
// parsed, the store closed.
void BM_FirstSelectionBySubject(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    BenchStores::instance().use(size);
    const std::string subject = BenchStores::subjectNearTheEnd(size);
    for (auto _ : state) {
        CCertificateDBClient engine("MY");
        if (engine.selectCertificateBySubject(subject.c_str(), 0) != 0) {
            reportSkip(state, engine);
            break;
        }
        benchmark::DoNotOptimize(engine.certificate());
    }
    state.SetItemsProcessed(state.iterations() * size);
}
BENCHMARK(BM_FirstSelectionBySubject)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(kLargestStore)
    ->Unit(benchmark::kMillisecond);

// The same selection again on a store kept open, as the control keeps its
// source between a page's calls.
void BM_RepeatedSelectionBySubject(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    BenchStores::instance().use(size);
    const std::string subject = BenchStores::subjectNearTheEnd(size);
    CCertificateDBClient engine("MY");
    if (engine.selectCertificateBySubject(subject.c_str(), 0) != 0) {
        reportSkip(state, engine);
        return;
    }
    for (auto _ : state) {
        if (engine.selectCertificateBySubject(subject.c_str(), 0) != 0) {
            reportSkip(state, engine);
            break;
        }
        benchmark::DoNotOptimize(engine.certificate());
    }
    state.SetItemsProcessed(state.iterations() * size);
}
BENCHMARK(BM_RepeatedSelectionBySubject)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(kLargestStore)
    ->Unit(benchmark::kMillisecond);

// The reference: list the directory in the same order, read each file and
// parse it with d2i_X509.
void BM_BareEnumerationWithD2i(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const std::string& directory = BenchStores::instance().use(size);
    for (auto _ : state) {
        std::vector<std::string> files;
        if (DIR* dir = ::opendir(directory.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                if (entry->d_name[0] != '.') {
                    files.emplace_back(entry->d_name);
                }
            }
            ::closedir(dir);
        }
        std::sort(files.begin(), files.end());
        int parsed = 0;
        for (const std::string& file : files) {
            std::ifstream in(directory + "/" + file, std::ios::binary);
            const std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)),
                                                 std::istreambuf_iterator<char>());
            const unsigned char* p = der.data();
            const keystead::ossl::X509Ptr certificate(
                d2i_X509(nullptr, &p, static_cast<long>(der.size())));
            parsed += certificate != nullptr;
        }
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(state.iterations() * size);
}
BENCHMARK(BM_BareEnumerationWithD2i)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(kLargestStore)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
