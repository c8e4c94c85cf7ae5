// Settings and observations of the stand-in Win32 world that only the host (or a test)
// uses: the host program's path, open message boxes, GDI bitmaps' pixels, handle counts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <vector>

#include "hostapi/win32.h"

namespace hostsim {

// GetModuleFileNameW(nullptr) answers this path (default: the running program).
// An empty path goes back to the running program.
void SetHostProgramPath(const std::wstring& path);
// References LoadLibraryW holds on a module; 0 for a handle that is not (or no longer)
// loaded. Observing it does not change it.
int ModuleRefCount(HMODULE module);

struct MessageBoxRecord {
    std::uint64_t atMs;
    std::wstring text;
    std::wstring caption;
    HWND hwnd;
    bool open;
};
// Every message box shown so far, oldest first.
std::vector<MessageBoxRecord> MessageBoxes();
// Closes every open message box (as if OK was pressed) and returns how many were open.
// Returns once they are gone (a box run by the calling thread itself is not waited for).
int CloseAllMessageBoxes();
// A message box the host answers itself, for a box that stands for something the host
// does not have: the next box with this text is answered IDOK at once without a window
// (recorded as shown and closed, hwnd null), or, when one with this text is open already
// (its thread got there first), the most recent of them is closed.
void WaiveMessageBox(const std::wstring& text);
// Waits, up to timeoutMs of real time, until at least count message boxes have been
// shown since the process started; false on time-out. For tests whose box opens on
// another thread.
bool WaitForMessageBoxes(std::size_t count, std::uint64_t timeoutMs);

// A GDI bitmap handle decoded from image file bytes (PNG, JPEG, BMP, GIF) through the
// same stream and GDI+ calls the plug-in uses; null when they are no image. The handle
// belongs to the caller (or to the paint manager it is added to).
HBITMAP BitmapFromImageBytes(const void* data, std::size_t size);
// Pixels of a GDI bitmap handle (ARGB, premultiplied, row-major); false for a bad handle.
bool BitmapPixels(HBITMAP bitmap, int* width, int* height, std::vector<std::uint32_t>* argb);
// The same pixels without a copy, for painting: shared with the handle, and kept alive by
// the answer even when the handle is deleted meanwhile; null for a bad handle.
std::shared_ptr<const std::vector<std::uint32_t>> BitmapPixelsShared(HBITMAP bitmap, int* width, int* height);
// PNG pictures whose data was inflated ahead of the decoder (by libdeflate) so far: tests
// show that the fast path was the one taken.
std::size_t PicturesInflatedAhead();
// Live resource counts, so tests can show each is released exactly once.
std::size_t LiveGlobalBlocks();
std::size_t LiveStreams();
std::size_t LiveBitmaps();   // GDI+ Bitmap objects
std::size_t LiveHBitmaps();  // GDI handles

}  // namespace hostsim

namespace hostsim {

// While set, timeSetEvent fails (answers 0), so tests can drive that failure path.
void SetTimeSetEventFails(bool fails);

// The bytes the clipboard holds in a format, read without opening it (the clipboard's
// ownership is not touched); false when it holds nothing in that format.
bool ClipboardBytes(UINT format, std::vector<unsigned char>* bytes);
// Called after CloseClipboard by a thread that emptied or filled the clipboard while it
// held it open, on that thread and outside the clipboard's lock (a desktop that offers
// the clipboard to other programs hears of new content this way). Empty: none.
void SetClipboardObserver(std::function<void()> observer);

}  // namespace hostsim
