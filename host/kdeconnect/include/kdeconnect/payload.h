// Payloads (a notification's icon): the sender offers the bytes on a TCP port of
// kPayloadPortLow..kPayloadPortHigh and is the TLS server there; the receiver connects
// and is the TLS client. Both sides show their own certificates, and each checks that the
// other's is the one of the link the packet came over.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "kdeconnect/tls.h"

namespace kdeconnect {

// The sending side: one listening port, one transfer.
class PayloadServer {
public:
    // Listens on the first free port of the payload range; nullptr with a reason.
    static std::unique_ptr<PayloadServer> Open(std::string* error);
    ~PayloadServer();
    PayloadServer(const PayloadServer&) = delete;
    PayloadServer& operator=(const PayloadServer&) = delete;
    int Port() const { return port_; }
    // Waits (within bound) for the receiver, runs TLS as its server, checks that the
    // receiver shows peerPem, and sends bytes. False with a reason.
    bool Serve(const std::string& bytes, const Credentials& credentials, const std::string& peerPem,
               std::chrono::milliseconds bound, std::string* error);

private:
    PayloadServer() = default;
    int fd_ = -1;
    int port_ = 0;
};

// The receiving side: fetches size bytes (at most kMaxPayloadBytes) from host:port within
// bound, checking that the sender shows peerPem. False with a reason.
bool FetchPayload(const std::string& host, int port, std::int64_t size, const Credentials& credentials,
                  const std::string& peerPem, std::chrono::milliseconds bound, std::string* bytes, std::string* error);

}  // namespace kdeconnect
