// keystead-sign-demo MODULE CERTIFICATE_FILE HEX_BLOCK
//
// Signs a block raw with the private key that belongs to a certificate on the
// single token of a PKCS#11 module: start-up, login, key search by the
// certificate's CKA_ID, CKM_RSA_X_509. The user PIN is read from the
// environment variable KEYSTEAD_DEMO_PIN (never from the command line, where
// other users could see it). Prints the signature in hexadecimal.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "toolkit/codec.h"
#include "toolkit/heap.h"
#include "toolkit/pkcs11_token_util.h"

namespace {

int report(const char* step, int code, const CPKCS11TokenUtil& token) {
    std::fprintf(stderr, "%s failed with %d: %s\n", step, code, token.getErrMsg());
    return code > 0 ? code : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s MODULE CERTIFICATE_DER_FILE HEX_BLOCK\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[2], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    const std::vector<unsigned char> der{std::istreambuf_iterator<char>(file), {}};
    keystead::HeapPtr<char> certificate(
        CBase64Utils::Encode(der.data(), static_cast<int>(der.size())));
    const char* pin = std::getenv("KEYSTEAD_DEMO_PIN");

    CPKCS11TokenUtil token;
    if (int rc = token.init(argv[1])) {
        return report("init", rc, token);
    }
    if (int rc = token.Login(pin ? pin : "")) {
        return report("Login", rc, token);
    }
    if (int rc = token.findPrivateKeyByCert(certificate.get())) {
        return report("findPrivateKeyByCert", rc, token);
    }
    const std::string block = argv[3];
    std::vector<char> signature(2 * 8192 + 1, '\0');
    if (int rc = token.signPKCS7(block.c_str(), signature.data())) {
        return rc == -1 ? (std::fprintf(stderr, "the block is not hexadecimal\n"), 2)
                        : report("signPKCS7", rc, token);
    }
    std::printf("%s\n", signature.data());
    token.Logout();
    return 0;
}
