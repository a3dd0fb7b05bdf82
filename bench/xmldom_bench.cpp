// The platform's XML DOM loading a document of 100 MiB from a file, against
// libxml2 parsing the same file into its own tree (the reference), in one run
// with interleaved repetitions. Besides the time, each side reports its peak
// memory during the load as a multiple of the file's size (peak_x).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/com.h"
#include "platform/com_support.h"
#include "platform/xmldom.h"

namespace {

constexpr std::size_t kDocumentSize = 100u << 20;

// Payment records of about 600 bytes: four elements, two attributes, text.
const std::string& documentPath() {
    static const std::string path = [] {
        std::string name = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                           "/keystead-xmldom-bench-" + std::to_string(::getpid()) + ".xml";
        std::ofstream out(name, std::ios::binary);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Payments>\n";
        std::size_t written = 60;
        const std::string memo(480, 'm');
        for (int i = 0; written < kDocumentSize; ++i) {
            std::string record = "<Payment Id=\"p" + std::to_string(i) +
                                 "\"><Payee>Account 0123-456789</Payee><Amount "
                                 "currency=\"TWD\">100.00</Amount><Memo>" +
                                 memo + "</Memo></Payment>\n";
            out << record;
            written += record.size();
        }
        out << "</Payments>\n";
        return name;
    }();
    return path;
}

long kilobytes(const char* field) {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    long value = 0;
    char line[256];
    while (status && std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, field, std::strlen(field)) == 0) {
            value = std::atol(line + std::strlen(field));
        }
    }
    if (status) {
        std::fclose(status);
    }
    return value;
}

// Resets the peak resident size to the current one.
void resetPeak() {
    int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        (void)::write(fd, "5", 1);
        ::close(fd);
    }
}

template <class Load>
void measure(benchmark::State& state, Load load) {
    const std::string& path = documentPath();
    double peak = 0;
    for (auto _ : state) {
        resetPeak();
        const long before = kilobytes("VmRSS:");
        load(path);
        const long after = kilobytes("VmHWM:");
        malloc_trim(0);  // what one load freed is not counted by the next
        peak = std::max(peak, static_cast<double>(after - before) * 1024.0);
    }
    state.counters["peak_x"] = peak / static_cast<double>(kDocumentSize);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDocumentSize));
}

void DomLoad(benchmark::State& state) {
    CoInitialize(nullptr);
    measure(state, [](const std::string& path) {
        keystead::com::ComPtr<IXMLDOMDocument> document;
        CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                         document.putVoid());
        document->put_async(VARIANT_FALSE);
        document->put_preserveWhiteSpace(VARIANT_TRUE);
        VARIANT_BOOL ok = VARIANT_FALSE;
        keystead::com::Variant source(keystead::com::Bstr::fromUtf8(path));
        if (document->load(source, &ok) != S_OK || ok != VARIANT_TRUE) {
            std::abort();
        }
    });
    CoUninitialize();
}

void Libxml2Parse(benchmark::State& state) {
    measure(state, [](const std::string& path) {
        xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_HUGE);
        if (!doc) {
            std::abort();
        }
        xmlFreeDoc(doc);
    });
}

BENCHMARK(DomLoad)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(Libxml2Parse)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(documentPath().c_str());
    return 0;
}
