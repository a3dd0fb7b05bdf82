// A selection by subject over a store of 10,000 certificates, next to a bare
// enumeration of the same directory that only parses each file with
// d2i_X509.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pickwell/certificate_db_client.h"
#include "testing/certificate_factory.h"

namespace {

constexpr int kCertificates = 10000;

// The store, made once per process in a private directory.
class BenchStore {
public:
    static BenchStore& instance() {
        static BenchStore store;
        return store;
    }
    const std::string& directory() const { return directory_; }
    ~BenchStore() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

private:
    BenchStore() {
        std::string pattern = "/tmp/keystead-bench-XXXXXX";
        root_ = ::mkdtemp(pattern.data()) ? pattern : "/tmp/keystead-bench";
        directory_ = root_ + "/MY";
        std::filesystem::create_directories(directory_);
        ::setenv("KEYSTEAD_HOME", root_.c_str(), 1);
        ::setenv("KEYSTEAD_CERT_STORE", directory_.c_str(), 1);
        keystead::testing::CertificateSpec spec;
        spec.issuer = keystead::testing::Name{{"C", "TW"}, {"O", "Bench Bank"}, {"CN", "Bench CA"}};
        spec.keyUsage = keystead::testing::key_usage::kDigitalSignature;
        for (int i = 0; i < kCertificates; ++i) {
            spec.subject = {{"C", "TW"}, {"O", "Bench Bank"}, {"CN", "User " + std::to_string(i)}};
            spec.serial = {static_cast<unsigned char>(0x10 + (i >> 8 & 0x3F)),
                           static_cast<unsigned char>(i & 0xFF)};
            char name[32];
            std::snprintf(name, sizeof name, "/%05d.cer", i);
            keystead::testing::IssuedCertificate(spec).writeDer(directory_ + name);
        }
    }

    std::string root_;
    std::string directory_;
};

// The engine, store road, whose source stays open between selections as in
// the control; the subject matches exactly one certificate, near the end.
void BM_SelectionBySubject(benchmark::State& state) {
    BenchStore::instance();
    CCertificateDBClient engine("MY");
    for (auto _ : state) {
        const int rc = engine.selectCertificateBySubject("CN=User 9876", 0);
        if (rc != 0) {
            state.SkipWithError(engine.getErrMsg());
            break;
        }
        benchmark::DoNotOptimize(engine.certificate());
    }
    state.SetItemsProcessed(state.iterations() * kCertificates);
}
BENCHMARK(BM_SelectionBySubject)->Unit(benchmark::kMillisecond);

// The reference: list the directory in the same order, read each file and
// parse it with d2i_X509.
void BM_BareEnumerationWithD2i(benchmark::State& state) {
    const std::string& directory = BenchStore::instance().directory();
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
    state.SetItemsProcessed(state.iterations() * kCertificates);
}
BENCHMARK(BM_BareEnumerationWithD2i)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
