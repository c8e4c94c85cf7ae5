// The host's plug-in interface and registration table ("TarnPluginsManager.dll").
#pragma once

#include <functional>
#include <memory>
#include <string>

// The host's context handed to Init; the plug-in never reads it.
struct InitContext;

// The host's abstract plug-in. No data members and no virtual destructor: a plug-in
// must be destroyed through its concrete type.
class TarnPlugin {
public:
    virtual bool Init(InitContext* context) = 0;
    virtual bool UnInit() = 0;
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
};

// One row of the table a module hands to the plug-in manager; a row with an empty name
// ends the table.
struct PluginEntry {
    std::string name;
    std::function<std::shared_ptr<TarnPlugin>()> creator;
};

// Entry points of the plug-in manager, looked up by name.
using RegisterPluginFn = void (*)(PluginEntry* table);
using UnRegisterPluginFn = void (*)(PluginEntry* table);
