#include "kdeconnect/digest.h"

#include <openssl/evp.h>

namespace kdeconnect {

namespace {

std::string DigestHex(const std::string& bytes, const EVP_MD* md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, md, nullptr);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

}  // namespace

// Fetched once: EVP_sha256() makes OpenSSL look the algorithm up again on every digest, and
// a notification's content is digested on every packet. Kept for the process's life.
std::string Sha256Hex(const std::string& bytes) {
    static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return DigestHex(bytes, fetched != nullptr ? fetched : EVP_sha256());
}

std::string Md5Hex(const std::string& bytes) { return DigestHex(bytes, EVP_md5()); }

}  // namespace kdeconnect
