// The poll loop of sockets.h: one thread per socket; non-blocking writes from per-peer
// queues; reads of at most one chunk per peer per round, so a busy peer cannot starve the
// others.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "hostcommon/sockets.h"
#include "hostcommon/threads.h"

namespace hostcommon {
namespace {

// Bytes read from one peer per round; also the reader's slack past one frame.
constexpr std::size_t kReadChunk = 64 * 1024;

using Clock = std::chrono::steady_clock;

}  // namespace

struct SocketLoop::Peer {
    explicit Peer(int socket, std::size_t maxBody) : fd(socket), reader(maxBody) {}
    const int fd;  // closed by the loop thread only, after the peer left peers_
    // Guarded by SocketLoop::mutex_. Bounded by LoopLimits::maxQueuedBytes.
    std::deque<std::string> out;
    std::size_t written = 0;           // bytes of out.front() already taken
    std::size_t queued = 0;            // bytes in out not yet taken
    Clock::time_point waitingSince{};  // when it last took something (or output began)
    std::optional<CloseInfo> closing;  // set when it must go: by a sender, Close() or a stall
    bool paused = false;               // not read from until ResumeReading
    bool opened = false;               // OnOpen ran (loop thread only)
    // Loop thread only. Bound: one frame of at most LoopLimits::maxFrameBody, plus slack.
    FrameReader reader;
};

SocketLoop::SocketLoop(LoopHandler& handler, LoopLimits limits, std::string name)
    : handler_(handler), limits_(limits), name_(std::move(name)), stall_(limits.stallTimeout) {}

void SocketLoop::SetStallTimeout(std::chrono::milliseconds timeout) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stall_ = std::max(timeout, std::chrono::milliseconds(1));
        if (running_) {
            WakeLocked();
        }
    }
}

SocketLoop::~SocketLoop() { Stop(); }

bool SocketLoop::Start(int listenFd, std::string* error) {
    auto refuse = [&](const std::string& why) {
        if (listenFd >= 0) {
            ::close(listenFd);
        }
        if (error != nullptr) {
            *error = why;
        }
        return false;
    };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_) {
            return refuse(name_ + " already runs");
        }
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        return refuse("cannot make a wake-up descriptor for " + name_ + ": " + std::strerror(errno));
    }
    if (listenFd >= 0) {
        ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);
    }
    listenFd_ = listenFd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wakeFd_ = wake;
        running_ = true;
        stopping_ = false;
    }
    std::string why;
    if (!StartThread(
            &thread_, "the thread of " + name_, [this] { Run(); }, &why)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = false;
            ::close(wakeFd_);
            wakeFd_ = -1;
        }
        listenFd_ = -1;
        return refuse(why);
    }
    return true;
}

PeerId SocketLoop::Adopt(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    PeerId id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_ || stopping_) {
            ::close(fd);
            return 0;
        }
        id = nextId_++;
        peers_.emplace(id, std::make_shared<Peer>(fd, limits_.maxFrameBody));
        WakeLocked();
    }
    return id;
}

bool SocketLoop::Send(PeerId id, std::string frame) {
    bool queued = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = peers_.find(id);
        if (it == peers_.end() || it->second->closing) {
            return false;
        }
        Peer& peer = *it->second;
        if (peer.queued + frame.size() > limits_.maxQueuedBytes) {
            // Cut off: its queue is dropped now, so a peer that never reads holds no memory.
            CloseInfo info;
            info.reason = CloseReason::QueueFull;
            info.queued = peer.queued + frame.size();
            peer.closing = info;
            peer.out.clear();
            peer.queued = 0;
            queued = false;
        } else {
            if (peer.out.empty()) {
                peer.waitingSince = Clock::now();
            }
            peer.queued += frame.size();
            peer.out.push_back(std::move(frame));
        }
        WakeLocked();
    }
    return queued;
}

void SocketLoop::Close(PeerId id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = peers_.find(id);
        if (it == peers_.end() || it->second->closing) {
            return;
        }
        CloseInfo info;
        info.reason = CloseReason::ByOwner;
        info.queued = it->second->queued;
        it->second->closing = info;
        WakeLocked();
    }
}

void SocketLoop::PauseReading(PeerId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(id);
    if (it != peers_.end() && !it->second->paused) {
        it->second->paused = true;
        WakeLocked();  // so the loop polls again without it
    }
}

void SocketLoop::ResumeReading() {
    std::lock_guard<std::mutex> lock(mutex_);
    bool any = false;
    for (auto& [id, peer] : peers_) {
        any = any || peer->paused;
        peer->paused = false;
    }
    if (any && running_) {
        WakeLocked();
    }
}

std::size_t SocketLoop::Queued(PeerId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(id);
    return it == peers_.end() ? 0 : it->second->queued;
}

void SocketLoop::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) {
            return;
        }
        stopping_ = true;
        WakeLocked();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ::close(wakeFd_);
    wakeFd_ = -1;
    running_ = false;
}

void SocketLoop::WakeLocked() {
    const std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Writes what the socket takes now, never waiting.
void SocketLoop::Flush(const std::shared_ptr<Peer>& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!peer->out.empty() && !peer->closing) {
        const std::string& front = peer->out.front();
        const ssize_t n =
            ::send(peer->fd, front.data() + peer->written, front.size() - peer->written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n <= 0) {
            CloseInfo info;
            info.reason = CloseReason::Ended;
            info.detail = std::strerror(errno);
            info.queued = peer->queued;
            peer->closing = info;
            return;
        }
        peer->written += static_cast<std::size_t>(n);
        peer->queued -= static_cast<std::size_t>(n);
        peer->waitingSince = Clock::now();
        if (peer->written == front.size()) {
            peer->out.pop_front();
            peer->written = 0;
        }
    }
}

void SocketLoop::Read(PeerId id, const std::shared_ptr<Peer>& peer, bool hungUp) {
    if (!hungUp) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (peer->paused) {
            return;  // paused since this round's poll
        }
    }
    char buffer[kReadChunk];
    const ssize_t n = ::recv(peer->fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    if (n <= 0) {
        CloseInfo info;
        info.reason = CloseReason::Ended;
        info.pending = peer->reader.Pending();
        info.announced = peer->reader.Announced();
        Finish(id, info);
        return;
    }
    peer->reader.Feed(buffer, static_cast<std::size_t>(n));
    while (std::optional<std::string> body = peer->reader.Next()) {
        if (!handler_.OnFrame(id, *body)) {
            Finish(id, CloseInfo{CloseReason::ByOwner, {}, 0, 0, 0});
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (peer->closing) {
            return;  // cut off meanwhile: nothing more of it is handled
        }
    }
    if (peer->reader.Failed()) {
        Finish(id, CloseInfo{CloseReason::TooLong, peer->reader.Error(), peer->reader.Pending(),
                             peer->reader.Announced(), 0});
    }
}

void SocketLoop::Accept() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;  // nothing more waiting (or out of descriptors: tried again next round)
        }
        if (!PeerIsThisUser(fd)) {
            ::close(fd);
            handler_.OnRefused("another user");
            continue;
        }
        PeerId id = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (peers_.size() < limits_.maxPeers) {
                id = nextId_++;
                peers_.emplace(id, std::make_shared<Peer>(fd, limits_.maxFrameBody));
            }
        }
        if (id == 0) {
            ::close(fd);
            handler_.OnRefused("already " + std::to_string(limits_.maxPeers) + " connections");
        }
    }
}

// Removes the peer, tells the handler and closes its socket. Loop thread only.
void SocketLoop::Finish(PeerId id, CloseInfo info) {
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = peers_.find(id);
        if (it == peers_.end()) {
            return;
        }
        peer = it->second;
        peers_.erase(it);
        if (info.queued == 0) {
            info.queued = peer->queued;
        }
    }
    // Told before the socket closes, so whatever the peer sees next (its end) comes after
    // the owner's books are updated.
    if (peer->opened) {
        handler_.OnClose(id, info);
    }
    ::close(peer->fd);
}

void SocketLoop::Run() {
    pthread_setname_np(pthread_self(), name_.substr(name_.rfind("the ", 0) == 0 ? 4 : 0, 15).c_str());
    std::vector<pollfd> fds;
    std::vector<std::pair<PeerId, std::shared_ptr<Peer>>> round;
    for (;;) {
        // Peers that must go, and peers new since the last round.
        std::vector<std::pair<PeerId, CloseInfo>> closing;
        std::vector<PeerId> opening;
        bool stopping = false;
        int timeoutMs = -1;
        round.clear();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping = stopping_;
            const Clock::time_point now = Clock::now();
            for (auto& [id, peer] : peers_) {
                if (!peer->closing && !peer->out.empty() && now - peer->waitingSince >= stall_) {
                    CloseInfo info;
                    info.reason = CloseReason::Stalled;
                    info.queued = peer->queued;
                    peer->closing = info;
                }
                if (!peer->opened) {
                    opening.push_back(id);
                }
                if (peer->closing) {
                    closing.emplace_back(id, *peer->closing);
                    continue;
                }
                round.emplace_back(id, peer);
                if (!peer->out.empty()) {
                    const auto left =
                        std::chrono::duration_cast<std::chrono::milliseconds>(peer->waitingSince + stall_ - now);
                    const int ms = static_cast<int>(std::max<long long>(1, left.count() + 1));
                    timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
                }
            }
        }
        if (stopping) {
            break;
        }
        for (PeerId id : opening) {
            std::shared_ptr<Peer> peer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                peer = peers_.at(id);  // only this thread removes peers
            }
            peer->opened = true;
            handler_.OnOpen(id);
        }
        for (auto& [id, info] : closing) {
            Finish(id, info);
        }
        if (!closing.empty() || !opening.empty()) {
            continue;  // OnOpen may have queued output, a close may have changed the rest
        }

        fds.clear();
        fds.push_back({wakeFd_, POLLIN, 0});
        fds.push_back({listenFd_, static_cast<short>(listenFd_ >= 0 ? POLLIN : 0), 0});
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& [id, peer] : round) {
                // A paused peer is polled for output and its hang-up only (always reported).
                const short events =
                    static_cast<short>((peer->paused ? 0 : POLLIN) | (peer->out.empty() ? 0 : POLLOUT));
                fds.push_back({peer->fd, events, 0});
            }
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;  // cannot happen with valid descriptors; the peers are closed below
        }
        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
        for (std::size_t i = 0; i < round.size(); ++i) {
            const short revents = fds[i + 2].revents;
            if ((revents & POLLOUT) != 0) {
                Flush(round[i].second);
            }
            // A hang-up is read even when paused: it ends the peer, and would wake poll again.
            const bool hungUp = (revents & (POLLHUP | POLLERR)) != 0;
            if (hungUp || (revents & POLLIN) != 0) {
                Read(round[i].first, round[i].second, hungUp);
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            Accept();
        }
    }
    // Stopped: every peer goes, the handler hears of each.
    std::vector<std::pair<PeerId, std::shared_ptr<Peer>>> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.assign(peers_.begin(), peers_.end());
    }
    for (auto& [id, peer] : left) {
        Flush(peer);  // what the socket takes now (a last answer), without waiting
        Finish(id, CloseInfo{CloseReason::Stopped, {}, 0, 0, 0});
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
}

}  // namespace hostcommon
