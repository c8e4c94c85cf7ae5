// The phone transport of farlink_socket.h: one listening Unix socket, one thread that
// accepts phones and reads their frames, and sends written from the plug-in's sending
// threads through the SDK's transport listener.
#include "farlink_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "farlink_control.h"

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
    auto fail = [&](const std::string& why) {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    };
    if (dir.empty()) {
        return fail("the phone folder name is empty");
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("cannot make the phone folder " + dir + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        return fail("cannot read the phone folder " + dir + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail("the phone folder " + dir + " is not a folder (or is a link)");
    }
    if (st.st_uid != geteuid()) {
        return fail("the phone folder " + dir + " belongs to another user");
    }
    if ((st.st_mode & 077) != 0) {
        return fail("the phone folder " + dir + " is open to other users; make it mode 0700");
    }
    return true;
}

// ---- frames -------------------------------------------------------------------------------

std::string EncodeFrame(const std::string& text) {
    const std::uint32_t n = static_cast<std::uint32_t>(text.size());
    std::string frame;
    frame.reserve(4 + text.size());
    for (int shift = 0; shift < 32; shift += 8) {
        frame.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    frame += text;
    return frame;
}

void FrameReader::Feed(const char* data, std::size_t size) {
    if (Failed()) {
        return;
    }
    // Drop what was taken before growing the buffer, so it stays near one frame's size.
    if (offset_ > 0 && offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    } else if (offset_ > 64 * 1024) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    buffer_.append(data, size);
}

namespace {

std::uint32_t LengthAt(const std::string& buffer, std::size_t offset) {
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) {
        n = (n << 8) | static_cast<unsigned char>(buffer[offset + static_cast<std::size_t>(i)]);
    }
    return n;
}

}  // namespace

std::size_t FrameReader::Announced() const { return Pending() < 4 ? 0 : LengthAt(buffer_, offset_); }

std::optional<std::string> FrameReader::Next() {
    if (Failed() || Pending() < 4) {
        return std::nullopt;
    }
    const std::uint32_t n = LengthAt(buffer_, offset_);
    if (n > kMaxFrameBytes) {
        error_ = "a frame of " + std::to_string(n) + " bytes (at most " + std::to_string(kMaxFrameBytes) + ")";
        return std::nullopt;
    }
    if (Pending() < 4 + static_cast<std::size_t>(n)) {
        return std::nullopt;
    }
    std::string text = buffer_.substr(offset_ + 4, n);
    offset_ += 4 + n;
    return text;
}

// ---- the host's side ----------------------------------------------------------------------

namespace {

// One connected phone. fd is closed only by the transport thread, under writeMutex, so a
// send on another thread never writes to a closed (or reused) descriptor.
struct Client {
    std::mutex writeMutex;  // guards fd against close while a send writes
    int fd = -1;
    std::uint64_t serial = 0;
    // Guarded by Transport::mutex (read by sending threads and ConnectedPhones).
    bool hello = false;          // bound by a hello: what it sends later does not rebind it
    std::string nodeId, deviceName;  // empty nodeId: not bound yet
    // Transport thread only.
    FrameReader reader;

    // Writes the whole frame; on failure shuts the socket so the transport thread closes it.
    bool Send(const std::string& frame) {
        std::lock_guard<std::mutex> lock(writeMutex);
        if (fd < 0) {
            return false;
        }
        std::size_t done = 0;
        while (done < frame.size()) {
            const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ::shutdown(fd, SHUT_RDWR);
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
};

// Lock order: Transport::mutex, then a Client's writeMutex; eventMutex is taken alone.
struct Transport {
    std::mutex mutex;
    std::condition_variable changed;  // phones came or went
    bool started = false;
    std::string path;
    int listenFd = -1;
    int wake[2] = {-1, -1};  // written by StopPhoneSocket to end the thread
    std::thread thread;
    std::vector<std::shared_ptr<Client>> clients;  // connection order
    std::uint64_t nextSerial = 1;

    std::mutex eventMutex;  // one event line at a time
    std::function<void(bool, const std::string&)> onEvent;  // set before the thread starts
    std::function<std::string(const std::string&)> sanitize;  // set before the thread starts

    // A phone's text as it may appear in an event line.
    std::string Safe(const std::string& phoneText) const { return sanitize ? sanitize(phoneText) : phoneText; }

    void Event(const std::string& line, bool problem = false) {
        std::lock_guard<std::mutex> lock(eventMutex);
        if (onEvent) {
            onEvent(problem, line);
        } else {
            std::cerr << "farlink: " << line << std::endl;
        }
    }
    void Problem(const std::string& line) { Event(line, true); }
};

// Never destroyed: sends may race process exit.
Transport& T() {
    static Transport* transport = new Transport;
    return *transport;
}

std::string Name(const Client& c) {
    if (c.nodeId.empty()) {
        return "phone connection #" + std::to_string(c.serial);
    }
    const Transport& t = T();
    return "phone " + t.Safe(c.nodeId) + (c.deviceName.empty() ? "" : " (" + t.Safe(c.deviceName) + ")");
}

std::string StringMember(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) {
        return std::string();
    }
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Routes one message of the plug-in to the connections of its node. Sending threads.
void Route(const SentMessage& message) {
    Transport& t = T();
    const std::string nodeId = StringMember(nlohmann::json::parse(message.bytes, nullptr, false), "nodeId");
    std::vector<std::shared_ptr<Client>> targets;
    if (!nodeId.empty()) {
        std::lock_guard<std::mutex> lock(t.mutex);
        for (const auto& c : t.clients) {
            if (c->nodeId == nodeId) {
                targets.push_back(c);
            }
        }
    }
    if (nodeId.empty()) {
        t.Problem("a message from the plug-in names no node; it was dropped");
        return;
    }
    if (targets.empty()) {
        t.Problem("no phone of node \"" + t.Safe(nodeId) + "\" is connected; a message from the plug-in was dropped");
        return;
    }
    const std::string frame = EncodeFrame(message.bytes);
    for (const auto& c : targets) {
        if (!c->Send(frame)) {
            std::string name;
            {
                std::lock_guard<std::mutex> lock(t.mutex);
                name = Name(*c);
            }
            t.Problem("cannot send to " + name + "; closing it");
        }
    }
}

void CloseClient(Transport& t, const std::shared_ptr<Client>& c, const std::string& why, bool problem) {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        name = Name(*c);
        for (auto it = t.clients.begin(); it != t.clients.end(); ++it) {
            if (*it == c) {
                t.clients.erase(it);
                break;
            }
        }
        t.changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(c->writeMutex);
        if (c->fd >= 0) {
            ::close(c->fd);
            c->fd = -1;
        }
    }
    t.Event(name + " " + why, problem);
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

// Handles the frames read so far; false when the connection must close (why says why).
bool HandleFrames(Transport& t, Client& c, std::string* why) {
    while (std::optional<std::string> text = c.reader.Next()) {
        if (text->empty()) {
            std::string name;
            {
                std::lock_guard<std::mutex> lock(t.mutex);
                name = Name(c);
            }
            t.Problem(name + " sent an empty frame; skipped");
            continue;
        }
        const nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
        std::string node, device;
        if (IsHello(value, &node, &device)) {
            bool first = false;
            std::string name;
            {
                std::lock_guard<std::mutex> lock(t.mutex);
                first = !c.hello;
                if (first) {
                    c.hello = true;
                    c.nodeId = node;
                    c.deviceName = device;
                    t.changed.notify_all();
                }
                name = Name(c);
            }
            if (first) {
                t.Event(name + " connected");
            } else {
                t.Problem(name + " said hello again; ignored");
            }
            continue;
        }
        // Without a hello, the node of what it sends is where its answers go.
        node = StringMember(value, "nodeId");
        if (!node.empty()) {
            bool bound = false;
            std::string name;
            {
                std::lock_guard<std::mutex> lock(t.mutex);
                if (!c.hello && c.nodeId != node) {
                    c.nodeId = node;
                    c.deviceName = StringMember(value, "deviceName");
                    bound = true;
                    t.changed.notify_all();
                }
                name = Name(c);
            }
            if (bound) {
                t.Event("phone connection #" + std::to_string(c.serial) + " is " + name);
            }
        }
        DeliverAsync(*text);
    }
    if (c.reader.Failed()) {
        *why = "sent " + c.reader.Error() + "; refused, closing it";
        return false;
    }
    return true;
}

void Accept(Transport& t) {
    const int fd = ::accept4(t.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
        ::close(fd);
        t.Problem("refused a phone connection from another user");
        return;
    }
    // A phone that stops reading must not hold a sending thread for long.
    struct timeval timeout {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    auto c = std::make_shared<Client>();
    c->fd = fd;
    std::lock_guard<std::mutex> lock(t.mutex);
    c->serial = t.nextSerial++;
    t.clients.push_back(c);
}

void RunTransport() {
    Transport& t = T();
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        std::vector<std::shared_ptr<Client>> clients;
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            clients = t.clients;
        }
        std::vector<pollfd> fds;
        fds.push_back({t.wake[0], POLLIN, 0});
        fds.push_back({t.listenFd, POLLIN, 0});
        for (const auto& c : clients) {
            fds.push_back({c->fd, POLLIN, 0});  // fd changes only on this thread
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            t.Problem(std::string("the phone socket failed: ") + std::strerror(errno));
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (fds[i + 2].revents == 0) {
                continue;
            }
            const std::shared_ptr<Client>& c = clients[i];
            const ssize_t n = ::recv(c->fd, buffer.data(), buffer.size(), 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (n <= 0) {
                if (c->reader.Pending() > 0) {
                    const std::size_t held = c->reader.Pending();
                    const std::string of = held < 4 ? std::to_string(held) + " of the 4 length bytes"
                                                    : std::to_string(held - 4) + " of " +
                                                          std::to_string(c->reader.Announced()) + " bytes";
                    CloseClient(t, c, "closed the connection in the middle of a frame (" + of + "); the partial frame was refused",
                                true);
                } else {
                    CloseClient(t, c, "disconnected", false);
                }
                continue;
            }
            c->reader.Feed(buffer.data(), static_cast<std::size_t>(n));
            std::string why;
            if (!HandleFrames(t, *c, &why)) {
                CloseClient(t, c, why, true);
            }
        }
        if (fds[1].revents & POLLIN) {
            Accept(t);
        }
    }
}

bool Refuse(std::string* error, const std::string& why) {
    if (error != nullptr) {
        *error = why;
    }
    return false;
}

}  // namespace

bool StartPhoneSocket(const PhoneSocketOptions& options, std::string* error) {
    Transport& t = T();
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
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return Refuse(error, "cannot make a pipe: " + why);
    }
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.started = true;
        t.path = path;
        t.listenFd = fd;
        t.wake[0] = wake[0];
        t.wake[1] = wake[1];
        t.onEvent = options.onEvent;
        t.sanitize = options.sanitize;
    }
    SetTransportListener(Route);
    t.thread = std::thread(RunTransport);
    return true;
}

void StopPhoneSocket() {
    Transport& t = T();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (!t.started) {
            return;
        }
    }
    SetTransportListener(nullptr);
    const char stop = 1;
    while (::write(t.wake[1], &stop, 1) < 0 && errno == EINTR) {
    }
    if (t.thread.joinable()) {
        t.thread.join();
    }
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        clients.swap(t.clients);
        t.changed.notify_all();
    }
    for (const auto& c : clients) {
        std::lock_guard<std::mutex> lock(c->writeMutex);
        if (c->fd >= 0) {
            ::close(c->fd);
            c->fd = -1;
        }
    }
    std::lock_guard<std::mutex> lock(t.mutex);
    ::close(t.listenFd);
    ::close(t.wake[0]);
    ::close(t.wake[1]);
    ::unlink(t.path.c_str());
    t.listenFd = t.wake[0] = t.wake[1] = -1;
    t.path.clear();
    t.started = false;
}

std::string PhoneSocketListenPath() {
    Transport& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.path;
}

std::vector<ConnectedPhone> ConnectedPhones() {
    Transport& t = T();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::vector<ConnectedPhone> phones;
    for (const auto& c : t.clients) {
        if (!c->nodeId.empty()) {
            phones.push_back({c->nodeId, c->deviceName});
        }
    }
    return phones;
}

bool WaitForPhones(std::size_t n, std::chrono::milliseconds timeout) {
    Transport& t = T();
    std::unique_lock<std::mutex> lock(t.mutex);
    return t.changed.wait_for(lock, timeout, [&] {
        std::size_t count = 0;
        for (const auto& c : t.clients) {
            count += c->nodeId.empty() ? 0 : 1;
        }
        return count >= n;
    });
}

}  // namespace farlink
