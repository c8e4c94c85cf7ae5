// The socket transport: a listener in the host process, one connection per other process,
// length-prefixed frames (ipc_frame.h). Only processes of this user get in: the socket
// lives in a 0700 directory of this user, each peer's credentials are checked, and a
// process may send only as a client id it has joined.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ipc_broker.h"
#include "ipcmessage_control.h"

namespace ipcmessage {
namespace {

constexpr const char* kSocketName = "broker.sock";

// Creates the directory 0700 if missing, and accepts it only when it is a real directory
// (not a link) owned by this user with no access for anyone else.
bool EnsurePrivateDirectory(const std::string& path) {
    if (path.empty()) {
        ErrorLine("no socket directory");
        return false;
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        ErrorLine("cannot create socket directory %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        ErrorLine("cannot inspect socket directory %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        ErrorLine("socket directory %s is not a directory", path.c_str());
        return false;
    }
    if (info.st_uid != geteuid()) {
        ErrorLine("socket directory %s belongs to another user", path.c_str());
        return false;
    }
    if ((info.st_mode & 077) != 0) {
        ErrorLine("socket directory %s is open to other users (mode %03o)", path.c_str(),
                  static_cast<unsigned>(info.st_mode & 0777));
        return false;
    }
    return true;
}

bool MakeAddress(const std::string& directory, sockaddr_un* address, std::string* path) {
    *path = directory + "/" + kSocketName;
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path->size() >= sizeof address->sun_path) {
        ErrorLine("socket path %s is too long", path->c_str());
        return false;
    }
    std::memcpy(address->sun_path, path->c_str(), path->size() + 1);
    return true;
}

// Reads exactly size bytes; false at end of stream or on an error.
bool ReadFull(int fd, std::uint8_t* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = recv(fd, buffer + done, size - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool PeerIsThisUser(int fd) {
    struct ucred credentials;
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == geteuid();
}

std::string Resolve(const std::string& directory) {
    return directory.empty() ? hostsim::ipc::DefaultSocketDirectory() : directory;
}

}  // namespace

std::atomic<long> g_sendTimeoutMs{5000};

Connection::Connection(int fd) : fd_(fd) {
    const long ms = g_sendTimeoutMs.load();
    timeval timeout{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

Connection::~Connection() { close(fd_); }

bool Connection::Send(const std::vector<std::uint8_t>& frame) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    std::size_t done = 0;
    while (done < frame.size()) {
        const ssize_t n = send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                ErrorLine("peer has not read for %ld ms; connection closed", g_sendTimeoutMs.load());
            }
            // A frame cut short would put the stream out of step: the connection ends here.
            shutdown(fd_, SHUT_RDWR);
            return false;
        }
    }
    return true;
}

void Connection::Shutdown() { shutdown(fd_, SHUT_RDWR); }

void Broker::Serve(const std::shared_ptr<Connection>& conn, bool upstream) {
    std::vector<std::uint8_t> body;
    for (;;) {
        std::uint8_t prefix[4];
        if (!ReadFull(conn->fd(), prefix, sizeof prefix)) break;
        const std::uint32_t length = static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
                                     static_cast<std::uint32_t>(prefix[2]) << 16 |
                                     static_cast<std::uint32_t>(prefix[3]) << 24;
        if (length == 0 || length > MaxFrameBody()) {
            // The stream cannot be trusted past a bad length: drop the connection.
            ErrorLine("frame of %u bytes rejected; connection closed", length);
            ++rejectedFrames_;
            break;
        }
        body.resize(length);
        if (!ReadFull(conn->fd(), body.data(), body.size())) break;
        Frame frame;
        std::string error;
        if (!DecodeBody(body.data(), body.size(), &frame, &error)) {
            ErrorLine("malformed frame rejected: %s", error.c_str());
            ++rejectedFrames_;
            continue;
        }
        HandleFrameFromPeer(conn, upstream, frame);
    }
    conn->Shutdown();
    ConnectionClosed(conn, upstream);
    conn->done = true;
}

void Broker::HandleFrameFromPeer(const std::shared_ptr<Connection>& conn, bool upstream, Frame& frame) {
    if (frame.kind == FrameKind::Post) {
        if (!upstream) {
            // A process speaks only for the clients it announced.
            bool own;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                own = conn->ids.count(frame.message.sourceId) != 0;
            }
            if (!own) {
                ErrorLine("message %d claims sender %d, which that process has not joined; rejected",
                          frame.message.messageId, frame.message.sourceId);
                ++rejectedFrames_;
                return;
            }
        }
        if (upstream) {
            // From the host: for a client of this process, or for nobody.
            std::shared_ptr<Mailbox> box = FindLocal(frame.message.targetId);
            if (!box || !box->Enqueue(std::move(frame.message))) {
                ErrorLine("message %d for unknown client %d dropped", frame.message.messageId, frame.message.targetId);
            }
        } else if (!Post(std::move(frame.message))) {
            ErrorLine("message %d for unknown client %d dropped", frame.message.messageId, frame.message.targetId);
        }
        return;
    }
    const bool join = frame.kind == FrameKind::Join;
    if (upstream) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (join) {
                upstreamIds_.insert(frame.clientId);
            } else {
                upstreamIds_.erase(frame.clientId);
            }
        }
        changed_.notify_all();
        return;
    }
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (join) {
            auto inserted = remote_.emplace(frame.clientId, conn);
            if (!inserted.second && inserted.first->second != conn) {
                ErrorLine("client id %d joined from a second process; the newer one receives its messages",
                          frame.clientId);
                inserted.first->second->ids.erase(frame.clientId);
                inserted.first->second = conn;
            }
            changed = conn->ids.insert(frame.clientId).second;
        } else {
            auto it = remote_.find(frame.clientId);
            if (it != remote_.end() && it->second == conn) {
                remote_.erase(it);
                conn->ids.erase(frame.clientId);
                changed = true;
            }
        }
    }
    if (!changed) return;
    changed_.notify_all();
    Broadcast(join ? EncodeJoin(frame.clientId) : EncodeLeave(frame.clientId), conn.get());
}

void Broker::ConnectionClosed(const std::shared_ptr<Connection>& conn, bool upstream) {
    std::vector<int> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (upstream) {
            if (upstream_ == conn) upstreamIds_.clear();
        } else {
            for (int id : conn->ids) {
                auto it = remote_.find(id);
                if (it != remote_.end() && it->second == conn) {
                    remote_.erase(it);
                    gone.push_back(id);
                }
            }
            conn->ids.clear();
        }
    }
    changed_.notify_all();
    for (int id : gone) Broadcast(EncodeLeave(id), conn.get());
}

void Broker::AcceptLoop(int listenFd) {
    for (;;) {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;  // the listener was shut down
        }
        if (!PeerIsThisUser(fd)) {
            ErrorLine("connection from another user refused");
            close(fd);
            continue;
        }
        auto conn = std::make_shared<Connection>(fd);
        std::vector<std::shared_ptr<Connection>> finished;
        std::vector<int> known;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!listening_) {
                conn->Shutdown();
                break;
            }
            // Finished readers are joined here so that a long-running host does not keep them.
            for (auto it = peers_.begin(); it != peers_.end();) {
                if ((*it)->done) {
                    finished.push_back(*it);
                    it = peers_.erase(it);
                } else {
                    ++it;
                }
            }
            for (const auto& entry : local_) known.push_back(entry.first);
            for (const auto& entry : remote_) known.push_back(entry.first);
            peers_.push_back(conn);
            // The newcomer learns every id reachable now before its reader starts.
            for (int id : known) conn->Send(EncodeJoin(id));
            conn->reader = std::thread(&Broker::Serve, this, conn, false);
        }
        for (const auto& old : finished) {
            if (old->reader.joinable()) old->reader.join();
        }
    }
}

bool Broker::StartListener(const std::string& directory) {
    std::lock_guard<std::mutex> serial(listenerMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (listening_) {
            ErrorLine("the broker already listens on %s", socketPath_.c_str());
            return false;
        }
    }
    const std::string dir = Resolve(directory);
    if (!EnsurePrivateDirectory(dir)) return false;
    sockaddr_un address;
    std::string path;
    if (!MakeAddress(dir, &address, &path)) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ErrorLine("socket: %s", std::strerror(errno));
        return false;
    }
    // A socket left by an earlier host in our own private directory is replaced.
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
        ErrorLine("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
        close(fd);
        return false;
    }
    chmod(path.c_str(), 0600);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listenFd_ = fd;
        listening_ = true;
        socketPath_ = path;
    }
    acceptThread_ = std::thread(&Broker::AcceptLoop, this, fd);
    return true;
}

void Broker::StopListener() {
    std::lock_guard<std::mutex> serial(listenerMutex_);
    int fd;
    std::string path;
    std::vector<std::shared_ptr<Connection>> peers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!listening_) return;
        listening_ = false;
        fd = listenFd_;
        listenFd_ = -1;
        path = socketPath_;
    }
    shutdown(fd, SHUT_RDWR);
    acceptThread_.join();
    close(fd);
    unlink(path.c_str());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peers.swap(peers_);
    }
    for (const auto& peer : peers) peer->Shutdown();
    for (const auto& peer : peers) {
        if (peer->reader.joinable()) peer->reader.join();
    }
}

bool Broker::Connect(const std::string& directory) {
    std::lock_guard<std::mutex> serial(upstreamMutex_);
    std::shared_ptr<Connection> stale;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (upstream_ && !upstream_->done) {
            ErrorLine("already connected to a broker");
            return false;
        }
        stale.swap(upstream_);  // a connection the host closed
    }
    if (stale && stale->reader.joinable()) stale->reader.join();
    const std::string dir = Resolve(directory);
    if (!EnsurePrivateDirectory(dir)) return false;
    sockaddr_un address;
    std::string path;
    if (!MakeAddress(dir, &address, &path)) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ErrorLine("socket: %s", std::strerror(errno));
        return false;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ErrorLine("cannot connect to %s: %s", path.c_str(), std::strerror(errno));
        close(fd);
        return false;
    }
    if (!PeerIsThisUser(fd)) {
        ErrorLine("the broker at %s belongs to another user", path.c_str());
        close(fd);
        return false;
    }
    auto conn = std::make_shared<Connection>(fd);
    std::vector<int> mine;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        upstream_ = conn;
        upstreamIds_.clear();
        for (const auto& entry : local_) mine.push_back(entry.first);
        // Sent under the lock so that a client joining now is announced after these.
        for (int id : mine) conn->Send(EncodeJoin(id));
    }
    conn->reader = std::thread(&Broker::Serve, this, conn, true);
    return true;
}

void Broker::Disconnect() {
    std::lock_guard<std::mutex> serial(upstreamMutex_);
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        conn.swap(upstream_);
        upstreamIds_.clear();
    }
    changed_.notify_all();
    if (!conn) return;
    conn->Shutdown();
    if (conn->reader.joinable()) conn->reader.join();
}

bool Broker::IsConnected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return upstream_ && !upstream_->done;
}

}  // namespace ipcmessage

namespace hostsim {
namespace ipc {

void SetSocketSendTimeout(std::chrono::milliseconds timeout) {
    ipcmessage::g_sendTimeoutMs = std::max<long>(1, static_cast<long>(timeout.count()));
}

std::string DefaultSocketDirectory() {
    if (const char* dir = std::getenv("VELMORA_IPC_DIR"); dir && *dir) return dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        return std::string(runtime) + "/velmora-ipc";
    }
    return "/tmp/velmora-ipc-" + std::to_string(geteuid());
}

}  // namespace ipc
}  // namespace hostsim
