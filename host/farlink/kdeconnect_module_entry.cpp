// The KDE Connect transport module's one export (farlink_kdeconnect_module.h): its calls.
#include "farlink_kdeconnect_module.h"

extern "C" FARLINK_API const farlink::KdeConnectModule* FarlinkKdeConnectModule() {
    // Filled by position, so the order must match the fields of KdeConnectModule. Being static,
    // the table outlives the call, and callers may keep the pointer.
    static const farlink::KdeConnectModule module{
        farlink::StartKdeConnect, farlink::StopKdeConnect,   farlink::KdeConnectDeviceId, farlink::KdeConnectPort,
        farlink::KdeDevices,      farlink::ConnectKdeDevice, farlink::PairKdeDevice,      farlink::AcceptKdeDevice,
        farlink::RejectKdeDevice, farlink::UnpairKdeDevice,
    };
    return &module;
}
