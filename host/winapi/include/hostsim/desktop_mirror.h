// What a desktop that mirrors the model on a real display server (X11, Wayland) needs of
// the model's side: a mailbox of model changes with its wake-up descriptor, and the
// model's listener and clipboard observer that fill it while the desktop's own thread runs.
//
// Threads: the model's listener (the UI thread, or any thread that changes a window), the
// clipboard observer (whichever thread closed the clipboard) and Stop only take
// Inbox::mutex, a leaf, and write the wake-up descriptor.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostapi/util.h"
#include "hostsim/desktop.h"
#include "winapi_control.h"

namespace hostsim {
namespace desktop {

// The clipboard's text, read without opening it (ownership untouched): CF_UNICODETEXT,
// else CF_TEXT as UTF-8. Empty when it holds no text.
inline std::wstring ClipboardText() {
    std::vector<unsigned char> bytes;
    if (hostsim::ClipboardBytes(CF_UNICODETEXT, &bytes) && bytes.size() >= sizeof(wchar_t)) {
        std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
        std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
        text.resize(std::find(text.begin(), text.end(), L'\0') - text.begin());
        return text;
    }
    if (hostsim::ClipboardBytes(CF_TEXT, &bytes)) {
        const std::string narrow(bytes.begin(), std::find(bytes.begin(), bytes.end(), 0));
        return DE::UTF8ToUnicode(narrow);
    }
    return {};
}

// Text of the Latin-1 STRING target: what does not fit becomes '?'.
inline std::string Latin1(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out.push_back(static_cast<std::uint32_t>(c) < 0x100 ? static_cast<char>(c) : '?');
    return out;
}

// The editing keys' keysyms: X's values, which xkbcommon's share (each desktop checks its
// own library's names against them).
namespace keysym {
constexpr std::uint32_t kBackSpace = 0xff08, kReturn = 0xff0d, kKpEnter = 0xff8d, kDelete = 0xffff, kKpDelete = 0xff9f,
                        kLeft = 0xff51, kKpLeft = 0xff96, kRight = 0xff53, kKpRight = 0xff98, kUp = 0xff52,
                        kKpUp = 0xff97, kDown = 0xff54, kKpDown = 0xff99, kHome = 0xff50, kKpHome = 0xff95,
                        kEnd = 0xff57, kKpEnd = 0xff9c;
// True when a library's names for these keys, given in the order above, have these values.
constexpr bool Matches(std::initializer_list<std::uint32_t> names) {
    const std::uint32_t ours[] = {kBackSpace, kReturn, kKpEnter, kDelete, kKpDelete, kLeft,   kKpLeft, kRight, kKpRight,
                                  kUp,        kKpUp,   kDown,    kKpDown, kHome,     kKpHome, kEnd,    kKpEnd};
    if (names.size() != sizeof(ours) / sizeof(ours[0])) return false;
    std::size_t i = 0;
    for (std::uint32_t name : names) {
        if (name != ours[i++]) return false;
    }
    return true;
}
}  // namespace keysym

// Sends an editing key's message (a character for BackSpace and Return, a key-down for the
// others) to hwnd; false when the keysym is none of them.
inline bool SendEditingKey(HWND hwnd, std::uint32_t sym) {
    namespace k = keysym;
    switch (sym) {
        case k::kBackSpace:
            SendMessageW(hwnd, WM_CHAR, L'\b', 1);
            return true;
        case k::kReturn:
        case k::kKpEnter:
            SendMessageW(hwnd, WM_CHAR, L'\r', 1);
            return true;
        case k::kDelete:
        case k::kKpDelete:
            SendMessageW(hwnd, WM_KEYDOWN, VK_DELETE, 1);
            return true;
        case k::kLeft:
        case k::kKpLeft:
            SendMessageW(hwnd, WM_KEYDOWN, VK_LEFT, 1);
            return true;
        case k::kRight:
        case k::kKpRight:
            SendMessageW(hwnd, WM_KEYDOWN, VK_RIGHT, 1);
            return true;
        case k::kUp:
        case k::kKpUp:
            SendMessageW(hwnd, WM_KEYDOWN, VK_UP, 1);
            return true;
        case k::kDown:
        case k::kKpDown:
            SendMessageW(hwnd, WM_KEYDOWN, VK_DOWN, 1);
            return true;
        case k::kHome:
        case k::kKpHome:
            SendMessageW(hwnd, WM_KEYDOWN, VK_HOME, 1);
            return true;
        case k::kEnd:
        case k::kKpEnd:
            SendMessageW(hwnd, WM_KEYDOWN, VK_END, 1);
            return true;
        default:
            return false;
    }
}

// Shared with the model's threads, and kept alive by their callbacks: a listener copy
// still running when Stop returns finds it, never a dead desktop.
struct Inbox {
    std::mutex mutex;  // a leaf: guards changed, clipboardChanged, changes and stop
    std::set<HWND> changed;
    std::uint64_t changes = 0;  // windows' changes so far, counted as they come
    bool clipboardChanged = false;
    bool stop = false;
    int wake = -1;  // eventfd; owned
    ~Inbox() {
        if (wake >= 0) ::close(wake);
    }
    // Makes the wake-up descriptor; false with *why when it cannot.
    bool OpenWake(std::string* why) {
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake >= 0) return true;
        if (why) *why = std::string("cannot make an event descriptor: ") + std::strerror(errno);
        return false;
    }
    void Wake() const {
        const std::uint64_t one = 1;
        while (::write(wake, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
    }
    // Empties the wake-up descriptor once poll() says it is readable.
    void Drain() const {
        std::uint64_t count = 0;
        while (::read(wake, &count, sizeof(count)) < 0 && errno == EINTR) {
        }
    }
    // A change while others wait to be taken needs no wake-up of its own: the one that made
    // the inbox non-empty came after the desktop's last Take, so a Take is still to come.
    void Changed(HWND hwnd) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            wake = changed.empty() && !clipboardChanged;
            changed.insert(hwnd);
            ++changes;
        }
        if (wake) Wake();
    }
    void ClipboardChanged() {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            wake = changed.empty() && !clipboardChanged;
            clipboardChanged = true;
        }
        if (wake) Wake();
    }
    // How many changes came so far: a window painted after reading n shows every change
    // counted up to n.
    std::uint64_t ChangeCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return changes;
    }
    // Hands over what changed since the last call; false once Stop is asked.
    bool Take(std::set<HWND>* windows, bool* clipboard) {
        std::lock_guard<std::mutex> lock(mutex);
        if (stop) return false;
        windows->swap(changed);
        *clipboard = clipboardChanged;
        clipboardChanged = false;
        return true;
    }
};

// The model's listener and clipboard observer feeding an inbox, and the desktop's thread
// that empties it.
class ModelFeed {
public:
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();

    // Listens to the model (a window being created first has placement choose where it
    // goes, before it lays itself out and takes its place), queues what exists already,
    // and runs `run` on a thread of its own. True when started now or before; false when
    // the thread cannot start.
    template <typename Placement>
    bool Start(const std::shared_ptr<Placement>& placement, std::function<void()> run) {
        if (started_.exchange(true)) return true;
        listener_ = AddListener([inbox = inbox, placement](const Event& event, const WindowInfo&) {
            if (event.kind == EventKind::Created) placement->Place();
            inbox->Changed(event.hwnd);
        });
        hostsim::SetClipboardObserver([inbox = inbox] { inbox->ClipboardChanged(); });
        // What exists already is mirrored first.
        for (const WindowInfo& w : Windows()) inbox->Changed(w.hwnd);
        inbox->ClipboardChanged();
        try {
            thread_ = std::thread(std::move(run));
        } catch (const std::exception&) {
            hostsim::SetClipboardObserver(nullptr);
            RemoveListener(listener_);
            started_ = false;
            return false;
        }
        return true;
    }

    // Stops listening, asks the thread to stop and joins it. Safe to call twice.
    void Stop() {
        if (!started_.exchange(false)) return;
        RemoveListener(listener_);
        hostsim::SetClipboardObserver(nullptr);
        {
            std::lock_guard<std::mutex> lock(inbox->mutex);
            inbox->stop = true;
        }
        inbox->Wake();
        if (thread_.joinable()) thread_.join();
    }

private:
    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> started_{false};
};

}  // namespace desktop
}  // namespace hostsim
