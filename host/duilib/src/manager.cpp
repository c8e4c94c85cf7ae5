// The paint manager (one per window), the window registry, the UI-thread queue and the
// resource manager.
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>

#include "hostapi/gdiplus.h"
#include "hostsim/clock.h"
#include "hostsim/desktop.h"
#include "hostsim/ui_thread.h"
#include "internal.h"

#ifndef DUILIB_DEFAULT_RESOURCE_PATH
// Used when the build defines no folder: relative skin names then resolve against the process's
// working folder.
#define DUILIB_DEFAULT_RESOURCE_PATH "."
#endif

namespace DuiLib {

// ---- registry ---------------------------------------------------------------------------

namespace {

// Leaf lock: nothing else is locked under it and nothing is called while it is held.
std::mutex& RegistryMutex() {
    // Built on first use, so a manager may register before this file's other globals are
    // initialised.
    static std::mutex m;
    return m;
}
std::map<HWND, CPaintManagerUI*>& Registry() {
    // Never destroyed, so a manager that goes away during process exit can still unregister.
    static auto* registry = new std::map<HWND, CPaintManagerUI*>();  // lives for the process
    return *registry;
}

}  // namespace

// A handle has one manager at a time: registering it again replaces the earlier entry.
void RegisterManager(HWND hwnd, CPaintManagerUI* manager) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry()[hwnd] = manager;
}

void UnregisterManager(HWND hwnd, CPaintManagerUI* manager) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto& reg = Registry();
    // A handle registered again since belongs to its new manager.
    auto it = reg.find(hwnd);
    // If manager A had the handle and B has registered it since, A's late call finds B and leaves
    // the entry alone.
    if (it != reg.end() && it->second == manager) reg.erase(it);
}

// The lock covers the lookup only, not the life of the manager returned. Null means the handle has
// none.
CPaintManagerUI* LookupManager(HWND hwnd) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto it = Registry().find(hwnd);
    return it == Registry().end() ? nullptr : it->second;
}

// ---- CPaintManagerUI --------------------------------------------------------------------

CPaintManagerUI::CPaintManagerUI() = default;

CPaintManagerUI::~CPaintManagerUI() {
    // Out of the registry first, so no lookup made from here on finds a manager whose tree and
    // images are being torn down.
    if (hwnd_ != nullptr) UnregisterManager(hwnd_, this);
    focus_ = nullptr;
    root_.reset();
    for (auto& entry : images_) DeleteObject(entry.second.bitmap);
    images_.clear();
}

// Moves the manager to another window, dropping its old entry first; a null handle just detaches
// it.
void CPaintManagerUI::Init(HWND hwnd) {
    if (hwnd_ != nullptr) UnregisterManager(hwnd_, this);
    hwnd_ = hwnd;
    if (hwnd != nullptr) RegisterManager(hwnd, this);
}

// Top down: a control has its manager and parent before its own children are given theirs.
void AdoptTree(CControlUI* control, CPaintManagerUI* manager, CControlUI* parent) {
    control->SetManager(manager, parent);
    if (auto* container = dynamic_cast<CContainerUI*>(control)) {
        for (int i = 0; i < container->GetCount(); ++i) AdoptTree(container->GetItemAt(i), manager, container);
    }
}

void CPaintManagerUI::AttachDialog(CControlUI* root) {
    // Before the old tree is deleted below, since focus_ may point into it.
    SetFocus(nullptr);
    root_.reset(root);
    if (root != nullptr) AdoptTree(root, this, nullptr);
    // Does nothing while there is no window handle, so a tree attached before Init is laid out by
    // a later call.
    UpdateLayout();
}

void CPaintManagerUI::SetFocus(CControlUI* control) {
    focus_ = control;
    // The desktop is told only whether some control has the focus, not which one.
    if (hwnd_ != nullptr) hostsim::desktop::SetInputFocus(hwnd_, control != nullptr);
}

CControlUI* CPaintManagerUI::FindControl(LPCTSTR name) const { return root_ ? root_->FindControl(name) : nullptr; }

CControlUI* CPaintManagerUI::FindControl(POINT pt) const { return root_ ? root_->FindControlAt(pt) : nullptr; }

void CPaintManagerUI::AddNotifier(INotifyUI* notifier) {
    if (notifier == nullptr) return;
    for (INotifyUI* n : notifiers_) {
        // Added twice, a notifier would get each message twice.
        if (n == notifier) return;
    }
    notifiers_.push_back(notifier);
}

void CPaintManagerUI::SendNotify(CControlUI* sender, LPCTSTR type, WPARAM wParam, LPARAM lParam) {
    TNotifyUI msg;
    msg.sType = type;
    msg.pSender = sender;
    msg.dwTimestamp = static_cast<DWORD>(hostsim::Clock::Get().NowMs());
    msg.wParam = wParam;
    msg.lParam = lParam;
    // The signed low and high halves of lParam: 0x0014000A gives x 10, y 20. It is filled for
    // every message, so it is a position only where the sender packed one.
    msg.ptMouse = POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    // A copy: a notifier may add another while it runs.
    const std::vector<INotifyUI*> notifiers = notifiers_;
    for (INotifyUI* n : notifiers) n->Notify(msg);
}

// On true the manager owns the bitmap and deletes it when it is replaced, removed or the window's
// manager ends; on false it stays the caller's.
bool CPaintManagerUI::AddImage(LPCTSTR name, HBITMAP bitmap, int width, int height, bool alpha, bool shared) {
    (void)alpha;
    (void)shared;  // every image here belongs to its window
    if (name == nullptr || *name == L'\0' || bitmap == nullptr) return false;
    auto it = images_.find(name);
    if (it != images_.end()) {
        // The same handle may be added again under its name, perhaps with a new size; deleting it
        // then would destroy the picture being stored.
        if (it->second.bitmap != bitmap) DeleteObject(it->second.bitmap);
        it->second = ImageInfo{bitmap, width, height};
    } else {
        images_.emplace(name, ImageInfo{bitmap, width, height});
    }
    InvalidateWindow(this);
    return true;
}

bool CPaintManagerUI::RemoveImage(LPCTSTR name, bool shared) {
    (void)shared;
    if (name == nullptr) return false;
    auto it = images_.find(name);
    if (it == images_.end()) return false;
    DeleteObject(it->second.bitmap);
    images_.erase(it);
    InvalidateWindow(this);
    return true;
}

const CPaintManagerUI::ImageInfo* CPaintManagerUI::GetImage(LPCTSTR name) const {
    if (name == nullptr) return nullptr;
    auto it = images_.find(name);
    // Points into images_, so it must not be kept past the entry's removal.
    return it == images_.end() ? nullptr : &it->second;
}

void CPaintManagerUI::UpdateLayout() {
    // inLayout_ stops a layout request raised by SetPos from starting a nested pass.
    if (inLayout_ || !root_ || hwnd_ == nullptr) return;
    RECT client{0, 0, 0, 0};
    if (!GetClientRect(hwnd_, &client)) {
        RECT window{0, 0, 0, 0};
        if (!GetWindowRect(hwnd_, &window)) return;
        // The window rectangle moved to the origin: 100,50,500,350 becomes 0,0,400,300.
        client = RECT{0, 0, window.right - window.left, window.bottom - window.top};
    }
    inLayout_ = true;
    root_->SetPos(client);
    inLayout_ = false;
    InvalidateWindow(this);
}

// ---- UIMainQueue ------------------------------------------------------------------------

UIMainQueue& UIMainQueue::getInstance() {
    static UIMainQueue queue;
    return queue;
}

bool UIMainQueue::dispatch(std::function<void()> fn) {
    if (!fn) return false;
    // Queued for the UI thread; the result says that it was posted, not that it has run.
    hostsim::PostToUi(std::move(fn));
    return true;
}

bool UIMainQueue::isMainThread() const { return hostsim::IsUiThread(); }

// ---- CResourceManager -------------------------------------------------------------------

namespace {
// Atomic, so any thread can read the scale without a lock.
std::atomic<int> g_scalePercent{100};
std::mutex& PathMutex() {
    static std::mutex m;
    return m;
}
std::wstring& ResourcePath() {
    static auto* path = new std::wstring(FromUtf8(DUILIB_DEFAULT_RESOURCE_PATH));  // guarded by PathMutex
    return *path;
}
}  // namespace

CResourceManager* CResourceManager::GetInstance() {
    static CResourceManager instance;
    return &instance;
}

int CResourceManager::Scale(int value) const {
    const int percent = g_scalePercent.load();
    if (percent == 100) return value;  // the common case, and every control's defaults
    // Rounds halves away from zero: 3 at 150 percent is 4.5, giving 5, and -3 gives -5. The
    // product is taken in double, so it cannot overflow an int.
    return static_cast<int>(std::lround(static_cast<double>(value) * percent / 100.0));
}

void CResourceManager::SetScale(int percent) {
    // Zero and negative values are ignored and the old scale stays. Values already scaled are not
    // converted again here.
    if (percent > 0) g_scalePercent.store(percent);
}

int CResourceManager::GetScalePercent() const { return g_scalePercent.load(); }

void CResourceManager::SetResourcePath(const std::wstring& folder) {
    std::lock_guard<std::mutex> lock(PathMutex());
    ResourcePath() = folder;
}

// Returns a copy made under the lock, so a later SetResourcePath cannot change it under the
// caller.
std::wstring CResourceManager::GetResourcePath() const {
    std::lock_guard<std::mutex> lock(PathMutex());
    return ResourcePath();
}

int ScaleDesign(int value) { return CResourceManager::GetInstance()->Scale(value); }

namespace {
std::wstring ResolveAgainst(const std::wstring& skinFile, std::wstring base) {
    std::wstring file = skinFile;
    for (auto& c : file) {
        if (c == L'\\') c = L'/';  // layouts are named the Windows way
    }
    std::filesystem::path p(ToUtf8(file));
    // An absolute name ignores the folder.
    if (p.is_relative()) {
        for (auto& c : base) {
            if (c == L'\\') c = L'/';
        }
        p = std::filesystem::path(ToUtf8(base)) / p;
    }
    // Purely textual: folder "res" and name "skin\..\main.xml" give "res/main.xml", without asking
    // the disk whether either exists or following links.
    return FromUtf8(p.lexically_normal().string());
}

// Every window of a kind resolves the same name against the same folder: each answer is
// kept (a few per host). Guarded by its mutex, a leaf lock.
struct ResolvedPaths {
    std::mutex mutex;
    // The folder is part of the key, so a new resource path needs no clearing: old answers simply
    // stop matching.
    std::map<std::pair<std::wstring, std::wstring>, std::wstring> byNameAndFolder;
};
ResolvedPaths& Resolved() {
    static auto* resolved = new ResolvedPaths();  // lives for the process
    return *resolved;
}
constexpr std::size_t kMaxResolvedPaths = 256;
}  // namespace

std::wstring ResolveSkinPath(const std::wstring& skinFile) {
    // The folder is fetched before the cache's mutex is taken, so neither lock is ever held under
    // the other.
    std::pair<std::wstring, std::wstring> key(skinFile, CResourceManager::GetInstance()->GetResourcePath());
    ResolvedPaths& resolved = Resolved();
    {
        std::lock_guard<std::mutex> lock(resolved.mutex);
        auto it = resolved.byNameAndFolder.find(key);
        if (it != resolved.byNameAndFolder.end()) return it->second;
    }
    // Worked out unlocked. Two threads may both resolve a new name; they get the same answer, and
    // emplace keeps the first.
    std::wstring path = ResolveAgainst(key.first, key.second);
    std::lock_guard<std::mutex> lock(resolved.mutex);
    // When full, everything goes at once; a dropped answer only costs resolving it again.
    if (resolved.byNameAndFolder.size() >= kMaxResolvedPaths) resolved.byNameAndFolder.clear();
    resolved.byNameAndFolder.emplace(std::move(key), path);
    return path;
}

}  // namespace DuiLib
