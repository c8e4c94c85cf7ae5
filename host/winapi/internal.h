// Pieces the files of the stand-in Win32 library share with each other, and nobody else.
//
// Lock order of the library. A lock is only ever held while taking one listed after it
// on the same line; every other lock is a leaf, held while calling nothing that locks:
//   Clock advanceMutex -> Clock::Impl::mutex
//   Timers::mutex      -> Clock::Impl::mutex                  (timers.cpp)
//   Desktop::mutex     -> Clock::Impl::mutex                  (windows.cpp, event times)
//   Boxes::mutex       -> Clock::Impl::mutex                  (message_box.cpp)
//   Clipboard::mutex   -> GlobalMemory::mutex                 (clipboard.cpp)
//   HGlobalStream lock -> GlobalMemory::mutex                 (stream.cpp)
//   Worker stopMutex_  -> Worker mutex_                       (ui_thread.cpp)
// Leaves: Clock::Impl::mutex, GlobalMemory::mutex, GdiBitmaps::mutex, the stream
// registry, Desktop::listenerMutex, BoxLoop's and Worker's queue locks. Waiting (Advance
// for its tasks, Cancel for a running task, SendMessageW for another thread's loop) is
// only ever done with none of these held, except Advance's own advanceMutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostapi/win32.h"
#include "hostsim/desktop.h"

namespace hostsim {
namespace internal {

// A thread that runs posted functions in order: the thread whose messages a window gets.
class Loop {
public:
    virtual ~Loop() = default;
    // Queues fn; false when the loop no longer runs (fn is then dropped).
    virtual bool Post(std::function<void()> fn) = 0;
    // True on the thread that runs this loop.
    virtual bool IsCurrent() const = 0;
};

// A loop with its own thread: the UI thread and the multimedia-timer thread. The thread
// starts on the first post and again after Stop() on a later post.
class Worker : public Loop {
public:
    explicit Worker(const char* name) : name_(name) {}
    bool Post(std::function<void()> fn) override;
    bool IsCurrent() const override;
    void Start();
    // Queue empty and nothing running. Returns at once on the worker's own thread.
    void WaitIdle();
    // Drains the queue and joins the thread; ignored on the worker's own thread.
    void Stop();
    // On the worker's own thread only: runs queued functions here until done() answers
    // true (tested after each one). A modal loop, such as a message box on the UI thread.
    void RunNestedUntil(const std::function<bool()>& done);

private:
    void StartLocked();
    void Main();

    const char* name_;
    std::mutex stopMutex_;  // serialises Stop(); taken before mutex_
    std::mutex mutex_;      // guards everything below
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    int running_ = 0;  // functions running now (more than one in a nested loop)
    bool threadRunning_ = false;
    bool stop_ = false;
    bool stopping_ = false;
    std::thread thread_;                    // touched only by StartLocked and Stop
    std::atomic<std::thread::id> owner_{};  // the thread that runs the loop
};

// The process's UI thread and multimedia-timer thread. Both live for the process.
Worker& UiWorker();
Worker& MediaWorker();
std::shared_ptr<Loop> UiLoop();

// Windows created on this thread while the scope lives get this loop (a message box's).
class CreationLoopScope {
public:
    explicit CreationLoopScope(std::shared_ptr<Loop> loop);
    ~CreationLoopScope();

private:
    std::shared_ptr<Loop> previous_;
};

// The text a message box shows under its caption (drawn when it has no painter).
void SetWindowBodyText(HWND hwnd, const std::wstring& text);

// What the renderer needs of one visible window.
struct RenderItem {
    desktop::WindowInfo info;
    desktop::Painter painter;
    std::wstring body;
};
std::vector<RenderItem> VisibleWindowsForRender();

// True when the window's messages run on the calling thread (or on whichever thread
// calls, for a window without a loop); false for a bad handle.
bool RunsOnCallingThread(HWND hwnd);

// Window timers die with their window.
void KillWindowTimers(HWND hwnd);

// Global memory access for the streams and the clipboard. fn runs under the global
// memory lock with the block's bytes; false for a bad handle.
bool WithGlobalBlock(HGLOBAL mem, const std::function<void(unsigned char* data, std::size_t size)>& fn);
// Grows or shrinks a movable block, keeping its bytes (new bytes are zero); false for a
// bad handle, a fixed block or an allocation failure.
bool ResizeGlobalBlock(HGLOBAL mem, std::size_t size);
// The largest single allocation the image decoder may make on the calling thread; 0 lifts
// the cap. Answers the cap before. (stb_image_impl.cpp)
std::size_t SetDecodeAllocationCap(std::size_t bytes);
// Straight RGBA pixels to premultiplied ARGB words, as a GDI bitmap of them over a clear
// background holds them. The words may be the very bytes read (in place). (gdiplus.cpp)
void PremultiplyRgba(const unsigned char* rgba, std::uint32_t* argb, std::size_t count);
// A PNG's pixel data inflated by libdeflate ahead of the decoder: a plain 8-bit RGBA or RGB
// picture comes back as premultiplied ARGB pixels; any other, as the same file with that
// data in stored deflate blocks, for the decoder (which then only copies it). False,
// leaving the decoding to the decoder as the file stands, for anything but a valid file
// whose filtered data takes at most maxFiltered bytes. (png_inflate.cpp)
struct PngAhead {
    std::vector<std::uint32_t> argb;  // the pixels, row-major; empty when stored is the answer
    int width = 0;
    int height = 0;
    std::vector<unsigned char> stored;
};
bool DecodePngAhead(const unsigned char* data, std::size_t size, std::uint64_t maxFiltered, PngAhead* out);
// The clipboard owns a block: GlobalFree refuses it while this is set.
void SetGlobalClipboardOwned(HGLOBAL mem, bool owned);

}  // namespace internal
}  // namespace hostsim
