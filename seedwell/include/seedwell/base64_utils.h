// The enrollment control's Base64 object: the toolkit's codec pair behind an
// object type of its own, which the PKCS#7 loader creates for its encoding.
// Other code of the control calls the two routines directly.
#pragma once

#include "toolkit/codec.h"

namespace seedwell {

class CBase64Utils : public ::CBase64Utils {
public:
    CBase64Utils() = default;
    virtual ~CBase64Utils() = default;
    CBase64Utils(const CBase64Utils&) = delete;
    CBase64Utils& operator=(const CBase64Utils&) = delete;
};

}  // namespace seedwell
