/*
 * Holds this host's TLS identity, runs the encrypted links, and has the file and socket helpers
 * they need. Credentials loads or makes a key with a self-signed certificate and builds a server
 * and a client context from them. Handshake runs TLS on a connected socket and keeps the peer's
 * certificate for the caller to judge, as the handshake itself takes any. Waits on sockets are
 * measured against a deadline on the steady clock, so retries do not extend them. A stream's mutex
 * guards its SSL object, and Read lets go of it while it waits.
 */
#include "kdeconnect/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "hostcommon/sockets.h"
#include "kdeconnect/packet.h"

namespace kdeconnect {

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0 because poll takes a negative timeout as no limit. Parts of a millisecond are
    // cut off, so 0.4 ms left counts as none.
    return left <= 0 ? 0 : static_cast<int>(left);
}

std::string SslError() {
    // Takes the earliest queued error, usually the cause, and drops the rest so that they do not
    // colour a later SSL_get_error. An empty queue means that OpenSSL recorded no reason.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "the connection failed";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

// Returns false so that a caller can fail and report in one statement; a null error is allowed
// here.
bool Fail(std::string* error, const std::string& why) {
    if (error != nullptr) {
        *error = why;
    }
    return false;
}

std::string CertPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so the text is copied before the BIO is freed.
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

std::string CommonName(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    const int at = name == nullptr ? -1 : X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at < 0) {
        return std::string();
    }
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) {
        return std::string();
    }
    // Built with the length given, not up to a zero byte, so a name with a zero inside is compared
    // whole instead of passing for its first part.
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return text;
}

std::string RandomDeviceId() {
    // 16 bytes become 32 lowercase hex digits, the least length ValidDeviceIdFor takes from
    // version 8 on. The byte 0x3f gives '3' (b >> 4) and then 'f' (b & 15 = 15).
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        return std::string();
    }
    static const char* kHex = "0123456789abcdef";
    std::string id;
    for (const unsigned char b : bytes) {
        id += kHex[b >> 4];
        id += kHex[b & 15];
    }
    return id;
}

// A P-256 key and a self-signed certificate, CN = id, valid from a year ago (for peers
// whose clock runs behind) for ten years.
bool MakeCertificate(const std::string& id, EVP_PKEY** keyOut, X509** certOut, std::string* error) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) {
        return Fail(error, "cannot make a key: " + SslError());
    }
    X509* cert = X509_new();
    // The field counts from zero, so 2 means an X.509 version 3 certificate.
    X509_set_version(cert, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof(serial));
    // With the top bit clear the number fits its 8 bytes as a positive DER integer, with no zero
    // byte in front.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), -365L * 24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(id.c_str()), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Velmora"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Velmora host"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    // Signing comes last because the signature covers the fields set above. On failure both
    // objects are freed here and the outputs stay untouched; on success they belong to the caller.
    if (X509_sign(cert, key, EVP_sha256()) == 0) {
        X509_free(cert);
        EVP_PKEY_free(key);
        return Fail(error, "cannot sign the certificate: " + SslError());
    }
    *keyOut = key;
    *certOut = cert;
    return true;
}

// The handshake accepts any certificate; the caller judges it (its CN, the pinned one).
int AcceptAny(int, X509_STORE_CTX*) { return 1; }

SSL_CTX* MakeContext(bool server, X509* cert, EVP_PKEY* key, std::string* error) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) {
        Fail(error, "cannot make a TLS context: " + SslError());
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Makes a server ask for a certificate and refuse a client that has none, since the peer is
    // known by its certificate alone.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAny);
    // Without a session cache or stateless tickets a link is not resumed from an earlier one.
    // Renegotiation is barred below, so the certificate read after the handshake holds for the
    // whole link.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    // Whatever the socket holds is read at once: a record's header and body, and the records
    // behind it, in one read instead of two system calls per packet.
    SSL_CTX_set_read_ahead(ctx, 1);
    // The last check catches two files that each read well but do not belong together. The context
    // takes its own references, so the caller still frees cert and key.
    if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        Fail(error, "the certificate and key do not fit: " + SslError());
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool CheckPrivateFile(const std::string& path, std::string* error) {
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link is refused as not a regular file.
    if (lstat(path.c_str(), &st) != 0) {
        return Fail(error, "cannot read " + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        return Fail(error, path + " is not a file of this user");
    }
    // Any permission bit for group or others is refused: 0640 & 077 leaves 040, while 0600 leaves
    // 0.
    if ((st.st_mode & 077) != 0) {
        return Fail(error, path + " is open to other users; make it mode 0600");
    }
    return true;
}

}  // namespace

bool PreparePrivateDir(const std::string& dir, std::string* error) {
    // $XDG_CONFIG_HOME/velmora may not be there yet: its missing parents are made too.
    for (std::size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
        // For /a/b/c this makes /a and then /a/b, as the search starts behind the leading slash.
        // The last part is left to the call below. A parent that exists already is fine.
        const std::string parent = dir.substr(0, at);
        if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
            return Fail(error, "cannot make " + parent + ": " + std::strerror(errno));
        }
    }
    return hostcommon::PreparePrivateDir(dir, "the KDE Connect folder", error);
}

bool WritePrivateFile(const std::string& path, const std::string& text, std::string* error) {
    // The text goes into a neighbouring file that then takes the name, so a reader of path finds
    // the old text or the new one, not a part. A leftover from an interrupted run is removed
    // first, as O_EXCL would fail on it.
    const std::string temp = path + ".new";
    ::unlink(temp.c_str());
    // O_EXCL insists on a new file, so the mode applies from its first moment and no existing file
    // or link is written through.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return Fail(error, "cannot write " + temp + ": " + std::strerror(errno));
    }
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the loop goes on from done; an interruption by
        // a signal is retried.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Saved first, since close and unlink may change errno.
            const std::string why = std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return Fail(error, "cannot write " + temp + ": " + why);
        }
        done += static_cast<std::size_t>(n);
    }
    // The order matters: the data is forced to disk before the rename, so that after a crash the
    // name does not lead to a file whose text was not stored yet.
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(temp.c_str());
        return Fail(error, "cannot write " + path + ": " + why);
    }
    return true;
}

// False only when the file cannot be opened; an empty file gives an empty text and true.
bool ReadWholeFile(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream out;
    out << in.rdbuf();
    *text = out.str();
    return true;
}

std::string CommonNameOfPem(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) {
        // A failed parse leaves entries in OpenSSL's error queue, which would otherwise turn up in
        // the message of a later, unrelated failure.
        ERR_clear_error();
        return std::string();
    }
    std::string cn = CommonName(cert);
    X509_free(cert);
    return cn;
}

// ---- Credentials --------------------------------------------------------------------------

std::shared_ptr<Credentials> Credentials::LoadOrCreate(const std::string& dir, const std::string& wantedId,
                                                       std::string* error) {
    if (!wantedId.empty() && !ValidDeviceId(wantedId)) {
        Fail(error, "the device id \"" + wantedId + "\" is not 1 to 64 of A-Z a-z 0-9 _ -");
        return nullptr;
    }
    if (!PreparePrivateDir(dir, error)) {
        return nullptr;
    }
    // From here c owns the key, certificate and contexts, so each early return frees what was made
    // so far through the destructor.
    std::shared_ptr<Credentials> c(new Credentials);
    c->dir_ = dir;
    const std::string keyPath = dir + "/private_key.pem";
    const std::string certPath = dir + "/certificate.pem";
    std::string keyText, certText;
    const bool haveKey = ReadWholeFile(keyPath, &keyText);
    const bool haveCert = ReadWholeFile(certPath, &certText);
    // With just one of the two present nothing is made anew, because a fresh pair would overwrite
    // it and change the identity that paired devices have pinned.
    if (haveKey != haveCert) {
        Fail(error, dir + " holds only one of private_key.pem and certificate.pem");
        return nullptr;
    }
    if (haveKey) {
        if (!CheckPrivateFile(keyPath, error)) {
            return nullptr;
        }
        BIO* kb = BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size()));
        c->key_ = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        BIO_free(kb);
        BIO* cb = BIO_new_mem_buf(certText.data(), static_cast<int>(certText.size()));
        c->cert_ = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        BIO_free(cb);
        if (c->key_ == nullptr || c->cert_ == nullptr) {
            Fail(error, "cannot read the key or certificate in " + dir + ": " + SslError());
            return nullptr;
        }
        // The id comes from the stored certificate; wantedId is only compared with it and cannot
        // rename an existing identity.
        c->id_ = CommonName(c->cert_);
        if (!ValidDeviceId(c->id_)) {
            Fail(error, "the certificate in " + dir + " names no valid device id");
            return nullptr;
        }
        if (!wantedId.empty() && wantedId != c->id_) {
            Fail(error, "the certificate in " + dir + " is for device " + c->id_ + ", not " + wantedId);
            return nullptr;
        }
    } else {
        c->id_ = wantedId.empty() ? RandomDeviceId() : wantedId;
        if (c->id_.empty() || !MakeCertificate(c->id_, &c->key_, &c->cert_, error)) {
            // Keeps the reason MakeCertificate gave; the general text is for an empty random id,
            // where none was set.
            Fail(error, error != nullptr && !error->empty() ? *error : "cannot make a device id");
            return nullptr;
        }
        BIO* kb = BIO_new(BIO_s_mem());
        // No cipher is given, so the PEM is not encrypted and its privacy rests on the 0600 mode
        // of WritePrivateFile, which CheckPrivateFile demands on later loads.
        PEM_write_bio_PrivateKey(kb, c->key_, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long n = BIO_get_mem_data(kb, &data);
        keyText.assign(data, static_cast<std::size_t>(n));
        BIO_free(kb);
        if (!WritePrivateFile(keyPath, keyText, error) || !WritePrivateFile(certPath, CertPem(c->cert_), error)) {
            return nullptr;
        }
        // Wipes the key's text before the string gives its memory back; unlike a plain memset,
        // this call is not optimised away.
        OPENSSL_cleanse(keyText.data(), keyText.size());
    }
    c->pem_ = CertPem(c->cert_);
    c->server_ = MakeContext(true, c->cert_, c->key_, error);
    // Skipped when the server context failed, so that error keeps the first reason and the single
    // test below covers both.
    c->client_ = c->server_ == nullptr ? nullptr : MakeContext(false, c->cert_, c->key_, error);
    if (c->client_ == nullptr) {
        return nullptr;
    }
    return c;
}

Credentials::~Credentials() {
    // OpenSSL's free functions take null, so this also serves an object that LoadOrCreate gave up
    // on half way.
    SSL_CTX_free(server_);
    SSL_CTX_free(client_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

// ---- TlsStream ----------------------------------------------------------------------------

std::unique_ptr<TlsStream> TlsStream::Handshake(int fd, const Credentials& credentials, bool server,
                                                std::chrono::milliseconds bound, std::string* error) {
    std::unique_ptr<TlsStream> s(new TlsStream);
    // The stream owns fd from here on, so a failed handshake closes it and the caller must not
    // close it again.
    s->fd_ = fd;
    // The socket must not block, or SSL_accept and SSL_connect could wait past the deadline.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    s->ssl_ = SSL_new(credentials.Context(server));
    if (s->ssl_ == nullptr || SSL_set_fd(s->ssl_, fd) != 1) {
        Fail(error, "cannot start TLS: " + SslError());
        return nullptr;
    }
    const Clock::time_point deadline = Clock::now() + bound;
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an old entry could make a mere
        // wait look like a failure.
        ERR_clear_error();
        const int r = server ? SSL_accept(s->ssl_) : SSL_connect(s->ssl_);
        if (r == 1) {
            break;
        }
        const int why = SSL_get_error(s->ssl_, r);
        short events = 0;
        if (why == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (why == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            Fail(error, "the TLS handshake failed: " + SslError());
            return nullptr;
        }
        pollfd p{fd, events, 0};
        const int left = RemainingMs(deadline);
        // Only 0 counts as a timeout. A poll broken off by a signal returns -1 and simply leads to
        // another attempt with the time left.
        if (left == 0 || ::poll(&p, 1, left) == 0) {
            Fail(error, "the TLS handshake took longer than " + std::to_string(bound.count()) + " ms");
            return nullptr;
        }
    }
    X509* peer = SSL_get1_peer_certificate(s->ssl_);
    if (peer == nullptr) {
        Fail(error, "the peer showed no certificate");
        return nullptr;
    }
    s->peerPem_ = CertPem(peer);
    X509_free(peer);
    return s;
}

TlsStream::~TlsStream() {
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Returns the number of bytes read, 0 when the peer has ended the stream, -1 on an error and -2
// when the time is up.
long TlsStream::Read(char* buffer, std::size_t size, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    bool held = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With read-ahead, OpenSSL may already hold further records that poll on the socket cannot
        // show. Waiting then could stall although data is at hand.
        held = SSL_has_pending(ssl_) != 0;
    }
    if (!held) {
        // Nothing kept from an earlier read: wait for the socket first, rather than try a
        // read that finds nothing and then wait (one system call less per packet). What
        // it woke for, data, the end or an error, the read below tells.
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, RemainingMs(deadline));
        if (r < 0 && errno != EINTR) {
            return -1;
        }
        if (r == 0) {
            return -2;
        }
    }
    for (;;) {
        short events = 0;
        {
            // Held for the read attempt only and released before the poll below, so that Write can
            // use the link while a reader waits for data.
            std::lock_guard<std::mutex> lock(mutex_);
            ERR_clear_error();
            std::size_t n = 0;
            if (SSL_read_ex(ssl_, buffer, size, &n) == 1) {
                return static_cast<long>(n);
            }
            const int why = SSL_get_error(ssl_, 0);
            if (why == SSL_ERROR_ZERO_RETURN) {
                return 0;
            }
            if (why == SSL_ERROR_WANT_READ) {
                events = POLLIN;
            } else if (why == SSL_ERROR_WANT_WRITE) {
                events = POLLOUT;
            } else if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
                return 0;  // the peer went without a close_notify
            } else {
                ERR_clear_error();
                return -1;
            }
        }
        pollfd p{fd_, events, 0};
        // Looked at only after a read attempt, so data already held is delivered even with a
        // timeout of 0.
        const int left = RemainingMs(deadline);
        if (left == 0) {
            return -2;
        }
        const int r = ::poll(&p, 1, left);
        if (r < 0 && errno != EINTR) {
            return -1;
        }
        if (r == 0) {
            return -2;
        }
        // A hang-up ends the stream only when nothing is left to read; with POLLIN set the loop
        // goes round again and takes the last data first.
        if ((p.revents & (POLLHUP | POLLERR)) != 0 && (p.revents & POLLIN) == 0) {
            return 0;
        }
    }
}

bool TlsStream::Write(const std::string& bytes, std::chrono::milliseconds bound) {
    // Held for the whole text, waits included, so packets from two threads cannot mix. A Read that
    // needs the lock waits meanwhile, for about bound at most.
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point deadline = Clock::now() + bound;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ERR_clear_error();
        std::size_t n = 0;
        // After a wait OpenSSL expects the same write to be repeated; done moves only on success,
        // so the retry passes the same bytes.
        if (SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &n) == 1) {
            done += n;
            continue;
        }
        const int why = SSL_get_error(ssl_, 0);
        short events = 0;
        if (why == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else if (why == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else {
            // Part of the text may have gone out, so the stream cannot be carried on. Shutting the
            // socket down also wakes a Read that waits in poll.
            ERR_clear_error();
            ::shutdown(fd_, SHUT_RDWR);
            return false;
        }
        pollfd p{fd_, events, 0};
        const int left = RemainingMs(deadline);
        if (left == 0 || ::poll(&p, 1, left) <= 0) {
            ::shutdown(fd_, SHUT_RDWR);
            return false;
        }
    }
    return true;
}

// Takes no lock, so it can end a Read or Write that is waiting in another thread. The descriptor
// stays open until the destructor, so its number cannot be reused under them.
void TlsStream::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

std::string TlsStream::PeerAddress() const {
    sockaddr_storage address{};
    socklen_t len = sizeof(address);
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
        return std::string();
    }
    // Starts out as zeros, so a family other than the two below gives an empty text.
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof(text));
    } else if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof(text));
    }
    return UnmappedAddress(text);
}

void TlsStream::CloseWrite() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Sends close_notify without waiting for the peer's, and then only the sending side is closed,
    // so what the peer still sends can be read.
    SSL_shutdown(ssl_);
    ERR_clear_error();
    ::shutdown(fd_, SHUT_WR);
}

std::string UnmappedAddress(const std::string& address) {
    const std::string mapped = "::ffff:";
    // An IPv4 address as an IPv6 socket shows it loses its prefix, so it compares equal to the
    // plain form. Without a dot the rest is in hex and stays as it is.
    if (address.rfind(mapped, 0) == 0 && address.find('.') != std::string::npos) {
        return address.substr(mapped.size());
    }
    return address;
}

// ---- sockets ------------------------------------------------------------------------------

bool SplitHostPort(const std::string& text, int defaultPort, std::string* host, int* port) {
    *port = defaultPort;
    // "box:80" gives box and 80, "box" alone gives the default port, and an IPv6 address needs
    // brackets to carry a port. On failure *host is untouched, though *port already holds the
    // default.
    std::string h = text;
    std::string p;
    if (!h.empty() && h[0] == '[') {
        const std::size_t close = h.find(']');
        if (close == std::string::npos) {
            return false;
        }
        if (close + 1 < h.size()) {
            if (h[close + 1] != ':') {
                return false;
            }
            p = h.substr(close + 2);
        }
        // In "[x::y]:80" the bracket closes at 5, so the 4 characters from 1 are the host x::y,
        // and the port was taken from 7 on.
        h = h.substr(1, close - 1);
    } else if (const std::size_t colon = h.rfind(':'); colon != std::string::npos && h.find(':') == colon) {
        // Reached only with exactly one colon, where the first and the last are the same. A bare
        // IPv6 address has several and stays whole as the host.
        p = h.substr(colon + 1);
        h = h.substr(0, colon);
    }
    if (h.empty()) {
        return false;
    }
    // The test of the last character catches "box:", whose empty port is refused instead of being
    // taken as the default. Text behind the digits, as in "80x", is refused through *end.
    if (!p.empty() || text.back() == ':') {
        char* end = nullptr;
        const long v = std::strtol(p.c_str(), &end, 10);
        if (p.empty() || *end != '\0' || v < 1 || v > 65535) {
            return false;
        }
        *port = static_cast<int>(v);
    }
    *host = h;
    return true;
}

int ConnectTcp(const std::string& host, int port, std::chrono::milliseconds bound, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int r = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (r != 0) {
        Fail(error, "cannot resolve " + host + ": " + gai_strerror(r));
        return -1;
    }
    // The deadline starts after the name lookup and is shared by the addresses tried, so a slow
    // first one leaves less time for the next. why keeps the last reason.
    const Clock::time_point deadline = Clock::now() + bound;
    std::string why = "no address";
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                why = std::strerror(errno);
                ::close(fd);
                fd = -1;
                continue;
            }
            // A connect under way reports its end by making the socket writable, whether it worked
            // or not; SO_ERROR tells which.
            pollfd p{fd, POLLOUT, 0};
            int soError = 0;
            socklen_t len = sizeof(soError);
            if (::poll(&p, 1, RemainingMs(deadline)) <= 0) {
                why = "no answer within " + std::to_string(bound.count()) + " ms";
                // No real error number, just a mark that sends a timeout through the same clean-up
                // as a failed connect.
                soError = -1;
            } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
                why = std::strerror(soError);
            }
            if (soError != 0) {
                ::close(fd);
                fd = -1;
                continue;
            }
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        Fail(error, "cannot connect to " + host + ":" + std::to_string(port) + ": " + why);
        return -1;
    }
    // The caller gets a blocking socket that it owns; Handshake makes it non-blocking again.
    // TCP_NODELAY below sends small packets at once instead of holding them back to be joined.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

bool WriteAllPlain(int fd, const std::string& bytes, std::chrono::milliseconds bound) {
    const Clock::time_point deadline = Clock::now() + bound;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_DONTWAIT keeps to the deadline even on a blocking socket, and MSG_NOSIGNAL turns a
        // closed peer into an error instead of a SIGPIPE that could end the process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            const int left = RemainingMs(deadline);
            if (left > 0 && ::poll(&p, 1, left) > 0) {
                continue;
            }
        }
        // Reached on a timeout or a real error; part of the bytes may have been sent by then.
        return false;
    }
    return true;
}

// Returns 1 with the line, 0 when the time is up, -1 for a line over kMaxLineBytes, -2 when the
// peer closed or the read failed, and -3 when bytes follow the newline. *line is written only with
// 1.
int ReadFirstLine(int fd, std::chrono::milliseconds bound, std::string* line) {
    const Clock::time_point deadline = Clock::now() + bound;
    std::string held;
    char buffer[16 * 1024];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int left = RemainingMs(deadline);
        if (left == 0) {
            return 0;
        }
        const int r = ::poll(&p, 1, left);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r == 0) {
            return 0;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        // A wake-up does not promise data, so an empty read goes back to waiting.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return -2;
        }
        held.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = held.find('\n');
        if (end == std::string::npos) {
            if (held.size() > kMaxLineBytes) {
                return -1;
            }
            continue;
        }
        if (end > kMaxLineBytes) {
            return -1;
        }
        // What follows the newline has already left the socket and would be lost to the next
        // reader, such as a TLS handshake on the same descriptor, so it is refused.
        if (end + 1 != held.size()) {
            return -3;
        }
        held.pop_back();
        if (!held.empty() && held.back() == '\r') {
            held.pop_back();
        }
        *line = held;
        return 1;
    }
}

}  // namespace kdeconnect
