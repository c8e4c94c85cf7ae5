// The phone transport of farlink_socket.h: one listening Unix socket served by a
// hostcommon::SocketLoop (one thread accepts phones, reads their frames and writes what is
// queued for them), and sends queued from the plug-in's sending threads: the last of the
// SDK's transports (farlink_transport.h), taking whatever the others leave.
#include "farlink_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "farlink_control.h"
#include "hostcommon/peer_text.h"
#include "farlink_transport.h"

namespace farlink {

// ---- the folder ---------------------------------------------------------------------------

std::string DefaultPhoneDir() {
    if (const char* dir = std::getenv("VELMORA_PHONE_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        return std::string(runtime) + "/velmora-phone";
    }
    return "/tmp/velmora-phone-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

std::string PhoneSocketPath(const std::string& dir) { return dir + "/host.sock"; }

bool PreparePhoneDir(const std::string& dir, std::string* error) {
    return hostcommon::PreparePrivateDir(dir, "the phone folder", error);
}

// ---- frames -------------------------------------------------------------------------------

std::string EncodeFrame(const std::string& text) { return hostcommon::EncodeFrame(text); }

// ---- the host's side ----------------------------------------------------------------------

namespace {

using hostcommon::CloseInfo;
using hostcommon::CloseReason;
using hostcommon::PeerId;

// One connected phone. Guarded by PhoneSocket::mutex (read by sending threads and
// ConnectedPhones, written on the loop's thread).
struct Client {
    PeerId peer = 0;
    std::uint64_t serial = 0;
    bool hello = false;              // bound by a hello: what it sends later does not rebind it
    std::string nodeId, deviceName;  // empty nodeId: not bound yet
};

hostcommon::LoopLimits PhoneLimits() {
    hostcommon::LoopLimits limits;
    limits.maxFrameBody = kMaxFrameBytes;
    limits.maxQueuedBytes = kMaxQueuedBytes;
    limits.maxPeers = kMaxPhones;
    return limits;
}

// What a phone's own text (node id, device name) becomes in an event line; set by
// StartPhoneSocket before the loop starts, read by the loop and by sending threads.
std::function<std::string(const std::string&)>& Sanitizer() {
    static auto* sanitize = new std::function<std::string(const std::string&)>();  // lives for the process
    return *sanitize;
}

std::string Safe(const std::string& phoneText) {
    const auto& sanitize = Sanitizer();
    const std::string escaped = hostcommon::EscapePeerText(phoneText);  // the one door for peer text
    return sanitize ? sanitize(escaped) : escaped;
}

std::string Name(const Client& c) {
    if (c.nodeId.empty()) {
        return "phone connection #" + std::to_string(c.serial);
    }
    return "phone " + Safe(c.nodeId) + (c.deviceName.empty() ? "" : " (" + Safe(c.deviceName) + ")");
}

std::string StringMember(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) {
        return std::string();
    }
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A frame that is exactly {"hello":{"nodeId":N,...}}; fills node and device.
bool IsHello(const nlohmann::json& value, std::string* node, std::string* device) {
    if (!value.is_object() || value.size() != 1 || !value.contains("hello")) {
        return false;
    }
    const nlohmann::json& h = value["hello"];
    *node = StringMember(h, "nodeId");
    *device = StringMember(h, "deviceName");
    return !node->empty();
}

// False when the text cannot be a hello (an object whose only member is "hello"): it is
// no object, or its first member is another one, spelled without escapes. What it holds
// past that first name is not looked at, so a phone's message is not parsed here only to
// learn that. True leaves it to the parser (an escape, a byte-order mark, a text cut short).
bool MayBeHello(const std::string& text) {
    auto space = [&text](std::size_t i) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
            ++i;
        }
        return i;
    };
    std::size_t i = space(0);
    if (i == text.size() || text[i] != '{') {
        // Not an object, unless what stands first is a byte-order mark (the parser skips one).
        return i < text.size() && static_cast<unsigned char>(text[i]) == 0xEF;
    }
    i = space(i + 1);
    if (i == text.size() || text[i] != '"') {
        return i == text.size();  // '}' (no member) or no JSON: no hello; cut short: the parser's
    }
    const std::size_t end = text.find_first_of("\"\\", i + 1);
    if (end == std::string::npos || text[end] == '\\') {
        return true;
    }
    return text.compare(i + 1, end - i - 1, "hello") == 0;
}

// Lock order: PhoneSocket::mutex, then the loop's own lock (a leaf); eventMutex is taken alone.
struct PhoneSocket : hostcommon::LoopHandler {
    std::mutex mutex;
    std::condition_variable changed;  // phones came or went
    bool started = false;
    std::string path;
    std::vector<Client> clients;  // connection order; at most kMaxPhones
    std::uint64_t nextSerial = 1;
    // Lives as long as the transport, so a late send finds it stopped, never destroyed.
    hostcommon::SocketLoop loop{*this, PhoneLimits(), "the phone socket"};

    std::atomic<bool> paused{false};       // some phone is not read from until the backlog drains
    std::atomic<long long> stallMs{5000};  // the options' stall time, for the cut-off line

    std::mutex eventMutex;                                  // one event line at a time
    std::function<void(bool, const std::string&)> onEvent;  // set before the loop starts

    void Event(const std::string& line, bool problem = false) {
        std::lock_guard<std::mutex> lock(eventMutex);
        if (onEvent) {
            onEvent(problem, line);
        } else {
            std::cerr << "farlink: " << line << std::endl;
        }
    }
    void Problem(const std::string& line) { Event(line, true); }

    // With mutex held.
    Client* Find(PeerId peer) {
        for (Client& c : clients) {
            if (c.peer == peer) {
                return &c;
            }
        }
        return nullptr;
    }
    std::string NameOf(PeerId peer) {
        std::lock_guard<std::mutex> lock(mutex);
        const Client* c = Find(peer);
        return c == nullptr ? std::string("a phone connection") : Name(*c);
    }

    // Interface: hostcommon::LoopHandler.
    void OnOpen(PeerId peer) override {
        std::lock_guard<std::mutex> lock(mutex);
        Client c;
        c.peer = peer;
        c.serial = nextSerial++;
        clients.push_back(c);
    }

    bool OnFrame(PeerId peer, std::string& text) override {
        if (text.empty()) {
            Problem(NameOf(peer) + " sent an empty frame; skipped");
            return true;
        }
        if (SaidHello(peer) && !MayBeHello(text)) {
            // Nothing it sends rebinds it, and this is no second hello: only the plug-in
            // reads it.
            Deliver(peer, std::move(text));
            return true;
        }
        const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
        std::string node, device;
        if (IsHello(value, &node, &device)) {
            bool first = false;
            std::string name;
            {
                std::lock_guard<std::mutex> lock(mutex);
                Client* c = Find(peer);
                first = c != nullptr && !c->hello;
                if (first) {
                    c->hello = true;
                    c->nodeId = node;
                    c->deviceName = device;
                    changed.notify_all();
                }
                name = c == nullptr ? std::string() : Name(*c);
            }
            if (first) {
                Event(name + " connected");
            } else {
                Problem(name + " said hello again; ignored");
            }
            return true;
        }
        // Without a hello, the node of what it sends is where its answers go.
        node = StringMember(value, "nodeId");
        if (!node.empty()) {
            bool bound = false;
            std::string name;
            std::uint64_t serial = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (Client* c = Find(peer); c != nullptr) {
                    if (!c->hello && c->nodeId != node) {
                        c->nodeId = node;
                        c->deviceName = StringMember(value, "deviceName");
                        bound = true;
                        changed.notify_all();
                    }
                    name = Name(*c);
                    serial = c->serial;
                }
            }
            if (bound) {
                Event("phone connection #" + std::to_string(serial) + " is " + name);
            }
        }
        Deliver(peer, std::move(text));
        return true;
    }

    // Loop thread (the only writer of the flag).
    bool SaidHello(PeerId peer) {
        std::lock_guard<std::mutex> lock(mutex);
        const Client* c = Find(peer);
        return c != nullptr && c->hello;
    }

    // To the plug-in; the phone is not read from while the backlog is over its bound.
    void Deliver(PeerId peer, std::string text) {
        DeliverAsync(std::move(text));
        if (PendingDeliveryBytes() > kMaxDeliveryBacklog) {
            // Paused first, checked again after: a delivery that ended meanwhile cannot be
            // missed (its listener sees paused, or this check sees it drained).
            paused = true;
            loop.PauseReading(peer);
            ResumeIfDrained(PendingDeliveryBytes());
        }
    }

    // After a delivery, and after pausing: reads again once half the backlog is delivered.
    void ResumeIfDrained(std::size_t pending) {
        if (pending <= kMaxDeliveryBacklog / 2 && paused.exchange(false)) {
            loop.ResumeReading();
        }
    }

    void OnClose(PeerId peer, const CloseInfo& info) override {
        std::string name;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto it = clients.begin(); it != clients.end(); ++it) {
                if (it->peer == peer) {
                    name = Name(*it);
                    clients.erase(it);
                    break;
                }
            }
            changed.notify_all();
        }
        switch (info.reason) {
            case CloseReason::Ended:
                if (info.pending > 0) {
                    const std::string of = info.pending < 4 ? std::to_string(info.pending) + " of the 4 length bytes"
                                                            : std::to_string(info.pending - 4) + " of " +
                                                                  std::to_string(info.announced) + " bytes";
                    Problem(name + " closed the connection in the middle of a frame (" + of +
                            "); the partial frame was refused");
                } else {
                    Event(name + " disconnected");
                }
                return;
            case CloseReason::TooLong:
                Problem(name + " sent " + info.detail + "; refused, closing it");
                return;
            case CloseReason::QueueFull:
                Problem(name + " has not taken what was sent to it (" + std::to_string(info.queued) +
                        " bytes, at most " + std::to_string(kMaxQueuedBytes) + "); cut off");
                return;
            case CloseReason::Stalled:
                Problem(name + " has taken nothing sent to it for " + std::to_string(stallMs.load()) + " ms (" +
                        std::to_string(info.queued) + " bytes waiting); cut off");
                return;
            case CloseReason::ByOwner:
            case CloseReason::Stopped:
                return;
        }
    }

    void OnRefused(const std::string& why) override {
        Problem(why == "another user" ? "refused a phone connection from another user"
                                      : "refused a phone connection: " + why);
    }
};

// Never destroyed: sends may race process exit.
PhoneSocket& T() {
    static PhoneSocket* transport = new PhoneSocket;
    return *transport;
}

// Routes the plug-in's messages to the connections of their node; it takes every message
// the transports ranked above it leave, since a simulated phone may name any node.
// Sending threads; never waits for a phone.
class SocketRoute : public farlink::Transport {
public:
    int Rank() const override { return kRankEveryNode; }
    bool Take(const OutboundMessage& message) override {
        PhoneSocket& t = T();
        const std::string& nodeId = message.envelope.nodeId;
        if (nodeId.empty()) {
            t.Problem("a message from the plug-in names no node; it was dropped");
            return true;
        }
        std::vector<PeerId> targets;
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            for (const Client& c : t.clients) {
                if (c.nodeId == nodeId) {
                    targets.push_back(c.peer);
                }
            }
        }
        if (targets.empty()) {
            t.Problem("no phone of node \"" + Safe(nodeId) +
                      "\" is connected; a message from the plug-in was dropped");
            return true;
        }
        const std::string frame = EncodeFrame(message.sent.bytes);
        for (PeerId peer : targets) {
            // A phone that is cut off by this send is reported by its close line.
            t.loop.Send(peer, frame);
        }
        return true;
    }
};

// Lives for the process, as the socket does.
const std::shared_ptr<farlink::Transport>& Route() {
    static const auto* route = new std::shared_ptr<farlink::Transport>(std::make_shared<SocketRoute>());
    return *route;
}

bool Refuse(std::string* error, const std::string& why) {
    if (error != nullptr) {
        *error = why;
    }
    return false;
}

}  // namespace

bool StartPhoneSocket(const PhoneSocketOptions& options, std::string* error) {
    PhoneSocket& t = T();
    std::lock_guard<std::mutex> startLock(t.eventMutex);  // no event can run yet
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (t.started) {
            return Refuse(error, "the phone socket is already listening on " + t.path);
        }
    }
    const std::string dir = options.dir.empty() ? DefaultPhoneDir() : options.dir;
    if (!PreparePhoneDir(dir, error)) {
        return false;
    }
    const std::string path = PhoneSocketPath(dir);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return Refuse(error, "the phone socket path " + path + " is too long");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            return Refuse(error, path + " exists and is not a socket");
        }
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answered =
            probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        if (probe >= 0) {
            ::close(probe);
        }
        if (answered) {
            return Refuse(error, "another host is already listening on " + path);
        }
        ::unlink(path.c_str());  // left by a host that is gone
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Refuse(error, std::string("cannot make a socket: ") + std::strerror(errno));
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        return Refuse(error, "cannot listen on " + path + ": " + why);
    }
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.onEvent = options.onEvent;
        Sanitizer() = options.sanitize;
    }
    t.stallMs = options.stallTimeout.count();
    t.loop.SetStallTimeout(options.stallTimeout);
    std::string why;
    if (!t.loop.Start(fd, &why)) {  // the loop owns fd from here, and closed it on failure
        ::unlink(path.c_str());
        return Refuse(error, why);
    }
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.started = true;
        t.path = path;
    }
    SetDeliveryDoneListener([](std::size_t pending) { T().ResumeIfDrained(pending); });
    AddTransport(Route());
    return true;
}

void StopPhoneSocket() {
    PhoneSocket& t = T();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (!t.started) {
            return;
        }
    }
    RemoveTransport(Route().get());
    SetDeliveryDoneListener(nullptr);
    t.loop.Stop();  // every phone connection and the socket are closed
    t.paused = false;
    std::lock_guard<std::mutex> lock(t.mutex);
    t.clients.clear();
    t.changed.notify_all();
    ::unlink(t.path.c_str());
    t.path.clear();
    t.started = false;
}

std::string PhoneSocketListenPath() {
    PhoneSocket& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.path;
}

std::vector<ConnectedPhone> ConnectedPhones() {
    PhoneSocket& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::vector<ConnectedPhone> phones;
    for (const Client& c : t.clients) {
        if (!c.nodeId.empty()) {
            phones.push_back({c.nodeId, c.deviceName});
        }
    }
    return phones;
}

bool WaitForPhones(std::size_t n, std::chrono::milliseconds timeout) {
    PhoneSocket& t = T();
    std::unique_lock<std::mutex> lock(t.mutex);
    return t.changed.wait_for(lock, timeout, [&] {
        std::size_t count = 0;
        for (const Client& c : t.clients) {
            count += c.nodeId.empty() ? 0 : 1;
        }
        return count >= n;
    });
}

}  // namespace farlink
