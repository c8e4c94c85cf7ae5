// velmora-phone: a phone simulator for a live velmora-host.
//
//   velmora-phone [DIR] [--node N] [--device NAME] COMMAND [ARGS...]
//
// Connects to the phone socket of the live host in DIR (default: the live host's default
// folder) as one node, says hello, and either
// sends the one message COMMAND stands for, or (listen) prints every message the PC sends
// to this node, one JSON per line. See README.md beside this file.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "farlink_socket.h"
#include "hostcommon/sockets.h"
#include "kdeconnect_phone.h"
#include "phone_messages.h"
#include "velmora_wire/live_folder.h"

namespace {

int Connect(const std::string& dir, std::string* error) {
    // A phone never makes the folder: without it there is no host to talk to.
    std::string why;
    if (!velmora::host::LiveFolderExists(dir, &why)) {
        *error = "no host is listening in " + dir + ": " + why + " (start velmora-host --live " + dir + " first)";
        return -1;
    }
    // The same folder rules as the host: nobody else may sit between us.
    if (!farlink::PreparePhoneDir(dir, error)) {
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
        *error = "no host is listening on " + path + ": " + std::strerror(errno) + " (start velmora-host --live " +
                 dir + " first)";
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// Prints every frame the host sends until it closes, or until count frames (count > 0).
int Listen(int fd, long long count) {
    farlink::FrameReader reader;
    char buffer[64 * 1024];
    long long seen = 0;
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
            std::cout << velmora::phone::ListenLine(*text) << std::endl;
            if (count > 0 && ++seen >= count) {
                return 0;
            }
        }
        if (reader.Failed()) {
            std::cerr << "velmora-phone: the host sent " << reader.Error() << "\n";
            return 1;
        }
    }
    if (count > 0) {
        // The host ending is the normal end of a listen, counted or not.
        std::cerr << "velmora-phone: the host closed the connection after " << seen << " of " << count
                  << " message(s)\n";
        return 0;
    }
    std::cerr << "velmora-phone: the host closed the connection\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--kdeconnect") {
            return velmora::phone::RunKdeConnectPhone(std::vector<std::string>(argv + 1, argv + argc));
        }
    }
    std::string dir, node = "node-1", device = "Phone-1";
    bool dirGiven = false;
    std::vector<std::string> command;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!command.empty()) {
            command.push_back(arg);
        } else if (!dirGiven && !velmora::phone::CommandUsage(arg).empty()) {
            command.push_back(arg);  // no DIR: the default folder
        } else if (arg == "--help" || arg == "-h") {
            std::cout << velmora::phone::HelpText();
            return 0;
        } else if (arg == "--version") {
            std::cout << "velmora-phone " << VELMORA_VERSION << "\n";
            return 0;
        } else if (arg == "--node" || arg == "--device") {
            if (i + 1 >= argc) {
                std::cerr << "velmora-phone: " << arg << " needs a value\n";
                return 2;
            }
            (arg == "--node" ? node : device) = argv[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            std::cerr << "velmora-phone: unknown option \"" << arg << "\"\n" << velmora::phone::HelpText();
            return 2;
        } else if (!dirGiven) {
            dir = arg;
            dirGiven = true;
        } else {
            command.push_back(arg);
        }
    }
    if (command.empty()) {
        std::cerr << velmora::phone::HelpText();
        return 2;
    }
    if (!dirGiven) {
        dir = velmora::host::DefaultLiveFolder();
    }
    if (node.empty()) {
        std::cerr << "velmora-phone: the node id must not be empty\n";
        return 2;
    }

    long long count = 0;
    std::string frame;
    std::string summary;
    if (command[0] == "listen") {
        for (const std::string& word : command) {
            if (word == "--help" || word == "-h") {
                std::cout << velmora::phone::CommandUsage("listen");
                return 0;
            }
        }
        const bool counted = command.size() == 3 && command[1] == "--count";
        char* end = nullptr;
        if (counted) {
            count = std::strtoll(command[2].c_str(), &end, 10);
        }
        if ((command.size() != 1 && !counted) || (counted && (*end != '\0' || count <= 0))) {
            std::cerr << "velmora-phone: usage: listen [--count N] (N > 0)\n";
            return 2;
        }
    } else {
        const velmora::phone::Built built = velmora::phone::BuildPayload(command, velmora::phone::DefaultIcon());
        if (built.help) {
            std::cout << built.error;
            return 0;
        }
        if (!built.ok) {
            std::cerr << "velmora-phone: " << built.error << "\n";
            return 2;
        }
        const std::string envelope = velmora::phone::Envelope(built.payload, node, device);
        if (envelope.size() > farlink::kMaxFrameBytes) {
            std::cerr << "velmora-phone: the message has " << envelope.size() << " bytes; the host takes at most "
                      << farlink::kMaxFrameBytes << "\n";
            return 2;
        }
        frame = farlink::EncodeFrame(envelope);
        summary = built.summary;
    }

    std::string error;
    const int fd = Connect(dir, &error);
    if (fd < 0) {
        std::cerr << "velmora-phone: " << error << "\n";
        return 1;
    }
    if (!hostcommon::SendAll(fd, farlink::EncodeFrame(velmora::phone::Hello(node, device)))) {
        std::cerr << "velmora-phone: the host closed the connection\n";
        ::close(fd);
        return 1;
    }
    int status = 0;
    if (command[0] == "listen") {
        std::cerr << "velmora-phone: listening as " << node << " (" << device << ")" << std::endl;
        status = Listen(fd, count);
    } else if (!hostcommon::SendAll(fd, frame)) {
        std::cerr << "velmora-phone: cannot send: the host closed the connection\n";
        status = 1;
    } else {
        std::cout << "sent " << summary << std::endl;
    }
    ::close(fd);
    return status;
}
