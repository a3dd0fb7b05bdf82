// The page's memory: the engine collects as a page builds a long string in
// small pieces (the host's peak resident size stays a small multiple of the
// string), and its allocator keeps count of what the page holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "engine_memory.h"
#include "testing/environment.h"

namespace keystead::pagehost {
namespace {

using keystead::testing::TestEnvironment;

constexpr long kMiB = 1L << 20;

// Without sanitizers the host runs under an address-space limit, so that a
// host that keeps every intermediate string fails at once instead of
// taking the machine's memory; the sanitizers reserve more than any limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasurable = false;
#else
constexpr bool kMeasurable = true;
#endif
constexpr rlim_t kAddressSpace = rlim_t{1} << 30;

struct HostRun {
    int status = -1;
    std::string out;
    long peakKiB = 0;  // the child's peak resident set
};

// Runs keystead-pagehost on a script text, unattended.
HostRun runHost(const std::string& name, const std::string& script) {
    const std::string directory = TestEnvironment::instance().makeDirectory(name);
    const std::string scriptFile = directory + "/" + name + ".js";
    const std::string outFile = directory + "/out";
    std::ofstream(scriptFile) << script;
    const std::string host = TestEnvironment::buildDir() + "/bin/keystead-pagehost";
    const pid_t child = ::fork();
    if (child == 0) {
        if (kMeasurable) {
            const rlimit limit{kAddressSpace, kAddressSpace};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::execl(host.c_str(), host.c_str(), "--dialogs", "scripted", scriptFile.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    HostRun run;
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child) {
        ADD_FAILURE() << "the host did not run";
        return run;
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.peakKiB = usage.ru_maxrss;
    std::ifstream in(outFile);
    std::stringstream text;
    text << in.rdbuf();
    run.out = text.str();
    return run;
}

struct BuildCase {
    const char* name;
    const char* script;
    long mebibytes;           // the length of the string built
    long allowedOverHostMiB;  // peak beyond the host's own
};

class PageMemory : public ::testing::TestWithParam<BuildCase> {};

TEST_P(PageMemory, BuildingALongStringInSmallPiecesStaysNearItsSize) {
    const BuildCase& c = GetParam();
    const HostRun idle = runHost("idle", "print(1);\n");
    ASSERT_EQ(idle.status, 0);
    const HostRun run = runHost(c.name, c.script);
    // Uncollected, the intermediate strings would pass the engine's bound
    // (and the address-space limit) long before the string is built.
    ASSERT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.out, std::to_string(c.mebibytes * kMiB) + "\n");
    if (!kMeasurable) {
        GTEST_SKIP() << "resident sizes under the sanitizers say nothing about the host";
    }
    EXPECT_LE((run.peakKiB - idle.peakKiB) * 1024, c.allowedOverHostMiB * kMiB)
        << "peak " << run.peakKiB << " KiB, the idle host " << idle.peakKiB << " KiB";
}

// 1 KiB pieces: the flat loop copies the whole string per piece; the long
// one builds 1 MiB chunks that way (10 GB of intermediate strings in all)
// and joins them.
INSTANTIATE_TEST_SUITE_P(
    Builds, PageMemory,
    ::testing::Values(BuildCase{"Flat2MiB",
                                "var piece = '';\n"
                                "for (var i = 0; i < 1024; i++) piece += 'x';\n"
                                "var s = '';\n"
                                "for (var i = 0; i < 2048; i++) s += piece;\n"
                                "print(s.length);\n",
                                2, 32},
                      BuildCase{"Chunked20MiB",
                                "var piece = '';\n"
                                "for (var i = 0; i < 1024; i++) piece += 'x';\n"
                                "var page = '';\n"
                                "for (var c = 0; c < 20; c++) {\n"
                                "    var chunk = '';\n"
                                "    for (var i = 0; i < 1024; i++) chunk += piece;\n"
                                "    page += chunk;\n"
                                "}\n"
                                "print(page.length);\n",
                                20, 5 * 20}),
    [](const auto& info) { return std::string(info.param.name); });

// The allocator counts the bytes held, lets them shrink and grow, and once
// a request would pass the bound refuses it and every later one.
TEST(EngineMemory, CountsWhatIsHeldAndRefusesEverythingPastTheBound) {
    EngineMemory memory(1 << 20);
    void* small = EngineMemory::allocate(&memory, nullptr, 1000);
    ASSERT_NE(small, nullptr);
    EXPECT_GE(memory.bytes(), 1000u);
    void* grown = EngineMemory::allocate(&memory, small, 600 * 1024);
    ASSERT_NE(grown, nullptr);
    EXPECT_GE(memory.bytes(), 600u * 1024);
    void* shrunk = EngineMemory::allocate(&memory, grown, 100);
    ASSERT_NE(shrunk, nullptr);
    EXPECT_LT(memory.bytes(), 64u * 1024);
    EXPECT_GE(memory.peak(), 600u * 1024);

    EXPECT_EQ(EngineMemory::allocate(&memory, nullptr, 2 << 20), nullptr);
    EXPECT_TRUE(memory.exhausted());
    EXPECT_EQ(EngineMemory::allocate(&memory, nullptr, 16), nullptr) << "the page has ended";
    EXPECT_EQ(EngineMemory::allocate(&memory, shrunk, 0), nullptr);
    EXPECT_EQ(memory.bytes(), 0u);
}

}  // namespace
}  // namespace keystead::pagehost
