// The host IPC callbacks with arbitrary item fields and payloads: every field of the
// record, a length that is shorter than the payload, zero or negative, a null payload.
// The length never exceeds the payload, as the IPC library guarantees.
//
// Input: handler byte, length-mode byte, four ints (sourceId, messageParam, reserved1,
// reserved2), then the payload.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "hostlog_control.h"
#include "hostsim/ui_thread.h"
#include "ipcmessage_control.h"
#include "ipchandler/ipc_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool recording = [] {
        hostlog::InstallRecorder();
        hostsim::StartUiThread();  // a move to the message center is UI work
        return true;
    }();
    (void)recording;
    velmora::fuzz::Input input(data, size);
    const std::uint8_t handler = input.Byte();
    const std::uint8_t lengthMode = input.Byte();
    TagIPCMessageItem item;
    item.targetId = 0xD60000;
    item.sourceId = input.Int32();
    item.messageParam = input.Int32();
    item.reserved1 = input.Int32();
    item.reserved2 = input.Int32();
    item.reservedFlag = (lengthMode & 0x80) != 0;
    // A heap buffer of exactly the payload, so a read past the given length is caught.
    const std::string rest = input.Rest();
    std::vector<char> payload(rest.begin(), rest.end());
    item.data = payload.empty() ? nullptr : payload.data();
    item.dataLength = static_cast<std::int32_t>(payload.size());
    switch (lengthMode & 3) {
        case 1:
            item.dataLength /= 2;
            break;
        case 2:
            item.dataLength = -item.dataLength - 1;
            break;
        case 3:
            item.data = nullptr;
            break;
        default:
            break;
    }
    Velmora::IPCHandler& ipc = Velmora::IPCHandler::GetInstance();
    switch (handler % 3) {
        case 0:
            item.messageId = 0xD60001;
            ipc.OnSwitchStateChange(item);
            break;
        case 1:
            item.messageId = 0xD60002;
            ipc.OnGetSwitchState(item);
            break;
        default:
            item.messageId = 0xB0027;
            ipc.OnMessageCenterUIStateChange(item);
            break;
    }
    // Work this input started elsewhere (a reply the IPC system delivers, UI work) ends
    // within it, so each input frees what it allocated and leaks stand out.
    hostsim::ipc::WaitUntilAllDelivered(std::chrono::seconds(10));
    hostsim::WaitUiIdle();
    hostlog::ClearRecords();
    return 0;
}
