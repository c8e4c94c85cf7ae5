// user32's clipboard with Win32's ownership rules: one thread holds it open at a time,
// only that thread may empty or fill it, and a block handed to it is its own.
//
// Lock order: Clipboard::mutex, then the global memory lock (inside GlobalFree,
// WithGlobalBlock and SetGlobalClipboardOwned). Nothing else is called under it.
#include <map>
#include <mutex>

#include "hostsim/host_control.h"
#include "internal.h"

namespace hostsim {
namespace {

struct Clipboard {
    std::mutex mutex;  // guards everything below
    DWORD openBy = 0;  // thread holding it open; 0 when closed
    HWND owner = nullptr;
    std::map<UINT, HGLOBAL> data;  // Owned blocks.
    bool changed = false;  // emptied or filled since it was opened
    std::function<void()> observer;
};

Clipboard& C() {
    static Clipboard* clipboard = new Clipboard();  // lives for the process
    return *clipboard;
}

void FreeAllLocked() {
    for (auto& entry : C().data) {
        internal::SetGlobalClipboardOwned(entry.second, false);
        GlobalFree(entry.second);
    }
    C().data.clear();
}

}  // namespace

bool ClipboardBytes(UINT format, std::vector<unsigned char>* bytes) {
    std::lock_guard<std::mutex> lock(C().mutex);
    auto it = C().data.find(format);
    if (it == C().data.end()) {
        return false;
    }
    return internal::WithGlobalBlock(it->second, [&](unsigned char* data, std::size_t size) {
        if (bytes) {
            bytes->assign(data, data + size);
        }
    });
}

void SetClipboardObserver(std::function<void()> observer) {
    std::function<void()> old;  // released after the lock
    std::lock_guard<std::mutex> lock(C().mutex);
    old = std::move(C().observer);
    C().observer = std::move(observer);
}

}  // namespace hostsim

using hostsim::C;

BOOL OpenClipboard(HWND owner) {
    std::lock_guard<std::mutex> lock(C().mutex);
    const DWORD self = GetCurrentThreadId();
    if (C().openBy != 0 && C().openBy != self) {
        return FALSE;
    }
    if (C().openBy == 0) {
        C().changed = false;
    }
    C().openBy = self;
    C().owner = owner;
    return TRUE;
}

BOOL EmptyClipboard() {
    std::lock_guard<std::mutex> lock(C().mutex);
    if (C().openBy != GetCurrentThreadId()) {
        return FALSE;
    }
    hostsim::FreeAllLocked();
    C().changed = true;
    return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE mem) {
    std::lock_guard<std::mutex> lock(C().mutex);
    // Delayed rendering (a null block) is not offered; a bad handle fails.
    if (C().openBy != GetCurrentThreadId() || !mem ||
        !hostsim::internal::WithGlobalBlock(mem, [](unsigned char*, std::size_t) {})) {
        return nullptr;
    }
    auto it = C().data.find(format);
    if (it != C().data.end() && it->second != mem) {
        hostsim::internal::SetGlobalClipboardOwned(it->second, false);
        GlobalFree(it->second);
    }
    C().data[format] = mem;
    hostsim::internal::SetGlobalClipboardOwned(mem, true);
    C().changed = true;
    return mem;
}

HANDLE GetClipboardData(UINT format) {
    std::lock_guard<std::mutex> lock(C().mutex);
    if (C().openBy != GetCurrentThreadId()) {
        return nullptr;
    }
    auto it = C().data.find(format);
    return it == C().data.end() ? nullptr : it->second;
}

BOOL CloseClipboard() {
    std::function<void()> observer;
    {
        std::lock_guard<std::mutex> lock(C().mutex);
        if (C().openBy != GetCurrentThreadId()) {
            return FALSE;
        }
        C().openBy = 0;
        C().owner = nullptr;
        if (C().changed) {
            observer = C().observer;
        }
        C().changed = false;
    }
    if (observer) {
        observer();
    }
    return TRUE;
}
