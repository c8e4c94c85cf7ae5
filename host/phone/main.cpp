// velmora-phone: a phone simulator for a live velmora-host.
//
//   velmora-phone [--node N] [--device NAME] [--dir DIR] [--script FILE]
//
// Connects to the host's phone socket as one node, reads commands (from stdin, or from
// FILE with --script), one per line, turns each into the phone message the plug-in
// expects and sends it; prints every message the host sends back as it arrives. See
// README.md beside this file for the commands.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "farlink_socket.h"
#include "phone_commands.h"
#include "velmora_host/options.h"

namespace {

using velmora::phone::Command;

void Usage(std::ostream& out) {
    out << "usage: velmora-phone [--node N] [--device NAME] [--dir DIR] [--script FILE]\n"
           "  --node N        this phone's node id (default node-1)\n"
           "  --device NAME   its display name (default Phone-1)\n"
           "  --dir DIR       the host's phone folder (default $VELMORA_PHONE_DIR,\n"
           "                  $XDG_RUNTIME_DIR/velmora-phone or /tmp/velmora-phone-<uid>)\n"
           "  --script FILE   play the commands in FILE instead of reading stdin\n"
           "Type \"help\" for the commands.\n";
}

// What the reader thread shares with the main thread. One lock guards it all.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    bool leaving = false;             // this phone is closing the connection itself
    std::vector<std::string> bodies;  // every message from the host (its body text), in order
    std::size_t matched = 0;          // bodies before this index were used by an earlier "wait"
    bool closed = false;
};

std::mutex g_outMutex;  // one output line at a time (main and reader threads)

void Say(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::cout << line << std::endl;
}

void SayError(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::cout << "error: " << line << std::endl;
}

bool SendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the host's frames until the connection ends; prints each body.
void ReadHost(int fd, Inbox* inbox) {
    farlink::FrameReader reader;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        reader.Feed(buffer, static_cast<std::size_t>(n));
        while (std::optional<std::string> text = reader.Next()) {
            std::string body = velmora::phone::BodyOf(*text);
            Say(body.empty() ? "host (raw): " + *text : "host: " + body);
            std::lock_guard<std::mutex> lock(inbox->mutex);
            inbox->bodies.push_back(body.empty() ? *text : body);
            inbox->changed.notify_all();
        }
        if (reader.Failed()) {
            SayError("the host sent " + reader.Error());
            break;
        }
    }
    std::lock_guard<std::mutex> lock(inbox->mutex);
    if (!inbox->leaving) {
        Say("the host closed the connection");
    }
    inbox->closed = true;
    inbox->changed.notify_all();
}

int Connect(const std::string& dir, std::string* error) {
    std::string why;
    if (!farlink::PreparePhoneDir(dir, &why)) {
        *error = why;
        return -1;
    }
    const std::string path = farlink::PhoneSocketPath(dir);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        *error = "the socket path " + path + " is too long";
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        *error = "no host is listening on " + path + ": " + std::strerror(errno) +
                 " (start velmora-host --live first)";
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    std::string node = "node-1", device = "Phone-1", dir, scriptPath;
    const velmora::host::ParseResult parsed = velmora::host::ParseOptions(
        "velmora-phone", std::vector<std::string>(argv + 1, argv + argc),
        {{"--node", &node}, {"--device", &device}, {"--dir", &dir}, {"--script", &scriptPath}}, Usage);
    if (!parsed.proceed) {
        return parsed.exitCode;
    }
    if (node.empty()) {
        std::cerr << "velmora-phone: the node id must not be empty\n";
        return 2;
    }
    std::ifstream script;
    if (!scriptPath.empty()) {
        script.open(scriptPath);
        if (!script) {
            std::cerr << "velmora-phone: cannot read the script " << scriptPath << ": " << std::strerror(errno) << "\n";
            return 2;
        }
    }
    if (dir.empty()) {
        dir = farlink::DefaultPhoneDir();
    }
    std::string error;
    const int fd = Connect(dir, &error);
    if (fd < 0) {
        std::cerr << "velmora-phone: " << error << "\n";
        return 1;
    }
    const nlohmann::json hello = {{"hello", {{"nodeId", node}, {"deviceName", device}}}};
    if (!SendAll(fd, farlink::EncodeFrame(hello.dump()))) {
        std::cerr << "velmora-phone: the host closed the connection\n";
        ::close(fd);
        return 1;
    }
    Say("connected to " + farlink::PhoneSocketPath(dir) + " as " + node + " (" + device + ")");

    Inbox inbox;
    std::thread reader(ReadHost, fd, &inbox);
    std::istream& in = scriptPath.empty() ? std::cin : script;
    const bool scripted = !scriptPath.empty();
    int status = 0;
    std::string line;
    std::size_t lineNo = 0;
    while (status == 0 && std::getline(in, line)) {
        ++lineNo;
        const velmora::phone::Parsed parsed = velmora::phone::ParseCommand(line, node, device);
        const std::string where = scripted ? scriptPath + ":" + std::to_string(lineNo) + ": " : "";
        if (parsed.command == Command::None) {
            continue;
        }
        if (scripted) {
            Say("> " + line);
        }
        if (parsed.command == Command::Invalid) {
            SayError(where + parsed.error);
            if (scripted) {
                status = 1;
            }
            continue;
        }
        if (parsed.command == Command::Help) {
            Say(velmora::phone::HelpText());
            continue;
        }
        if (parsed.command == Command::Quit) {
            break;
        }
        if (parsed.command == Command::Wait) {
            std::unique_lock<std::mutex> lock(inbox.mutex);
            std::size_t found = inbox.bodies.size();
            const bool ok = inbox.changed.wait_for(lock, std::chrono::milliseconds(parsed.waitMs), [&] {
                for (std::size_t i = inbox.matched; i < inbox.bodies.size(); ++i) {
                    if (inbox.bodies[i].find(parsed.text) != std::string::npos) {
                        found = i;
                        return true;
                    }
                }
                return inbox.closed;
            });
            if (ok && found < inbox.bodies.size()) {
                inbox.matched = found + 1;
                lock.unlock();
                Say("ok wait");
            } else {
                lock.unlock();
                SayError(where + "no message from the host contained \"" + parsed.text + "\"");
                status = 1;
            }
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(inbox.mutex);
            if (inbox.closed) {
                status = 1;  // the reader said so
                break;
            }
        }
        if (!SendAll(fd, farlink::EncodeFrame(parsed.text))) {
            SayError("cannot send: the host closed the connection");
            status = 1;
            break;
        }
        Say("sent " + parsed.summary);
    }
    {
        std::lock_guard<std::mutex> lock(inbox.mutex);
        inbox.leaving = true;
    }
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
    ::close(fd);
    return status;
}
