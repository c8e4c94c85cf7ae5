// A module for the loader's tests. It records its static construction and destruction and
// each entry-point call, so the order of static set-up, attach, detach and unload shows.
#include <string>

#include "hostapi/win32.h"
#include "loader_events.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const std::string kName = PROBE_NAME;

struct StaticProbe {
    StaticProbe() { RecordLoaderEvent(kName + " static-init"); }
    ~StaticProbe() { RecordLoaderEvent(kName + " static-fini"); }
};
StaticProbe g_static;

}  // namespace

PROBE_EXPORT int ProbeValue() { return 42; }

#ifndef PROBE_NO_ENTRY_POINT
PROBE_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    RecordLoaderEvent(kName + (reason == DLL_PROCESS_ATTACH   ? " attach"
                               : reason == DLL_PROCESS_DETACH ? " detach"
                                                              : " other"));
    // The handle handed in is the module's own.
    if (reason == DLL_PROCESS_ATTACH && GetProcAddress(instance, "ProbeValue") == nullptr) {
        RecordLoaderEvent(kName + " foreign instance");
    }
#ifdef PROBE_NESTED_LOAD
    // Entry points may load, look up and free other modules (and look up themselves).
    if (reason == DLL_PROCESS_ATTACH) {
        const bool selfFound = GetModuleHandleW(L"NestingProbe.dll") == instance;
        HMODULE other = LoadLibraryW(L"LoaderProbe.dll");
        const bool otherFound = other != nullptr && GetModuleHandleW(L"LoaderProbe.dll") == other;
        const bool freed = other != nullptr && FreeLibrary(other) == TRUE;
        RecordLoaderEvent(kName + " nested " + std::to_string(selfFound) + std::to_string(otherFound) +
                          std::to_string(freed));
    }
#endif
    return PROBE_ATTACH_ANSWER ? TRUE : FALSE;
}
#endif
