// The host's side of a session with the plug-in, in process: loads "Velmora.dll" through
// LoadLibraryW, drives it as the real host does (plug-in table, Init/Start/Stop/UnInit),
// plays the phone (inbound messages through the stand-in SDK), the host's IPC client, the
// feature-conflict state, the projection program and the user (hover, leave, click, type
// on the topmost pop-up), and observes only what a host sees: messages sent to the phone,
// IPC messages the plug-in posted, pop-up windows and their controls, message-center tips,
// the clipboard, log lines and message boxes.
//
// The session is the runtime (loading, the clock, delivery, input, what exists now); what
// it keeps of the past (the sends, closed pop-ups, the log) is its recorder's (recorder.h),
// attached with keepRecords.
//
// Used by velmora-host (scripted runs and the live host) and, through tests/support, by the
// tests.
// One Session per process at a time: the stand-in host's controls are process-wide.
// All calls are made from one controlling thread (a test's or the host program's main
// thread), never from the UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostapi/win32.h"
#include "hostlog_control.h"

class TarnPlugin;

namespace velmora {
namespace host {

// log4cplus level values, as the host's logger uses them.
constexpr int kLogDebug = 10000;
constexpr int kLogInfo = 20000;
constexpr int kLogWarn = 30000;
constexpr int kLogError = 40000;

// The plug-in's IPC client id, and the id the host's own client uses by default.
constexpr int kPluginClientId = 0xD60000;
constexpr int kDefaultHostClientId = 0x123;

// The IPC message ids the plug-in understands or answers.
constexpr int kIpcSetSwitch = 0xD60001;
constexpr int kIpcGetSwitch = 0xD60002;
constexpr int kIpcSwitchState = 0xD60003;
constexpr int kIpcMessageCenterState = 0xB0027;

struct SessionOptions {
    // Module name as the host passes it to LoadLibraryW (bare: the host program's folder).
    std::wstring module = L"Velmora.dll";
    // Folder the toolkit resolves layout paths from; "../../res/layout/..." must reach a
    // res/ folder. Empty: the program's data folder (ResourceFolder(), install_layout.h).
    std::wstring resourcePath;
    // The host program's path (GetModuleFileNameW(nullptr)); empty leaves the default: the
    // running program when the modules are beside it, else the module folder's velmora-host.
    std::wstring hostProgramPath;
    bool manualClock = true;
    bool load = true;              // load the module in the constructor
    bool init = true;              // ... create the plug-in and call Init
    bool start = false;            // ... and call Start
    int logThreshold = kLogDebug;  // threshold of the host logger during the session
    bool closeMessageBoxesOnUnload = true;
    int hostClientId = kDefaultHostClientId;
    // Real-time bound of every wait for work on other threads (sends, IPC delivery).
    std::chrono::milliseconds waitBound{5000};
    // Attach a recorder (recorder.h) that keeps everything the host saw (the log, the
    // sends, every pop-up) for a report or a test. A host that runs for days attaches none,
    // so that no memory stays per message and no send is read but once, by the SDK: Log()
    // and Sent() are then empty, WindowHistory() holds the pop-ups that still exist, and
    // only the last few IPC replies are kept.
    bool keepRecords = true;
    // With a recorder: at most this many log lines are kept per delivered message or host
    // action; one WARN line counts those left out. 0: no bound.
    std::size_t logLinesPerMessage = 0;
};

// One message the plug-in handed to Handoff_SendMsg.
struct SentMessage {
    std::uint64_t atMs = 0;   // clock time when it was sent
    std::string text;         // the exact bytes
    nlohmann::json envelope;  // parsed text; null when it is not JSON
    nlohmann::json body;      // parsed "dataContent"; null when absent or not JSON
};

// One IPC message the plug-in posted (or, for IpcReceived, one the host's client got).
struct IpcRecord {
    std::uint64_t atMs = 0;
    int to = -1;
    int from = -1;
    int id = -1;
    int param = -1;
    std::vector<std::uint8_t> bytes;
};

struct ControlSnapshot {
    std::string name;
    std::string className;  // the toolkit's class ("Button", "Label", ...); may be empty
    std::string text;       // UTF-8
    bool visible = false;   // shown: its own flag and every container's are set
    RECT rect{0, 0, 0, 0};  // screen coordinates, as the last layout placed it
};

struct WindowSnapshot {
    HWND hwnd = nullptr;
    std::string className;   // UTF-8
    std::string windowName;  // UTF-8
    RECT rect{0, 0, 0, 0};
    bool visible = false;
    bool topmost = false;
    bool alive = true;  // false once destroyed (history only)
    std::optional<std::uint64_t> createdMs, shownMs, closedMs;
    std::vector<ControlSnapshot> controls;  // named controls; the last seen ones after close
};

// One message-center entry, with what the plug-in set on it.
struct TipRecord {
    std::uint64_t atMs = 0;
    std::string title, description, content, button, buttonSub;  // UTF-8
    int descriptionLevel = 0;
    std::uint64_t closeDelay = 0;
};

struct ClipboardContent {
    unsigned format = 0;        // CF_TEXT
    std::string text;           // up to the first NUL
    std::size_t blockSize = 0;  // GlobalSize of the clipboard block
};

struct LogLine {
    int level = 0;
    std::string message;  // the line's message text, exactly as the appender got it
};

struct MessageBoxInfo {
    std::uint64_t atMs = 0;
    std::string text, caption;  // UTF-8
    bool open = false;
    bool closedByHost = false;  // it was still open when the host closed it (CloseMessageBoxes)
};

class Session {
public:
    // Sets the clock, the resource path, the logger's threshold and recorder, starts the UI
    // thread and resets the stand-in SDK, IPC record, tips and conflict type, then loads and
    // initialises as the options say. To configure a control before Init (a refusing SDK,
    // say), construct with init = false, configure, then call Init().
    explicit Session(SessionOptions options = {});
    // Unloads when still loaded (see Unload).
    virtual ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const SessionOptions& Options() const { return options_; }

    // ---- plug-in lifecycle -------------------------------------------------------------
    // LoadLibraryW of the module, then finds the registered table ("TarnMessageCenter.Velmora")
    // through the plug-in manager's host view and creates the plug-in with its creator.
    bool Load();
    bool Loaded() const;
    HMODULE Module() const;
    TarnPlugin* Plugin() const;  // null before Load or when the table had no creator
    bool Init();                 // false when there is no plug-in
    bool Start();
    bool Stop();
    bool UnInit();
    // Stop and UnInit (when Init was called), drops the plug-in, closes open message boxes
    // when asked, waits for pending sends, then FreeLibrary. Answers whether unloading was
    // clean: FreeLibrary succeeded, the module is gone (GetModuleHandleW) and the shared
    // object left the process. Safe to call twice.
    bool Unload();
    std::optional<bool> UnloadedCleanly() const;  // empty before Unload

    // ---- the phone -----------------------------------------------------------------------
    // The SDK delivers exactly these bytes; returns once the plug-in's callback returned
    // and the UI thread is idle.
    void DeliverRaw(const char* data, int len);
    void DeliverRaw(const std::string& bytes);
    // The envelope of a phone message whose "dataContent" is payloadText (phone::Envelope).
    static std::string Envelope(const std::string& payloadText, const std::string& nodeId = "node-1",
                                const std::string& deviceName = "Phone-1");
    // Delivers Envelope(payload) (a JSON value is serialised, a string is taken as it is).
    void Deliver(const nlohmann::json& payload, const std::string& nodeId = "node-1",
                 const std::string& deviceName = "Phone-1");
    void DeliverText(const std::string& payloadText, const std::string& nodeId = "node-1",
                     const std::string& deviceName = "Phone-1");

    // Every message sent to the phone so far, in the order the SDK got them (the recorder's;
    // empty without keepRecords).
    std::vector<SentMessage> Sent() const;
    // Waits (real time, options().waitBound) until at least n messages were sent (counted
    // with or without keepRecords).
    bool WaitSent(std::size_t n) const;

    // ---- the host's IPC ------------------------------------------------------------------
    // The host's client (options().hostClientId) posts {id, bytes} to the plug-in's client
    // and returns once it was delivered (the plug-in's callback returned).
    bool SendIpc(int messageId, const std::vector<std::uint8_t>& bytes, int param = 0);
    // The same from another host client id (a client of that id is made on first use).
    bool SendIpcFrom(int fromClientId, int messageId, const std::vector<std::uint8_t>& bytes, int param = 0);
    // Text payload, with its NUL counted in the length when nul is true.
    bool SendIpcText(int messageId, const std::string& text, bool nul = true);
    // Every IPC message the plug-in posted, oldest first.
    std::vector<IpcRecord> IpcSent() const;
    // Switch-state replies that reached the host's clients, oldest first (without
    // keepRecords the last few), and how many came in all.
    std::vector<IpcRecord> IpcReceived() const;
    std::size_t IpcReceivedCount() const;
    // Waits until IpcReceivedCount() is at least n.
    bool WaitIpcReceived(std::size_t n) const;

    // ---- no-disturb inputs -----------------------------------------------------------------
    void SetConflictType(int type);
    // A real process named "ProjectionView.exe" (a copy of /bin/sleep in a temp folder). Every
    // process of the user sees it while it runs, so tests that depend on its absence can
    // be disturbed by a concurrent test that starts it. It dies with the host.
    bool StartProjection();
    void StopProjection();
    bool ProjectionRunning() const;

    // ---- the clock -----------------------------------------------------------------------
    std::uint64_t NowMs() const;
    // Manual clock: moves time on by ms (due work runs), then Settle().
    void Advance(std::uint64_t ms);
    // Advances until nothing is pending or maxMs passed; answers the time that passed.
    std::uint64_t RunUntilIdle(std::uint64_t maxMs);
    // Waits until the UI thread is idle and every send the plug-in started has reached the
    // SDK (bounded by waitBound). A send the plug-in hands to a thread of its own is known
    // by its announcement (its "Sending message" line, so only at WARN or below) and has
    // arrived once the SDK counts it.
    void Settle();

    // ---- windows -------------------------------------------------------------------------
    // Existing pop-ups (class name starting with "Notification"), bottom of the z-order first.
    std::vector<WindowSnapshot> Popups() const;
    std::vector<WindowSnapshot> VisiblePopups() const;
    // The visible pop-up highest in the z-order.
    std::optional<WindowSnapshot> TopmostPopup() const;
    // Every pop-up seen during the session, created order, with its times (the recorder's;
    // without keepRecords, the pop-ups that exist now).
    std::vector<WindowSnapshot> WindowHistory() const;
    // Named controls of a window (snapshot taken on the UI thread).
    std::vector<ControlSnapshot> Controls(HWND hwnd) const;
    // One named control of the topmost pop-up.
    std::optional<ControlSnapshot> TopmostControl(const std::string& name) const;
    // Input on the topmost visible pop-up; false when there is none (or no such visible
    // control). A click lands on the middle of the control.
    // Each returns after the message was handled and the UI thread is idle.
    bool Hover();
    bool Leave();
    bool Click(const std::string& controlName);
    bool Type(const std::string& controlName, const std::string& text);
    // The desktop rendered to a PNG file.
    bool Snapshot(const std::string& path) const;

    // ---- other observations ---------------------------------------------------------------
    std::vector<MessageBoxInfo> MessageBoxes() const;
    int CloseMessageBoxes();
    std::vector<TipRecord> Tips() const;
    // CF_TEXT on the clipboard, read through the Win32 calls; empty when none.
    std::optional<ClipboardContent> Clipboard() const;

    std::vector<LogLine> Log() const;
    // Hands the lines of Log() to read, oldest first, without copying the record. read may
    // share them with threads of its own, but neither it nor they may log: lines logged
    // meanwhile wait for it.
    void ReadLog(const std::function<void(const std::vector<hostlog::LogRecord>&)>& read) const;
    void ClearLog();
    // Lines whose message contains text (at that level, or any level when level is 0).
    std::vector<LogLine> FindLog(const std::string& text, int level = 0) const;
    bool HasLog(const std::string& text, int level = 0) const;
    // Waits (real time, waitBound) for a line containing text, for lines that threads of
    // the module write after the call that caused them returned (a send's result line).
    bool WaitLog(const std::string& text, int level = 0) const;
    // True when lines containing each text appear in this order (others may lie between).
    bool LogInOrder(const std::vector<std::string>& texts) const;

private:
    struct Impl;
    SessionOptions options_;
    std::unique_ptr<Impl> impl_;  // Owned.
};

// UTF-8 <-> wide, for tests and reports.
std::string Narrow(const std::wstring& text);
std::wstring Widen(const std::string& text);

}  // namespace host
}  // namespace velmora
