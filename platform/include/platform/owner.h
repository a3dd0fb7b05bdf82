// The one owner pattern of the tree: std::unique_ptr with a C library
// object's own free function. Each library's owners are aliases of Owner
// (openssl_owners.h for OpenSSL, Sealbrook's xml_owners.h for libxml2 and
// xmlsec); Deleter also serves a std::shared_ptr.
//
//     using DocPtr = keystead::Owner<xmlDoc, xmlFreeDoc>;
#pragma once

#include <memory>

namespace keystead {

// Calls Free on the object; the unique_ptr calls it only for a non-null one.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* object) const noexcept {
        Free(object);
    }
};

template <typename T, auto Free>
using Owner = std::unique_ptr<T, Deleter<Free>>;

}  // namespace keystead
