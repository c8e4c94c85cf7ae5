// velmora-phone: a phone simulator for a live velmora-host.
//
//   velmora-phone [DIR] [--node N] [--device NAME] COMMAND [ARGS...]
//
// Connects to the phone socket of the live host in DIR (default: the live host's default
// folder) as one node, says hello, and either
// sends the one message COMMAND stands for, or (listen) prints every message the PC sends
// to this node, one JSON per line. See README.md beside this file.
#include <sys/socket.h>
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
#include "velmora_wire/options.h"

namespace {

using velmora::host::Option;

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
    const int fd = hostcommon::OpenUnixSocket(path, hostcommon::UnixSocketRole::Connect, &why);
    if (fd < 0) {
        *error = "no host is listening: " + why + " (start velmora-host --live " + dir + " first)";
    }
    return fd;
}

// Prints every frame the host sends until it closes, or until count frames (count > 0).
int Listen(int fd, long long count) {
    // Lives across the recv calls, because a stream may cut a frame anywhere and the unfinished
    // part has to be kept until more bytes arrive.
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
        // One recv can complete several frames or none, so all that are ready are taken out before
        // reading again. std::endl flushes each line, so a program reading through a pipe sees a
        // message as it arrives.
        while (std::optional<std::string> text = reader.Next()) {
            std::cout << velmora::phone::ListenLine(*text) << std::endl;
            // seen grows only when there is a limit. With count 2 the second printed frame ends
            // the function, even if the same read held a third.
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

// The simulator's own options, before COMMAND: a new one is one row (its usage line and
// man page entry come with it).
struct PhoneOptions {
    std::string node = "node-1", device = "Phone-1";
    bool version = false;
};

std::vector<Option> PhoneOptionTable(PhoneOptions* o) {
    return {
        {"--node", &o->node, nullptr, "N", "this phone's node id (default node-1)"},
        {"--device", &o->device, nullptr, "NAME", "its display name (default Phone-1)"},
        // Taken in main before anything else: the row is its usage line.
        {"--kdeconnect", nullptr, nullptr, "HOST[:PORT]",
         "be a KDE Connect phone of the PC at HOST instead (velmora-phone --kdeconnect --help)"},
        {"--version", nullptr, &o->version, "", "prints the version"},
    };
}

void Usage(std::ostream& out) {
    PhoneOptions unused;
    out << "usage: velmora-phone DIR [--node N] [--device NAME] COMMAND [ARGS...]\n"
           "       velmora-phone [--node N] [--device NAME] COMMAND [ARGS...]   (the default folder)\n"
           "       velmora-phone --kdeconnect HOST[:PORT] [OPTIONS] COMMAND      (a KDE Connect phone)\n"
           "       velmora-phone --help | --version | COMMAND --help\n"
           "\n"
           "  DIR             the live host's folder (velmora-host --live DIR); default\n"
           "                  $XDG_RUNTIME_DIR/velmora, else velmora-<uid> in the temporary folder;\n"
           "                  a folder named like a command is written ./NAME\n"
        << OptionsHelp(PhoneOptionTable(&unused)) << velmora::phone::CommandsHelp()
        << "exit status: 0 sent (listen: the host ended or N messages came), 1 no host or the\n"
           "connection failed, 2 bad arguments\n";
}

bool IsCommand(const std::string& word) { return !velmora::phone::CommandUsage(word).empty(); }

// The words of listen; false (with the exit status) when the program ends here.
bool ReadListen(const std::vector<std::string>& command, long long* count, int* exit) {
    std::string countText;
    std::vector<std::string> loose;
    const std::vector<Option> table = {{"--count", &countText, nullptr, "N", "stop after N messages"}};
    const velmora::host::OptionWords words =
        velmora::host::ReadOptions({command.begin() + 1, command.end()}, table, &loose);
    if (words.help) {
        std::cout << velmora::phone::CommandUsage("listen");
        *exit = 0;
        return false;
    }
    if (!words.error.empty() || !loose.empty() ||
        (!countText.empty() && !velmora::host::ParseWholeNumber(countText, 1, 1LL << 40, count))) {
        std::cerr << "velmora-phone: usage: listen [--count N] (N > 0)\n";
        *exit = 2;
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string& arg : args) {
        if (arg == "--kdeconnect") {
            return velmora::phone::RunKdeConnectPhone(args);
        }
    }
    // [DIR] and the options come first; COMMAND is the first word naming a command, or the
    // word after DIR; its own words follow it.
    PhoneOptions o;
    const std::vector<Option> table = PhoneOptionTable(&o);
    const std::size_t at = velmora::host::FindCommand(args, table, 1, IsCommand);
    std::vector<std::string> folders;
    const velmora::host::ParseResult parsed = velmora::host::ParseOptions(
        "velmora-phone", {args.begin(), args.begin() + static_cast<std::ptrdiff_t>(at)}, table, Usage, &folders);
    if (!parsed.proceed) {
        return parsed.exitCode;
    }
    if (o.version) {
        std::cout << "velmora-phone " << VELMORA_VERSION << "\n";
        return 0;
    }
    const std::vector<std::string> command(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
    if (command.empty()) {
        velmora::host::SayBadArguments(
            "velmora-phone",
            folders.empty() ? std::string("no command")
                            : "\"" + folders[0] +
                                  "\" is no command (notify, remove, remove-app, code, switch-off, send, listen); "
                                  "taken as the folder, it needs a COMMAND after it",
            Usage);
        return 2;
    }
    const std::string dir = folders.empty() ? velmora::host::DefaultLiveFolder() : folders[0];
    const std::string& node = o.node;
    const std::string& device = o.device;
    if (node.empty()) {
        std::cerr << "velmora-phone: the node id must not be empty\n";
        return 2;
    }

    long long count = 0;
    std::string frame;
    std::string summary;
    if (command[0] == "listen") {
        int exit = 0;
        if (!ReadListen(command, &count, &exit)) {
            return exit;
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
