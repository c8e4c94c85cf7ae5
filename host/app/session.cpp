// The in-process host session: see velmora_host/session.h.
#include "velmora_host/session.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include <log4cplus/logger.h>

#include "hostapi/duilib.h"
#include "hostapi/host_log.h"
#include "hostapi/ipc_message.h"
#include "hostapi/tarn_plugin.h"
#include "hostapi/util.h"
#include "hostapi/win32.h"
#include "hostsim/clock.h"
#include "hostsim/desktop.h"
#include "winapi_control.h"
#include "hostsim/ui_thread.h"
#include "duilib_control.h"
#include "farlink_control.h"
#include "hostlog_control.h"
#include "ipcmessage_control.h"
#include "pluginsmanager_control.h"
#include "tandrel_control.h"
#include "tips_control.h"
#include "velmora_wire/wire.h"
#include "velmora_host/install_layout.h"
#include "velmora_host/recorder.h"

namespace velmora {
namespace host {

std::string Narrow(const std::wstring& text) { return DE::UnicodeToUTF8(text); }
std::wstring Widen(const std::string& text) { return DE::UTF8ToUnicode(text); }

namespace {

constexpr const char* kPluginName = "TarnMessageCenter.Velmora";
constexpr const char* kSendStarted = "[Velmora] Sending message{";
constexpr const char* kMirrorLaunch = "[Velmora] start to launch mirror";
// The plug-in refuses the work when no thread can be started for it.
constexpr const char* kSendRefused = "[Velmora] failed to start a send thread";
constexpr const char* kMirrorRefused = "[Velmora] failed to start the mirror message box thread";
// Message-center entries a host that keeps no records still shows (ctl tips).
constexpr std::size_t kTipsKeptLive = 100;

bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool IsPopupClass(const std::wstring& className) { return StartsWith(className, L"Notification"); }

// Waits for pred with a real-time bound, polling: the work waited for runs on threads
// the host does not own (send threads, the IPC delivery thread).
template <typename Pred>
bool WaitFor(std::chrono::milliseconds bound, Pred pred) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmora-host-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        return {};
    }
    return buffer.data();
}

// Threads of this process, or -1.
int ThreadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::atoi(line.c_str() + 8);
        }
    }
    return -1;
}

bool CopyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!in || !out) {
        return false;
    }
    out << in.rdbuf();
    out.close();
    return out.good() && chmod(to.c_str(), 0755) == 0;
}

// What the host's IPC clients received, in arrival order.
struct IpcInbox {
    // Without keepAll only the last few are kept: a live host answers one request at a time.
    static constexpr std::size_t kKeptWhenBounded = 16;
    mutable std::mutex mutex;  // guards records, total; delivery threads append
    std::deque<IpcRecord> records;
    std::size_t total = 0;
    bool keepAll = true;
};

// One of the host's own IPC clients: keeps what the plug-in answers.
class HostIpcClient : public IPCMessageClient {
public:
    HostIpcClient(int clientId, IpcInbox* inbox) : IPCMessageClient(clientId, false, false), inbox_(inbox) {
        RegisterMessageCallback(kIpcSwitchState, [this](TagIPCMessageItem& item) { Record(item); });
    }
    ~HostIpcClient() override { UnRegisterMessageCallbackAll(); }

private:
    void Record(const TagIPCMessageItem& item) {
        IpcRecord record;
        record.atMs = hostsim::Clock::Get().NowMs();
        record.to = item.targetId;
        record.from = item.sourceId;
        record.id = item.messageId;
        record.param = item.messageParam;
        if (item.data && item.dataLength > 0) {
            record.bytes.assign(item.data, item.data + item.dataLength);
        }
        std::lock_guard<std::mutex> lock(inbox_->mutex);
        ++inbox_->total;
        inbox_->records.push_back(std::move(record));
        if (!inbox_->keepAll && inbox_->records.size() > IpcInbox::kKeptWhenBounded) {
            inbox_->records.pop_front();
        }
    }

    IpcInbox* inbox_;  // Unowned; the session's, outlives every client.
};

}  // namespace

struct Session::Impl {
    HMODULE module = nullptr;
    std::string modulePath;  // the shared object's file, to check it left the process
    std::shared_ptr<TarnPlugin> plugin;
    bool initCalled = false;
    std::optional<bool> unloadedCleanly;

    log4cplus::LogLevel previousThreshold = log4cplus::DEBUG_LOG_LEVEL;
    HMODULE pluginsManager = nullptr;  // the host's own reference to its plug-in manager

    IpcInbox inbox;
    // The host's IPC clients by id; made on first use, dropped at unload.
    std::map<int, std::unique_ptr<HostIpcClient>> ipc;
    HostIpcClient* Client(int id) {
        if (id == kPluginClientId) {
            return nullptr;  // the plug-in's own id is not the host's to take
        }
        std::unique_ptr<HostIpcClient>& client = ipc[id];
        if (!client) {
            client = std::make_unique<HostIpcClient>(id, &inbox);
        }
        return client.get();
    }
    std::vector<IpcRecord> Received() const {
        std::lock_guard<std::mutex> lock(inbox.mutex);
        return std::vector<IpcRecord>(inbox.records.begin(), inbox.records.end());
    }
    std::size_t ReceivedCount() const {
        std::lock_guard<std::mutex> lock(inbox.mutex);
        return inbox.total;
    }

    std::vector<HWND> boxesClosedByHost;

    std::string tempDir;
    pid_t projection = -1;

    // When each existing pop-up was created and first shown; the listener runs on the UI
    // thread. Closed pop-ups are the recorder's to keep.
    struct LiveTimes {
        std::optional<std::uint64_t> createdMs, shownMs;
    };
    mutable std::mutex windowsMutex;  // guards live
    std::map<HWND, LiveTimes> live;
    int listenerId = -1;

    // What is kept for a report or a test; none in a host that runs for days.
    std::unique_ptr<Recorder> recorder;
    std::size_t boxBaseline = 0;  // message boxes shown before the session
    // The plug-in's announcements of work it hands to a thread of its own (see Settle):
    // watched, so counting costs nothing per action.
    int sendsStarted = -1, sendsRefused = -1, mirrorLaunches = -1, mirrorsRefused = -1;

    void InstallLogRecorder(int threshold, bool keep);
    void RemoveLogRecorder();
    void InstallIpcRecorder();
    void WatchWindows();
    // A message is delivered or the host acts: a new span for the recorder's log bound.
    void BeginSpan() {
        if (recorder) {
            recorder->BeginSpan();
        }
    }
    void OnWindowEvent(const hostsim::desktop::Event& event, const hostsim::desktop::WindowInfo& info);

    static std::vector<LogLine> LogLines() {
        std::vector<LogLine> lines;
        hostlog::ReadRecords([&](const std::vector<hostlog::LogRecord>& records) {
            lines.reserve(records.size());
            for (const hostlog::LogRecord& r : records) {
                lines.push_back(LogLine{static_cast<int>(r.level), r.message});
            }
        });
        return lines;
    }
    // The SDK's count: the session reset it at its start.
    static std::size_t SentCount() { return farlink::SentCount(); }
    // Sends the plug-in started: it logs each before its send thread runs, and refuses
    // with its own line the ones it could start no thread for.
    static std::size_t Started(int started, int refused) {
        const std::size_t all = hostlog::WatchedCount(started);
        return all - std::min(all, hostlog::WatchedCount(refused));
    }
    // Every send the plug-in started reached the SDK, and every message box it asked for
    // (logged before its thread shows it) is up.
    bool SendsAndBoxesArrived() const {
        return SentCount() >= Started(sendsStarted, sendsRefused) &&
               hostsim::MessageBoxes().size() >= boxBaseline + Started(mirrorLaunches, mirrorsRefused);
    }
};

// ---- the session's observers, one installer each ------------------------------------------

namespace {

// The stand-in world the plug-in runs in: its clock, the host program's path, the
// toolkit's resource folder and the UI thread.
void SetUpWorld(const SessionOptions& options) {
    hostsim::Clock::Get().SetManual(options.manualClock);
    std::wstring hostProgramPath = options.hostProgramPath;
    if (hostProgramPath.empty() && ModuleFolder() != ProgramFolder()) {
        // Installed, the modules are in lib/velmora: the plug-in sees its host there, beside
        // them, as the host program stands beside its modules on the real system.
        hostProgramPath = Widen(ModuleFolder() + "/velmora-host");
    }
    if (!hostProgramPath.empty()) {
        hostsim::SetHostProgramPath(hostProgramPath);
    }
    DuiLib::CResourceManager::GetInstance()->SetResourcePath(options.resourcePath.empty() ? Widen(ResourceFolder())
                                                                                          : options.resourcePath);
    hostsim::StartUiThread();
}

}  // namespace

void Session::Impl::InstallLogRecorder(int threshold, bool keep) {
    previousThreshold = hostlog::Threshold();
    hostlog::SetThreshold(static_cast<log4cplus::LogLevel>(threshold));
    hostlog::SetKeepRecords(keep);
    hostlog::InstallRecorder();
    sendsStarted = hostlog::WatchLines(kSendStarted);
    sendsRefused = hostlog::WatchLines(kSendRefused);
    mirrorLaunches = hostlog::WatchLines(kMirrorLaunch);
    mirrorsRefused = hostlog::WatchLines(kMirrorRefused);
    boxBaseline = hostsim::MessageBoxes().size();
}

void Session::Impl::RemoveLogRecorder() {
    for (const int watch : {sendsStarted, sendsRefused, mirrorLaunches, mirrorsRefused}) {
        hostlog::StopWatching(watch);
    }
    hostlog::RemoveRecorder();
    hostlog::SetKeepRecords(true);
    hostlog::SetThreshold(previousThreshold);
}

void Session::Impl::InstallIpcRecorder() {
    hostsim::ipc::ClearPostedMessages();
    hostsim::ipc::SetTimeSource([] { return hostsim::Clock::Get().NowMs(); });
}

namespace {

// No conflict, no tips: what a host starts with.
void ResetHostInputs(bool keepRecords) {
    hostsim::tips::SetShownTipsLimit(keepRecords ? SIZE_MAX : kTipsKeptLive);
    hostsim::tandrel::SetConflictType(ConflictMgr::CONFLICT_TYPE_NONE);
    hostsim::tips::ClearShownTips();
    hostsim::tips::SetCreateTipsFails(false);
    hostsim::tips::SetTimeSource([] { return hostsim::Clock::Get().NowMs(); });
}

}  // namespace

void Session::Impl::WatchWindows() {
    listenerId =
        hostsim::desktop::AddListener([this](const hostsim::desktop::Event& event,
                                             const hostsim::desktop::WindowInfo& info) { OnWindowEvent(event, info); });
}

// The UI thread calls this for every window.
void Session::Impl::OnWindowEvent(const hostsim::desktop::Event& event, const hostsim::desktop::WindowInfo& info) {
    using hostsim::desktop::EventKind;
    if ((event.kind != EventKind::Created && event.kind != EventKind::Shown && event.kind != EventKind::Destroyed) ||
        !IsPopupClass(info.className)) {
        return;
    }
    std::lock_guard<std::mutex> lock(windowsMutex);
    if (event.kind == EventKind::Destroyed) {
        live.erase(event.hwnd);
        return;
    }
    LiveTimes& times = live[event.hwnd];
    if (event.kind == EventKind::Created) {
        times.createdMs = event.atMs;
    } else if (!times.shownMs) {
        times.shownMs = event.atMs;
    }
}

Session::Session(SessionOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
    SetUpWorld(options_);
    impl_->inbox.keepAll = options_.keepRecords;
    impl_->InstallLogRecorder(options_.logThreshold, options_.keepRecords);
    impl_->InstallIpcRecorder();
    farlink::Reset();
    if (options_.keepRecords) {
        impl_->recorder = std::make_unique<Recorder>(options_.logLinesPerMessage);
    }
    ResetHostInputs(options_.keepRecords);
    impl_->WatchWindows();
    if (options_.load && Load() && options_.init) {
        Init();
        if (options_.start) {
            Start();
        }
    }
}

Session::~Session() {
    Unload();
    StopProjection();
    if (impl_->listenerId >= 0) {
        hostsim::desktop::RemoveListener(impl_->listenerId);
    }
    impl_->recorder.reset();
    hostsim::ipc::SetTimeSource(nullptr);
    hostsim::tips::SetTimeSource(nullptr);
    hostsim::tips::SetShownTipsLimit(SIZE_MAX);
    impl_->RemoveLogRecorder();
    if (!impl_->tempDir.empty()) {
        std::remove((impl_->tempDir + "/ProjectionView.exe").c_str());
        rmdir(impl_->tempDir.c_str());
    }
}

// ---- plug-in lifecycle ---------------------------------------------------------------------

bool Session::Load() {
    if (impl_->module) {
        return true;
    }
    impl_->Client(options_.hostClientId);
    // The host runs with its plug-in manager loaded; the module registers with it.
    if (!impl_->pluginsManager) {
        impl_->pluginsManager = LoadLibraryW(L"TarnPluginsManager.dll");
    }
    impl_->module = LoadLibraryW(options_.module.c_str());
    if (!impl_->module) {
        return false;
    }
    impl_->unloadedCleanly.reset();
    impl_->initCalled = false;
    wchar_t path[MAX_PATH] = {0};
    if (GetModuleFileNameW(impl_->module, path, MAX_PATH) > 0) {
        impl_->modulePath = Narrow(path);
    }
    impl_->plugin = pluginsmanager::CreatePlugin(kPluginName);
    return true;
}

bool Session::Loaded() const { return impl_->module != nullptr; }
HMODULE Session::Module() const { return impl_->module; }
TarnPlugin* Session::Plugin() const { return impl_->plugin.get(); }

bool Session::Init() {
    if (!impl_->plugin) {
        return false;
    }
    impl_->initCalled = true;
    const bool ok = impl_->plugin->Init(nullptr);
    Settle();
    return ok;
}

bool Session::Start() {
    if (!impl_->plugin) {
        return false;
    }
    return impl_->plugin->Start();
}

bool Session::Stop() { return impl_->plugin ? impl_->plugin->Stop() : false; }
bool Session::UnInit() { return impl_->plugin ? impl_->plugin->UnInit() : false; }

bool Session::Unload() {
    if (!impl_->module) {
        return impl_->unloadedCleanly.value_or(false);
    }
    Settle();
    if (impl_->plugin) {
        if (impl_->initCalled) {
            impl_->plugin->Stop();
            impl_->plugin->UnInit();
        }
        impl_->plugin.reset();
    }
    if (options_.closeMessageBoxesOnUnload) {
        CloseMessageBoxes();
    }
    // The host is going away: sends held back by a test go on now, so that no send thread
    // is still inside the module when it is unmapped.
    farlink::ReleaseSends();
    Settle();
    farlink::WaitNoSendsInFlight(options_.waitBound);
    const BOOL freed = FreeLibrary(impl_->module);
    impl_->module = nullptr;
    bool clean = freed != FALSE && GetModuleHandleW(options_.module.c_str()) == nullptr;
    if (clean && !impl_->modulePath.empty()) {
        void* still = dlopen(impl_->modulePath.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (still) {
            dlclose(still);
            clean = false;
        }
    }
    impl_->unloadedCleanly = clean;
    impl_->ipc.clear();
    if (impl_->pluginsManager) {
        FreeLibrary(impl_->pluginsManager);
        impl_->pluginsManager = nullptr;
    }
    return clean;
}

std::optional<bool> Session::UnloadedCleanly() const { return impl_->unloadedCleanly; }

// ---- the phone -------------------------------------------------------------------------------

void Session::DeliverRaw(const char* data, int len) {
    impl_->BeginSpan();
    farlink::DeliverSync(data, len);
    Settle();
}

void Session::DeliverRaw(const std::string& bytes) { DeliverRaw(bytes.data(), static_cast<int>(bytes.size())); }

std::string Session::Envelope(const std::string& payloadText, const std::string& nodeId,
                              const std::string& deviceName) {
    return phone::Envelope(payloadText, nodeId, deviceName);
}

void Session::Deliver(const nlohmann::json& payload, const std::string& nodeId, const std::string& deviceName) {
    DeliverRaw(phone::Envelope(phone::PayloadText(payload), nodeId, deviceName));
}

void Session::DeliverText(const std::string& payloadText, const std::string& nodeId, const std::string& deviceName) {
    DeliverRaw(phone::Envelope(payloadText, nodeId, deviceName));
}

std::vector<SentMessage> Session::Sent() const {
    return impl_->recorder ? impl_->recorder->Sent() : std::vector<SentMessage>();
}

bool Session::WaitSent(std::size_t n) const {
    return WaitFor(options_.waitBound, [&] { return impl_->SentCount() >= n; });
}

// ---- IPC -------------------------------------------------------------------------------------

bool Session::SendIpc(int messageId, const std::vector<std::uint8_t>& bytes, int param) {
    return SendIpcFrom(options_.hostClientId, messageId, bytes, param);
}

bool Session::SendIpcFrom(int fromClientId, int messageId, const std::vector<std::uint8_t>& bytes, int param) {
    HostIpcClient* client = impl_->Client(fromClientId);
    if (!client) {
        return false;
    }
    impl_->BeginSpan();
    if (messageId == kIpcMessageCenterState && !bytes.empty()) {
        // The message center's state as the host shows it: the tips record it.
        hostsim::tips::SetCenterOpen(bytes[0] != 0);
    }
    std::vector<char> payload(bytes.begin(), bytes.end());
    TagIPCMessageItem item;
    item.targetId = kPluginClientId;
    item.sourceId = fromClientId;
    item.messageId = messageId;
    item.messageParam = param;
    item.reserved1 = 0;
    item.dataLength = static_cast<std::int32_t>(payload.size());
    item.data = payload.empty() ? nullptr : payload.data();
    const bool ok = client->PostIPCMessage(item);
    hostsim::ipc::WaitUntilDelivered(kPluginClientId, options_.waitBound);
    Settle();
    return ok;
}

bool Session::SendIpcText(int messageId, const std::string& text, bool nul) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    if (nul) {
        bytes.push_back(0);
    }
    return SendIpc(messageId, bytes);
}

std::vector<IpcRecord> Session::IpcSent() const {
    std::vector<IpcRecord> result;
    for (const hostsim::ipc::PostedMessage& m : hostsim::ipc::PostedMessages()) {
        if (m.sourceId != kPluginClientId) {
            continue;
        }
        result.push_back(IpcRecord{m.atMs, m.targetId, m.sourceId, m.messageId, m.messageParam, m.bytes});
    }
    return result;
}

std::vector<IpcRecord> Session::IpcReceived() const { return impl_->Received(); }

std::size_t Session::IpcReceivedCount() const { return impl_->ReceivedCount(); }

bool Session::WaitIpcReceived(std::size_t n) const {
    return WaitFor(options_.waitBound, [&] { return IpcReceivedCount() >= n; });
}

// ---- no-disturb inputs -----------------------------------------------------------------------

void Session::SetConflictType(int type) {
    hostsim::tandrel::SetConflictType(static_cast<ConflictMgr::CONFLICT_TYPE>(type));
}

bool Session::StartProjection() {
    if (impl_->projection > 0) {
        return true;
    }
    if (impl_->tempDir.empty()) {
        impl_->tempDir = TempDir();
        if (impl_->tempDir.empty()) {
            return false;
        }
    }
    const std::string exe = impl_->tempDir + "/ProjectionView.exe";
    if (access(exe.c_str(), X_OK) != 0 && !CopyFile("/bin/sleep", exe)) {
        return false;
    }
    char arg0[] = "ProjectionView.exe";
    char arg1[] = "3600";
    char* argv[] = {arg0, arg1, nullptr};
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        // It must not outlive a host that dies without stopping it: other processes would
        // see a projection running. Only async-signal-safe calls before exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        execv(exe.c_str(), argv);
        _exit(127);
    }
    impl_->projection = pid;
    // It counts as running once its image is the copy (not the host's own fork).
    WaitFor(options_.waitBound, [] { return DE::IsProcessExists(L"ProjectionView.exe") != 0; });
    return true;
}

void Session::StopProjection() {
    if (impl_->projection <= 0) {
        return;
    }
    kill(impl_->projection, SIGKILL);
    int status = 0;
    waitpid(impl_->projection, &status, 0);
    impl_->projection = -1;
}

bool Session::ProjectionRunning() const { return impl_->projection > 0; }

// ---- the clock -------------------------------------------------------------------------------

std::uint64_t Session::NowMs() const { return hostsim::Clock::Get().NowMs(); }

void Session::Advance(std::uint64_t ms) {
    impl_->BeginSpan();
    hostsim::Clock::Get().Advance(ms);
    Settle();
}

std::uint64_t Session::RunUntilIdle(std::uint64_t maxMs) {
    impl_->BeginSpan();
    const std::uint64_t passed = hostsim::Clock::Get().RunUntilIdle(maxMs);
    Settle();
    return passed;
}

void Session::Settle() {
    hostsim::ipc::WaitUntilAllDelivered(options_.waitBound);
    hostsim::WaitUiIdle();
    if (!options_.keepRecords) {
        hostsim::ipc::ClearPostedMessages();  // the IPC library keeps a copy of every post
    }
    // The plug-in logs each send before its thread starts; wait until the SDK got each one
    // (a send held back by a test counts as got: it is captured before it waits).
    if (options_.logThreshold <= kLogWarn) {
        WaitFor(options_.waitBound, [this] { return impl_->SendsAndBoxesArrived(); });
        hostsim::WaitUiIdle();
    }
    // The recorder remembers the last controls of every pop-up that still exists, for when
    // it is gone.
    if (impl_->recorder) {
        for (WindowSnapshot& w : Popups()) {
            w.controls = Controls(w.hwnd);
            impl_->recorder->LastSeen(std::move(w));
        }
    }
}

// ---- windows ---------------------------------------------------------------------------------

std::vector<WindowSnapshot> Session::Popups() const {
    std::vector<WindowSnapshot> result;
    for (const hostsim::desktop::WindowInfo& info : hostsim::desktop::Windows()) {
        if (!IsPopupClass(info.className)) {
            continue;
        }
        WindowSnapshot w;
        w.hwnd = info.hwnd;
        w.className = Narrow(info.className);
        w.windowName = Narrow(info.text);
        w.rect = info.rect;
        w.visible = info.visible;
        w.topmost = info.topmost;
        {
            std::lock_guard<std::mutex> lock(impl_->windowsMutex);
            auto it = impl_->live.find(info.hwnd);
            if (it != impl_->live.end()) {
                w.createdMs = it->second.createdMs;
                w.shownMs = it->second.shownMs;
            }
        }
        result.push_back(std::move(w));
    }
    return result;
}

std::vector<WindowSnapshot> Session::VisiblePopups() const {
    std::vector<WindowSnapshot> all = Popups();
    all.erase(std::remove_if(all.begin(), all.end(), [](const WindowSnapshot& w) { return !w.visible; }), all.end());
    return all;
}

std::optional<WindowSnapshot> Session::TopmostPopup() const {
    std::vector<WindowSnapshot> visible = VisiblePopups();
    if (visible.empty()) {
        return std::nullopt;
    }
    WindowSnapshot top = visible.back();
    top.controls = Controls(top.hwnd);
    return top;
}

std::vector<WindowSnapshot> Session::WindowHistory() const {
    return impl_->recorder ? impl_->recorder->WindowHistory() : Popups();
}

std::vector<ControlSnapshot> Session::Controls(HWND hwnd) const {
    std::vector<ControlSnapshot> result;
    for (const duilib_testing::ControlInfo& c : duilib_testing::NamedControls(hwnd)) {
        result.push_back(ControlSnapshot{Narrow(c.name), Narrow(c.className), Narrow(c.text), c.shown, c.rect});
    }
    return result;
}

std::optional<ControlSnapshot> Session::TopmostControl(const std::string& name) const {
    std::optional<WindowSnapshot> top = TopmostPopup();
    if (!top) {
        return std::nullopt;
    }
    for (const ControlSnapshot& c : top->controls) {
        if (c.name == name) {
            return c;
        }
    }
    return std::nullopt;
}

bool Session::Hover() {
    std::optional<WindowSnapshot> top = TopmostPopup();
    if (!top) {
        return false;
    }
    impl_->BeginSpan();
    hostsim::desktop::Hover(top->hwnd);
    Settle();
    return true;
}

bool Session::Leave() {
    std::optional<WindowSnapshot> top = TopmostPopup();
    if (!top) {
        return false;
    }
    impl_->BeginSpan();
    hostsim::desktop::Leave(top->hwnd);
    Settle();
    return true;
}

bool Session::Click(const std::string& controlName) {
    std::optional<WindowSnapshot> top = TopmostPopup();
    if (!top) {
        return false;
    }
    impl_->BeginSpan();
    const bool ok = duilib_testing::ClickControl(top->hwnd, Widen(controlName));
    Settle();
    return ok;
}

bool Session::Type(const std::string& controlName, const std::string& text) {
    std::optional<WindowSnapshot> top = TopmostPopup();
    if (!top) {
        return false;
    }
    impl_->BeginSpan();
    const bool ok = duilib_testing::TypeIntoControl(top->hwnd, Widen(controlName), Widen(text));
    Settle();
    return ok;
}

bool Session::Snapshot(const std::string& path) const { return hostsim::desktop::RenderToPng(path); }

// ---- other observations ------------------------------------------------------------------------

std::vector<MessageBoxInfo> Session::MessageBoxes() const {
    std::vector<MessageBoxInfo> result;
    for (const hostsim::MessageBoxRecord& r : hostsim::MessageBoxes()) {
        const bool byHost = std::find(impl_->boxesClosedByHost.begin(), impl_->boxesClosedByHost.end(), r.hwnd) !=
                            impl_->boxesClosedByHost.end();
        result.push_back(MessageBoxInfo{r.atMs, Narrow(r.text), Narrow(r.caption), r.open, byHost});
    }
    return result;
}

int Session::CloseMessageBoxes() {
    // A message box blocks a thread of the module; once closed, that thread runs the rest of
    // the module's code and ends. Wait for it to end, so the module may be unloaded.
    for (const hostsim::MessageBoxRecord& r : hostsim::MessageBoxes()) {
        if (r.open) {
            impl_->boxesClosedByHost.push_back(r.hwnd);
        }
    }
    const int before = ThreadCount();
    const int closed = hostsim::CloseAllMessageBoxes();
    if (closed > 0 && before > 0) {
        WaitFor(options_.waitBound, [&] { return ThreadCount() <= before - closed; });
    }
    return closed;
}

std::vector<TipRecord> Session::Tips() const {
    std::vector<TipRecord> result;
    for (const hostsim::tips::TipsEntry& e : hostsim::tips::ShownTips()) {
        TipRecord t;
        t.atMs = e.atMs;
        t.title = Narrow(e.title);
        t.description = Narrow(e.description);
        t.descriptionLevel = e.descriptionLevel;
        t.content = Narrow(e.content);
        t.button = Narrow(e.buttonText);
        t.buttonSub = Narrow(e.buttonSubText);
        t.closeDelay = e.closeDelayMs;
        result.push_back(std::move(t));
    }
    return result;
}

std::optional<ClipboardContent> Session::Clipboard() const {
    if (!OpenClipboard(nullptr)) {
        return std::nullopt;
    }
    std::optional<ClipboardContent> result;
    if (HANDLE data = GetClipboardData(CF_TEXT)) {
        const SIZE_T size = GlobalSize(data);
        if (const char* text = static_cast<const char*>(GlobalLock(data))) {
            ClipboardContent content;
            content.format = CF_TEXT;
            content.blockSize = size;
            content.text.assign(text, strnlen(text, size));
            GlobalUnlock(data);
            result = std::move(content);
        }
    }
    CloseClipboard();
    return result;
}

std::vector<LogLine> Session::Log() const { return impl_->LogLines(); }

void Session::ReadLog(const std::function<void(const std::vector<hostlog::LogRecord>&)>& read) const {
    hostlog::ReadRecords(read);
}

void Session::ClearLog() {
    // Settle first, so that lines of work already under way are in before the clear.
    Settle();
    hostlog::ClearRecords();
}

std::vector<LogLine> Session::FindLog(const std::string& text, int level) const {
    std::vector<LogLine> result;
    for (const LogLine& line : Log()) {
        if ((level == 0 || line.level == level) && line.message.find(text) != std::string::npos) {
            result.push_back(line);
        }
    }
    return result;
}

bool Session::HasLog(const std::string& text, int level) const { return !FindLog(text, level).empty(); }

bool Session::WaitLog(const std::string& text, int level) const {
    return hostlog::WaitForLine(
        [&](const hostlog::LogRecord& r) {
            return (level == 0 || static_cast<int>(r.level) == level) && r.message.find(text) != std::string::npos;
        },
        options_.waitBound);
}

bool Session::LogInOrder(const std::vector<std::string>& texts) const {
    std::size_t next = 0;
    for (const LogLine& line : Log()) {
        if (next < texts.size() && line.message.find(texts[next]) != std::string::npos) {
            ++next;
        }
    }
    return next == texts.size();
}

}  // namespace host
}  // namespace velmora
