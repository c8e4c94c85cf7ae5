// The device's own certificate and key, and TLS over a connected socket with the
// protocol's crossed roles: the side that accepted the TCP connection is the TLS client,
// the side that connected is the TLS server. Either side shows its certificate and asks
// for the other's; a self-signed one is accepted at the handshake, and what it may do is
// decided afterwards from its common name and the pinned certificates (store.h).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kdeconnect {

// This device's identity on the wire: a self-signed certificate whose subject CN is the
// device id, and its key. Not copyable; shared by every link of the process.
class Credentials {
public:
    // Loads the certificate and key kept in dir, or makes them on first use. dir (and any
    // missing parent) is made 0700 and must be a real folder of this user closed to
    // everyone else; the key file is 0600. wantedId, when not empty, is the id a new
    // certificate gets (a simulator's --id); a kept certificate with another id is refused.
    static std::shared_ptr<Credentials> LoadOrCreate(const std::string& dir, const std::string& wantedId,
                                                     std::string* error);
    ~Credentials();
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;

    const std::string& DeviceId() const { return id_; }
    const std::string& Dir() const { return dir_; }
    const std::string& CertificatePem() const { return pem_; }
    // A context for one role, with this certificate and key; owned by this object.
    SSL_CTX* Context(bool server) const { return server ? server_ : client_; }

private:
    Credentials() = default;
    std::string dir_, id_, pem_;
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    SSL_CTX* server_ = nullptr;
    SSL_CTX* client_ = nullptr;
};

// Makes dir and its missing parents (0700), then checks dir as Credentials does.
bool PreparePrivateDir(const std::string& dir, std::string* error);
// Writes text to path atomically (a temporary file renamed over it), mode 0600.
bool WritePrivateFile(const std::string& path, const std::string& text, std::string* error);
// A whole file's text; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* text);

// The subject CN of a PEM certificate, empty when it has none or is not one.
std::string CommonNameOfPem(const std::string& pem);

// One TLS session over a connected socket. Reads and writes may run on different threads;
// one lock inside makes them take turns, and a read never holds it while it waits.
class TlsStream {
public:
    // Runs the handshake on fd (which it owns from now on, also on failure) within bound.
    static std::unique_ptr<TlsStream> Handshake(int fd, const Credentials& credentials, bool server,
                                                std::chrono::milliseconds bound, std::string* error);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Waits up to timeout for bytes: >0 bytes read, 0 the peer closed, -1 failure,
    // -2 nothing came in time.
    long Read(char* buffer, std::size_t size, std::chrono::milliseconds timeout);
    // Writes all of bytes within bound; false when the link failed (it is shut then).
    bool Write(const std::string& bytes, std::chrono::milliseconds bound);
    // Wakes a waiting Read, which then answers 0; further writes fail.
    void Shutdown();
    // Says this side is done (close_notify, then the socket's write half); reads go on.
    void CloseWrite();
    // The peer's certificate as PEM text.
    const std::string& PeerCertificatePem() const { return peerPem_; }
    // The peer's IP address as text.
    std::string PeerAddress() const;
    int Fd() const { return fd_; }

private:
    TlsStream() = default;
    std::mutex mutex_;  // guards ssl_ for one operation at a time
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    std::string peerPem_;
};

// ---- sockets ------------------------------------------------------------------------------
// "::ffff:1.2.3.4" as "1.2.3.4"; any other address as it is.
std::string UnmappedAddress(const std::string& address);
// A TCP connection to host:port within bound; -1 with a reason.
int ConnectTcp(const std::string& host, int port, std::chrono::milliseconds bound, std::string* error);
// Splits "HOST[:PORT]"; false when the port is not 1-65535.
bool SplitHostPort(const std::string& text, int defaultPort, std::string* host, int* port);
// Writes all bytes to a plain socket within bound.
bool WriteAllPlain(int fd, const std::string& bytes, std::chrono::milliseconds bound);
// Reads the first line (the identity) from a plain socket within bound, holding at most
// kMaxLineBytes. Bytes after the line are refused: the peer must wait for TLS.
// 1 a line, 0 the bound passed, -1 the line was too long, -2 the peer closed or failed,
// -3 bytes came after the line.
int ReadFirstLine(int fd, std::chrono::milliseconds bound, std::string* line);

}  // namespace kdeconnect
