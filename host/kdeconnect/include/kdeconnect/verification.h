// The verification key: a short text both devices show while they pair, so that the user
// can see that each holds the other's certificate and nobody sits between them. Both
// sides compute it alike: SHA-256 over the two public keys (the DER SubjectPublicKeyInfo of
// each certificate), the one that compares greater byte by byte first; from protocol 8 the
// pairing request's timestamp (its seconds as decimal text) follows. The first 8 hex digits,
// upper case.
#pragma once

#include <cstdint>
#include <string>

namespace kdeconnect {

// The DER SubjectPublicKeyInfo of a PEM certificate's key; empty when it is not one.
std::string PublicKeyDer(const std::string& certificatePem);

// The key for two certificates (in either order) and the protocol version the pairing runs
// on: 7 and older without a timestamp, 8 and later with it. Empty when either is not a
// certificate.
std::string VerificationKey(const std::string& certificatePemA, const std::string& certificatePemB, int version,
                            std::int64_t timestamp);

}  // namespace kdeconnect
