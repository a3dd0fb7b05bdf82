// Reads a PIN block the way the bank's server does, with the openssl
// command line as the only cipher: the server's private key opens the
// session key (raw RSA), the MAC is recomputed with triple-DES CBC under a
// zero IV and the PIN decrypted with triple-DES ECB, field by field.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "shell.h"
#include "testing/certificate_factory.h"

namespace hushbox::testing {

namespace shell = keystead::testing::shell;
using keystead::testing::Bytes;

inline std::string hexOf(const Bytes& bytes, bool upper = false) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline Bytes bytesOfHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs `openssl <command> -in <in> -out <out>` over data; the output bytes.
inline Bytes openssl(const std::string& command, const Bytes& data) {
    static int counter = 0;
    const std::string in = shell::path("oracle-" + std::to_string(++counter) + ".in");
    const std::string out = in + ".out";
    keystead::testing::writeFile(in, data);
    const shell::Result result = shell::run("openssl " + command + " -in " + in + " -out " + out);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    return readBytes(out);
}

// The fields of a block as the server reads them.
struct OpenedBlock {
    std::size_t k = 0;
    Bytes sessionKey;    // the 16 plain key bytes
    Bytes keyBlockRest;  // the RSA block after the key: all zero
    std::string userId;  // the 16 id bytes
    Bytes mac;           // as sent
    Bytes expectedMac;   // openssl's CBC MAC of the id
    std::size_t p = 0;
    Bytes pinBlock;  // openssl's ECB decryption of the encrypted PIN
};

// Opens an upper-case hexadecimal block with the server's private key
// (PEM in serverKeyFile).
inline OpenedBlock openBlock(const std::string& blockHex, const std::string& serverKeyFile) {
    OpenedBlock opened;
    EXPECT_EQ(blockHex.find_first_not_of("0123456789ABCDEF"), std::string::npos)
        << "upper-case hexadecimal";
    const Bytes block = bytesOfHex(blockHex);
    if (block.empty()) {
        ADD_FAILURE() << "empty block";
        return opened;
    }
    opened.k = block[0];
    if (block.size() < 26 + opened.k) {
        ADD_FAILURE() << "block of " << block.size() << " bytes is too short for K " << opened.k;
        return opened;
    }
    const Bytes encryptedKey(block.begin() + 1, block.begin() + 1 + static_cast<long>(opened.k));
    const Bytes keyBlock =
        openssl("pkeyutl -decrypt -inkey " + serverKeyFile + " -pkeyopt rsa_padding_mode:none",
                encryptedKey);
    if (keyBlock.size() != opened.k) {
        ADD_FAILURE() << "openssl opened " << keyBlock.size() << " bytes";
        return opened;
    }
    opened.sessionKey.assign(keyBlock.begin(), keyBlock.begin() + 16);
    opened.keyBlockRest.assign(keyBlock.begin() + 16, keyBlock.end());
    const std::size_t idAt = 1 + opened.k;
    opened.userId.assign(block.begin() + static_cast<long>(idAt),
                         block.begin() + static_cast<long>(idAt + 16));
    opened.mac.assign(block.begin() + static_cast<long>(idAt + 16),
                      block.begin() + static_cast<long>(idAt + 24));
    opened.p = block[idAt + 24];
    const Bytes encryptedPin(block.begin() + static_cast<long>(idAt + 25), block.end());
    EXPECT_EQ(encryptedPin.size(), opened.p) << "P counts the bytes after it";

    const std::string key = hexOf(opened.sessionKey);
    const Bytes cbc = openssl("enc -des-ede-cbc -nopad -iv 0000000000000000 -K " + key,
                              Bytes(opened.userId.begin(), opened.userId.end()));
    if (cbc.size() == 16) {
        opened.expectedMac.assign(cbc.begin() + 8, cbc.end());
    }
    opened.pinBlock = openssl("enc -d -des-ede -nopad -K " + key, encryptedPin);
    return opened;
}

// The PIN zero-filled to the next multiple of 8 (none when it is one).
inline Bytes paddedPin(const std::string& pin) {
    Bytes out(pin.begin(), pin.end());
    out.resize((pin.size() + 7) / 8 * 8, 0);
    return out;
}

}  // namespace hushbox::testing
