// velmora-host ctl: one request to the live host in a folder (live.cpp), over the IPC broker
// there, and its answer printed. See host/app/README.md.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostapi/ipc_message.h"
#include "ipcmessage_control.h"
#include "velmora_host/actions.h"
#include "velmora_host/live.h"
#include "velmora_wire/live_folder.h"
#include "velmora_wire/options.h"
#include "velmora_wire/wire.h"

namespace velmora {
namespace host {

// One ctl message, a JSON text, from one client to another over the broker.
bool PostControlText(const IPCMessageClient& client, int from, int to, int messageId, const std::string& text) {
    TagIPCMessageItem item;
    item.targetId = to;
    item.sourceId = from;
    item.messageId = messageId;
    item.messageParam = 0;
    item.dataLength = static_cast<std::int32_t>(text.size());
    item.data = const_cast<char*>(text.data());
    return client.PostIPCMessage(item);
}

namespace {

struct CtlOptions {
    std::string timeout = "60";  // seconds
};

// ctl's options stand before DIR and COMMAND; a new one is one row.
std::vector<Option> CtlOptionTable(CtlOptions* o) {
    return {{"--timeout", &o->timeout, nullptr, "S", "seconds to wait for the answer (default 60)"}};
}

void CtlUsage(std::ostream& out) {
    CtlOptions unused;
    out << "usage: velmora-host ctl DIR COMMAND [ARGS...]\n"
           "       velmora-host ctl COMMAND [ARGS...]   (the default folder, as velmora-host --live)\n"
           "       velmora-host ctl [DIR] COMMAND --help\n"
           "       velmora-host ctl --timeout S [DIR] COMMAND [ARGS...]\n"
           "\n"
        << OptionsHelp(CtlOptionTable(&unused)) << CtlCommandsHelp()
        << "exit status: 0 done, 1 no host in the folder or the host could not do it, 2 bad arguments\n";
}

bool IsHelp(const std::string& word) { return word == "--help" || word == "-h"; }

// Whether a broker listens at DIR/broker.sock, asked with a plain connect so that no
// library line comes before ctl's own answer.
bool BrokerAnswers(const std::string& dir) {
    const std::string path = dir + "/broker.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return true;  // let the library name the problem
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return true;
    }
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return answered;
}

// ctl's own check of its words, before it looks for a host: an exit status when the
// program ends here (0 after a --help).
std::optional<int> CheckCtlWords(const std::vector<std::string>& words) {
    if (words.empty()) {
        SayBadArguments("velmora-host ctl", "no command", CtlUsage);
        return 2;
    }
    if (IsHelp(words[0])) {
        CtlUsage(std::cout);
        return 0;
    }
    const Action* action = FindAction(words[0]);
    if (action == nullptr || !action->InCtl()) {
        std::cerr << "velmora-host ctl: unknown command \"" << words[0] << "\"; see velmora-host ctl --help\n";
        return 2;
    }
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    for (const std::string& word : rest) {
        if (IsHelp(word)) {
            std::cout << "usage: velmora-host ctl [DIR] " << action->ctlForm << action->ctlHint << "\n  "
                      << action->does << "\n";
            return 0;
        }
    }
    nlohmann::json unused;
    if (!action->fromWords(rest, &unused)) {
        std::cerr << "velmora-host ctl: usage: " << action->ctlForm << action->ctlHint << "\n";
        return 2;
    }
    return std::nullopt;
}

// What came of one request.
struct CtlReply {
    enum class Kind { Answered, NotSent, HostGone, TimedOut } kind = Kind::NotSent;
    std::string payload;
};

// Joins the broker as a client of its own, posts the request and waits, at most `timeout`,
// for the answer. The caller is connected to the broker.
CtlReply Ask(const std::vector<std::string>& words, std::chrono::seconds timeout) {
    int id = kCtlClientBase + static_cast<int>(::getpid() & 0xFFFF);
    for (int tries = 0; hostsim::ipc::IsClientReachable(id) && tries < 0x10000; ++tries) {
        id = kCtlClientBase + ((id - kCtlClientBase + 1) & 0xFFFF);
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> payload;  // guarded by mutex
    IPCMessageClient client(id, false, false);
    client.RegisterMessageCallback(kControlReply, [&](TagIPCMessageItem& item) {
        std::lock_guard<std::mutex> lock(mutex);
        payload = std::string(item.data != nullptr ? item.data : "",
                              item.data != nullptr ? static_cast<std::size_t>(item.dataLength) : 0);
        changed.notify_all();
    });
    CtlReply reply;
    // The host must know this client before it answers it.
    hostsim::ipc::WaitForClient(id, std::chrono::seconds(5));
    if (PostControlText(client, id, kControlClientId, kControlRequest, phone::Compact(nlohmann::json(words)))) {
        std::unique_lock<std::mutex> lock(mutex);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        reply.kind = CtlReply::Kind::TimedOut;
        while (!payload) {
            if (!hostsim::ipc::IsConnectedToBroker()) {
                // An answer read just before the host closed (quit) may still be on its way
                // to the callback.
                lock.unlock();
                hostsim::ipc::WaitUntilDelivered(id, std::chrono::seconds(5));
                lock.lock();
                reply.kind = payload ? reply.kind : CtlReply::Kind::HostGone;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            changed.wait_for(lock, std::chrono::milliseconds(100));
        }
        if (payload) {
            reply = {CtlReply::Kind::Answered, *payload};
        }
    }
    client.UnRegisterMessageCallbackAll();
    return reply;
}

// Prints an answer; the exit status.
int PrintAnswer(const std::string& payload) {
    const nlohmann::json answer = nlohmann::json::parse(payload, nullptr, false);
    const bool ok = answer.is_object() && answer.value("ok", false);
    const std::string said = answer.is_object() && answer.contains("text") && answer["text"].is_string()
                                 ? answer["text"].get<std::string>()
                                 : payload;
    if (!ok) {
        std::cerr << "velmora-host ctl: error: " << said << "\n";
        return 1;
    }
    if (!said.empty()) {
        std::cout << said << (said.back() == '\n' ? "" : "\n");
    }
    return 0;
}

}  // namespace

int RunCtl(const std::vector<std::string>& args) {
    // args: "ctl" [OPTIONS] [DIR] COMMAND [ARGS...]; a first word that is a command means no
    // DIR. The options stand first; the words after COMMAND are the command's own.
    CtlOptions o;
    std::size_t first = args.empty() ? 0 : 1;
    while (first < args.size() && args[first].rfind("--", 0) == 0 && !IsHelp(args[first])) {
        first += args[first] == "--timeout" ? 2 : 1;  // a value, or an unknown option ParseOptions names
    }
    const std::vector<std::string> options(args.begin() + std::min<std::size_t>(1, args.size()),
                                           args.begin() + std::min(first, args.size()));
    const ParseResult parsed = ParseOptions("velmora-host ctl", options, CtlOptionTable(&o), CtlUsage);
    if (!parsed.proceed) {
        return parsed.exitCode;
    }
    long long seconds = 0;
    if (!ParseWholeNumber(o.timeout, 1, 24 * 3600, &seconds)) {
        std::cerr << "velmora-host ctl: --timeout takes whole seconds from 1, not \"" << o.timeout << "\"\n";
        return 2;
    }
    std::vector<std::string> words(args.begin() + std::min(first, args.size()), args.end());
    std::string dir = DefaultLiveFolder();
    if (!words.empty() && !IsHelp(words[0])) {
        const Action* action = FindAction(words[0]);
        if (action == nullptr || !action->InCtl()) {
            dir = words[0];
            words.erase(words.begin());
            if (words.empty()) {
                SayBadArguments("velmora-host ctl",
                                "\"" + dir + "\" is no command; taken as the folder, it needs a COMMAND after it",
                                CtlUsage);
                return 2;
            }
        }
    }
    if (const std::optional<int> exit = CheckCtlWords(words)) {
        return *exit;
    }
    // The host may run in another folder: a file named here is this folder's.
    if (words[0] == "snapshot" && words.size() == 2 && !words[1].empty() && words[1][0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof(cwd)) != nullptr) {
            words[1] = std::string(cwd) + "/" + words[1];
        }
    }
    // A client never makes the folder, and says plainly when no host is there.
    std::string why;
    if (!LiveFolderExists(dir, &why)) {
        std::cerr << "velmora-host ctl: no live host in " << dir << ": " << why << "\n";
        return 1;
    }
    if (!BrokerAnswers(dir) || !hostsim::ipc::ConnectToBroker(dir)) {
        std::cerr << "velmora-host ctl: no live host in " << dir << " (start velmora-host --live " << dir << ")\n";
        return 1;
    }
    if (!hostsim::ipc::WaitForClient(kControlClientId, std::chrono::seconds(5))) {
        std::cerr << "velmora-host ctl: the host in " << dir << " does not answer\n";
        hostsim::ipc::DisconnectFromBroker();
        return 1;
    }
    const CtlReply reply = Ask(words, std::chrono::seconds(seconds));
    int status = 1;
    switch (reply.kind) {
        case CtlReply::Kind::Answered:
            status = PrintAnswer(reply.payload);
            break;
        case CtlReply::Kind::NotSent:
            std::cerr << "velmora-host ctl: the request did not reach the host\n";
            break;
        case CtlReply::Kind::HostGone:
            std::cerr << "velmora-host ctl: the host went away without an answer\n";
            break;
        case CtlReply::Kind::TimedOut:
            std::cerr << "velmora-host ctl: no answer from the host in " << dir << " within " << seconds
                      << " s (--timeout); it may still be busy with what it was asked\n";
            break;
    }
    hostsim::ipc::DisconnectFromBroker();
    return status;
}

}  // namespace host
}  // namespace velmora
