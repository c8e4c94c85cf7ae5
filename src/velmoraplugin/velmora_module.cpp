#include "velmoraplugin/velmora_module.h"

#include <string>

#include "velmoraplugin/velmora_plugin.h"

namespace Velmora {

namespace {

// Built at static initialisation, before the entry point runs; the manager keeps its address.
PluginEntry g_pluginTable[2] = {
    {kPluginName, CreateVelmoraPlugin},
    {"", nullptr},
};

// The plug-in manager's handle: the one already loaded, or one loaded here from the host
// program's folder (then loadedHere is set and the caller frees it). Null when neither works.
HMODULE FindPluginsManager(bool* loadedHere) {
    *loadedHere = false;
    HMODULE manager = GetModuleHandleW(kPluginsManagerDll);
    if (manager != nullptr) {
        return manager;
    }
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A cut path names some other folder; treat it as the failure it is.
    if (length == 0 || length >= MAX_PATH) {
        return nullptr;
    }
    if (PathCchRemoveFileSpec(path, MAX_PATH) != S_OK) {
        return nullptr;
    }
    const std::wstring managerPath = std::wstring(path) + L"\\" + kPluginsManagerDll;
    manager = LoadLibraryW(managerPath.c_str());
    *loadedHere = true;
    return manager;
}

// Looks entryName up in the manager and, when found, calls it with the table and then
// after(); releases a manager loaded for the purpose. False when anything is missing.
template <typename After>
bool CallPluginsManager(const char* entryName, After after) {
    bool loadedHere = false;
    HMODULE manager = FindPluginsManager(&loadedHere);
    if (manager == nullptr) {
        return false;
    }
    bool result = false;
    if (auto entry = reinterpret_cast<RegisterPluginFn>(GetProcAddress(manager, entryName))) {
        entry(PluginTable());
        result = after();
    }
    if (loadedHere) {
        FreeLibrary(manager);
    }
    return result;
}

}  // namespace

PluginEntry* PluginTable() { return &g_pluginTable[0]; }

bool RegisterWithHost(HINSTANCE instance) {
    return CallPluginsManager("RegisterPlugin", [instance] { return InitializePluginModule(instance); });
}

bool UnregisterFromHost() {
    return CallPluginsManager("UnRegisterPlugin", [] {
        UninitializePluginModule();
        return true;
    });
}

}  // namespace Velmora

BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            return Velmora::RegisterWithHost(instance) ? TRUE : FALSE;
        case DLL_PROCESS_DETACH:
            Velmora::UnregisterFromHost();
            return TRUE;
        default:
            return TRUE;
    }
}

bool InitializePluginModule(void* /*instance*/) { return true; }

void UninitializePluginModule() {}
