// Selection by subject over stores of 1,000, 10,000 and 50,000 certificates:
// the first selection of a freshly opened store, and a selection repeated on
// a store kept open, as the control keeps it. The first selection is measured
// against a reference that does the same matching (each file read, its DER
// walked to the subject, the name alone decoded with d2i_X509_NAME and
// compared, the match alone decoded in full), in alternating pairs, and
// against a looser one that decodes every whole certificate with d2i_X509.
//
// The stores are made once per process (the 50,000 take about a minute);
// the smaller ones are hard links to the first files of the largest.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "paired_ratio.h"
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

    // The subject that matches exactly one certificate, near the store's end,
    // and the common name it names.
    static std::string subjectNearTheEnd(int size) { return "CN=" + commonNameNearTheEnd(size); }
    static std::string commonNameNearTheEnd(int size) {
        return "User " + std::to_string(size - 124);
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

// The store sizes every selection benchmark runs over.
void storeSizes(benchmark::internal::Benchmark* run) {
    run->Arg(1000)->Arg(10000)->Arg(kLargestStore)->Unit(benchmark::kMillisecond);
}

// The peak resident memory of the process so far, in MB.
double peakMegabytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The directory's file names not beginning with ".", sorted byte by byte.
std::vector<std::string> sortedNames(const std::string& directory) {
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
    return files;
}

// A whole file by one open, one status and one read.
bool readWholeFile(int directory, const std::string& name, std::vector<unsigned char>& out) {
    const int fd = ::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0;
    if (ok) {
        out.resize(static_cast<std::size_t>(info.st_size));
        ok = ::read(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    }
    ::close(fd);
    return ok;
}

// Steps over one DER element's header: its tag, and the bounds of its
// content; false when it does not fit.
bool enterElement(const unsigned char*& p, const unsigned char* end, unsigned char& tag,
                  const unsigned char*& contentEnd) {
    if (end - p < 2) {
        return false;
    }
    tag = *p++;
    std::size_t length = *p++;
    if (length & 0x80) {
        const std::size_t octets = length & 0x7F;
        if (octets == 0 || octets > 4 || static_cast<std::size_t>(end - p) < octets) {
            return false;
        }
        length = 0;
        for (std::size_t i = 0; i < octets; ++i) {
            length = length << 8 | *p++;
        }
    }
    if (static_cast<std::size_t>(end - p) < length) {
        return false;
    }
    contentEnd = p + length;
    return true;
}

// The encoded subject of a certificate's DER: SEQUENCE { SEQUENCE { [0]
// version OPTIONAL, serial, signature, issuer, validity, subject, ... } ... }.
bool locateSubject(const std::vector<unsigned char>& der, const unsigned char*& subject,
                   long& length) {
    const unsigned char* p = der.data();
    const unsigned char* end = p + der.size();
    unsigned char tag = 0;
    const unsigned char* contentEnd = nullptr;
    if (!enterElement(p, end, tag, contentEnd) || tag != 0x30 ||
        !enterElement(p, contentEnd, tag, contentEnd) || tag != 0x30) {
        return false;
    }
    end = contentEnd;
    for (int skipped = 0; skipped < 4;) {
        if (!enterElement(p, end, tag, contentEnd)) {
            return false;
        }
        skipped += tag != 0xA0;  // the version is not one of the four
        p = contentEnd;
    }
    const unsigned char* start = p;
    if (!enterElement(p, end, tag, contentEnd) || tag != 0x30) {
        return false;
    }
    subject = start;
    length = contentEnd - start;
    return true;
}

// The same matching as the engine's selection by a common name, done with
// OpenSSL alone: every file read, its DER walked to the subject, the name
// decoded and its common name compared; the match alone decoded in full.
bool selectByNameDecoding(const std::string& directory, const std::string& commonName) {
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return false;
    }
    keystead::ossl::X509Ptr chosen;
    int matches = 0;
    std::vector<unsigned char> der;
    for (const std::string& file : sortedNames(directory)) {
        const unsigned char* subject = nullptr;
        long length = 0;
        if (!readWholeFile(dir, file, der) || !locateSubject(der, subject, length)) {
            continue;
        }
        X509_NAME* name = d2i_X509_NAME(nullptr, &subject, length);
        if (!name) {
            continue;
        }
        const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
        const ASN1_STRING* value =
            index < 0 ? nullptr : X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
        const bool match =
            value && static_cast<std::size_t>(ASN1_STRING_length(value)) == commonName.size() &&
            std::memcmp(ASN1_STRING_get0_data(value), commonName.data(), commonName.size()) == 0;
        X509_NAME_free(name);
        if (match) {
            const unsigned char* p = der.data();
            chosen.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
            matches += chosen != nullptr;
        }
    }
    ::close(dir);
    return matches == 1;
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
BENCHMARK(BM_FirstSelectionBySubject)->Apply(storeSizes);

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
    state.counters["peak_MB"] = peakMegabytes();
}
BENCHMARK(BM_RepeatedSelectionBySubject)->Apply(storeSizes);

// A repeated selection on the largest store against one on a store of
// 10,000, both kept open, in alternating pairs; "per_certificate" is the
// median of what a certificate of the largest store costs over what one of
// the smaller costs (1: the same; the budget of kept contexts holds both).
// Each selection of a pair starts with the other store's data in the
// processor's caches.
void BM_PairedRepeatedSelectionLargestAgainst10000(benchmark::State& state) {
    constexpr int kSmaller = 10000;
    const auto openEngine = [](int size) {
        BenchStores::instance().use(size);
        auto engine = std::make_unique<CCertificateDBClient>("MY");
        const std::string subject = BenchStores::subjectNearTheEnd(size);
        return engine->selectCertificateBySubject(subject.c_str(), 0) == 0 ? std::move(engine)
                                                                           : nullptr;
    };
    const auto smaller = openEngine(kSmaller);
    const auto largest = openEngine(kLargestStore);
    if (!smaller || !largest) {
        state.SkipWithError("a store did not open");
        return;
    }
    const std::string smallerSubject = BenchStores::subjectNearTheEnd(kSmaller);
    const std::string largestSubject = BenchStores::subjectNearTheEnd(kLargestStore);
    const double ratio = keystead::bench::pairedRatio(
        state, [&] { return smaller->selectCertificateBySubject(smallerSubject.c_str(), 0) == 0; },
        [&] { return largest->selectCertificateBySubject(largestSubject.c_str(), 0) == 0; });
    state.counters["per_certificate"] =
        ratio > 0 ? static_cast<double>(kSmaller) / kLargestStore / ratio : 0;
}
BENCHMARK(BM_PairedRepeatedSelectionLargestAgainst10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(400);

// The same-matching reference alone.
void BM_FirstSelectionByNameDecoding(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const std::string& directory = BenchStores::instance().use(size);
    const std::string commonName = BenchStores::commonNameNearTheEnd(size);
    for (auto _ : state) {
        if (!selectByNameDecoding(directory, commonName)) {
            state.SkipWithError("the reference found no single match");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * size);
}
BENCHMARK(BM_FirstSelectionByNameDecoding)->Apply(storeSizes);

// The engine's first selection and the same-matching reference in
// alternating pairs; "ratio" is the median of reference time / engine time.
void BM_PairedFirstSelectionAgainstNameDecoding(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const std::string& directory = BenchStores::instance().use(size);
    const std::string subject = BenchStores::subjectNearTheEnd(size);
    const std::string commonName = BenchStores::commonNameNearTheEnd(size);
    state.counters["ratio"] = keystead::bench::pairedRatio(
        state, [&] { return selectByNameDecoding(directory, commonName); },
        [&] {
            CCertificateDBClient engine("MY");
            return engine.selectCertificateBySubject(subject.c_str(), 0) == 0;
        });
}
BENCHMARK(BM_PairedFirstSelectionAgainstNameDecoding)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

// The reference: list the directory in the same order, read each file and
// parse it with d2i_X509.
void BM_BareEnumerationWithD2i(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const std::string& directory = BenchStores::instance().use(size);
    for (auto _ : state) {
        int parsed = 0;
        for (const std::string& file : sortedNames(directory)) {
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
BENCHMARK(BM_BareEnumerationWithD2i)->Apply(storeSizes);

}  // namespace

BENCHMARK_MAIN();
