// The host's view of its plug-in manager: which tables modules have registered, and
// plug-in objects made from them. Modules reach the manager only through its two entry
// points "RegisterPlugin" and "UnRegisterPlugin" (hostapi/tarn_plugin.h), looked up by name.
// All functions are safe on any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hostapi/tarn_plugin.h"

#define TARN_PLUGINS_MANAGER_API __attribute__((visibility("default")))

extern "C" {
// The entry points, with C linkage so that they are found by their plain names.
TARN_PLUGINS_MANAGER_API void RegisterPlugin(PluginEntry* table);
TARN_PLUGINS_MANAGER_API void UnRegisterPlugin(PluginEntry* table);
}

namespace pluginsmanager {

// Tables registered and not unregistered, in registration order. A table stays the
// module's; the pointer is good while the module that registered it is loaded.
TARN_PLUGINS_MANAGER_API std::vector<PluginEntry*> RegisteredTables();

// The rows of a table before its end row (the first row with an empty name).
TARN_PLUGINS_MANAGER_API std::vector<const PluginEntry*> Rows(const PluginEntry* table);

// Names of the plug-ins of every registered table, in order.
TARN_PLUGINS_MANAGER_API std::vector<std::string> PluginNames();

// A new plug-in object from the first registered row of that name; null when there is
// none or its creator is empty.
TARN_PLUGINS_MANAGER_API std::shared_ptr<TarnPlugin> CreatePlugin(const std::string& name);

// How often each entry point was called, null or duplicate tables included.
TARN_PLUGINS_MANAGER_API int RegisterCalls();
TARN_PLUGINS_MANAGER_API int UnRegisterCalls();

// Forgets every table and count.
TARN_PLUGINS_MANAGER_API void Reset();

}  // namespace pluginsmanager
