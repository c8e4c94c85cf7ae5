// The Win32 subset the plug-in calls (kernel32, user32, winmm, ole32, PathCch).
// Declared here under the platform's own names; on Linux the stand-in host's
// host/winapi library implements them. Only what the plug-in and the toolkit use.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
// Default visibility keeps these functions exported even when a library is built with hidden
// symbols; other compilers get an empty macro.
#define WINAPI_EXPORT __attribute__((visibility("default")))
#else
#define WINAPI_EXPORT
#endif

#define WINAPI
#define CALLBACK
#define APIENTRY

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using LONG_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using ULONG_PTR = std::uintptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using HRESULT = std::int32_t;
using SIZE_T = std::size_t;
using LPVOID = void*;
using PVOID = void*;
using LPCVOID = const void*;
using WCHAR = wchar_t;
using LPWSTR = wchar_t*;
using PWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using PCWSTR = const wchar_t*;
using LPCSTR = const char*;
using ATOM = WORD;
using COLORREF = DWORD;
using MMRESULT = UINT;
using errno_t = int;

// Handles are opaque and checked by the stand-in: a stale or foreign handle gets the
// Win32 failure answer.
struct HWND__;
using HWND = HWND__*;
// Never defined here, so the type stays incomplete. Each handle kind is its own pointer type, and
// the compiler rejects an HMENU where an HWND is wanted; HANDLE and HGLOBAL are plain void
// pointers and get no such check.
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
struct HMENU__;
using HMENU = HMENU__*;
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
using HANDLE = void*;
using HGLOBAL = HANDLE;
using FARPROC = void (*)();

// BOOL is an int and Win32 calls may answer any nonzero value for success, so test against zero,
// not for equality with TRUE.
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
// Counts characters with the terminating null, so a buffer of this size holds a path of at most
// 259 characters.
constexpr DWORD MAX_PATH = 260;

// The right and bottom edges lie just outside the rectangle: left 100 and right 400 make it 300
// pixels wide, covering columns 100 to 399.
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
using LPRECT = RECT*;

struct POINT {
    LONG x;
    LONG y;
};

// ---- results --------------------------------------------------------------------------
constexpr HRESULT S_OK = 0;
// A success code although it is not zero: SUCCEEDED(S_FALSE) is true while a comparison with S_OK
// is false.
constexpr HRESULT S_FALSE = 1;
// The cast to 32 bits makes the failure codes negative, which FAILED relies on. Where long has 64
// bits, 0x8007000EL alone is the positive 2147942414; after the cast it is -2147024882.
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000EL);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057L);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003L);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002L);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005L);
constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001L);
// Only the sign counts. The cast comes first so that an unsigned or wider argument is also judged
// by its 32-bit sign.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// errno values of the bounds-checked copies.
constexpr errno_t VELMORA_EINVAL = 22;
constexpr errno_t VELMORA_ERANGE = 34;

// ---- entry points ----------------------------------------------------------------------
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

// ---- messages --------------------------------------------------------------------------
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_WINDOWPOSCHANGED = 0x0047;
// Arrives before WM_CREATE, with lParam pointing to a CREATESTRUCTW, so a window can attach its
// object here before handling later messages.
constexpr UINT WM_NCCREATE = 0x0081;
// Comes after WM_DESTROY and is the last message a window gets; an object tied to the window must
// not be released earlier than this.
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_MOUSEHOVER = 0x02A1;
constexpr UINT WM_MOUSELEAVE = 0x02A3;
// Numbers from here up to 0x7FFF are free for a window class's own messages.
constexpr UINT WM_USER = 0x0400;

#define LOWORD(l) (static_cast<WORD>(static_cast<DWORD_PTR>(l) & 0xffff))
#define HIWORD(l) (static_cast<WORD>((static_cast<DWORD_PTR>(l) >> 16) & 0xffff))
// The step through short keeps the sign, which matters for points left of or above the origin: x =
// -5 travels as 0xFFFB, LOWORD reads 65531, and the short turns it back into -5.
#define GET_X_LPARAM(lp) (static_cast<int>(static_cast<short>(LOWORD(lp))))
#define GET_Y_LPARAM(lp) (static_cast<int>(static_cast<short>(HIWORD(lp))))
// Each half is cut to 16 bits, so l = 3 and h = 2 give 0x00020003. The DWORD step keeps the upper
// half of a 64-bit LPARAM zero even when h is negative.
#define MAKELPARAM(l, h) \
    (static_cast<LPARAM>(static_cast<DWORD>((static_cast<WORD>(l)) | (static_cast<DWORD>(static_cast<WORD>(h)) << 16))))

// ---- window styles and placement -------------------------------------------------------
constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_EX_TOPMOST = 0x00000008;
constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080;
// The bit pattern 0x80000000 does not fit a positive int; the cast makes it the smallest int,
// -2147483648.
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

// Macros, because reinterpret_cast is not allowed in a constexpr initializer. These are order
// codes for the insertAfter argument of SetWindowPos, not windows; HWND_TOP equals a null handle.
#define HWND_TOP (reinterpret_cast<HWND>(0))
#define HWND_BOTTOM (reinterpret_cast<HWND>(1))
#define HWND_TOPMOST (reinterpret_cast<HWND>(-1))
#define HWND_NOTOPMOST (reinterpret_cast<HWND>(-2))

// The SWP_NO flags switch effects off, so passing 0 to SetWindowPos moves, resizes, reorders and
// activates the window in one call.
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOREDRAW = 0x0008;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWNOACTIVATE = 4;
constexpr int SW_SHOW = 5;

// Negative indexes name the window's built-in slots; indexes from 0 up address the cbWndExtra
// bytes of its class.
constexpr int GWLP_USERDATA = -21;

constexpr UINT SPI_GETWORKAREA = 0x0030;

// ---- message box -----------------------------------------------------------------------
constexpr UINT MB_OK = 0x00000000;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// ---- clipboard -------------------------------------------------------------------------
constexpr UINT CF_TEXT = 1;
// The text ends with a null character and its memory is measured in bytes, so sizes must be
// computed with sizeof(WCHAR): 2 on Windows, usually 4 on Linux.
constexpr UINT CF_UNICODETEXT = 13;

// ---- global memory ---------------------------------------------------------------------
constexpr UINT GMEM_FIXED = 0x0000;
// The handle of such a block is not its address; GlobalLock gives the pointer. Clipboard data must
// be allocated this way.
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GMEM_DDESHARE = 0x2000;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

// ---- multimedia timers -----------------------------------------------------------------
constexpr UINT TIME_ONESHOT = 0x0000;
constexpr UINT TIME_PERIODIC = 0x0001;
constexpr UINT TIME_CALLBACK_FUNCTION = 0x0000;
// Zero is success for timeKillEvent, but from timeSetEvent zero means that no timer was started.
constexpr MMRESULT TIMERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);
using WNDENUMPROC = BOOL (*)(HWND, LPARAM);
using LPTIMECALLBACK = void (*)(UINT uTimerID, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2);

// Clear the whole structure before filling it; a leftover value in an unused field would be taken
// as a real style, size or handle.
struct WNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    void* hIcon;
    void* hCursor;
    void* hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
};

// What lParam points to in WM_NCCREATE and WM_CREATE; lpCreateParams carries the last argument of
// CreateWindowExW. Height comes before width and y before x, the reverse of that call's argument
// order.
struct CREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};

extern "C++" {

// ---- kernel32: modules -----------------------------------------------------------------
WINAPI_EXPORT HMODULE LoadLibraryW(LPCWSTR fileName);
// Takes no reference on the module, so its result must not be passed to FreeLibrary.
WINAPI_EXPORT HMODULE GetModuleHandleW(LPCWSTR moduleName);
// The result must be cast to the function's exact signature before the call, and it dangles once
// the module is unloaded.
WINAPI_EXPORT FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
WINAPI_EXPORT BOOL FreeLibrary(HMODULE module);
// The size is in characters. A path that does not fit is cut, and the answer then equals size.
WINAPI_EXPORT DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
WINAPI_EXPORT HRESULT PathCchRemoveFileSpec(PWSTR path, std::size_t size);
WINAPI_EXPORT DWORD GetCurrentThreadId();

// ---- kernel32: global memory -----------------------------------------------------------
WINAPI_EXPORT HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
WINAPI_EXPORT LPVOID GlobalLock(HGLOBAL mem);
// Also answers zero when the last lock is released, so zero alone is not a failure.
WINAPI_EXPORT BOOL GlobalUnlock(HGLOBAL mem);
WINAPI_EXPORT HGLOBAL GlobalFree(HGLOBAL mem);  // null on success, the handle on failure
// May be larger than the size requested, so it is only an upper bound for the data inside.
WINAPI_EXPORT SIZE_T GlobalSize(HGLOBAL mem);

// ---- C runtime bounds-checked copies ---------------------------------------------------
WINAPI_EXPORT errno_t memcpy_s(void* dest, std::size_t destSize, const void* src, std::size_t count);
// destSize includes the terminating null: "abc" needs 4.
WINAPI_EXPORT errno_t strcpy_s(char* dest, std::size_t destSize, const char* src);

// ---- user32: windows -------------------------------------------------------------------
WINAPI_EXPORT ATOM RegisterClassW(const WNDCLASSW* wndClass);
// The window procedure already runs for WM_NCCREATE and WM_CREATE before this returns, when the
// caller does not yet have the handle.
WINAPI_EXPORT HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                                   int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
WINAPI_EXPORT BOOL DestroyWindow(HWND hwnd);
WINAPI_EXPORT BOOL IsWindow(HWND hwnd);
WINAPI_EXPORT LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
WINAPI_EXPORT LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Only queues the message, unlike SendMessageW, which returns after it was handled; whatever the
// parameters point to must live until then.
WINAPI_EXPORT BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
WINAPI_EXPORT LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);
WINAPI_EXPORT LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
// Answers whether the window was visible before, not whether the call worked.
WINAPI_EXPORT BOOL ShowWindow(HWND hwnd, int cmdShow);
WINAPI_EXPORT BOOL IsWindowVisible(HWND hwnd);
WINAPI_EXPORT BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
WINAPI_EXPORT BOOL GetWindowRect(HWND hwnd, LPRECT rect);
WINAPI_EXPORT BOOL GetClientRect(HWND hwnd, LPRECT rect);
WINAPI_EXPORT BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
WINAPI_EXPORT BOOL UpdateWindow(HWND hwnd);
WINAPI_EXPORT BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
WINAPI_EXPORT BOOL SetWindowTextW(HWND hwnd, LPCWSTR text);
WINAPI_EXPORT int GetWindowTextW(HWND hwnd, LPWSTR text, int maxCount);
WINAPI_EXPORT BOOL EnumThreadWindows(DWORD threadId, WNDENUMPROC fn, LPARAM lParam);
WINAPI_EXPORT BOOL SystemParametersInfoW(UINT action, UINT uiParam, PVOID pvParam, UINT winIni);

// ---- user32: timers (WM_TIMER through the window's message handling) --------------------
WINAPI_EXPORT UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC fn);
// Does not remove a WM_TIMER already in the queue, so a handler may still see one afterwards.
WINAPI_EXPORT BOOL KillTimer(HWND hwnd, UINT_PTR id);

// ---- user32: message box (blocks the calling thread until it is closed) -----------------
WINAPI_EXPORT int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// ---- user32: clipboard -----------------------------------------------------------------
WINAPI_EXPORT BOOL OpenClipboard(HWND owner);
WINAPI_EXPORT BOOL EmptyClipboard();
// On success the system owns the memory and the caller must not free it; on failure it still
// belongs to the caller.
WINAPI_EXPORT HANDLE SetClipboardData(UINT format, HANDLE mem);
// The handle stays the clipboard's: copy the data before CloseClipboard and do not free it.
WINAPI_EXPORT HANDLE GetClipboardData(UINT format);
WINAPI_EXPORT BOOL CloseClipboard();

// ---- winmm: multimedia timers ----------------------------------------------------------
WINAPI_EXPORT MMRESULT timeSetEvent(UINT delayMs, UINT resolutionMs, LPTIMECALLBACK fn, DWORD_PTR user, UINT flags);
WINAPI_EXPORT MMRESULT timeKillEvent(UINT timerId);

}  // extern "C++"

// ---- ole32: streams over global memory --------------------------------------------------
struct IStream {
    virtual HRESULT QueryInterface(const void* iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    virtual HRESULT Read(void* buffer, ULONG bytes, ULONG* read) = 0;
    virtual HRESULT Write(const void* buffer, ULONG bytes, ULONG* written) = 0;
    virtual HRESULT Seek(std::int64_t move, DWORD origin, std::uint64_t* newPosition) = 0;
    virtual HRESULT Stat(std::uint64_t* size) = 0;

protected:
    // Protected and not virtual, so deleting through an IStream pointer does not compile; a holder
    // gives the stream up with Release.
    ~IStream() = default;
};
constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;

// With deleteOnRelease set, the last Release also frees the memory; otherwise the caller has to
// free it.
WINAPI_EXPORT HRESULT CreateStreamOnHGlobal(HGLOBAL mem, BOOL deleteOnRelease, IStream** stream);
// Hands out the stream's own block, not a copy.
WINAPI_EXPORT HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* mem);
