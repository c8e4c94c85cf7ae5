// velmora-phone --kdeconnect: a KDE Connect phone. It connects to the PC (the PC listens),
// says who it is, runs TLS as the server, and then pairs, sends one notification or its
// removal, or listens: prints every packet the PC sends, one JSON per line, and takes
// further commands, one per line, from its input. See README.md beside this file.
#include "kdeconnect_phone.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kdeconnect/digest.h"
#include "kdeconnect/packet.h"
#include "kdeconnect/payload.h"
#include "kdeconnect/store.h"
#include "kdeconnect/tls.h"
#include "kdeconnect/verification.h"
#include "velmora_wire/options.h"

namespace velmora {
namespace phone {

namespace {

using nlohmann::json;
namespace kc = kdeconnect;

// Bounds each single wait: dialing, the handshake, a write, serving an icon, and a Read that
// expects an answer. The 60 s wait for a dial in Accept and the 2 s drain in Finish have their own
// limits.
constexpr std::chrono::milliseconds kBound{10000};

// Indent -1 keeps the value on one line, which the one-packet-per-line output relies on. The
// replace handler puts a substitute character for bytes that are not UTF-8, where the default
// handler would throw.
std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Returned as decimal text because the packet's "time" member is a string, not a number.
std::string NowMsText() {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// What one command sends: a packet, maybe with an icon to serve; or an error.
struct Command {
    // Parse fills either this or packet, so a caller must see it empty before handing the command
    // to Run.
    std::string error;
    std::optional<kc::Packet> packet;
    // The icon's bytes, not its path. Empty means there is no payload, and Run then opens no
    // server.
    std::string icon;
    bool pair = false;
};

// What notify's options say.
struct NotifyWords {
    // These initial values are the defaults: an option that is not given leaves its field as it is
    // here.
    std::string id = "1", appName = "Messages", title, text, reply, iconPath, hashPath, conversation, group;
    json actions = json::array();
    bool silent = false, notClearable = false, hidden = false;
};

// notify's options: a new one is one row (its usage line comes with it).
std::vector<host::Option> NotifyOptionTable(NotifyWords* n) {
    // The rows hold raw pointers into *n, and the --action row captures n, so the NotifyWords must
    // outlive the table. Help text needs one too, though nothing is written to it.
    return {
        {"--key", &n->id, nullptr, "ID", "its id (default 1)"},
        {"--app-name", &n->appName, nullptr, "NAME", "the app (default Messages)"},
        {"--title", &n->title, nullptr, "T", "the title (the ticker is \"T: X\")"},
        {"--text", &n->text, nullptr, "X", "the text"},
        {"--reply", &n->reply, nullptr, "ID", "it takes an inline reply; ID is its requestReplyId"},
        {"--action", nullptr, nullptr, "TITLE", "a button (repeat for more)",
         [n](const std::string& title) {
             // Appends instead of assigning, so repeated --action options pile up in the order
             // given.
             n->actions.push_back(title);
             return std::string();
         }},
        {"--icon", &n->iconPath, nullptr, "FILE", "the icon, sent as a payload (with its MD5 as payloadHash)"},
        {"--icon-hash", &n->hashPath, nullptr, "FILE", "only the payloadHash of FILE, as for an icon sent before"},
        {"--silent", nullptr, &n->silent, "", "silent: it was there before the link came up"},
        {"--not-clearable", nullptr, &n->notClearable, "", "isClearable false: the user cannot dismiss it"},
        {"--hidden", nullptr, &n->hidden, "", "no title, text or ticker (the app's contents are blocked)"},
        {"--conversation", &n->conversation, nullptr, "NAME", "the conversation it belongs to"},
        {"--group", &n->group, nullptr, "NAME", "the group chat's name (groupName)"},
    };
}

std::string NotifyOptionsHelp() {
    NotifyWords unused;
    return host::OptionsHelp(NotifyOptionTable(&unused), 6, 21);
}

// Turns words into a packet without touching the link, so the command line and the input lines of
// listen can share it. It does read the clock and the icon files, and each way out sets either
// error or packet.
Command Parse(const std::vector<std::string>& words) {
    Command c;
    if (words.empty()) {
        c.error = "no command";
        return c;
    }
    const std::string& verb = words[0];
    // The word count is part of the match: "pair now" or a bare "remove" falls through to the
    // unknown command error instead of being sent with words ignored.
    if (verb == "pair" && words.size() == 1) {
        c.pair = true;
        // Stamped as protocol 8 needs; an older PC ignores the stamp.
        c.packet = kc::Packet{kc::kPair,
                              {{"pair", true},
                               {"timestamp", std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count()}},
                              std::nullopt,
                              std::nullopt};
        return c;
    }
    if (verb == "remove" && words.size() == 2) {
        c.packet = kc::Packet{kc::kNotification, {{"id", words[1]}, {"isCancel", true}}, std::nullopt, std::nullopt};
        return c;
    }
    // listen is handled by RunKdeConnectPhone before it calls Parse, so typed as an input line it
    // ends here.
    if (verb != "notify") {
        c.error = "unknown command \"" + verb + "\" (pair, notify [options], remove ID, listen)";
        return c;
    }
    NotifyWords n;
    // Starts one past the verb, so the table sees only notify's own words.
    const host::OptionWords read =
        host::ReadOptions({words.begin() + 1, words.end()}, NotifyOptionTable(&n), nullptr, "notify option");
    // A request for help travels as an error too: the caller prints the text and nothing is sent
    // to the PC.
    if (read.help || !read.error.empty()) {
        c.error = read.help ? "notify takes these options:\n" + NotifyOptionsHelp() : read.error;
        return c;
    }
    const std::string &id = n.id, &appName = n.appName, &title = n.title, &text = n.text, &reply = n.reply,
                      &iconPath = n.iconPath, &hashPath = n.hashPath, &conversation = n.conversation,
                      &group = n.group;
    const json& actions = n.actions;
    const bool silent = n.silent, clearable = !n.notClearable, hidden = n.hidden;
    // Starts with the members a plain notification has; the steps below take away or add the
    // optional ones. With title "Ann" and text "Hi" the ticker is "Ann: Hi".
    json body = {{"id", id},
                 {"appName", appName},
                 {"title", title},
                 {"text", text},
                 {"ticker", title + ": " + text},
                 {"isClearable", clearable},
                 {"silent", silent},
                 {"time", NowMsText()}};
    // The keys are erased, not blanked, so the PC sees them as absent. This must come after body
    // is built, and it does not touch the members added further down.
    if (hidden) {  // "block notification contents": only the app's name leaves the phone
        body.erase("title");
        body.erase("text");
        body.erase("ticker");
    }
    if (!conversation.empty()) {
        body["conversation"] = conversation;
    }
    if (!group.empty()) {
        body["groupName"] = group;
    }
    // c.icon stays empty on this path, so Run announces no payload. If --icon is given as well,
    // its hash replaces this one below.
    if (!hashPath.empty()) {  // an icon sent before: only its hash goes again
        std::string bytes;
        if (!kc::ReadWholeFile(hashPath, &bytes) || bytes.empty()) {
            c.error = "cannot read the icon " + hashPath;
            return c;
        }
        body["payloadHash"] = kc::Md5Hex(bytes);
    }
    if (!reply.empty()) {
        body["requestReplyId"] = reply;
    }
    if (!actions.empty()) {
        body["actions"] = actions;
    }
    if (!iconPath.empty()) {
        // An empty file is refused like an unreadable one, because an empty c.icon would tell Run
        // that there is no icon while the packet already carried a hash.
        if (!kc::ReadWholeFile(iconPath, &c.icon) || c.icon.empty()) {
            c.error = "cannot read the icon " + iconPath;
            return c;
        }
        if (static_cast<std::int64_t>(c.icon.size()) > kc::kMaxPayloadBytes) {
            c.error = "the icon " + iconPath + " is larger than " + std::to_string(kc::kMaxPayloadBytes) + " bytes";
            return c;
        }
        // Hashed from the same bytes that Run serves later, so the file may change on disk in
        // between without the hash and the payload drifting apart.
        body["payloadHash"] = kc::Md5Hex(c.icon);
    }
    // Payload size and port stay unset here: the port is not known until Run has opened its
    // server.
    c.packet = kc::Packet{kc::kNotification, body, std::nullopt, std::nullopt};
    return c;
}

// One line of input as words: a JSON array of texts, or words as a shell splits them.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    // The bracket must be the very first character; with a space before it the line is split as
    // plain words.
    if (!line.empty() && line[0] == '[') {
        // Parsing without exceptions turns broken JSON into a value that is no array, so the
        // result is empty and RunLine skips the line. Elements that are not strings are dropped:
        // ["remove", 5] gives just "remove", which Parse then rejects.
        const json value = json::parse(line, nullptr, false);
        if (value.is_array()) {
            for (const json& w : value) {
                if (w.is_string()) {
                    words.push_back(w.get<std::string>());
                }
            }
        }
        return words;
    }
    // Words at spaces; "..." keeps spaces in one word, a backslash takes the next character.
    std::string word;
    // inWord is kept apart from word being non-empty so that "" counts as a word: --title "" gives
    // two words, the second one empty.
    bool inWord = false, quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
            inWord = true;
        } else if (c == '"') {
            // Quotes only switch the mode and may sit in mid-word: a"b c"d is the one word "ab
            // cd". A quote left open runs to the end of the line.
            quoted = !quoted;
            inWord = true;
        } else if ((c == ' ' || c == '\t' || c == '\r') && !quoted) {
            if (inWord) {
                words.push_back(word);
            }
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    // The last word has no separator after it, so it is stored here.
    if (inWord) {
        words.push_back(word);
    }
    return words;
}

// One link to one PC. Connect or Accept must succeed once before anything else, since the other
// methods use tls_ and peerId_ without checking them. Then come Run and Read, and Finish ends the
// link. It all happens on the caller's thread: input lines are run from inside Read, so sending
// and receiving take turns.
class Phone {
public:
    Phone(std::shared_ptr<kc::Credentials> credentials, kc::TrustStore store, kc::Identity own)
        : credentials_(std::move(credentials)), store_(std::move(store)), own_(std::move(own)) {}

    // Dials the PC, sends our identity in the clear, then goes on to TLS and the checks on the PC.
    // A false return comes with the reason in *error.
    bool Connect(const std::string& hostPort, std::string* error) {
        std::string host;
        int port = 0;
        if (!kc::SplitHostPort(hostPort, kc::kDefaultPort, &host, &port)) {
            *error = "\"" + hostPort + "\" is not HOST or HOST:PORT";
            return false;
        }
        // The descriptor is closed by hand only until it is handed to Handshake; after that this
        // method leaves it alone.
        const int fd = kc::ConnectTcp(host, port, kBound, error);
        if (fd < 0) {
            return false;
        }
        if (!kc::WriteAllPlain(fd, kc::Serialize(kc::IdentityPacket(own_)), kBound)) {
            ::close(fd);
            *error = "the PC closed before our identity";
            return false;
        }
        // The side that connected is the TLS server.
        tls_ = kc::TlsStream::Handshake(fd, *credentials_, true, kBound, error);
        // A phone of protocol 8 takes the PC for one too: real phones know it from the PC's
        // announcement.
        return tls_ && Secure(own_.protocolVersion, error) && Judge(error);
    }

    // The PC dials: waits (bounded) for one connection on port, reads the PC's identity in
    // the clear, runs TLS as the client.
    bool Accept(int port, std::string* error) {
        // An IPv6 socket with IPV6_V6ONLY switched off takes IPv4 connections as well, so one
        // socket serves both.
        const int server = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1, zero = 0;
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        // The chain stops at the first call that fails, and errno is read for the message before
        // close() could change it. SO_REUSEADDR lets a new run bind the port while connections of
        // the last one still linger in TIME_WAIT.
        if (server < 0 || ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
            ::setsockopt(server, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero)) != 0 ||
            ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(server, 4) != 0) {
            *error = "cannot listen on TCP port " + std::to_string(port) + ": " + std::strerror(errno);
            if (server >= 0) {
                ::close(server);
            }
            return false;
        }
        std::cerr << "velmora-phone: waiting on TCP port " << port << std::endl;
        // Takes a single connection: the listening socket is closed right after it, so later dials
        // find nobody there. A timeout and a failed poll both leave fd at -1 and end in the same
        // message.
        pollfd p{server, POLLIN, 0};
        const int ready = ::poll(&p, 1, 60000);
        const int fd = ready > 0 ? ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        ::close(server);
        if (fd < 0) {
            *error = "no PC connected within 60 s";
            return false;
        }
        // Reading, parsing and reading the identity are chained: whichever step fails leaves pc
        // empty and gives one common error. The details in why are not shown.
        std::string line, why;
        const std::optional<kc::Packet> packet =
            kc::ReadFirstLine(fd, kBound, &line) == 1 ? kc::Parse(line, &why) : std::nullopt;
        const std::optional<kc::Identity> pc = packet ? kc::ParseIdentity(*packet, &why) : std::nullopt;
        if (!pc) {
            ::close(fd);
            *error = "the PC sent no identity";
            return false;
        }
        // The side that accepted is the TLS client.
        tls_ = kc::TlsStream::Handshake(fd, *credentials_, false, kBound, error);
        // Here the PC's version is already known, so the lower of the two counts: a PC at 7 and a
        // phone at 8 give 7, and Secure then has nothing to do.
        return tls_ && Secure(std::min(pc->protocolVersion, own_.protocolVersion), error) && Judge(error);
    }

private:
    // Protocol 8: both identities again inside TLS; the PC's must name its certificate.
    bool Secure(int version, std::string* error) {
        // Older versions have no second identity exchange. Waiting for one would only run into the
        // bound and fail the link.
        if (version < 8) {
            return true;
        }
        // Ours goes out before we wait for the PC's, so neither side is left waiting for the other
        // to begin.
        if (!tls_->Write(kc::Serialize(kc::IdentityPacket(own_)), kBound)) {
            *error = "the PC closed before our identity inside TLS";
            return false;
        }
        std::vector<char> buffer(4096);
        // One deadline for the whole exchange: bytes that trickle in cannot stretch it, as each
        // read gets only the time left.
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (!reader_.Failed()) {
            // reader_ is the member that Read uses later. Packets that arrive in the same chunk as
            // the identity stay in it and are not lost.
            if (std::optional<std::string> line = reader_.Next()) {
                std::string why;
                const std::optional<kc::Packet> packet = kc::Parse(*line, &why);
                const std::optional<kc::Identity> pc = packet ? kc::ParseIdentity(*packet, &why) : std::nullopt;
                // The handshake proved the certificate, not the id in this packet, so the two must
                // name the same device. A PC that says less than 8 here is refused, since this
                // step runs only when 8 was assumed.
                if (!pc || pc->deviceId != kc::CommonNameOfPem(tls_->PeerCertificatePem()) ||
                    pc->protocolVersion < 8) {
                    *error = "the PC's identity inside TLS is not one of protocol 8 for its certificate";
                    return false;
                }
                std::cerr << "velmora-phone: the PC " << pc->deviceId << " (" << pc->deviceName
                          << ") speaks protocol " << pc->protocolVersion << std::endl;
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // -2 is what Read answers when nothing came in time, so an expired deadline leaves the
            // loop the same way as a timeout, a close or an error.
            const long n = left.count() > 0 ? tls_->Read(buffer.data(), buffer.size(), left) : -2;
            if (n <= 0) {
                break;
            }
            reader_.Feed(buffer.data(), static_cast<std::size_t>(n));
        }
        *error = "the PC sent no identity inside TLS";
        return false;
    }

    // Settles who the PC is from its certificate alone and sets peerId_, which Paired and Pairing
    // look up in the store. An unknown PC passes, otherwise a first pairing could never start.
    bool Judge(std::string* error) {
        peerId_ = kc::CommonNameOfPem(tls_->PeerCertificatePem());
        if (!kc::ValidDeviceId(peerId_)) {
            *error = "the PC's certificate names no valid device id";
            return false;
        }
        // The pinned certificate is compared as exact PEM text. Only a device id that is already
        // in the store can fail here.
        const std::optional<kc::PairedDevice> pinned = store_.Find(peerId_);
        if (pinned && pinned->certificatePem != tls_->PeerCertificatePem()) {
            *error = "the PC " + peerId_ + " shows another certificate than the one pinned when we paired; refused";
            return false;
        }
        std::cerr << "velmora-phone: connected to " << peerId_ << (pinned ? " (paired)" : " (not paired)") << std::endl;
        return true;
    }

public:

    // Sends what a command stands for; an icon is served before this returns.
    bool Run(const Command& c, std::string* error) {
        // A copy, because the payload fields are filled in below. c.packet is dereferenced
        // unchecked, so the caller must have seen c.error empty.
        kc::Packet packet = *c.packet;
        std::unique_ptr<kc::PayloadServer> server;
        if (!c.icon.empty()) {
            // Opened before the packet is written, because the packet must name the port. If it
            // cannot be opened, nothing is sent.
            server = kc::PayloadServer::Open(error);
            if (!server) {
                return false;
            }
            packet.payloadSize = static_cast<std::int64_t>(c.icon.size());
            packet.payloadPort = server->Port();
        }
        // The flag makes Pairing take the next "pair": true as the answer to our request. The key
        // is worked out from both certificates and the very timestamp being sent, so a user can
        // compare it with the one the PC shows.
        if (c.pair) {
            askedToPair_ = true;
            const std::string key =
                kc::VerificationKey(credentials_->CertificatePem(), tls_->PeerCertificatePem(), own_.protocolVersion,
                                    packet.body.value("timestamp", std::int64_t{0}));
            std::cerr << "velmora-phone: verification key " << key << std::endl;
        }
        if (!tls_->Write(kc::Serialize(packet), kBound)) {
            *error = "the PC closed the link";
            return false;
        }
        // Blocks until the icon is served or the bound passes, and no packets are read meanwhile.
        // A failure here comes after the packet itself has already gone out.
        if (server && !server->Serve(c.icon, *credentials_, tls_->PeerCertificatePem(), kBound, error)) {
            return false;
        }
        std::cout << "sent " << packet.type << std::endl;
        return true;
    }

    // Reads and prints packets. until: stop once it answers true for a packet (or at the
    // bound); none: read until the PC closes or the input ends (when it is watched).
    // Answers 0, or 1 when the link failed or the bound passed.
    int Read(const std::function<bool(const kc::Packet&)>& until, bool watchInput, long long count) {
        kc::LineReader& reader = reader_;
        std::vector<char> buffer(64 * 1024);
        // Counts only when until is given; plain listening has no time limit.
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        long long seen = 0;
        std::string input;
        // False only on the first pass, which skips the TLS read and goes straight to the lines
        // that Secure may have left in reader_. Without it they would sit there until the PC sent
        // something more.
        bool drained = false;
        for (;;) {
            if (until && std::chrono::steady_clock::now() > deadline) {
                std::cerr << "velmora-phone: no answer within " << kBound.count() << " ms" << std::endl;
                return 1;
            }
            // poll ignores a negative descriptor, so -1 leaves the input out. The array is built
            // anew on each pass because watchInput can change.
            pollfd fds[2] = {{tls_->Fd(), POLLIN, 0}, {watchInput ? 0 : -1, POLLIN, 0}};
            // Lines read already first, then bytes TLS holds, at once; otherwise wait for either side.
            const bool held = !drained;
            drained = true;
            // A zero timeout takes what is there without waiting. It has to come before poll,
            // which sees only the socket and not bytes that TLS has already taken off it.
            const long n = held ? 0 : tls_->Read(buffer.data(), buffer.size(), std::chrono::milliseconds(0));
            // Nothing to read right now. The wait is cut to 200 ms so that the deadline above is
            // looked at regularly even when both sides are silent.
            if (n == -2) {
                ::poll(fds, 2, 200);
                // POLLHUP counts too: a closed pipe may report only that, and the read below is
                // what finds the end of input.
                if (watchInput && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
                    char in[4096];
                    const ssize_t got = ::read(0, in, sizeof(in));
                    // The end of input stops only our sending. The loop goes on printing packets
                    // until the PC closes or the count is reached.
                    if (got <= 0) {
                        watchInput = false;
                        tls_->CloseWrite();
                    } else {
                        // A chunk may hold several lines or part of one. "pair\nremove 3\nno" runs
                        // two commands and keeps "no" until its newline comes.
                        input.append(in, static_cast<std::size_t>(got));
                        for (std::size_t end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
                            const std::string line = input.substr(0, end);
                            input.erase(0, end + 1);
                            RunLine(line);
                        }
                    }
                }
                continue;
            }
            // On the first pass n is 0 without any read having happened, so held must be ruled
            // out. A close is a failure only if an answer or a number of packets was still
            // awaited.
            if (n <= 0 && !held) {
                std::cerr << "velmora-phone: the PC closed the link" << std::endl;
                return until || count > 0 ? 1 : 0;
            }
            if (n > 0) {
                reader.Feed(buffer.data(), static_cast<std::size_t>(n));
            }
            while (std::optional<std::string> line = reader.Next()) {
                std::string error;
                const std::optional<kc::Packet> packet = kc::Parse(*line, &error);
                // A line that is no packet is reported and skipped; it does not count towards
                // count and does not end the link.
                if (!packet) {
                    std::cerr << "velmora-phone: the PC sent " << error << std::endl;
                    continue;
                }
                // Parsed again from the raw line, so the output shows all that the PC sent, not
                // just what Packet keeps. The id is dropped as it differs from packet to packet.
                json shown = json::parse(*line, nullptr, false);
                shown.erase("id");
                std::cout << Dump(shown) << std::endl;
                // Must come before until is asked: the pair command stops at the PC's answer and
                // checks Paired() straight after, so the pin has to be stored by then.
                Pairing(*packet);
                if (until && until(*packet)) {
                    return 0;
                }
                // With a count of 2, seen reaches 2 at the second packet and Read returns. A count
                // of 0 means no limit, and seen is then not even raised.
                if (count > 0 && ++seen >= count) {
                    return 0;
                }
            }
            // Checked after the loop, so the good lines ahead of an overlong one are still
            // printed.
            if (reader.Failed()) {
                std::cerr << "velmora-phone: the PC sent a line over " << kc::kMaxLineBytes << " bytes" << std::endl;
                return 1;
            }
        }
    }

    // Ends the link cleanly: says so, then drains what the PC still sends (bounded).
    void Finish() {
        // Closing a socket with unread data can reset the connection and cost the PC our last
        // packet, hence the draining. The deadline is checked between reads and each read may wait
        // 2 s itself: one that starts at 1.9 s can last until 3.9 s.
        tls_->CloseWrite();
        char ignored[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
        while (std::chrono::steady_clock::now() < deadline &&
               tls_->Read(ignored, sizeof(ignored), std::chrono::milliseconds(2000)) > 0) {
        }
    }

    // Asks the store afresh each time, so a pairing kept from an earlier run counts as well.
    bool Paired() const { return store_.Find(peerId_).has_value(); }

private:
    // Runs one input line while Read is listening. Errors are only printed, so a mistyped command
    // does not end the link, and a blank line does nothing.
    void RunLine(const std::string& line) {
        const std::vector<std::string> words = Words(line);
        if (words.empty()) {
            return;
        }
        const Command c = Parse(words);
        std::string error;
        if (!c.error.empty() || !Run(c, &error)) {
            std::cerr << "velmora-phone: " << (c.error.empty() ? error : c.error) << std::endl;
        }
    }

    // The PC's answer to our request pins it; its own request is only shown.
    void Pairing(const kc::Packet& packet) {
        if (packet.type != kc::kPair) {
            return;
        }
        std::string error;
        if (kc::BoolMember(packet.body, "pair")) {
            // Pins only if we asked and nothing is pinned yet, so a PC cannot get itself stored by
            // sending "pair": true unasked. Clearing the flag lets one request pin once.
            if (askedToPair_ && !Paired()) {
                askedToPair_ = false;
                kc::PairedDevice pc;
                pc.name = peerId_;
                pc.certificatePem = tls_->PeerCertificatePem();
                pc.version = own_.protocolVersion;
                if (store_.Add(peerId_, pc, &error)) {
                    std::cerr << "velmora-phone: paired with " << peerId_ << std::endl;
                } else {
                    std::cerr << "velmora-phone: cannot keep the pairing: " << error << std::endl;
                }
            }
        } else {
            // "pair": false serves both as a refusal and as an unpairing; whether the PC was in
            // the store tells which message fits.
            askedToPair_ = false;
            if (Paired() && store_.Remove(peerId_, &error)) {
                std::cerr << "velmora-phone: " << peerId_ << " unpaired" << std::endl;
            } else {
                std::cerr << "velmora-phone: " << peerId_ << " refused to pair" << std::endl;
            }
        }
    }

    std::shared_ptr<kc::Credentials> credentials_;
    kc::TrustStore store_;
    kc::Identity own_;
    // Null until a handshake has succeeded.
    std::unique_ptr<kc::TlsStream> tls_;
    kc::LineReader reader_;  // what the PC sent, from its identity inside TLS on
    // Set by Judge from the PC's certificate; the key under which store_ keeps this PC.
    std::string peerId_;
    bool askedToPair_ = false;
};

// The KDE Connect phone's own options, before COMMAND: a new one is one row.
struct PhoneWords {
    // protocol and listen stay text until RunKdeConnectPhone has checked their ranges.
    std::string target, device = "Phone-1", dir, id, listen, protocol = "7";
};

std::vector<host::Option> PhoneOptionTable(PhoneWords* o) {
    return {
        {"--kdeconnect", &o->target, nullptr, "HOST[:PORT]", "the PC (port 1716 unless given)"},
        {"--device", &o->device, nullptr, "NAME", "this phone's name (default Phone-1)"},
        {"--config", &o->dir, nullptr, "DIR",
         "its certificate and paired PCs (default $XDG_CONFIG_HOME/velmora/kdeconnect-phone)"},
        {"--id", &o->id, nullptr, "ID", "the device id a new certificate gets (default: a random one)"},
        {"--listen", &o->listen, nullptr, "PORT",
         "wait on TCP PORT for the PC to dial (ctl connect) instead of dialing HOST"},
        {"--protocol", &o->protocol, nullptr, "N",
         "the protocol version it speaks: 7 (default) or 8 (identity inside TLS, stamped pairing)"},
    };
}

void Usage(std::ostream& out) {
    // Usage takes its stream as a parameter so that it can go to standard output for --help and
    // also be passed on to SayBadArguments.
    PhoneWords unused;
    out << "usage: velmora-phone --kdeconnect HOST[:PORT]|--listen PORT [--device NAME] [--config DIR] [--id ID]\n"
           "                     [--protocol 7|8] COMMAND\n"
           "\n"
        << host::OptionsHelp(PhoneOptionTable(&unused))
        << "commands:\n"
           "  pair                 asks the PC to pair and waits for its answer\n"
           "  notify [options]     a kdeconnect.notification:\n"
        << NotifyOptionsHelp()
        << "  remove ID            the notification ID was removed (isCancel)\n"
           "  listen [--count N]   prints every packet the PC sends; each input line is one more\n"
           "                       command (words, \"quoted\" where they hold spaces, or a JSON array)\n";
}

}  // namespace

// Returns the exit status: 0 for success, 1 when the link, the store or the pairing failed, 2 for
// bad arguments. The words are checked in full before a certificate is made or the PC is
// contacted.
int RunKdeConnectPhone(const std::vector<std::string>& args) {
    std::signal(SIGPIPE, SIG_IGN);  // a PC that goes away is an error line, not a crash
    PhoneWords o;
    const std::vector<host::Option> table = PhoneOptionTable(&o);
    // The options come first; the first other word is COMMAND, the rest its own.
    const std::size_t at = host::FindCommand(args, table, 0, [](const std::string&) { return true; });
    // For --kdeconnect pc --device P notify --title T, at is 4: the first four words are read
    // here, and --title is left for notify's own table.
    const host::OptionWords read =
        host::ReadOptions({args.begin(), args.begin() + static_cast<std::ptrdiff_t>(at)}, table);
    // "--kdeconnect --help" asks for this usage, not for a PC named --help.
    if (read.help || o.target == "--help" || o.target == "-h") {
        Usage(std::cout);
        return 0;
    }
    if (!read.error.empty()) {
        host::SayBadArguments("velmora-phone", read.error, Usage, "velmora-phone --kdeconnect --help");
        return 2;
    }
    const std::string &target = o.target, &device = o.device, &id = o.id;
    std::string& dir = o.dir;
    const std::vector<std::string> command(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
    long long listenPort = 0, protocol = 7;
    // Either a PC to dial or a port to wait on is enough. If both are given, the port wins when
    // the link is made.
    if ((target.empty() && o.listen.empty()) || command.empty()) {
        host::SayBadArguments("velmora-phone", command.empty() ? "no command" : "--kdeconnect HOST[:PORT] is missing",
                              Usage, "velmora-phone --kdeconnect --help");
        return 2;
    }
    if (!o.listen.empty() && !host::ParseWholeNumber(o.listen, 1, 65535, &listenPort)) {
        host::SayBadArguments("velmora-phone", "--listen takes a port number 1-65535, not \"" + o.listen + "\"", Usage,
                              "velmora-phone --kdeconnect --help");
        return 2;
    }
    if (!host::ParseWholeNumber(o.protocol, 7, 8, &protocol)) {
        host::SayBadArguments("velmora-phone", "--protocol takes 7 or 8, not \"" + o.protocol + "\"", Usage,
                              "velmora-phone --kdeconnect --help");
        return 2;
    }
    long long count = 0;
    const bool listen = command[0] == "listen";
    Command first;
    if (listen) {
        // Only "listen" alone or "listen --count N" is taken, with N from 1 to 1099511627776.
        // Alone, count stays 0, which Read takes as no limit.
        if (!(command.size() == 1 || (command.size() == 3 && command[1] == "--count" &&
                                      host::ParseWholeNumber(command[2], 1, 1LL << 40, &count)))) {
            std::cerr << "velmora-phone: usage: listen [--count N] (N > 0)\n";
            return 2;
        }
    } else {
        // Parsed before any link is made, so a wrong option or an unreadable icon is reported
        // without the PC noticing anything.
        first = Parse(command);
        if (!first.error.empty()) {
            std::cerr << "velmora-phone: " << first.error << "\n";
            return 2;
        }
    }
    if (dir.empty()) {
        // Only absolute paths are used; a relative or empty XDG_CONFIG_HOME falls back to HOME.
        // With HOME at /home/u the folder is /home/u/.config/velmora/kdeconnect-phone.
        const char* config = std::getenv("XDG_CONFIG_HOME");
        const char* home = std::getenv("HOME");
        if (config != nullptr && *config == '/') {
            dir = std::string(config) + "/velmora/kdeconnect-phone";
        } else if (home != nullptr && *home == '/') {
            dir = std::string(home) + "/.config/velmora/kdeconnect-phone";
        } else {
            std::cerr << "velmora-phone: no folder for the certificate: give --config DIR\n";
            return 2;
        }
    }
    std::string error;
    std::shared_ptr<kc::Credentials> credentials = kc::Credentials::LoadOrCreate(dir, id, &error);
    kc::TrustStore store;
    // If there are no credentials the store is not loaded at all, so error still holds the first
    // failure.
    if (!credentials || !store.Load(dir, &error)) {
        std::cerr << "velmora-phone: " << error << "\n";
        return 1;
    }
    kc::Identity own;
    // Taken from the certificate, not from --id, so the id we announce is the one the certificate
    // was made for.
    own.deviceId = credentials->DeviceId();
    own.deviceName = device;
    own.deviceType = "phone";
    own.protocolVersion = static_cast<int>(protocol);
    own.incoming = {kc::kNotificationRequest, kc::kNotificationReply, kc::kNotificationAction};
    own.outgoing = {kc::kNotification};
    Phone phone(credentials, store, own);
    if (!(listenPort > 0 ? phone.Accept(static_cast<int>(listenPort), &error) : phone.Connect(target, &error))) {
        std::cerr << "velmora-phone: " << error << "\n";
        return 1;
    }
    if (listen) {
        std::cerr << "velmora-phone: listening as " << own.deviceId << " (" << device << ")" << std::endl;
        // No until and a watched input: runs until the PC closes or count packets have come.
        return phone.Read(nullptr, true, count);
    }
    if (!phone.Run(first, &error)) {
        std::cerr << "velmora-phone: " << error << "\n";
        return 1;
    }
    int status = 0;
    if (first.pair) {
        // Any pair packet ends the wait, a refusal too. Read then answers 0, and it is Paired()
        // that turns a refusal into exit status 1.
        status = phone.Read([](const kc::Packet& p) { return p.type == kc::kPair; }, false, 0);
        status = status == 0 && phone.Paired() ? 0 : 1;
    }
    // Also reached when pairing failed, so the link is still ended in order.
    phone.Finish();
    return status;
}

}  // namespace phone
}  // namespace velmora
