// A client in another process, for the cross-process tests:
//   ipc_peer DIR CLIENT_ID READY_TARGET
// connects to the broker in DIR, joins as CLIENT_ID, registers its callbacks and then
// tells READY_TARGET so with a message 0x102; answers every message 0x100 with a message
// 0x101 to its sender (param + 1, payload reversed), and exits 0 on message 0x1FF.
// Exit codes: 2 usage, 3 cannot connect or reach READY_TARGET, 4 no quit within 60 s.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "ipcmessage_control.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    if (!hostsim::ipc::ConnectToBroker(argv[1])) return 3;
    const int id = std::atoi(argv[2]);
    std::mutex mutex;
    std::condition_variable cv;
    bool quit = false;
    {
        IPCMessageClient client(id, false, false);
        client.RegisterMessageCallback(0x100, [&client](TagIPCMessageItem& item) {
            std::vector<char> reversed(item.data, item.data + item.dataLength);
            std::reverse(reversed.begin(), reversed.end());
            TagIPCMessageItem reply;
            reply.targetId = item.sourceId;
            reply.sourceId = client.GetClientId();
            reply.messageId = 0x101;
            reply.messageParam = item.messageParam + 1;
            reply.reserved1 = item.reserved1;
            reply.reserved2 = item.reserved2;
            reply.reservedFlag = item.reservedFlag;
            reply.dataLength = static_cast<std::int32_t>(reversed.size());
            reply.data = reversed.empty() ? nullptr : reversed.data();
            client.PostIPCMessage(reply);
        });
        client.RegisterMessageCallback(0x1FF, [&](TagIPCMessageItem&) {
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
            cv.notify_all();
        });
        // Joining comes before registering, so a message sent on seeing the id alone
        // could find no callback yet; the sender waits for this instead.
        TagIPCMessageItem ready;
        ready.targetId = std::atoi(argv[3]);
        ready.sourceId = id;
        ready.messageId = 0x102;
        ready.messageParam = 0;
        // The host's ids reach this process a moment after connecting.
        if (!hostsim::ipc::WaitForClient(ready.targetId, std::chrono::seconds(30))) return 3;
        if (!client.PostIPCMessage(ready)) return 3;
        std::unique_lock<std::mutex> lock(mutex);
        if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return quit; })) return 4;
    }
    hostsim::ipc::DisconnectFromBroker();
    return 0;
}
