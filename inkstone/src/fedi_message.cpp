// The text edits of financial EDI message signing: the signer's
// certificate segment, the signed part, and the signature in the result
// segment.
#include "inkstone/fedi_message.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "toolkit/error_text.h"

namespace {

// Three edits of one message text, each a pure function from input strings to a new string; only
// the error buffer here is shared. Each locates two segment markers, checks their order, then
// copies or splices the text between them and passes the result to deliver, which alone writes to
// the caller's buffer. The edits depend on each other's output: the signer segment has to be in
// place before the signed part is cut out, and the signature goes in last. A success leaves the
// previous error text standing, so the text has meaning only after a nonzero code.
char g_errMsg[512] = {};

const keystead::control::ErrorTextWriter fail{g_errMsg};

// The position of the apostrophe in front of the first segment with this
// tag ("'USA+"), or npos.
std::size_t findSegment(std::string_view message, const char* marker) {
    // The marker includes the apostrophe that ends the previous segment, so a tag at the very
    // start of the text is not found. Callers add 1 to the position to step over that apostrophe.
    return message.find(marker);
}

// A NULL message thus becomes empty text and ends as a missing segment (code 1), while a NULL
// serial, name or signature leaves its field empty.
std::string_view textOf(const char* text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

// Hands a finished result out by the needed-length protocol.
int deliver(const std::string& result, char* out, int* outLength, const char* who) {
    // Keeps need + 1, the size that callers allocate, within an int: 2147483646 bytes pass, one
    // more is refused.
    if (result.size() > static_cast<std::size_t>(INT_MAX) - 1) {
        return fail(3, "CFEDIMessage::%s -> message too long", who);
    }
    const int need = static_cast<int>(result.size());
    if (out == nullptr) {
        *outLength = need;
        return 0;
    }
    // On this path *outLength keeps the caller's value; the size needed appears only in the text.
    if (*outLength < need) {
        return fail(3, "CFEDIMessage::%s -> Buffer too small, should be[%d]", who, need);
    }
    *outLength = need;
    std::memcpy(out, result.data(), result.size());
    return 0;
}

constexpr std::size_t kIssuerOComponent = 35;

}  // namespace

int CFEDIMessage::setSignerInfo(const char* fediMessage, const char* serialNumber,
                                const char* subjectCN, const char* issuerO, int type, char* out,
                                int* outLength) {
    try {
        if (outLength == nullptr) {
            return fail(99, "CFEDIMessage::setSignerInfo -> Unknow error");
        }
        const std::string_view message = textOf(fediMessage);
        const std::size_t usa = findSegment(message, "'USA+");
        if (usa == std::string_view::npos) {
            return fail(1, "CFEDIMessage::setSignerInfo -> 找不到 [USA+]");
        }
        const std::size_t bgm = findSegment(message, "'BGM+");
        if (bgm == std::string_view::npos) {
            return fail(1, "CFEDIMessage::setSignerInfo -> 找不到 [BGM+]");
        }
        // Both searches start at the beginning, so a BGM in front of the USA gives 1 even when
        // another BGM follows.
        if (usa > bgm) {
            return fail(1, "CFEDIMessage::setSignerInfo -> 格式錯誤，BGM應在USA之前");
        }
        const std::string_view serial = textOf(serialNumber);
        const std::string_view cn = textOf(subjectCN);
        const std::string_view o = textOf(issuerO);

        // With "UNB+1'USA+x'BGM+2'" usa is 5 and bgm is 11: the first 6 bytes, "UNB+1'", stay, and
        // the text resumes at 12 with "BGM+2'". The apostrophe at 11 is dropped because the
        // inserted text ends with its own.
        std::string result(message.substr(0, usa + 1));
        if (type == 6) {
            result.append("USA+1:::6:1'USC+").append(serial).append("+3:::::");
            result.append(cn).append(":").append(o).append("'USA+6:::10:1'");
        } else {
            result.append("USA+1:::8:1'USC+").append(serial).append("+3:::::");
            // Either branch puts two colons between the start of O and the CN, so the CN keeps its
            // component. O "B" and CN "A" give "B::A"; an O of 40 bytes gives 35 bytes, ":", 5
            // bytes, ":", CN.
            if (o.size() <= kIssuerOComponent) {
                result.append(o).append("::");
            } else {
                // A long O takes two components: its first 35 bytes and the rest.
                result.append(o.substr(0, kIssuerOComponent))
                    .append(":")
                    .append(o.substr(kIssuerOComponent))
                    .append(":");
            }
            result.append(cn).append("'USA+6:::10:1'");
        }
        result.append(message.substr(bgm + 1));
        return deliver(result, out, outLength, "setSignerInfo");
    } catch (...) {
        // Building the strings can throw when memory runs out; the exception ends here as a code.
        return fail(99, "CFEDIMessage::setSignerInfo -> Unknow error");
    }
}

int CFEDIMessage::getDataToBeSign(const char* fediMessage, char* out, int* outLength) {
    try {
        if (outLength == nullptr) {
            return fail(99, "CFEDIMessage::getDataToBeSign -> Unknow error");
        }
        const std::string_view message = textOf(fediMessage);
        const std::size_t ush = findSegment(message, "'USH+");
        if (ush == std::string_view::npos) {
            return fail(1, "CFEDIMessage::getDataToBeSign -> 找不到 [USH+]");
        }
        const std::size_t ust = findSegment(message, "'UST+");
        if (ust == std::string_view::npos) {
            return fail(1, "CFEDIMessage::getDataToBeSign -> 找不到 [UST+]");
        }
        if (ust < ush) {
            return fail(1, "CFEDIMessage::getDataToBeSign -> 格式錯誤，UST應在USH之前");
        }
        // The length ust - ush takes in the closing apostrophe: in "X+1'USH+a'UST+" ush is 3 and
        // ust is 9, which gives the 6 bytes "USH+a'".
        return deliver(std::string(message.substr(ush + 1, ust - ush)), out, outLength,
                       "getDataToBeSign");
    } catch (...) {
        return fail(99, "CFEDIMessage::getDataToBeSign -> Unknow error");
    }
}

int CFEDIMessage::setSignValueIntoFediMsg(const char* fediMessage, const char* signatureHex,
                                          char* out, int* outLength) {
    try {
        if (outLength == nullptr) {
            return fail(99, "CFEDIMessage::setSignValueIntoFediMsg -> Unknow error");
        }
        const std::string_view message = textOf(fediMessage);
        const std::size_t usr = findSegment(message, "'USR+");
        if (usr == std::string_view::npos) {
            return fail(1, "CFEDIMessage::setSignValueIntoFediMsg -> 找不到 [USR+]");
        }
        const std::size_t unt = findSegment(message, "'UNT+");
        if (unt == std::string_view::npos) {
            return fail(1, "CFEDIMessage::setSignValueIntoFediMsg -> 找不到 [UNT+]");
        }
        if (unt < usr) {
            return fail(1, "CFEDIMessage::setSignValueIntoFediMsg -> 格式錯誤，UNT應在USR之前");
        }
        // The signature still matches the text only if the span replaced here lies outside the
        // part that getDataToBeSign returned.
        std::string result(message.substr(0, usr + 1));
        result.append("USR+").append(textOf(signatureHex)).append("'");
        result.append(message.substr(unt + 1));
        return deliver(result, out, outLength, "setSignValueIntoFediMsg");
    } catch (...) {
        return fail(99, "CFEDIMessage::setSignValueIntoFediMsg -> Unknow error");
    }
}

const char* CFEDIMessage::getErrMsg() {
    return g_errMsg;
}
