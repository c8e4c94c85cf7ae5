/*
 * Moves the bytes that belong to a packet over a TLS connection of their own. The sending side
 * calls Open to listen on a port of the payload range, makes port_ known to the peer and then
 * calls Serve, which takes one connection; the receiving side calls FetchPayload with the
 * announced port and size. Both spend a single time bound across connecting, handshake and
 * transfer, and compare the peer's certificate with the one given before any payload byte moves.
 */
#include "kdeconnect/payload.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kdeconnect/packet.h"

namespace kdeconnect {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped to zero because a negative timeout means "wait forever" to poll.
std::chrono::milliseconds Left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? std::chrono::milliseconds(0) : left;
}

bool Fail(std::string* error, const std::string& why) {
    *error = why;
    return false;
}

}  // namespace

// Takes the first port from low to high that can be both bound and listened on; a socket that
// fails either step is closed before the next try.
std::unique_ptr<PayloadServer> PayloadServer::Open(std::string* error) {
    std::unique_ptr<PayloadServer> s(new PayloadServer);
    for (int port = kPayloadPortLow; port <= kPayloadPortHigh; ++port) {
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            break;
        }
        // With IPV6_V6ONLY off, the one IPv6 socket also takes IPv4 connections, which show up
        // with mapped addresses.
        const int zero = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd, 1) == 0) {
            s->fd_ = fd;
            s->port_ = port;
            return s;
        }
        ::close(fd);
    }
    *error =
        "no free port for a payload in " + std::to_string(kPayloadPortLow) + "-" + std::to_string(kPayloadPortHigh);
    return nullptr;
}

PayloadServer::~PayloadServer() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool PayloadServer::Serve(const std::string& bytes, const Credentials& credentials, const std::string& peerPem,
                          std::chrono::milliseconds bound, std::string* error) {
    // One deadline for all steps: with a bound of 10 s and a peer that connects after 4 s,
    // handshake, write and final wait share the remaining 6 s.
    const Clock::time_point deadline = Clock::now() + bound;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) {
        return Fail(error, "nobody fetched the payload within " + std::to_string(bound.count()) + " ms");
    }
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return Fail(error, std::string("cannot take the payload connection: ") + std::strerror(errno));
    }
    // From here the stream owns fd, also when the handshake fails, so it is not closed in this
    // function.
    std::unique_ptr<TlsStream> tls = TlsStream::Handshake(fd, credentials, true, Left(deadline), error);
    if (!tls) {
        return false;
    }
    // The handshake itself accepts any certificate, so this comparison is what ties the connection
    // to the link. An empty peerPem skips it.
    if (!peerPem.empty() && tls->PeerCertificatePem() != peerPem) {
        return Fail(error, "the payload was asked for with another certificate than the link's; refused");
    }
    if (!tls->Write(bytes, Left(deadline))) {
        return Fail(error, "the payload could not be sent");
    }
    // Let the receiver finish reading before the socket goes.
    char ignored[64];
    while (tls->Read(ignored, sizeof(ignored), Left(deadline)) > 0) {
    }
    return true;
}

bool FetchPayload(const std::string& host, int port, std::int64_t size, const Credentials& credentials,
                  const std::string& peerPem, std::chrono::milliseconds bound, std::string* bytes, std::string* error) {
    // The size comes first because it is reserved in memory below; the check also turns away the
    // -1 that Parse sets for a malformed size.
    if (size < 0 || size > kMaxPayloadBytes) {
        return Fail(error, "a payload of " + std::to_string(size) + " bytes (at most " +
                               std::to_string(kMaxPayloadBytes) + ")");
    }
    if (port < kPayloadPortLow || port > kPayloadPortHigh) {
        return Fail(error, "a payload on port " + std::to_string(port) + " (only " + std::to_string(kPayloadPortLow) +
                               "-" + std::to_string(kPayloadPortHigh) + ")");
    }
    const Clock::time_point deadline = Clock::now() + bound;
    const int fd = ConnectTcp(host, port, Left(deadline), error);
    if (fd < 0) {
        return false;
    }
    std::unique_ptr<TlsStream> tls = TlsStream::Handshake(fd, credentials, false, Left(deadline), error);
    if (!tls) {
        return false;
    }
    if (!peerPem.empty() && tls->PeerCertificatePem() != peerPem) {
        return Fail(error, "the payload's sender showed another certificate than the link's; refused");
    }
    bytes->clear();
    bytes->reserve(static_cast<std::size_t>(size));
    char buffer[64 * 1024];
    // A size of 0 skips the loop and succeeds with empty bytes.
    while (static_cast<std::int64_t>(bytes->size()) < size) {
        // Asks for no more than is still due: with 98000 of 100000 bytes held, want is 2000, so
        // bytes cannot grow past size.
        const std::size_t want = std::min(sizeof(buffer), static_cast<std::size_t>(size) - bytes->size());
        const long n = tls->Read(buffer, want, Left(deadline));
        if (n <= 0) {
            // Read gives -2 for a timeout; 0 and -1 mean the connection ended or failed early. The
            // bytes received so far stay in *bytes, so the caller must go by the return value.
            return Fail(error, n == -2 ? "the payload did not arrive within " + std::to_string(bound.count()) + " ms"
                                       : "the payload ended after " + std::to_string(bytes->size()) + " of " +
                                             std::to_string(size) + " bytes");
        }
        bytes->append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace kdeconnect
