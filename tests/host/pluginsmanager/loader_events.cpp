/*
 * Keeps one mutex-guarded list of event strings in the order they were recorded. Each function
 * that touches it holds the lock for its whole body and hands back a copy or a count, so no caller
 * holds a reference into the list.
 */
#include "loader_events.h"

#include <algorithm>
#include <mutex>

#include "hostapi/win32.h"

namespace {
std::mutex g_mutex;
std::vector<std::string> g_events;  // guarded by g_mutex
}  // namespace

void RecordLoaderEvent(const std::string& event) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(event);
}

std::vector<std::string> LoaderEvents() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_events;
}

void ClearLoaderEvents() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.clear();
}

int CountLoaderEvents(const std::string& event) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<int>(std::count(g_events.begin(), g_events.end(), event));
}

// A dependency's entry point: the loader must only ever call a module's own.
extern "C" __attribute__((visibility("default"))) BOOL DllMain(HINSTANCE, DWORD reason, LPVOID) {
    // Reason 1 is stored as "loader_events DllMain 1".
    RecordLoaderEvent("loader_events DllMain " + std::to_string(reason));
    return TRUE;
}
