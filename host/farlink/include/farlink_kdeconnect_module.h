// The KDE Connect transport (farlink_kdeconnect.h) as a module of its own,
// libFarlinkKdeConnect.so beside libFarlinkSDK.so, opened only when a host asks for KDE
// Connect: it brings TLS (OpenSSL) and avahi's client with it, which a host without KDE
// Connect would otherwise map and relocate for nothing. The host calls the transport only
// through the table the module hands out.
#pragma once

#include <string>
#include <vector>

#include "farlink_kdeconnect.h"

namespace farlink {

// The transport's calls, as farlink_kdeconnect.h declares them.
struct KdeConnectModule {
    bool (*start)(const KdeConnectOptions& options, std::string* error);
    void (*stop)();
    std::string (*deviceId)();
    int (*port)();
    std::vector<KdeDevice> (*devices)();
    KdeResult (*connect)(const std::string& hostPort);
    KdeResult (*pair)(const std::string& id);
    KdeResult (*accept)(const std::string& id);
    KdeResult (*reject)(const std::string& id);
    KdeResult (*unpair)(const std::string& id);
};

constexpr const char* kKdeConnectModuleFile = "libFarlinkKdeConnect.so";
// The module's one export: extern "C" const KdeConnectModule* FarlinkKdeConnectModule().
constexpr const char* kKdeConnectModuleEntry = "FarlinkKdeConnectModule";

// Opens the module from libFarlinkSDK.so's own folder, once for the process (it stays
// loaded, as the transport's state does). nullptr with a reason that names the file.
// Any thread; later calls answer what the first found.
FARLINK_API const KdeConnectModule* LoadKdeConnectModule(std::string* error);
// The module when it is loaded, else nullptr; never loads it.
FARLINK_API const KdeConnectModule* LoadedKdeConnectModule();

}  // namespace farlink
