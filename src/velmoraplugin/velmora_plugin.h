// The plug-in object the host drives through TarnPlugin. It holds no state: Init brings up
// the process-wide singletons (the IPC link to the host, then the phone link); the other
// three operations only log. Host thread.
#pragma once

#include <memory>

#include "hostapi/tarn_plugin.h"

namespace Velmora {

class VelmoraPlugin : public TarnPlugin {
public:
    // Interface:
    // Starts the IPC client and registers with the phone-link SDK; true whatever they report.
    bool Init(InitContext* context) override;
    bool UnInit() override;
    bool Start() override;
    bool Stop() override;

    // The base has no virtual destructor, so objects are destroyed through this type.
    virtual ~VelmoraPlugin();
};

// A new plug-in object on each call, as a shared object of the concrete type (one
// allocation; its control block destroys a VelmoraPlugin).
std::shared_ptr<TarnPlugin> CreateVelmoraPlugin();

}  // namespace Velmora
