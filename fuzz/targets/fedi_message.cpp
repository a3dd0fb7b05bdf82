// The EDI message edits over any message and fields. Each routine follows
// one size protocol: with no buffer it gives the need and 0; with the need
// exactly it writes the need (nothing past it) and 0; with one byte less it
// refuses with 3. The codes are 0, 1, 3 or 99, and a failure leaves a text.
// The fields are taken from the input split at byte 0x01.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "inkstone/fedi_message.h"

namespace {

template <class Edit>
void sizeProtocol(Edit edit) {
    int need = -7;
    const int rc = edit(nullptr, &need);
    FUZZ_CHECK(rc == 0 || rc == 1 || rc == 3 || rc == 99);
    if (rc != 0) {
        FUZZ_CHECK(CFEDIMessage::getErrMsg()[0] != '\0');
        return;
    }
    FUZZ_CHECK(need >= 0 && need < 1 << 22);
    std::vector<char> out(static_cast<std::size_t>(need) + 1, '\x7f');
    int room = need;
    FUZZ_CHECK(edit(out.data(), &room) == 0);
    FUZZ_CHECK(room == need);
    FUZZ_CHECK(out[static_cast<std::size_t>(need)] == '\x7f');
    if (need > 0) {
        std::vector<char> small(static_cast<std::size_t>(need) - 1 + 1, '\x7f');
        room = need - 1;
        FUZZ_CHECK(edit(small.data(), &room) == 3);
        FUZZ_CHECK(small.back() == '\x7f');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) {
        return 0;
    }
    std::vector<std::string> fields(5);
    std::size_t field = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0x01 && field + 1 < fields.size()) {
            ++field;
        } else if (data[i] != 0) {
            fields[field] += static_cast<char>(data[i]);
        }
    }
    const std::string& message = fields[0];
    const int type = fields[4].empty() ? 8 : (fields[4][0] & 1 ? 6 : 8);
    sizeProtocol([&](char* out, int* length) {
        return CFEDIMessage::setSignerInfo(message.c_str(), fields[1].c_str(), fields[2].c_str(),
                                           fields[3].c_str(), type, out, length);
    });
    sizeProtocol([&](char* out, int* length) {
        return CFEDIMessage::getDataToBeSign(message.c_str(), out, length);
    });
    sizeProtocol([&](char* out, int* length) {
        return CFEDIMessage::setSignValueIntoFediMsg(message.c_str(), fields[1].c_str(), out,
                                                     length);
    });
    // A NULL length is refused, never followed.
    FUZZ_CHECK(CFEDIMessage::getDataToBeSign(message.c_str(), nullptr, nullptr) == 99);
    return 0;
}
