// The template loads and the reference and object fragments of the XML
// signature client over any text. Contracts: a load gives 0 or 18 (19 for a
// file only when it is missing) and leaves the document loaded exactly on 0;
// the byte export's size protocol (the size, then exactly that many bytes, 2
// with one byte less); every edit answers within its codes and, when it is
// refused before anything is attached (17, 19), leaves the document as it
// was; getRefURIEx's two parts add up to the URI.
// The input is split at byte 0x01: template, reference, object, MIME type.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "platform/com_support.h"
#include "platform/text.h"
#include "quillmark/xml_dom_utils.h"

namespace {

std::string directory;

std::vector<std::string> fields(const uint8_t* data, size_t size, size_t count) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0x01 && parts.size() < count) {
            parts.emplace_back();
        } else {
            parts.back().push_back(static_cast<char>(data[i]));
        }
    }
    parts.resize(count);
    for (std::string& part : parts) {
        part = part.c_str();  // a page's text ends at its first NUL
    }
    return parts;
}

std::string wideExport(CXMLDOMUtils& utils) {
    BSTR xml = nullptr;
    FUZZ_CHECK(utils.getXDOMDocByString(&xml) == 0);
    return keystead::com::Bstr::adopt(xml).utf8();
}

void byteExport(CXMLDOMUtils& utils) {
    int size = -1;
    FUZZ_CHECK(utils.getXDOMDocByString(nullptr, &size) == 0);
    FUZZ_CHECK(size >= 0);
    std::vector<char> bytes(static_cast<size_t>(size) + 1, '\x7f');
    int room = size;
    FUZZ_CHECK(utils.getXDOMDocByString(bytes.data(), &room) == 0);
    FUZZ_CHECK(bytes[static_cast<size_t>(size)] == '\x7f');
    if (size > 0) {
        room = size - 1;
        FUZZ_CHECK(utils.getXDOMDocByString(bytes.data(), &room) == 2);
    }
}

bool oneOf(int code, std::initializer_list<int> codes) {
    for (int c : codes) {
        if (c == code) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/fuzz-xml-XXXXXX";
    directory = mkdtemp(pattern);
    setenv("TEMP", directory.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) {
        return 0;
    }
    const std::vector<std::string> part = fields(data, size, 4);
    CXMLDOMUtils utils;

    // From a file, the template's bytes as they are.
    const std::string path = directory + "/template.xml";
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(part[0].data(), 1, part[0].size(), file);
        std::fclose(file);
    }
    int rc = utils.createXDOMDocByFile(path.c_str());
    FUZZ_CHECK(rc == 0 || rc == 18);
    FUZZ_CHECK(utils.isLoaded() == (rc == 0));
    FUZZ_CHECK(rc == 0 || utils.getErrMsg()[0] != '\0');

    // From text (UTF-8 in, as a page's narrow text becomes wide).
    rc = utils.createXDOMDocByString(keystead::platform::toWide(part[0]).c_str());
    FUZZ_CHECK(rc == 0 || rc == 18);
    FUZZ_CHECK(utils.isLoaded() == (rc == 0));
    if (rc != 0) {
        int length = 0;
        FUZZ_CHECK(utils.getXDOMDocByString(nullptr, &length) == 19);
        return 0;
    }
    byteExport(utils);

    std::string before = wideExport(utils);
    rc = utils.addRefNode2SigNode("sig", part[1].c_str());
    FUZZ_CHECK(oneOf(rc, {0, 2, 3, 17, 19, 99}));
    if (rc == 17 || rc == 19) {
        FUZZ_CHECK(wideExport(utils) == before);
    }
    before = wideExport(utils);
    const char* mime = part[3].empty() ? "text/xml" : part[3].c_str();
    rc = utils.addObjNode2SigNode("sig", part[2].c_str(), "o", mime, nullptr);
    FUZZ_CHECK(oneOf(rc, {0, 2, 3, 17, 19, 99}));
    if (rc == 17 || rc == 19) {
        FUZZ_CHECK(wideExport(utils) == before);
    }
    byteExport(utils);

    // The references of the signature, if there is one.
    IXMLDOMNode* found = nullptr;
    rc = utils.getSigNodeBySigID("sig", &found);
    FUZZ_CHECK(oneOf(rc, {0, 3, 19, 99}));
    keystead::com::ComPtr<IXMLDOMNode> signature = keystead::com::ComPtr<IXMLDOMNode>::adopt(found);
    if (!signature) {
        return 0;
    }
    found = nullptr;
    FUZZ_CHECK(utils.getSigInfoNodeBySigNode(signature.get(), &found) == 0);
    keystead::com::ComPtr<IXMLDOMNode> signedInfo =
        keystead::com::ComPtr<IXMLDOMNode>::adopt(found);
    if (!signedInfo) {
        return 0;
    }
    std::vector<keystead::com::ComPtr<IXMLDOMNode>> references;
    int count = -1;
    FUZZ_CHECK(utils.getRefElmtAryBySignedInfo(signedInfo.get(), references, &count) == 0);
    FUZZ_CHECK(count == static_cast<int>(references.size()));
    for (const auto& reference : references) {
        int uriLength = -1, extLength = -1;
        rc = utils.getRefURIEx(reference.get(), nullptr, &uriLength, nullptr, &extLength);
        FUZZ_CHECK(oneOf(rc, {0, 2, 3, 17}));
        if (rc != 0) {
            continue;
        }
        FUZZ_CHECK(uriLength >= 0 && extLength >= 0 && uriLength + extLength < 512);
        std::vector<char> uri(static_cast<size_t>(uriLength) + 1, '\0');
        std::vector<char> ext(static_cast<size_t>(extLength) + 1, '\0');
        FUZZ_CHECK(utils.getRefURIEx(reference.get(), uri.data(), &uriLength, ext.data(),
                                     &extLength) == 0);
        FUZZ_CHECK(std::strlen(uri.data()) == static_cast<size_t>(uriLength));
        FUZZ_CHECK(extLength == 0 || ext[0] == '#');
    }
    return 0;
}
