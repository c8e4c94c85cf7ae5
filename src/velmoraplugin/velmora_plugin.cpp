/*
 * Turns the host's lifecycle calls into work on two process-wide singletons: Init sets up the IPC
 * handler and then the session manager, and the later calls leave both as they are.
 * CreateVelmoraPlugin makes the object those calls arrive on.
 */
#include "velmoraplugin/velmora_plugin.h"

#include "ipchandler/ipc_handler.h"
#include "sessionmgr/velmora_session_mgr.h"
#include "velmoraplugin/velmora_log.h"

namespace Velmora {

bool VelmoraPlugin::Init(InitContext* /*context: the host's; not needed*/) {
    VELMORA_LOG(DEBUG, "VelmoraPlugin::Init()");
    IPCHandler::GetInstance().Init();
    VelmoraSessionMgr::GetInstance().Init();
    return true;
}

bool VelmoraPlugin::UnInit() {
    VELMORA_LOG(DEBUG, "VelmoraPlugin::UnInit()");
    return true;
}

bool VelmoraPlugin::Start() {
    VELMORA_LOG(DEBUG, "VelmoraPlugin::Start()");
    return true;
}

bool VelmoraPlugin::Stop() {
    VELMORA_LOG(DEBUG, "VelmoraPlugin::Stop()");
    return true;
}

VelmoraPlugin::~VelmoraPlugin() = default;

std::shared_ptr<TarnPlugin> CreateVelmoraPlugin() { return std::make_shared<VelmoraPlugin>(); }

}  // namespace Velmora
