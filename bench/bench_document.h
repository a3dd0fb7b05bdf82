// The signing benchmarks' document: a batch of payments of a chosen size.
#pragma once

#include <cstddef>
#include <string>

namespace keystead::bench {

// The batch's opening and items of about 100 bytes until it holds `bytes`;
// the caller appends its signature template and the closing tag.
inline std::string batchOfItems(std::size_t bytes) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Batch xmlns=\"urn:keystead:bench\">";
    for (int i = 0; xml.size() < bytes; ++i) {
        xml += "<Item n=\"" + std::to_string(i) +
               "\"><Payee>Keystead Bank &amp; Trust</Payee><Amount>1234.56</Amount></Item>\n";
    }
    return xml;
}

// The batch of about `bytes` closed by a signature template (canonical XML
// 1.0, RSA-SHA256, Id "sig1") whose SignedInfo holds `references`.
inline std::string batchToSign(std::size_t bytes, const std::string& references) {
    std::string xml = batchOfItems(bytes);
    xml +=
        "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig1\"><ds:SignedInfo>"
        "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
        "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>";
    xml += references;
    xml +=
        "</ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:X509Data/></ds:KeyInfo>"
        "</ds:Signature></Batch>";
    return xml;
}

}  // namespace keystead::bench
