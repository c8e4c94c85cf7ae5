// Modules: LoadLibraryW and friends over dlopen. A Windows-style name or path
// ("C:\\dir\\Name.dll", "dir/Name.dll", "Name.dll") names libName.so in that folder, or in
// the host program's folder for a bare name. Each module has a reference count; the first
// load calls the module's exported DllMain with process attach (a false answer unloads it
// and fails the load), the last FreeLibrary calls it with process detach and unloads.
//
// Handles are numbers that are never reused, so a stale handle is simply unknown and gets
// the failure answer. The table's lock is never held while a DllMain runs: an entry point
// may itself load, look up and free modules (the plug-in does, for its plug-in manager).
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "hostapi/win32.h"
#include "hostapi/util.h"
#include "winapi_control.h"

namespace {

// The entry point every module exports under its plain name, with C linkage.
using DllMainProc = BOOL (*)(HINSTANCE instance, DWORD reason, LPVOID reserved);

// ---- text ---------------------------------------------------------------------------------

std::string WideToUtf8(const std::wstring& text) { return DE::UnicodeToUTF8(text); }

std::wstring Utf8ToWide(const std::string& text) { return DE::UTF8ToUnicode(text); }

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return text;
}

bool EndsWithNoCase(const std::wstring& text, const std::wstring& suffix) {
    return text.size() >= suffix.size() && Lower(text.substr(text.size() - suffix.size())) == Lower(suffix);
}

// ---- names --------------------------------------------------------------------------------

// The host program's own path; empty means the running program.
std::mutex g_programMutex;
std::wstring g_programPath;  // guarded by g_programMutex

std::wstring RunningProgramPath() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) {
        return L"";
    }
    return Utf8ToWide(std::string(buffer, static_cast<std::size_t>(n)));
}

std::wstring HostProgramPath() {
    std::lock_guard<std::mutex> lock(g_programMutex);
    if (!g_programPath.empty()) {
        return g_programPath;
    }
    return RunningProgramPath();
}

// The host program's folder, in whatever form its path was given.
std::wstring ProgramFolder() {
    const std::wstring program = HostProgramPath();
    const std::size_t slash = program.find_last_of(L"/\\");
    if (slash == std::wstring::npos) {
        return L".";
    }
    return slash == 0 ? program.substr(0, 1) : program.substr(0, slash);
}

// The file's absolute path with links resolved; the path itself when it does not exist.
std::string Canonical(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return path;
    }
    std::string result(resolved);
    free(resolved);
    return result;
}

// Where a module name leads: the file to open and the module's ".dll" name that
// GetModuleHandleW matches (lower case).
struct ResolvedName {
    std::string file;
    std::wstring dllName;
};

bool Resolve(const std::wstring& name, ResolvedName* out) {
    std::wstring path = name;
    if (path.find_first_of(L"/\\") == std::wstring::npos) {
        path = ProgramFolder() + L"/" + path;  // a bare name lives beside the host program
    }
    std::replace(path.begin(), path.end(), L'\\', L'/');
    // A drive ("C:") stands for the root of this file system.
    if (path.size() >= 2 && path[1] == L':' && std::iswalpha(static_cast<wint_t>(path[0]))) {
        path = path.substr(2);
        if (path.empty() || path[0] != L'/') {
            path = L"/" + path;
        }
    }
    const std::size_t slash = path.find_last_of(L'/');
    const std::wstring folder = path.substr(0, slash);  // empty for the root
    const std::wstring base = path.substr(slash + 1);
    if (base.empty()) {
        return false;
    }
    std::wstring stem;
    std::wstring file;
    if (EndsWithNoCase(base, L".dll")) {
        stem = base.substr(0, base.size() - 4);
        file = L"lib" + stem + L".so";
    } else if (base.size() > 6 && base.compare(0, 3, L"lib") == 0 && EndsWithNoCase(base, L".so")) {
        // Already the file's own name.
        stem = base.substr(3, base.size() - 6);
        file = base;
    } else if (base.find(L'.') == std::wstring::npos) {
        stem = base;  // Windows adds ".dll" to a name without an extension.
        file = L"lib" + stem + L".so";
    } else {
        return false;
    }
    if (stem.empty()) {
        return false;
    }
    out->file = Canonical(WideToUtf8(folder + L"/" + file));
    out->dllName = Lower(stem + L".dll");
    return true;
}

// ---- the module table ---------------------------------------------------------------------

enum class State { Attaching, Ready, Detaching };

struct Module {
    void* dl = nullptr;  // Owned: one dlopen reference for the whole entry.
    struct link_map* map = nullptr;
    std::string file;
    std::wstring dllName;
    int refs = 0;
    State state = State::Attaching;
    std::thread::id busyThread;  // the thread running its DllMain while attaching/detaching
};

// Lock order: g_dlMutex, then g_mutex; neither is held while a DllMain runs.
// g_dlMutex serialises dlopen, dlclose and symbol lookups, so that a module's mapping,
// static set-up and unmapping are ordered between threads (and visible as such to the
// thread checker, which does not see the system loader's own lock). Recursive: a static
// constructor or destructor run by dlopen/dlclose may itself load or free modules.
std::recursive_mutex g_dlMutex;
// Guards every field of every entry.
std::mutex g_mutex;
std::condition_variable g_changed;           // an entry left Attaching or Detaching
std::map<std::uintptr_t, Module> g_modules;  // by handle number
std::uintptr_t g_nextId = 1;

HMODULE ToHandle(std::uintptr_t id) { return reinterpret_cast<HMODULE>(id << 4); }

std::uintptr_t ToId(HMODULE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    return (value & 0xF) == 0 ? value >> 4 : 0;
}

// The handle's entry, if it is live and not in the middle of being unloaded.
Module* FindLocked(HMODULE handle) {
    auto it = g_modules.find(ToId(handle));
    if (it == g_modules.end() || it->second.state == State::Detaching) {
        return nullptr;
    }
    return &it->second;
}

// A symbol defined by the module itself, not by one of its dependencies.
void* OwnSymbol(void* dl, struct link_map* map, const char* name) {
    void* symbol = dlsym(dl, name);
    if (symbol == nullptr) {
        return nullptr;
    }
    Dl_info info;
    struct link_map* owner = nullptr;
    if (dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0 || owner != map) {
        return nullptr;
    }
    return symbol;
}

DllMainProc EntryPoint(void* dl, struct link_map* map) {
    std::lock_guard<std::recursive_mutex> dlLock(g_dlMutex);
    return reinterpret_cast<DllMainProc>(OwnSymbol(dl, map, "DllMain"));
}

void Close(void* dl) {
    std::lock_guard<std::recursive_mutex> dlLock(g_dlMutex);
    dlclose(dl);
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (fileName == nullptr || *fileName == L'\0') {
        return nullptr;
    }
    ResolvedName name;
    if (!Resolve(fileName, &name)) {
        return nullptr;
    }
    void* dl = nullptr;
    struct link_map* map = nullptr;
    {
        std::lock_guard<std::recursive_mutex> dlLock(g_dlMutex);
        dl = dlopen(name.file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (dl == nullptr) {
            return nullptr;
        }
        if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0) {
            dlclose(dl);
            return nullptr;
        }
    }

    std::uintptr_t id = 0;
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        for (;;) {
            auto it = std::find_if(g_modules.begin(), g_modules.end(),
                                   [&](const auto& entry) { return entry.second.dl == dl; });
            if (it == g_modules.end()) {
                break;
            }
            Module& module = it->second;
            if (module.state == State::Ready ||
                (module.state == State::Attaching && module.busyThread == std::this_thread::get_id())) {
                // Already loaded (or a nested load from its own attach): one more reference.
                ++module.refs;
                const HMODULE handle = ToHandle(it->first);
                lock.unlock();
                Close(dl);  // the entry keeps its own dlopen reference
                return handle;
            }
            if (module.busyThread == std::this_thread::get_id()) {
                // Loading a module from inside its own detach: refuse rather than deadlock.
                lock.unlock();
                Close(dl);
                return nullptr;
            }
            // Another thread attaches or detaches it: wait for that to end.
            g_changed.wait(lock);
        }
        id = g_nextId++;
        Module& module = g_modules[id];
        module.dl = dl;
        module.map = map;
        module.file = name.file;
        module.dllName = name.dllName;
        module.refs = 1;
        module.state = State::Attaching;
        module.busyThread = std::this_thread::get_id();
    }

    const HMODULE handle = ToHandle(id);
    bool attached = true;
    if (DllMainProc entry = EntryPoint(dl, map)) {
        attached = entry(handle, DLL_PROCESS_ATTACH, nullptr) != FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (attached) {
            g_modules[id].state = State::Ready;
        } else {
            g_modules.erase(id);
        }
    }
    g_changed.notify_all();
    if (!attached) {
        Close(dl);
        return nullptr;
    }
    return handle;
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    if (moduleName == nullptr || *moduleName == L'\0') {
        return nullptr;
    }
    std::wstring text = moduleName;
    const bool hasFolder = text.find_first_of(L"/\\") != std::wstring::npos;
    ResolvedName name;
    if (!Resolve(text, &name)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& [id, module] : g_modules) {
        if (module.state == State::Detaching) {
            continue;
        }
        if (hasFolder ? module.file == name.file : module.dllName == name.dllName) {
            return ToHandle(id);
        }
    }
    return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    if (procName == nullptr) {
        return nullptr;
    }
    // Held across the lookup so that a concurrent last FreeLibrary cannot unmap the module
    // in between.
    std::lock_guard<std::recursive_mutex> dlLock(g_dlMutex);
    void* dl = nullptr;
    struct link_map* map = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Module* entry = FindLocked(module);
        if (entry == nullptr) {
            return nullptr;
        }
        dl = entry->dl;
        map = entry->map;
    }
    return reinterpret_cast<FARPROC>(OwnSymbol(dl, map, procName));
}

BOOL FreeLibrary(HMODULE handle) {
    std::uintptr_t id = ToId(handle);
    void* dl = nullptr;
    struct link_map* map = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Module* module = FindLocked(handle);
        if (module == nullptr) {
            return FALSE;
        }
        if (--module->refs > 0) {
            return TRUE;
        }
        if (module->state == State::Attaching) {
            // Its last reference dropped from inside its own attach; the attach finishes
            // and the failed or finished load decides. Keep it alive until then.
            module->refs = 1;
            return TRUE;
        }
        module->state = State::Detaching;
        module->busyThread = std::this_thread::get_id();
        dl = module->dl;
        map = module->map;
    }
    if (DllMainProc entry = EntryPoint(dl, map)) {
        entry(handle, DLL_PROCESS_DETACH, nullptr);
    }
    Close(dl);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_modules.erase(id);
    }
    g_changed.notify_all();
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    if (fileName == nullptr || size == 0) {
        return 0;
    }
    std::wstring path;
    if (module == nullptr) {
        path = HostProgramPath();
    } else {
        std::lock_guard<std::mutex> lock(g_mutex);
        Module* entry = FindLocked(module);
        if (entry == nullptr) {
            return 0;
        }
        path = Utf8ToWide(entry->file);
    }
    if (path.empty()) {
        return 0;
    }
    if (path.size() >= size) {
        // Cut to fit and terminated; the answer is the buffer size, as Windows answers.
        std::wmemcpy(fileName, path.data(), size - 1);
        fileName[size - 1] = L'\0';
        return size;
    }
    std::wmemcpy(fileName, path.data(), path.size());
    fileName[path.size()] = L'\0';
    return static_cast<DWORD>(path.size());
}

HRESULT PathCchRemoveFileSpec(PWSTR path, std::size_t size) {
    constexpr std::size_t kMaxChars = 32768;
    if (path == nullptr || size == 0 || size > kMaxChars) {
        return E_INVALIDARG;
    }
    const std::size_t length = wcsnlen(path, size);
    if (length == size) {
        return E_INVALIDARG;  // not terminated within the buffer
    }
    auto isSeparator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    // The root that stays: "C:\", "C:", "\" or "/".
    std::size_t root = 0;
    if (length >= 2 && path[1] == L':' && std::iswalpha(static_cast<wint_t>(path[0]))) {
        root = (length >= 3 && isSeparator(path[2])) ? 3 : 2;
    } else if (length >= 1 && isSeparator(path[0])) {
        root = 1;
    }
    std::size_t end = length;
    if (end <= root) {
        return S_FALSE;
    }
    // Remove the last element (or just a trailing separator), then the separator before it.
    std::size_t cut = end;
    while (cut > root && !isSeparator(path[cut - 1])) {
        --cut;
    }
    if (cut == end) {
        cut = end - 1;  // a trailing separator is the last element
    } else if (cut > root) {
        --cut;
    }
    path[cut] = L'\0';
    return S_OK;
}

namespace hostsim {

void SetHostProgramPath(const std::wstring& path) {
    std::lock_guard<std::mutex> lock(g_programMutex);
    g_programPath = path;
}

int ModuleRefCount(HMODULE module) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Module* entry = FindLocked(module);
    return entry == nullptr ? 0 : entry->refs;
}

}  // namespace hostsim
