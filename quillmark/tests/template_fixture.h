// A CXMLDOMUtils with a template loaded from text, and the small templates
// the tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/text.h"
#include "quillmark/xml_dom_utils.h"
#include "testing/environment.h"

namespace quillmark::testing {

// An enveloped-signature template with the prefix ds.
inline const char* const kPrefixedTemplate =
    "<Order Id=\"order\"><Amount>100</Amount>"
    "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig\">"
    "<ds:SignedInfo><ds:CanonicalizationMethod "
    "Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
    "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>"
    "</ds:SignedInfo><ds:SignatureValue/>"
    "<ds:KeyInfo><ds:KeyName>k</ds:KeyName><ds:KeyValue/></ds:KeyInfo>"
    "</ds:Signature></Order>";

// The same without a prefix.
inline const char* const kUnprefixedTemplate =
    "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig\">"
    "<SignedInfo/><SignatureValue/></Signature>";

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// How many entries a directory holds.
inline std::size_t filesIn(const std::string& directory) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) {
        ++count;
    }
    return count;
}

class TemplateTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = keystead::testing::TestEnvironment::instance().makeDirectory("template");
    }

    // Loads text as the template: 0 or the load's code.
    int load(CXMLDOMUtils& utils, const std::string& text) {
        return utils.createXDOMDocByString(keystead::platform::toWide(text).c_str());
    }

    // The document as the byte export gives it.
    static std::string bytesOf(CXMLDOMUtils& utils) {
        int length = 0;
        EXPECT_EQ(utils.getXDOMDocByString(nullptr, &length), 0) << utils.getErrMsg();
        std::string bytes(static_cast<std::size_t>(length), '\0');
        EXPECT_EQ(utils.getXDOMDocByString(bytes.data(), &length), 0) << utils.getErrMsg();
        return bytes;
    }

    std::string directory_;
};

}  // namespace quillmark::testing
