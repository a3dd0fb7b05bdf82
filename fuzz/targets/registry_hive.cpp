// The registry hive's text form over any file content: a text that parses
// is written again and parses again to the same tree (names, values, types,
// data, order), and writing that tree gives the same text.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "hive.h"

namespace reg = keystead::platform::registry;

namespace {

bool sameTree(const reg::Key& a, const reg::Key& b) {
    if (a.name != b.name || a.values.size() != b.values.size() ||
        a.subKeys.size() != b.subKeys.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.values.size(); ++i) {
        const reg::Value& x = a.values[i];
        const reg::Value& y = b.values[i];
        if (x.name != y.name || x.type != y.type || x.data != y.data) {
            return false;
        }
    }
    for (std::size_t i = 0; i < a.subKeys.size(); ++i) {
        if (!sameTree(*a.subKeys[i], *b.subKeys[i])) {
            return false;
        }
    }
    return true;
}

// A key name with a control character, which the text form cannot write:
// reading refuses such a hive, so parse never gives one.
bool holdsUnwritableKeyName(const reg::Key& key) {
    for (const auto& sub : key.subKeys) {
        for (unsigned char c : sub->name) {
            if (c < 0x20) {
                return true;
            }
        }
        if (holdsUnwritableKeyName(*sub)) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<reg::Key> first = reg::parse(text);
    if (!first) {
        return 0;
    }
    FUZZ_CHECK(!holdsUnwritableKeyName(*first));
    const std::string written = reg::serialize(*first, "HKEY_CURRENT_USER");
    std::optional<reg::Key> second = reg::parse(written);
    FUZZ_CHECK(second);
    FUZZ_CHECK(sameTree(*first, *second));
    FUZZ_CHECK(reg::serialize(*second, "HKEY_CURRENT_USER") == written);
    return 0;
}
