// Opening the KDE Connect transport's module: see farlink_kdeconnect_module.h.
#include "farlink_kdeconnect_module.h"

#include <dlfcn.h>

#include <cstdlib>

#include <atomic>
#include <mutex>

namespace farlink {

namespace {

struct Loaded {
    const KdeConnectModule* module = nullptr;
    std::string error;
};

// The module sits beside this library, in the build tree and installed alike.
std::string ModulePath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&LoadKdeConnectModule), &info) == 0 || info.dli_fname == nullptr) {
        return kKdeConnectModuleFile;
    }
    // The loader's name for this library may hold "bin/../lib": the module is named plainly.
    char* real = realpath(info.dli_fname, nullptr);
    const std::string self = real != nullptr ? real : info.dli_fname;
    std::free(real);
    const std::size_t slash = self.rfind('/');
    return slash == std::string::npos ? std::string(kKdeConnectModuleFile)
                                      : self.substr(0, slash + 1) + kKdeConnectModuleFile;
}

std::once_flag g_once;
Loaded g_loaded;  // written once, under g_once
std::atomic<const KdeConnectModule*> g_module{nullptr};  // g_loaded.module once it is there

void Load() {
    const std::string path = ModulePath();
    // Never closed: the transport's threads and state live for the process.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* said = dlerror();
        std::string why = said != nullptr ? said : "unknown error";
        if (why.rfind(path + ": ", 0) == 0) {
            why.erase(0, path.size() + 2);  // the loader names the file first; so does this line
        }
        g_loaded.error = "cannot load its module " + path + ": " + why;
        return;
    }
    using Entry = const KdeConnectModule* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(handle, kKdeConnectModuleEntry));
    const KdeConnectModule* module = entry != nullptr ? entry() : nullptr;
    if (module == nullptr) {
        g_loaded.error = "the module " + path + " has no " + kKdeConnectModuleEntry;
        return;
    }
    g_loaded.module = module;
    g_module.store(module, std::memory_order_release);
}

}  // namespace

const KdeConnectModule* LoadKdeConnectModule(std::string* error) {
    std::call_once(g_once, Load);
    if (g_loaded.module == nullptr && error != nullptr) {
        *error = g_loaded.error;
    }
    return g_loaded.module;
}

const KdeConnectModule* LoadedKdeConnectModule() { return g_module.load(std::memory_order_acquire); }

}  // namespace farlink
