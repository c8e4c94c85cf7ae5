// The plug-in manager. Its state lives in this file's own copy (internal linkage), so a
// variant build loaded beside the real one never shares or interposes it.
#include <algorithm>
#include <mutex>

#include "pluginsmanager_control.h"

namespace {

struct Registry {
    std::mutex mutex;  // guards every field below
    // Holds no null and no duplicate, in registration order; Add keeps it so.
    std::vector<PluginEntry*> tables;
    int registerCalls = 0;
    int unregisterCalls = 0;
};

// A local static is constructed on first use, so a module that registers during static
// initialisation finds it ready whatever the initialisation order.
Registry& State() {
    static Registry registry;
    return registry;
}

// The attribute avoids a warning in builds where the macro below removes the only caller; the same
// holds for Remove.
[[maybe_unused]] void Add(PluginEntry* table) {
    Registry& registry = State();
    std::lock_guard<std::mutex> lock(registry.mutex);
    ++registry.registerCalls;
    // A table registered again keeps its first position, which matters because CreatePlugin takes
    // the first match.
    if (table != nullptr && std::find(registry.tables.begin(), registry.tables.end(), table) == registry.tables.end()) {
        registry.tables.push_back(table);
    }
}

[[maybe_unused]] void Remove(PluginEntry* table) {
    Registry& registry = State();
    std::lock_guard<std::mutex> lock(registry.mutex);
    ++registry.unregisterCalls;
    // Keeps the order of the remaining tables; a null or unknown table removes nothing but has
    // been counted.
    registry.tables.erase(std::remove(registry.tables.begin(), registry.tables.end(), table), registry.tables.end());
}

}  // namespace

extern "C" {

#ifndef TARN_PLUGINS_MANAGER_NO_REGISTER
void RegisterPlugin(PluginEntry* table) { Add(table); }
#endif

#ifndef TARN_PLUGINS_MANAGER_NO_UNREGISTER
void UnRegisterPlugin(PluginEntry* table) { Remove(table); }
#endif

}  // extern "C"

namespace pluginsmanager {

std::vector<PluginEntry*> RegisteredTables() {
    Registry& registry = State();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Returns a copy made under the lock, so callers walk the list without holding it. Later
    // registrations do not affect that walk.
    return registry.tables;
}

std::vector<const PluginEntry*> Rows(const PluginEntry* table) {
    std::vector<const PluginEntry*> rows;
    // The empty name is what stops the walk, so a table must have such an end row. The results
    // point into the table itself and are no longer valid than it is.
    for (const PluginEntry* row = table; row != nullptr && !row->name.empty(); ++row) {
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::string> PluginNames() {
    std::vector<std::string> names;
    for (const PluginEntry* table : RegisteredTables()) {
        for (const PluginEntry* row : Rows(table)) {
            // A name that occurs in several rows is listed each time.
            names.push_back(row->name);
        }
    }
    return names;
}

std::shared_ptr<TarnPlugin> CreatePlugin(const std::string& name) {
    for (const PluginEntry* table : RegisteredTables()) {
        for (const PluginEntry* row : Rows(table)) {
            if (row->name == name) {
                // The first match decides: if its creator is empty the answer is null, and later
                // rows of that name are not tried. The mutex is not held here, so a creator may
                // itself call the manager without deadlock.
                return row->creator ? row->creator() : nullptr;
            }
        }
    }
    return nullptr;
}

int RegisterCalls() {
    Registry& registry = State();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.registerCalls;
}

int UnRegisterCalls() {
    Registry& registry = State();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.unregisterCalls;
}

// Only the pointers are dropped and the tables stay untouched, so modules must register again to
// be found.
void Reset() {
    Registry& registry = State();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.tables.clear();
    registry.registerCalls = 0;
    registry.unregisterCalls = 0;
}

}  // namespace pluginsmanager
