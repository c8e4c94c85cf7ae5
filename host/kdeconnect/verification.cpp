/*
 * Derives an eight-digit hexadecimal code from the public keys in two PEM certificates.
 * VerificationKey extracts each key through PublicKeyDer, puts the two in a fixed order, joins
 * them and hashes the result, so swapping the certificates gives the same code. An empty string
 * means failure at either stage, and callers must check for it.
 */
#include "kdeconnect/verification.h"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace kdeconnect {

std::string PublicKeyDer(const std::string& certificatePem) {
    BIO* bio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    X509* cert = bio == nullptr ? nullptr : PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) {
        // The failed parse leaves entries in this thread's OpenSSL error queue, where a later call
        // could take them for its own.
        ERR_clear_error();
        return std::string();
    }
    // The certificate's own encoding of its key, as every peer reads it.
    const X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
    // A null pointer makes i2d_X509_PUBKEY allocate the buffer, which is ours to free once copied.
    unsigned char* der = nullptr;
    const int n = key == nullptr ? -1 : i2d_X509_PUBKEY(key, &der);
    std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)) : std::string();
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

std::string VerificationKey(const std::string& certificatePemA, const std::string& certificatePemB, int version,
                            std::int64_t timestamp) {
    std::string a = PublicKeyDer(certificatePemA), b = PublicKeyDer(certificatePemB);
    if (a.empty() || b.empty()) {
        return std::string();
    }
    // Byte by byte as unsigned values, then the shorter first: std::string compares so.
    if (a < b) {
        std::swap(a, b);
    }
    std::string data = a + b;
    // Both sides must pass the same timestamp here: its decimal digits are hashed.
    if (version >= 8) {
        data += std::to_string(timestamp);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size < 4) {
        return std::string();
    }
    static const char* kHex = "0123456789ABCDEF";
    std::string key;
    // Each byte gives two digits, high half first: 0xA7 becomes A7.
    for (unsigned int i = 0; i < 4; ++i) {
        key += kHex[digest[i] >> 4];
        key += kHex[digest[i] & 15];
    }
    return key;
}

}  // namespace kdeconnect
