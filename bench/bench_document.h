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

}  // namespace keystead::bench
