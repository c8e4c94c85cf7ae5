// The library's entry: registration of the plug-in table with the host's plug-in manager
// at process attach, unregistration at process detach, and the two exports.
#pragma once

#include "hostapi/tarn_plugin.h"
#include "hostapi/win32.h"

#define VELMORA_EXPORT extern "C" __attribute__((visibility("default")))

// The entry point the loader calls: attach registers (its answer decides the load),
// detach unregisters; every other reason is answered true. Loading thread.
VELMORA_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

// Called by the module itself at the end of registration; always true, does nothing else.
VELMORA_EXPORT bool InitializePluginModule(void* instance);
// Called by the module itself at the end of unregistration; does nothing.
VELMORA_EXPORT void UninitializePluginModule();

namespace Velmora {

// The plug-in manager library, as the host program's folder holds it.
constexpr const wchar_t* kPluginsManagerDll = L"TarnPluginsManager.dll";
constexpr const char* kPluginName = "TarnMessageCenter.Velmora";

// Row 0 of the two-row table: this plug-in, then the empty row that ends the table. Lives
// as long as the module.
PluginEntry* PluginTable();

// Hands the table to the plug-in manager ("RegisterPlugin"), using the loaded manager or
// loading it from the host program's folder and releasing it again. False when the
// manager or its entry point cannot be found.
bool RegisterWithHost(HINSTANCE instance);
// The same with "UnRegisterPlugin"; false when the manager or its entry point is missing.
bool UnregisterFromHost();

}  // namespace Velmora
