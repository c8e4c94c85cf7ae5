// The desktop model mirrored as layer surfaces on a Wayland compositor: see waylanddesktop.h.
//
// Threads: Connect, ApplyToModel and Start run on the caller's thread before the desktop's
// own thread exists; from Start to Stop only that thread touches the Wayland connection and
// the surface table. The model's listener (the UI thread, or any thread that changes a
// window), the clipboard observer (whichever thread closed the clipboard) and Stop only
// take Inbox::mutex, a leaf, and write the wake-up descriptor.
#include "waylanddesktop.h"

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "duilib_control.h"
#include "hostapi/duilib.h"
#include "hostapi/util.h"
#include "hostsim/clock.h"
#include "hostsim/desktop.h"
#include "hostsim/desktop_mirror.h"
#include "text-input-unstable-v3-client-protocol.h"
#include "viewporter-client-protocol.h"
#include "winapi_control.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"
#ifdef VELMORA_FRACTIONAL_SCALE
#include "fractional-scale-v1-client-protocol.h"
#endif

namespace waylanddesktop {

namespace {

using hostsim::desktop::ClipboardText;
using hostsim::desktop::Latin1;

// The shared editing keys are named by their X keysyms; this library's are the same.
static_assert(hostsim::desktop::keysym::Matches({XKB_KEY_BackSpace, XKB_KEY_Return, XKB_KEY_KP_Enter, XKB_KEY_Delete,
                                                 XKB_KEY_KP_Delete, XKB_KEY_Left, XKB_KEY_KP_Left, XKB_KEY_Right,
                                                 XKB_KEY_KP_Right, XKB_KEY_Up, XKB_KEY_KP_Up, XKB_KEY_Down,
                                                 XKB_KEY_KP_Down, XKB_KEY_Home, XKB_KEY_KP_Home, XKB_KEY_End,
                                                 XKB_KEY_KP_End}));

constexpr int kDebug = 10000;
constexpr int kInfo = 20000;
constexpr int kWarn = 30000;
// The largest selection text the host takes when pasting, as on X11.
constexpr std::size_t kMaxPasteBytes = 256 * 1024;
// What the surfaces are for, as the compositor's rules may name them.
constexpr const char* kNamespace = "velmora-notification";
// The text types offered and taken, best first.
const char* const kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};

// One shared-memory buffer of a surface.
struct Buffer {
    wl_buffer* buffer = nullptr;
    void* data = nullptr;
    std::size_t size = 0;
    int width = 0, height = 0;
    bool busy = false;  // the compositor still reads it
};

// One model window on the compositor.
struct Mirror {
    wl_surface* surface = nullptr;
    zwlr_layer_surface_v1* layer = nullptr;
    wp_viewport* viewport = nullptr;  // for a fractional scale
    RECT rect{0, 0, 0, 0};
    // What it was laid out for: the output's pixels per logical unit and its size in pixels.
    double scale = 1;
    int screenWidth = 0, screenHeight = 0;
    std::uint32_t entered = 0;  // the output the compositor shows it on (its global), 0: not yet
    int padX = 0, padY = 0;     // clear pixels before the model's in the buffer
    bool configured = false;    // the first configure was acknowledged
    bool dirty = true;          // the model's pixels may have changed
    std::uint32_t interactivity = ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE;
    std::vector<Buffer> buffers;  // at most two
    std::wstring className;
};

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Proxies that an event already read from the socket may name as an argument (a surface in
// an enter or leave, an output in a surface's enter), destroyed only once every event read
// has been dispatched. libwayland holds a reference to each such argument until the event
// is dispatched, and drops it unreleased when the proxy was destroyed in between: its
// memory would stay allocated to the end. Events read after a proxy goes name no proxy.
class Doomed {
public:
    template <typename Proxy>
    void Add(Proxy* proxy, void (*destroy)(Proxy*)) {
        if (proxy != nullptr)
            list_.push_back({reinterpret_cast<wl_proxy*>(proxy), [proxy, destroy] { destroy(proxy); }});
    }
    // Call only with nothing queued: right after wl_display_dispatch_pending or a roundtrip.
    void DestroyAll() {
        std::vector<Entry> now;
        now.swap(list_);
        for (const Entry& e : now) e.destroy();
    }
    // The client's side only, for a connection that is gone.
    void ForgetAll() {
        for (const Entry& e : list_) wl_proxy_destroy(e.proxy);
        list_.clear();
    }

private:
    struct Entry {
        wl_proxy* proxy;
        std::function<void()> destroy;
    };
    std::vector<Entry> list_;
};

// Text typed into a window, a character at a time, as the keyboard types it.
void TypeInto(HWND hwnd, const std::wstring& text) {
    for (wchar_t c : text) SendMessageW(hwnd, WM_CHAR, static_cast<WPARAM>(c), 1);
}

// A held key typing again (wl_keyboard's repeat_info): its action once more after the delay,
// then `rate` times a second, as the host's clock (manual in tests) counts, on the UI thread,
// which types it. Shared with the clock's task, which may run after the desktop is gone; a
// task of an earlier hold (its generation) does nothing.
struct KeyRepeat {
    std::mutex mutex;  // guards everything below; taken before the clock's own, never under it
    std::uint64_t generation = 0;
    hostsim::Clock::TaskId task = 0;
    HWND hwnd = nullptr;
    std::uint32_t keysym = 0;  // an editing key's, else 0 and `text`
    std::wstring text;
    std::uint64_t firstMs = 0;  // when the first repeat falls due
    std::uint64_t done = 0;     // repeats typed
    int rate = 0;

    // On the desktop's thread, the key's first action having been taken.
    static void Start(const std::shared_ptr<KeyRepeat>& r, HWND hwnd, std::uint32_t keysym, const std::wstring& text,
                      int rate, int delayMs) {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->hwnd = hwnd;
        r->keysym = keysym;
        r->text = text;
        r->rate = rate;
        r->done = 0;
        r->firstMs = hostsim::Clock::Get().NowMs() + static_cast<std::uint64_t>(std::max(delayMs, 0));
        r->ScheduleLocked(r, r->generation);
    }
    // False when no key was repeating. Any thread but the UI thread's task itself.
    static bool Stop(const std::shared_ptr<KeyRepeat>& r) {
        hostsim::Clock::TaskId task = 0;
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            ++r->generation;
            task = r->task;
            r->task = 0;
            if (r->hwnd == nullptr) return false;
            r->hwnd = nullptr;
        }
        if (task != 0) hostsim::Clock::Get().Cancel(task);
        return true;
    }
    HWND Window() {
        std::lock_guard<std::mutex> lock(mutex);
        return hwnd;
    }

private:
    // The next repeat's due time counts from the first, so no rounding adds up.
    void ScheduleLocked(const std::shared_ptr<KeyRepeat>& self, std::uint64_t gen) {
        const std::uint64_t due = firstMs + done * 1000 / static_cast<std::uint64_t>(rate);
        const std::uint64_t now = hostsim::Clock::Get().NowMs();
        task = hostsim::Clock::Get().Schedule(due > now ? due - now : 0, hostsim::TaskThread::Ui,
                                              [self, gen] { Fire(self, gen); });
    }
    static void Fire(const std::shared_ptr<KeyRepeat>& r, std::uint64_t gen) {
        HWND hwnd = nullptr;
        std::uint32_t keysym = 0;
        std::wstring text;
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            if (r->generation != gen || r->hwnd == nullptr) return;
            hwnd = r->hwnd;
            keysym = r->keysym;
            text = r->text;
            ++r->done;
            r->ScheduleLocked(r, gen);
        }
        if (!IsWindow(hwnd)) return;
        if (keysym == 0 || !hostsim::desktop::SendEditingKey(hwnd, keysym)) TypeInto(hwnd, text);
    }
};

// ---- where the next pop-up goes ---------------------------------------------------------

// One output as the placement's connection knows it.
struct OutputInfo {
    std::uint32_t global = 0;  // the registry's name: the same on every connection
    wl_output* output = nullptr;
    zxdg_output_v1* xdg = nullptr;
    std::string name;
    int modeWidth = 0, modeHeight = 0;        // pixels
    int scale = 1;                            // wl_output's integer scale
    int logicalWidth = 0, logicalHeight = 0;  // xdg-output's; 0: not told
    // The size in the compositor's own (logical) units.
    int LogicalWidth() const { return logicalWidth > 0 ? logicalWidth : modeWidth / std::max(scale, 1); }
    int LogicalHeight() const { return logicalHeight > 0 ? logicalHeight : modeHeight / std::max(scale, 1); }
};

// What the next pop-up is laid out for.
struct Choice {
    std::uint32_t global = 0;  // its output; 0: none known
    std::string output;
    double scale = 1;           // pixels per logical unit
    int width = 0, height = 0;  // the output in pixels: the model's screen
};

// Where the next pop-up goes: worked out when a window is made (so an output added,
// removed or rescaled meanwhile, or the compositor's choice moved, counts), through a
// connection of its own that any thread may use under the mutex, as the X11 desktop's
// placement does. The compositor's choice is learnt from a probe: an invisible 1x1 layer
// surface with no output named, which the compositor puts where it would put a pop-up
// (sway: the focused output), and says which output it entered and, with the
// fractional-scale protocol, at which scale it would like it drawn. Shared with the
// model's listener, which may outlive the desktop.
struct Placement {
    std::mutex mutex;               // a leaf: guards everything below
    wl_display* display = nullptr;  // Owned
    wl_registry* registry = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    zwlr_layer_shell_v1* shell = nullptr;
    zxdg_output_manager_v1* xdgManager = nullptr;
#ifdef VELMORA_FRACTIONAL_SCALE
    wp_fractional_scale_manager_v1* fractional = nullptr;
#endif
    std::vector<std::unique_ptr<OutputInfo>> outputs;
    Doomed doomed;                    // outputs removed while dispatching (a probe's enter may name them)
    bool fractionalDrawable = false;  // the desktop's connection has the viewporter
    bool underPointer = false;
    std::uint32_t pointerOutput = 0;  // the output the pointer was last on (on one of ours)
    bool lost = false;
    std::function<void(int, const std::string&)> log;
    Choice choice;

    // The probe's answers.
    std::uint32_t probeSerial = 0;
    bool probeConfigured = false, probeClosed = false;
    wl_output* probeEntered = nullptr;
    int probePreferred = 0;  // in 120ths; 0: not told

    ~Placement() { Close(); }

    void Close() {
        if (display == nullptr) return;
        doomed.DestroyAll();
        for (auto& o : outputs) {
            if (o->xdg != nullptr) zxdg_output_v1_destroy(o->xdg);
            wl_output_destroy(o->output);
        }
        outputs.clear();
        if (xdgManager != nullptr) zxdg_output_manager_v1_destroy(xdgManager);
#ifdef VELMORA_FRACTIONAL_SCALE
        if (fractional != nullptr) wp_fractional_scale_manager_v1_destroy(fractional);
#endif
        if (shell != nullptr) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(shell));
        if (shm != nullptr) wl_shm_destroy(shm);
        if (compositor != nullptr) wl_compositor_destroy(compositor);
        if (registry != nullptr) wl_registry_destroy(registry);
        wl_display_disconnect(display);
        display = nullptr;
    }

    OutputInfo* ByProxy(wl_output* output) {
        for (auto& o : outputs) {
            if (o->output == output) return o.get();
        }
        return nullptr;
    }
    OutputInfo* ByGlobal(std::uint32_t global) {
        for (auto& o : outputs) {
            if (o->global == global) return o.get();
        }
        return nullptr;
    }

    void AddXdg(OutputInfo& o) {
        if (xdgManager == nullptr || o.xdg != nullptr) return;
        o.xdg = zxdg_output_manager_v1_get_xdg_output(xdgManager, o.output);
        zxdg_output_v1_add_listener(o.xdg, &kXdgListener, &o);
    }

    static void OnGlobal(void* data, wl_registry* registry, uint32_t id, const char* interface, uint32_t version) {
        auto* p = static_cast<Placement*>(data);
        auto bind = [&](const wl_interface* what, uint32_t most) {
            return wl_registry_bind(registry, id, what, std::min(version, most));
        };
        if (std::strcmp(interface, wl_compositor_interface.name) == 0 && p->compositor == nullptr) {
            p->compositor = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
        } else if (std::strcmp(interface, wl_shm_interface.name) == 0 && p->shm == nullptr) {
            p->shm = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
        } else if (std::strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0 && p->shell == nullptr) {
            p->shell = static_cast<zwlr_layer_shell_v1*>(bind(&zwlr_layer_shell_v1_interface, 2));
        } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && p->xdgManager == nullptr) {
            p->xdgManager = static_cast<zxdg_output_manager_v1*>(bind(&zxdg_output_manager_v1_interface, 3));
            for (auto& o : p->outputs) p->AddXdg(*o);
#ifdef VELMORA_FRACTIONAL_SCALE
        } else if (std::strcmp(interface, wp_fractional_scale_manager_v1_interface.name) == 0 &&
                   p->fractional == nullptr) {
            p->fractional =
                static_cast<wp_fractional_scale_manager_v1*>(bind(&wp_fractional_scale_manager_v1_interface, 1));
#endif
        } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
            auto o = std::make_unique<OutputInfo>();
            o->global = id;
            o->output = static_cast<wl_output*>(bind(&wl_output_interface, 2));
            wl_output_add_listener(o->output, &kOutputListener, o.get());
            p->AddXdg(*o);
            p->outputs.push_back(std::move(o));
        }
    }
    static void OnGlobalRemove(void* data, wl_registry*, uint32_t id) {
        auto* p = static_cast<Placement*>(data);
        for (auto it = p->outputs.begin(); it != p->outputs.end(); ++it) {
            if ((*it)->global != id) continue;
            p->doomed.Add((*it)->xdg, zxdg_output_v1_destroy);
            p->doomed.Add((*it)->output, wl_output_destroy);
            if (p->probeEntered == (*it)->output) p->probeEntered = nullptr;
            p->outputs.erase(it);
            return;
        }
    }
    static constexpr wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};
    static const wl_output_listener kOutputListener;
    static const zxdg_output_v1_listener kXdgListener;
    static const wl_surface_listener kProbeSurfaceListener;
    static const zwlr_layer_surface_v1_listener kProbeLayerListener;
#ifdef VELMORA_FRACTIONAL_SCALE
    static const wp_fractional_scale_v1_listener kProbeScaleListener;
#endif

    // Connects and learns the outputs; false with *why.
    bool Connect(const std::string& name, std::string* why) {
        display = wl_display_connect(name.c_str());
        if (display == nullptr) {
            *why = "cannot make a second connection to the Wayland display \"" + name + "\"";
            return false;
        }
        registry = wl_display_get_registry(display);
        wl_registry_add_listener(registry, &kRegistryListener, this);
        wl_display_roundtrip(display);
        wl_display_roundtrip(display);
        doomed.DestroyAll();
        return true;
    }

    // Where the compositor puts a layer surface on `output` (null: its own choice): the
    // output it entered and the scale it asked for; false when it said nothing.
    bool Probe(wl_output* output, wl_output** entered, int* preferred) {
        if (compositor == nullptr || shm == nullptr || shell == nullptr) return false;
        probeSerial = 0;
        probeConfigured = probeClosed = false;
        probeEntered = nullptr;
        probePreferred = 0;
        wl_surface* surface = wl_compositor_create_surface(compositor);
        wl_surface_add_listener(surface, &kProbeSurfaceListener, this);
#ifdef VELMORA_FRACTIONAL_SCALE
        wp_fractional_scale_v1* scale = nullptr;
        if (fractional != nullptr) {
            scale = wp_fractional_scale_manager_v1_get_fractional_scale(fractional, surface);
            wp_fractional_scale_v1_add_listener(scale, &kProbeScaleListener, this);
        }
#endif
        zwlr_layer_surface_v1* layer = zwlr_layer_shell_v1_get_layer_surface(
            shell, surface, output, ZWLR_LAYER_SHELL_V1_LAYER_TOP, "velmora-placement");
        zwlr_layer_surface_v1_add_listener(layer, &kProbeLayerListener, this);
        zwlr_layer_surface_v1_set_size(layer, 1, 1);
        zwlr_layer_surface_v1_set_anchor(layer,
                                         ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
        zwlr_layer_surface_v1_set_keyboard_interactivity(layer, 0);
        // No pointer ever lands on it.
        wl_region* none = wl_compositor_create_region(compositor);
        wl_surface_set_input_region(surface, none);
        wl_region_destroy(none);
        wl_surface_commit(surface);
        wl_buffer* buffer = nullptr;
        if (wl_display_roundtrip(display) >= 0 && probeConfigured && !probeClosed) {
            // One clear pixel maps it: then the compositor says where it is.
            const int fd = ::memfd_create("velmora-probe", MFD_CLOEXEC);
            if (fd >= 0 && ::ftruncate(fd, 4) == 0) {
                wl_shm_pool* pool = wl_shm_create_pool(shm, fd, 4);
                buffer = wl_shm_pool_create_buffer(pool, 0, 1, 1, 4, WL_SHM_FORMAT_ARGB8888);
                wl_shm_pool_destroy(pool);
                wl_surface_attach(surface, buffer, 0, 0);
                wl_surface_commit(surface);
                if (wl_display_roundtrip(display) >= 0 && probeEntered == nullptr) wl_display_roundtrip(display);
            }
            if (fd >= 0) ::close(fd);
        }
        zwlr_layer_surface_v1_destroy(layer);
#ifdef VELMORA_FRACTIONAL_SCALE
        if (scale != nullptr) wp_fractional_scale_v1_destroy(scale);
#endif
        wl_surface_destroy(surface);
        if (buffer != nullptr) wl_buffer_destroy(buffer);
        doomed.DestroyAll();  // every roundtrip above dispatched all it read
        if (wl_display_flush(display) < 0 && errno != EAGAIN) lost = true;
        *entered = probeEntered;
        *preferred = probePreferred;
        return probeEntered != nullptr;
    }

    // Chooses the output and gives the model its screen and the toolkit its scale.
    void Place() {
        Choice chosen;
        std::string line;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (display == nullptr || lost) return;
            if (wl_display_roundtrip(display) < 0) {  // outputs added, removed, changed
                lost = true;
                return;
            }
            doomed.DestroyAll();
            OutputInfo* target = underPointer ? ByGlobal(pointerOutput) : nullptr;
            wl_output* entered = nullptr;
            int preferred = 0;
            if (Probe(target != nullptr ? target->output : nullptr, &entered, &preferred)) {
                target = ByProxy(entered);
            }
            if (target == nullptr && !outputs.empty()) target = outputs.front().get();
            if (target == nullptr || target->LogicalWidth() <= 0 || target->LogicalHeight() <= 0) return;
            chosen.global = target->global;
            chosen.output = !target->name.empty() ? target->name : "#" + std::to_string(target->global);
            chosen.scale = std::max(target->scale, 1);
            // A fractional scale needs the viewporter to show its buffer at the surface's size.
            if (preferred > 0 && fractionalDrawable) chosen.scale = preferred / 120.0;
            chosen.width = static_cast<int>(target->LogicalWidth() * chosen.scale + 0.5);
            chosen.height = static_cast<int>(target->LogicalHeight() * chosen.scale + 0.5);
            const bool changed = chosen.global != choice.global || chosen.scale != choice.scale ||
                                 chosen.width != choice.width || chosen.height != choice.height;
            choice = chosen;
            if (changed) {
                line = "wayland: pop-ups on output " + chosen.output + " (" + std::to_string(chosen.width) + "x" +
                       std::to_string(chosen.height) + ", scale " + std::to_string(Percent(chosen.scale)) + "%)";
            }
        }
        hostsim::desktop::SetScreen(chosen.width, chosen.height, 0);
        DuiLib::CResourceManager::GetInstance()->SetScale(Percent(chosen.scale));
        if (!line.empty() && log) log(kInfo, line);
    }

    static int Percent(double scale) { return static_cast<int>(scale * 100 + 0.5); }

    Choice Chosen() {
        std::lock_guard<std::mutex> lock(mutex);
        return choice;
    }
    void PointerOn(std::uint32_t global) {
        std::lock_guard<std::mutex> lock(mutex);
        pointerOutput = global;
    }
};

const wl_output_listener Placement::kOutputListener = [] {
    wl_output_listener l{};
    l.geometry = [](void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*, int32_t) {
    };
    l.mode = [](void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
        if (flags & WL_OUTPUT_MODE_CURRENT) {
            static_cast<OutputInfo*>(data)->modeWidth = width;
            static_cast<OutputInfo*>(data)->modeHeight = height;
        }
    };
    l.done = [](void*, wl_output*) {};
    l.scale = [](void* data, wl_output*, int32_t factor) { static_cast<OutputInfo*>(data)->scale = factor; };
    return l;
}();

const zxdg_output_v1_listener Placement::kXdgListener = [] {
    zxdg_output_v1_listener l{};
    l.logical_position = [](void*, zxdg_output_v1*, int32_t, int32_t) {};
    l.logical_size = [](void* data, zxdg_output_v1*, int32_t width, int32_t height) {
        static_cast<OutputInfo*>(data)->logicalWidth = width;
        static_cast<OutputInfo*>(data)->logicalHeight = height;
    };
    l.done = [](void*, zxdg_output_v1*) {};
    l.name = [](void* data, zxdg_output_v1*, const char* name) { static_cast<OutputInfo*>(data)->name = name; };
    l.description = [](void*, zxdg_output_v1*, const char*) {};
    return l;
}();

const wl_surface_listener Placement::kProbeSurfaceListener = {
    [](void* data, wl_surface*, wl_output* output) { static_cast<Placement*>(data)->probeEntered = output; },
    [](void*, wl_surface*, wl_output*) {}};

const zwlr_layer_surface_v1_listener Placement::kProbeLayerListener = {
    [](void* data, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t, uint32_t) {
        zwlr_layer_surface_v1_ack_configure(layer, serial);
        static_cast<Placement*>(data)->probeConfigured = true;
    },
    [](void* data, zwlr_layer_surface_v1*) { static_cast<Placement*>(data)->probeClosed = true; }};

#ifdef VELMORA_FRACTIONAL_SCALE
const wp_fractional_scale_v1_listener Placement::kProbeScaleListener = {
    [](void* data, wp_fractional_scale_v1*, uint32_t scale) {
        static_cast<Placement*>(data)->probePreferred = static_cast<int>(scale);
    }};
#endif

}  // namespace

struct Desktop::Impl {
    Options options;
    std::string name;
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    wl_seat* seat = nullptr;
    std::map<std::uint32_t, wl_output*> outputs;  // by global
    zwlr_layer_shell_v1* shell = nullptr;
    std::uint32_t shellVersion = 0;
    zwlr_data_control_manager_v1* dataControl = nullptr;
    wp_viewporter* viewporter = nullptr;
    zwp_text_input_manager_v3* textInputs = nullptr;
    std::shared_ptr<Placement> placement = std::make_shared<Placement>();

    // Desktop thread only (and Connect's thread before Start).
    wl_pointer* pointer = nullptr;
    wl_keyboard* keyboard = nullptr;
    xkb_context* xkb = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* keyState = nullptr;
    std::map<HWND, Mirror> mirrors;
    std::map<wl_surface*, HWND> bySurface;
    HWND pointerIn = nullptr;
    HWND keyboardIn = nullptr;
    // Key repeat: as the compositor last said (25 a second after 600 ms, the usual, until it
    // does), the key held (evdev code; 0: none) and its repeats on the clock.
    int repeatRate = 25, repeatDelay = 600;
    std::uint32_t repeatKey = 0;
    std::shared_ptr<KeyRepeat> keyRepeat = std::make_shared<KeyRepeat>();
    // The input method's road (text-input v3): where the compositor says it stands, whether
    // it is enabled there, and what it sends until its "done".
    zwp_text_input_v3* textInput = nullptr;
    HWND textInputIn = nullptr;
    bool textInputEnabled = false;
    std::string textCommitted;
    zwlr_data_control_device_v1* device = nullptr;
    zwlr_data_control_source_v1* source = nullptr;  // ours while we own the selection
    std::wstring served;
    std::map<zwlr_data_control_offer_v1*, std::set<std::string>> offers;
    zwlr_data_control_offer_v1* selection = nullptr;  // the selection now, another's or ours
    int pasteFd = -1;
    HWND pasteInto = nullptr;
    std::string pasted;
    bool lost = false;
    // Surfaces, outputs and offers that went while events naming them may be queued.
    Doomed doomed;

    hostsim::desktop::ModelFeed feed;  // the model's changes, and the thread that mirrors them

    void Log(int level, const std::string& line) const {
        if (options.log) options.log(level, line);
    }

    // ---- the registry, the output, the seat -------------------------------------------

    static void OnGlobal(void* data, wl_registry* registry, uint32_t id, const char* interface, uint32_t version) {
        auto* d = static_cast<Impl*>(data);
        auto bind = [&](const wl_interface* what, uint32_t most) {
            return wl_registry_bind(registry, id, what, std::min(version, most));
        };
        if (std::strcmp(interface, wl_compositor_interface.name) == 0 && d->compositor == nullptr) {
            d->compositor = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
        } else if (std::strcmp(interface, wl_shm_interface.name) == 0 && d->shm == nullptr) {
            d->shm = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
        } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && d->seat == nullptr) {
            d->seat = static_cast<wl_seat*>(bind(&wl_seat_interface, 5));
            wl_seat_add_listener(d->seat, &kSeatListener, d);
        } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
            // Only named to the layer shell and matched in enter events: no listener.
            d->outputs[id] = static_cast<wl_output*>(bind(&wl_output_interface, 2));
        } else if (std::strcmp(interface, zwp_text_input_manager_v3_interface.name) == 0 && d->textInputs == nullptr) {
            d->textInputs = static_cast<zwp_text_input_manager_v3*>(bind(&zwp_text_input_manager_v3_interface, 1));
        } else if (std::strcmp(interface, wp_viewporter_interface.name) == 0 && d->viewporter == nullptr) {
            d->viewporter = static_cast<wp_viewporter*>(bind(&wp_viewporter_interface, 1));
        } else if (std::strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0 && d->shell == nullptr) {
            d->shellVersion = std::min(version, 4u);
            d->shell = static_cast<zwlr_layer_shell_v1*>(bind(&zwlr_layer_shell_v1_interface, 4));
        } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 &&
                   d->dataControl == nullptr) {
            d->dataControl =
                static_cast<zwlr_data_control_manager_v1*>(bind(&zwlr_data_control_manager_v1_interface, 1));
        }
    }
    static void OnGlobalRemove(void* data, wl_registry*, uint32_t id) {
        auto* d = static_cast<Impl*>(data);
        auto it = d->outputs.find(id);
        if (it == d->outputs.end()) return;
        // Its surfaces hear "closed" from the compositor.
        d->doomed.Add(it->second, wl_output_destroy);
        d->outputs.erase(it);
    }
    static constexpr wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

    static const wl_surface_listener kSurfaceListener;
    static const wl_seat_listener kSeatListener;
    static const wl_pointer_listener kPointerListener;
    static const wl_keyboard_listener kKeyboardListener;
    static const zwlr_layer_surface_v1_listener kLayerListener;
    static const wl_buffer_listener kBufferListener;
    static const zwp_text_input_v3_listener kTextInputListener;
    static const zwlr_data_control_device_v1_listener kDeviceListener;
    static const zwlr_data_control_source_v1_listener kSourceListener;
    static const zwlr_data_control_offer_v1_listener kOfferListener;

    void OnCapabilities(uint32_t caps) {
        const bool hasPointer = (caps & WL_SEAT_CAPABILITY_POINTER) != 0;
        const bool hasKeyboard = (caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
        if (hasPointer && pointer == nullptr) {
            pointer = wl_seat_get_pointer(seat);
            wl_pointer_add_listener(pointer, &kPointerListener, this);
        } else if (!hasPointer && pointer != nullptr) {
            ReleasePointer();
            pointerIn = nullptr;
        }
        if (hasKeyboard && keyboard == nullptr) {
            keyboard = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(keyboard, &kKeyboardListener, this);
        } else if (!hasKeyboard && keyboard != nullptr) {
            ReleaseKeyboard();
            keyboardIn = nullptr;
            StopRepeat("no keyboard");
        }
    }
    // The compositor forgets a device only when told (release, version 3 on); before that,
    // only the client's side goes.
    void ReleasePointer() {
        if (wl_pointer_get_version(pointer) >= WL_POINTER_RELEASE_SINCE_VERSION) {
            wl_pointer_release(pointer);
        } else {
            wl_pointer_destroy(pointer);
        }
        pointer = nullptr;
    }
    void ReleaseKeyboard() {
        if (wl_keyboard_get_version(keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
            wl_keyboard_release(keyboard);
        } else {
            wl_keyboard_destroy(keyboard);
        }
        keyboard = nullptr;
    }

    // ---- windows -----------------------------------------------------------------------

    HWND Target(wl_surface* surface) const {
        auto it = bySurface.find(surface);
        return it == bySurface.end() ? nullptr : it->second;
    }

    // Logical units for the model's pixels at the window's scale (rounded up: nothing is cut).
    static int Logical(const Mirror& m, int pixels) {
        return std::max(1, static_cast<int>(std::ceil(pixels / m.scale - 1e-6)));
    }
    static bool Fractional(const Mirror& m) { return m.scale != std::floor(m.scale); }

    // Size and place: kept to the bottom right edges as the model has it, so that the
    // compositor, which keeps layer surfaces off its panels, moves it with them. In the
    // compositor's logical units: the model's pixels over the output's scale.
    void Place(Mirror& m) {
        const RECT& r = m.rect;
        const int w = Logical(m, r.right - r.left), h = Logical(m, r.bottom - r.top);
        zwlr_layer_surface_v1_set_size(m.layer, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
        zwlr_layer_surface_v1_set_anchor(m.layer,
                                         ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
        const int right = static_cast<int>(std::max<LONG>(0, m.screenWidth - r.right) / m.scale + 0.5);
        const int bottom = static_cast<int>(std::max<LONG>(0, m.screenHeight - r.bottom) / m.scale + 0.5);
        zwlr_layer_surface_v1_set_margin(m.layer, 0, right, bottom, 0);
        if (m.viewport != nullptr) wp_viewport_set_destination(m.viewport, w, h);
    }

    void CreateMirror(HWND hwnd, const hostsim::desktop::WindowInfo& info) {
        Mirror m;
        m.rect = info.rect;
        m.className = info.className;
        // The output and scale the model laid the window out for, as the placement chose them
        // (the compositor's own choice, learnt by its probe, or the pointer's output).
        const Choice choice = placement->Chosen();
        auto out = outputs.find(choice.global);
        wl_output* output = out != outputs.end() ? out->second : nullptr;
        m.scale = choice.scale > 0 ? choice.scale : 1;
        m.screenWidth = choice.width;
        m.screenHeight = choice.height;
        m.surface = wl_compositor_create_surface(compositor);
        wl_surface_add_listener(m.surface, &kSurfaceListener, this);
        if (Fractional(m) && viewporter != nullptr) m.viewport = wp_viewporter_get_viewport(viewporter, m.surface);
        if (Fractional(m) && m.viewport == nullptr) m.scale = std::ceil(m.scale);
        m.layer =
            zwlr_layer_shell_v1_get_layer_surface(shell, m.surface, output, ZWLR_LAYER_SHELL_V1_LAYER_TOP, kNamespace);
        zwlr_layer_surface_v1_add_listener(m.layer, &kLayerListener, this);
        // Never takes the keyboard on appearing.
        zwlr_layer_surface_v1_set_keyboard_interactivity(m.layer, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
        zwlr_layer_surface_v1_set_exclusive_zone(m.layer, 0);
        Place(m);
        wl_surface_commit(m.surface);  // no buffer yet: the compositor answers with configure
        bySurface[m.surface] = hwnd;
        mirrors.emplace(hwnd, std::move(m));
        const RECT& r = info.rect;
        Log(kInfo, "wayland: showing " + DE::UnicodeToUTF8(info.className) + " at " + std::to_string(r.left) + "," +
                       std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
                       std::to_string(r.bottom - r.top) + " on output " +
                       (choice.output.empty() ? std::string("(the compositor's)") : choice.output) + " at " +
                       std::to_string(Placement::Percent(m.scale)) + "%");
    }

    void DestroyMirror(HWND hwnd) {
        auto it = mirrors.find(hwnd);
        if (it == mirrors.end()) return;
        Mirror& m = it->second;
        for (Buffer& b : m.buffers) FreeBuffer(b);
        bySurface.erase(m.surface);
        zwlr_layer_surface_v1_destroy(m.layer);
        if (m.viewport != nullptr) wp_viewport_destroy(m.viewport);
        // A pointer's, keyboard's or text input's leave read meanwhile may name it.
        doomed.Add(m.surface, wl_surface_destroy);
        mirrors.erase(it);
        if (pointerIn == hwnd) pointerIn = nullptr;
        if (keyboardIn == hwnd) keyboardIn = nullptr;
        if (pasteInto == hwnd) pasteInto = nullptr;
        if (repeatKey != 0 && keyRepeat->Window() == hwnd) StopRepeat("the window went");
        if (textInputIn == hwnd) {
            textInputIn = nullptr;
            UpdateTextInput();
        }
    }

    Mirror* MirrorOfLayer(zwlr_layer_surface_v1* layer) {
        for (auto& entry : mirrors) {
            if (entry.second.layer == layer) return &entry.second;
        }
        return nullptr;
    }

    void OnConfigure(zwlr_layer_surface_v1* layer, uint32_t serial) {
        zwlr_layer_surface_v1_ack_configure(layer, serial);
        if (Mirror* m = MirrorOfLayer(layer)) {
            m->configured = true;
            m->dirty = true;
            Paint(*m);
        }
    }

    void OnClosed(zwlr_layer_surface_v1* layer) {
        for (auto& entry : mirrors) {
            if (entry.second.layer == layer) {
                Log(kWarn,
                    "wayland: the compositor closed the surface of " + DE::UnicodeToUTF8(entry.second.className));
                DestroyMirror(entry.first);
                return;
            }
        }
    }

    // ---- painting ----------------------------------------------------------------------

    void FreeBuffer(Buffer& b) {
        if (b.buffer != nullptr) wl_buffer_destroy(b.buffer);
        if (b.data != nullptr) ::munmap(b.data, b.size);
        b = Buffer{};
    }

    bool MakeBuffer(Buffer* b, int width, int height) {
        const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
        const int fd = ::memfd_create("velmora-surface", MFD_CLOEXEC);
        if (fd < 0) return false;
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            ::close(fd);
            return false;
        }
        void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (data == MAP_FAILED) {
            ::close(fd);
            return false;
        }
        wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<int32_t>(size));
        b->buffer = wl_shm_pool_create_buffer(pool, 0, width, height, width * 4, WL_SHM_FORMAT_ARGB8888);
        wl_shm_pool_destroy(pool);
        ::close(fd);
        b->data = data;
        b->size = size;
        b->width = width;
        b->height = height;
        b->busy = false;
        wl_buffer_add_listener(b->buffer, &kBufferListener, this);
        return true;
    }

    void OnRelease(wl_buffer* buffer) {
        for (auto& entry : mirrors) {
            for (Buffer& b : entry.second.buffers) {
                if (b.buffer == buffer) {
                    b.busy = false;
                    if (entry.second.dirty) Paint(entry.second);
                    return;
                }
            }
        }
    }

    // The window's own pixels (RenderWindow: clear outside its rounded corners, premultiplied
    // as wl_shm's ARGB8888 wants them), so the compositor blends the corners over whatever
    // is behind; in a buffer the compositor does not hold. At an integer scale the buffer
    // is the surface's size times the scale, padded clear at its left and top (the surface
    // is anchored at the right and bottom, where the model's pixels then end); at a
    // fractional one it is the model's pixels, shown at the surface's size through the
    // viewporter.
    void Paint(Mirror& m) {
        if (!m.configured || !m.dirty) return;
        const int w = m.rect.right - m.rect.left;
        const int h = m.rect.bottom - m.rect.top;
        const bool fractional = Fractional(m);
        const int k = fractional ? 1 : static_cast<int>(m.scale);
        const int bw = fractional ? w : Logical(m, w) * k;
        const int bh = fractional ? h : Logical(m, h) * k;
        Buffer* free = nullptr;
        for (Buffer& b : m.buffers) {
            if (!b.busy && b.width == bw && b.height == bh) free = &b;
        }
        if (free == nullptr) {
            // A buffer of the old size, or a third one, is dropped (not while it is read).
            m.buffers.erase(std::remove_if(m.buffers.begin(), m.buffers.end(),
                                           [&](Buffer& b) {
                                               const bool drop = !b.busy && (b.width != bw || b.height != bh);
                                               if (drop) FreeBuffer(b);
                                               return drop;
                                           }),
                            m.buffers.end());
            if (m.buffers.size() >= 2) return;  // both are read: painted on release
            Buffer b;
            if (!MakeBuffer(&b, bw, bh)) {
                Log(kWarn, "wayland: cannot make a surface buffer");
                return;
            }
            m.buffers.push_back(b);
            free = &m.buffers.back();
        }
        std::vector<std::uint32_t> pixels;
        m.dirty = false;
        if (!hostsim::desktop::RenderWindow(hwndOf(m), &pixels) ||
            pixels.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) {
            return;
        }
        auto* out = static_cast<std::uint32_t*>(free->data);
        m.padX = bw - w;
        m.padY = bh - h;
        if (bw == w && bh == h) {
            std::memcpy(out, pixels.data(), pixels.size() * sizeof(std::uint32_t));
        } else {
            std::memset(out, 0, free->size);
            for (int y = 0; y < h; ++y) {
                std::memcpy(out + static_cast<std::size_t>(y + m.padY) * bw + m.padX,
                            pixels.data() + static_cast<std::size_t>(y) * w,
                            static_cast<std::size_t>(w) * sizeof(std::uint32_t));
            }
        }
        free->busy = true;
        if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(m.surface)) >= 3)
            wl_surface_set_buffer_scale(m.surface, k);
        wl_surface_attach(m.surface, free->buffer, 0, 0);
        wl_surface_damage(m.surface, 0, 0, Logical(m, w), Logical(m, h));
        wl_surface_commit(m.surface);
    }

    HWND hwndOf(const Mirror& m) const {
        auto it = bySurface.find(m.surface);
        return it == bySurface.end() ? nullptr : it->second;
    }

    // ---- the model ---------------------------------------------------------------------

    // True when the window shows a text input (the reply box): an Edit; the layouts' rich
    // edits only show text.
    static bool ShowsTextInput(HWND hwnd) {
        for (const duilib_testing::ControlInfo& c : duilib_testing::NamedControls(hwnd)) {
            if (c.shown && c.className == L"Edit") return true;
        }
        return false;
    }
    // True when the window's focused control takes typing (the reply box after a click).
    static bool InputFocused(HWND hwnd) {
        bool focused = false;
        duilib_testing::WithPaintManager(hwnd,
                                         [&](DuiLib::CPaintManagerUI& pm) { focused = pm.GetFocus() != nullptr; });
        return focused;
    }

    // Whether the compositor may give the surface the keyboard: once a click has put the
    // toolkit's focus into a text input, and until that input goes. Not before: sway 1.7
    // gives a surface that may take the keyboard "on demand" the keyboard at once, and
    // keeps it there, as if it were exclusive. Where layer shell has no on-demand (before
    // version 4), exclusive for that time.
    void UpdateKeyboardPolicy(HWND hwnd) {
        if (hwnd == textInputIn) UpdateTextInput();
        auto it = mirrors.find(hwnd);
        if (it == mirrors.end() || !IsWindow(hwnd)) return;
        std::uint32_t wanted = ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE;
        if (ShowsTextInput(hwnd) && InputFocused(hwnd)) {
            wanted = shellVersion >= 4 ? ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_ON_DEMAND
                                       : ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_EXCLUSIVE;
        }
        if (wanted == it->second.interactivity) return;
        it->second.interactivity = wanted;
        if (hwnd == textInputIn) UpdateTextInput();
        zwlr_layer_surface_v1_set_keyboard_interactivity(it->second.layer, wanted);
        wl_surface_commit(it->second.surface);
        Log(kDebug, "wayland: " + DE::UnicodeToUTF8(it->second.className) +
                        (wanted == ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE ? " takes no keyboard"
                                                                                     : " may take the keyboard"));
    }

    // Brings the surfaces to the model's state for the windows that changed.
    void Sync(const std::set<HWND>& changed) {
        for (HWND hwnd : changed) {
            const std::optional<hostsim::desktop::WindowInfo> info = hostsim::desktop::Info(hwnd);
            const bool showable =
                info && info->visible && info->rect.right > info->rect.left && info->rect.bottom > info->rect.top;
            auto it = mirrors.find(hwnd);
            if (!showable) {
                // A hidden window's surface goes: layer surfaces come back only with a new one.
                DestroyMirror(hwnd);
                continue;
            }
            if (it == mirrors.end()) {
                CreateMirror(hwnd, *info);
                it = mirrors.find(hwnd);
            }
            Mirror& m = it->second;
            const RECT& r = info->rect;
            if (r.left != m.rect.left || r.top != m.rect.top || r.right != m.rect.right || r.bottom != m.rect.bottom) {
                m.rect = r;
                Place(m);
                wl_surface_commit(m.surface);  // the configure that follows repaints at the new size
            }
            m.dirty = true;
            UpdateKeyboardPolicy(hwnd);
        }
        // Each surface shows its own window's pixels only; the compositor stacks them.
        for (auto& entry : mirrors) Paint(entry.second);
    }

    // ---- input -------------------------------------------------------------------------

    void OnPointerEnter(wl_surface* surface, wl_fixed_t x, wl_fixed_t y) {
        HWND hwnd = Target(surface);
        if (hwnd == nullptr) return;
        // Wayland gives a pointer moving onto a surface an enter at its place and no motion,
        // so the enter counts as a move: the model's pointer then times the rest. (A surface
        // mapped under a still pointer gets the same enter; the protocol cannot tell them apart.)
        pointerIn = hwnd;
        // The output the pointer was last on, for --popup-monitor pointer.
        if (mirrors[hwnd].entered != 0) placement->PointerOn(mirrors[hwnd].entered);
        OnPointerMotion(x, y);
        Log(kDebug, "wayland: pointer on " + DE::UnicodeToUTF8(mirrors[hwnd].className));
    }
    void OnPointerLeave(wl_surface* surface) {
        HWND hwnd = Target(surface);
        if (pointerIn == hwnd) pointerIn = nullptr;
        if (hwnd == nullptr) return;
        hostsim::desktop::PointerLeft();
        Log(kDebug, "wayland: pointer left " + DE::UnicodeToUTF8(mirrors[hwnd].className));
    }
    void OnPointerMotion(wl_fixed_t x, wl_fixed_t y) {
        pointerX = x;
        pointerY = y;
        if (pointerIn == nullptr) return;
        // Surface coordinates to the model's screen: the surface stands where the model has
        // it, at the output's scale.
        const Mirror& m = mirrors[pointerIn];
        hostsim::desktop::PointerMoved(m.rect.left + ModelPixels(m, x) - m.padX,
                                       m.rect.top + ModelPixels(m, y) - m.padY);
    }
    static int ModelPixels(const Mirror& m, wl_fixed_t v) {
        return static_cast<int>(std::floor(wl_fixed_to_double(v) * m.scale));
    }
    void OnPointerButton(uint32_t button, uint32_t state) {
        HWND hwnd = pointerIn;
        if (hwnd == nullptr || button != BTN_LEFT) return;
        const Mirror& m = mirrors[hwnd];
        const LPARAM at = MAKELPARAM(ModelPixels(m, pointerX) - m.padX, ModelPixels(m, pointerY) - m.padY);
        if (state == WL_POINTER_BUTTON_STATE_PRESSED) {
            SendMessageW(hwnd, WM_LBUTTONDOWN, 0x0001 /* MK_LBUTTON */, at);
            return;
        }
        SendMessageW(hwnd, WM_LBUTTONUP, 0, at);
        Log(kDebug, "wayland: click at " + std::to_string(wl_fixed_to_int(pointerX)) + "," +
                        std::to_string(wl_fixed_to_int(pointerY)));
        if (IsWindow(hwnd)) UpdateKeyboardPolicy(hwnd);
    }
    wl_fixed_t pointerX = 0, pointerY = 0;

    void OnKeymap(uint32_t format, int fd, uint32_t size) {
        if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
            ::close(fd);
            return;
        }
        void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (text == MAP_FAILED) return;
        if (xkb == nullptr) xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        xkb_keymap* map = xkb != nullptr
                              ? xkb_keymap_new_from_buffer(xkb, static_cast<const char*>(text),
                                                           ::strnlen(static_cast<const char*>(text), size),
                                                           XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS)
                              : nullptr;
        ::munmap(text, size);
        if (map == nullptr) {
            Log(kWarn, "wayland: the compositor's keymap cannot be read; keys type nothing");
            return;
        }
        if (repeatKey != 0) StopRepeat("a new keymap");
        if (keyState != nullptr) xkb_state_unref(keyState);
        if (keymap != nullptr) xkb_keymap_unref(keymap);
        keymap = map;
        keyState = xkb_state_new(keymap);
    }
    void OnKeyboardEnter(wl_surface* surface) {
        keyboardIn = Target(surface);
        if (keyboardIn != nullptr) {
            Log(kDebug, "wayland: keyboard focus to " + DE::UnicodeToUTF8(mirrors[keyboardIn].className));
        }
    }
    void OnKeyboardLeave(wl_surface* surface) {
        if (Target(surface) == keyboardIn) keyboardIn = nullptr;
        StopRepeat("the keyboard left");
    }
    void OnModifiers(uint32_t depressed, uint32_t latched, uint32_t locked, uint32_t group) {
        if (keyState != nullptr) xkb_state_update_mask(keyState, depressed, latched, locked, 0, 0, group);
    }

    void Type(HWND hwnd, const std::wstring& text) { TypeInto(hwnd, text); }

    // ---- key repeat --------------------------------------------------------------------

    void OnRepeatInfo(int32_t rate, int32_t delay) {
        repeatRate = std::clamp(rate, 0, 1000);  // more than one a millisecond is no typing
        repeatDelay = std::max(delay, 0);
        if (repeatRate == 0) StopRepeat("no repeat");
        Log(kDebug, repeatRate == 0 ? std::string("wayland: held keys do not repeat")
                                    : "wayland: a held key repeats " + std::to_string(repeatRate) +
                                          " times a second after " + std::to_string(repeatDelay) + " ms");
    }
    void StopRepeat(const char* why) {
        repeatKey = 0;
        if (KeyRepeat::Stop(keyRepeat)) Log(kDebug, std::string("wayland: key repeat ends (") + why + ")");
    }
    // After a key's first action: it repeats if the keymap says so and the compositor asks.
    void StartRepeat(uint32_t key, HWND hwnd, std::uint32_t keysym, const std::wstring& text) {
        if (repeatRate <= 0 || keymap == nullptr || xkb_keymap_key_repeats(keymap, key + 8) == 0) return;
        repeatKey = key;
        KeyRepeat::Start(keyRepeat, hwnd, keysym, text, repeatRate, repeatDelay);
        Log(kDebug, "wayland: the key held repeats in " + std::to_string(repeatDelay) + " ms");
    }

    void OnKey(uint32_t key, uint32_t state) {
        if (state != WL_KEYBOARD_KEY_STATE_PRESSED) {
            if (key == repeatKey) StopRepeat("released");
            return;
        }
        // Another key pressed ends the one held (it may repeat itself).
        if (repeatKey != 0) StopRepeat("another key");
        HWND hwnd = keyboardIn;
        if (hwnd == nullptr || keyState == nullptr) return;
        const xkb_keycode_t code = key + 8;  // evdev to XKB
        const xkb_keysym_t keysym = xkb_state_key_get_one_sym(keyState, code);
        namespace dt = hostsim::desktop;
        if (xkb_state_mod_name_is_active(keyState, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0) {
            switch (xkb_keysym_to_lower(keysym)) {
                case XKB_KEY_a:
                    SendMessageW(hwnd, dt::EM_SETSEL, 0, -1);
                    return;
                case XKB_KEY_c:
                    SendMessageW(hwnd, dt::WM_COPY, 0, 0);
                    return;
                case XKB_KEY_x:
                    SendMessageW(hwnd, dt::WM_CUT, 0, 0);
                    return;
                case XKB_KEY_v:
                    RequestPaste(hwnd);
                    return;
                default:
                    return;  // no other shortcut types anything
            }
        }
        if (dt::SendEditingKey(hwnd, keysym)) {
            if (IsWindow(hwnd)) StartRepeat(key, hwnd, keysym, L"");
            return;
        }
        char utf8[64] = {};
        const int n = xkb_state_key_get_utf8(keyState, code, utf8, sizeof(utf8));
        if (n > 0 && static_cast<unsigned char>(utf8[0]) >= 0x20 && utf8[0] != 0x7F) {
            const std::wstring text =
                DE::UTF8ToUnicode(std::string(utf8, static_cast<std::size_t>(std::min<int>(n, 63))));
            Type(hwnd, text);
            if (IsWindow(hwnd)) StartRepeat(key, hwnd, 0, text);
        }
    }

    // ---- the input method (text-input v3) ----------------------------------------------

    // Enabled while the compositor's text input stands on a surface whose reply box has
    // the focus; what the input method composes (its preedit) it shows itself, as the X11
    // desktop's input method does (the reply box draws no preedit); what it commits is typed.
    void UpdateTextInput() {
        if (textInput == nullptr) return;
        const bool wanted =
            textInputIn != nullptr && IsWindow(textInputIn) && ShowsTextInput(textInputIn) && InputFocused(textInputIn);
        if (wanted == textInputEnabled) return;
        textInputEnabled = wanted;
        if (wanted) {
            zwp_text_input_v3_enable(textInput);
            zwp_text_input_v3_set_content_type(textInput, ZWP_TEXT_INPUT_V3_CONTENT_HINT_NONE,
                                               ZWP_TEXT_INPUT_V3_CONTENT_PURPOSE_NORMAL);
            const Mirror& m = mirrors[textInputIn];
            zwp_text_input_v3_set_cursor_rectangle(textInput, 0, 0, Logical(m, m.rect.right - m.rect.left),
                                                   Logical(m, m.rect.bottom - m.rect.top));
        } else {
            zwp_text_input_v3_disable(textInput);
        }
        zwp_text_input_v3_commit(textInput);
        textCommitted.clear();
        Log(kDebug, std::string("wayland: the input method ") + (wanted ? "types into the reply box" : "is off"));
    }
    void OnTextInputEnter(wl_surface* surface) {
        textInputIn = Target(surface);
        UpdateTextInput();
    }
    void OnTextInputLeave(wl_surface* surface) {
        if (Target(surface) != textInputIn) return;
        textInputIn = nullptr;
        UpdateTextInput();
    }
    void OnTextInputDone() {
        std::string text;
        text.swap(textCommitted);
        if (text.empty() || !textInputEnabled || textInputIn == nullptr || !IsWindow(textInputIn)) return;
        Type(textInputIn, DE::UTF8ToUnicode(text));
    }

    // ---- the clipboard -----------------------------------------------------------------

    void ClipboardChanged() {
        if (device == nullptr) return;
        const std::wstring text = ClipboardText();
        if (source != nullptr) {
            zwlr_data_control_source_v1_destroy(source);
            source = nullptr;
        }
        if (text.empty()) {
            if (!served.empty()) zwlr_data_control_device_v1_set_selection(device, nullptr);
            served.clear();
            return;
        }
        served = text;
        source = zwlr_data_control_manager_v1_create_data_source(dataControl);
        zwlr_data_control_source_v1_add_listener(source, &kSourceListener, this);
        for (const char* type : kTextTypes) zwlr_data_control_source_v1_offer(source, type);
        zwlr_data_control_device_v1_set_selection(device, source);
        Log(kDebug, "wayland: the clipboard's text is offered as the selection");
    }

    void OnSend(zwlr_data_control_source_v1* from, const char* type, int fd) {
        if (from == source) {
            const std::string bytes = std::strcmp(type, "STRING") == 0 ? Latin1(served) : DE::UnicodeToUTF8(served);
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            if (!WriteAll(fd, bytes)) Log(kWarn, "wayland: a program stopped reading the clipboard's text");
        }
        ::close(fd);
    }

    void OnCancelled(zwlr_data_control_source_v1* from) {
        if (from == source) {
            source = nullptr;
            served.clear();
            Log(kDebug, "wayland: another program took the selection");
        }
        zwlr_data_control_source_v1_destroy(from);
    }

    void OnSelection(zwlr_data_control_offer_v1* offer) {
        // Every offer but the new selection is done with.
        for (auto it = offers.begin(); it != offers.end();) {
            if (it->first != offer) {
                doomed.Add(it->first, zwlr_data_control_offer_v1_destroy);
                it = offers.erase(it);
            } else {
                ++it;
            }
        }
        selection = offer;
    }

    void RequestPaste(HWND hwnd) {
        if (selection == nullptr || pasteFd >= 0) return;
        const std::set<std::string>& types = offers[selection];
        const char* chosen = nullptr;
        for (const char* type : kTextTypes) {
            if (types.count(type) != 0 && std::strcmp(type, "STRING") != 0) {
                chosen = type;
                break;
            }
        }
        if (chosen == nullptr) return;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        zwlr_data_control_offer_v1_receive(selection, chosen, fds[1]);
        ::close(fds[1]);
        pasteFd = fds[0];
        pasteInto = hwnd;
        pasted.clear();
    }

    // Reads what the selection's owner writes; the text goes in at its end.
    void ReadPaste() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(pasteFd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n > 0 && pasted.size() + static_cast<std::size_t>(n) <= kMaxPasteBytes) {
                pasted.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            const bool tooLarge = n > 0;
            ::close(pasteFd);
            pasteFd = -1;
            HWND into = pasteInto;
            pasteInto = nullptr;
            if (tooLarge) {
                Log(kWarn, "wayland: the clipboard's text is larger than " + std::to_string(kMaxPasteBytes) +
                               " bytes; not pasted");
            } else if (into != nullptr && IsWindow(into)) {
                Type(into, DE::UTF8ToUnicode(pasted));
            }
            pasted.clear();
            return;
        }
    }

    // ---- the loop ----------------------------------------------------------------------

    void Run() {
        if (dataControl != nullptr && seat != nullptr) {
            device = zwlr_data_control_manager_v1_get_data_device(dataControl, seat);
            zwlr_data_control_device_v1_add_listener(device, &kDeviceListener, this);
        }
        if (textInputs != nullptr && seat != nullptr) {
            textInput = zwp_text_input_manager_v3_get_text_input(textInputs, seat);
            zwp_text_input_v3_add_listener(textInput, &kTextInputListener, this);
        }
        const int fd = wl_display_get_fd(display);
        for (;;) {
            // What was read is dispatched before the model's changes make or destroy
            // anything, and nothing is read between the two: so no queued event names a
            // proxy destroyed meanwhile, and stopping leaves no event (a new offer) unseen.
            if (!DispatchPending()) break;
            std::set<HWND> changed;
            bool clipboard = false;
            if (!feed.inbox->Take(&changed, &clipboard)) break;
            if (!changed.empty()) Sync(changed);
            if (clipboard) ClipboardChanged();
            doomed.DestroyAll();
            while (wl_display_prepare_read(display) != 0) {
                if (!DispatchPending()) break;
            }
            if (lost) break;
            // A full socket takes the rest of what is queued once it can be written.
            const bool queued = wl_display_flush(display) < 0;
            if (queued && errno != EAGAIN) {
                wl_display_cancel_read(display);
                lost = true;
                break;
            }
            const short events = static_cast<short>(POLLIN | (queued ? POLLOUT : 0));
            pollfd fds[3] = {{fd, events, 0}, {feed.inbox->wake, POLLIN, 0}, {pasteFd, POLLIN, 0}};
            const int ready = ::poll(fds, pasteFd >= 0 ? 3 : 2, -1);
            if (ready < 0) {
                wl_display_cancel_read(display);
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                wl_display_cancel_read(display);
                lost = true;
                break;
            }
            if (fds[0].revents & POLLIN) {
                if (wl_display_read_events(display) < 0) {
                    lost = true;
                    break;
                }
            } else {
                wl_display_cancel_read(display);
            }
            if (fds[1].revents & POLLIN) {
                feed.inbox->Drain();
            }
            if (pasteFd >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) ReadPaste();
        }
        if (pasteFd >= 0) {
            ::close(pasteFd);
            pasteFd = -1;
        }
        StopRepeat("stopping");
        if (!lost) {
            for (auto it = mirrors.begin(); it != mirrors.end(); it = mirrors.begin()) DestroyMirror(it->first);
            doomed.DestroyAll();
            wl_display_flush(display);
        } else {
            Log(kWarn, "wayland: the connection to the compositor " + name + " was lost");
            if (options.lost) options.lost("the Wayland compositor " + name + " closed the connection");
        }
    }

    // Dispatches every event read, then destroys what went meanwhile; false (lost) when the
    // connection failed.
    bool DispatchPending() {
        if (wl_display_dispatch_pending(display) < 0) {
            lost = true;
            return false;
        }
        doomed.DestroyAll();
        return true;
    }

    // Every object goes; while the compositor is there it hears of each (a lost one hears
    // nothing, and only the client's side is freed). What is still queued is dispatched
    // first (no window is mirrored any more, so it reaches none), so that nothing queued
    // names a destroyed proxy and an offer made by a queued event is known and destroyed.
    void Disconnect() {
        if (display == nullptr) return;
        if (!lost) DispatchPending();
        if (lost) doomed.ForgetAll();
        auto drop = [&](void* proxy, void (*destroy)(void*)) {
            if (proxy == nullptr) return;
            if (lost) {
                wl_proxy_destroy(static_cast<wl_proxy*>(proxy));
            } else {
                destroy(proxy);
            }
        };
        for (auto& entry : mirrors) {
            for (Buffer& b : entry.second.buffers) {
                drop(b.buffer, [](void* p) { wl_buffer_destroy(static_cast<wl_buffer*>(p)); });
                if (b.data != nullptr) ::munmap(b.data, b.size);
            }
            drop(entry.second.layer,
                 [](void* p) { zwlr_layer_surface_v1_destroy(static_cast<zwlr_layer_surface_v1*>(p)); });
            drop(entry.second.viewport, [](void* p) { wp_viewport_destroy(static_cast<wp_viewport*>(p)); });
            drop(entry.second.surface, [](void* p) { wl_surface_destroy(static_cast<wl_surface*>(p)); });
        }
        mirrors.clear();
        bySurface.clear();
        for (auto& offer : offers) {
            drop(offer.first,
                 [](void* p) { zwlr_data_control_offer_v1_destroy(static_cast<zwlr_data_control_offer_v1*>(p)); });
        }
        offers.clear();
        drop(source,
             [](void* p) { zwlr_data_control_source_v1_destroy(static_cast<zwlr_data_control_source_v1*>(p)); });
        drop(device,
             [](void* p) { zwlr_data_control_device_v1_destroy(static_cast<zwlr_data_control_device_v1*>(p)); });
        drop(textInput, [](void* p) { zwp_text_input_v3_destroy(static_cast<zwp_text_input_v3*>(p)); });
        drop(textInputs,
             [](void* p) { zwp_text_input_manager_v3_destroy(static_cast<zwp_text_input_manager_v3*>(p)); });
        textInput = nullptr;
        textInputs = nullptr;
        drop(dataControl,
             [](void* p) { zwlr_data_control_manager_v1_destroy(static_cast<zwlr_data_control_manager_v1*>(p)); });
        if (pointer != nullptr && !lost) ReleasePointer();
        if (keyboard != nullptr && !lost) ReleaseKeyboard();
        drop(pointer, [](void* p) { wl_pointer_destroy(static_cast<wl_pointer*>(p)); });
        drop(keyboard, [](void* p) { wl_keyboard_destroy(static_cast<wl_keyboard*>(p)); });
        drop(seat, [](void* p) { wl_seat_destroy(static_cast<wl_seat*>(p)); });
        for (auto& entry : outputs) drop(entry.second, [](void* p) { wl_output_destroy(static_cast<wl_output*>(p)); });
        outputs.clear();
        drop(viewporter, [](void* p) { wp_viewporter_destroy(static_cast<wp_viewporter*>(p)); });
        viewporter = nullptr;
        if (shell != nullptr && shellVersion < 3) {
            wl_proxy_destroy(reinterpret_cast<wl_proxy*>(shell));  // no destroy request before version 3
        } else {
            drop(shell, [](void* p) { zwlr_layer_shell_v1_destroy(static_cast<zwlr_layer_shell_v1*>(p)); });
        }
        drop(shm, [](void* p) { wl_shm_destroy(static_cast<wl_shm*>(p)); });
        drop(compositor, [](void* p) { wl_compositor_destroy(static_cast<wl_compositor*>(p)); });
        drop(registry, [](void* p) { wl_registry_destroy(static_cast<wl_registry*>(p)); });
        source = nullptr;
        device = nullptr;
        dataControl = nullptr;
        pointer = nullptr;
        keyboard = nullptr;
        seat = nullptr;
        shell = nullptr;
        shm = nullptr;
        compositor = nullptr;
        registry = nullptr;
        if (!lost) wl_display_roundtrip(display);
        if (keyState != nullptr) xkb_state_unref(keyState);
        if (keymap != nullptr) xkb_keymap_unref(keymap);
        if (xkb != nullptr) xkb_context_unref(xkb);
        keyState = nullptr;
        keymap = nullptr;
        xkb = nullptr;
        wl_display_disconnect(display);
        display = nullptr;
    }
};

const wl_surface_listener Desktop::Impl::kSurfaceListener = {[](void* data, wl_surface* surface, wl_output* output) {
                                                                 auto* d = static_cast<Impl*>(data);
                                                                 HWND hwnd = d->Target(surface);
                                                                 if (hwnd == nullptr) return;
                                                                 for (const auto& entry : d->outputs) {
                                                                     if (entry.second == output)
                                                                         d->mirrors[hwnd].entered = entry.first;
                                                                 }
                                                             },
                                                             [](void*, wl_surface*, wl_output*) {}};

const wl_seat_listener Desktop::Impl::kSeatListener = [] {
    wl_seat_listener l{};
    l.capabilities = [](void* data, wl_seat*, uint32_t caps) { static_cast<Impl*>(data)->OnCapabilities(caps); };
    l.name = [](void*, wl_seat*, const char*) {};
    return l;
}();

const wl_pointer_listener Desktop::Impl::kPointerListener = [] {
    wl_pointer_listener l{};
    l.enter = [](void* data, wl_pointer*, uint32_t, wl_surface* surface, wl_fixed_t x, wl_fixed_t y) {
        static_cast<Impl*>(data)->pointerX = x;
        static_cast<Impl*>(data)->pointerY = y;
        static_cast<Impl*>(data)->OnPointerEnter(surface, x, y);
    };
    l.leave = [](void* data, wl_pointer*, uint32_t, wl_surface* surface) {
        static_cast<Impl*>(data)->OnPointerLeave(surface);
    };
    l.motion = [](void* data, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
        static_cast<Impl*>(data)->OnPointerMotion(x, y);
    };
    l.button = [](void* data, wl_pointer*, uint32_t, uint32_t, uint32_t button, uint32_t state) {
        static_cast<Impl*>(data)->OnPointerButton(button, state);
    };
    l.axis = [](void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {};
    l.frame = [](void*, wl_pointer*) {};
    l.axis_source = [](void*, wl_pointer*, uint32_t) {};
    l.axis_stop = [](void*, wl_pointer*, uint32_t, uint32_t) {};
    l.axis_discrete = [](void*, wl_pointer*, uint32_t, int32_t) {};
    return l;
}();

const wl_keyboard_listener Desktop::Impl::kKeyboardListener = [] {
    wl_keyboard_listener l{};
    l.keymap = [](void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
        static_cast<Impl*>(data)->OnKeymap(format, fd, size);
    };
    l.enter = [](void* data, wl_keyboard*, uint32_t, wl_surface* surface, wl_array*) {
        static_cast<Impl*>(data)->OnKeyboardEnter(surface);
    };
    l.leave = [](void* data, wl_keyboard*, uint32_t, wl_surface* surface) {
        static_cast<Impl*>(data)->OnKeyboardLeave(surface);
    };
    l.key = [](void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
        static_cast<Impl*>(data)->OnKey(key, state);
    };
    l.modifiers = [](void* data, wl_keyboard*, uint32_t, uint32_t depressed, uint32_t latched, uint32_t locked,
                     uint32_t group) { static_cast<Impl*>(data)->OnModifiers(depressed, latched, locked, group); };
    l.repeat_info = [](void* data, wl_keyboard*, int32_t rate, int32_t delay) {
        static_cast<Impl*>(data)->OnRepeatInfo(rate, delay);
    };
    return l;
}();

const zwlr_layer_surface_v1_listener Desktop::Impl::kLayerListener = {
    [](void* data, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t, uint32_t) {
        static_cast<Impl*>(data)->OnConfigure(layer, serial);
    },
    [](void* data, zwlr_layer_surface_v1* layer) { static_cast<Impl*>(data)->OnClosed(layer); }};

const zwp_text_input_v3_listener Desktop::Impl::kTextInputListener = {
    [](void* data, zwp_text_input_v3*, wl_surface* surface) { static_cast<Impl*>(data)->OnTextInputEnter(surface); },
    [](void* data, zwp_text_input_v3*, wl_surface* surface) { static_cast<Impl*>(data)->OnTextInputLeave(surface); },
    [](void*, zwp_text_input_v3*, const char*, int32_t, int32_t) {},  // the input method shows its preedit
    [](void* data, zwp_text_input_v3*, const char* text) {
        if (text != nullptr) static_cast<Impl*>(data)->textCommitted += text;
    },
    [](void*, zwp_text_input_v3*, uint32_t, uint32_t) {},  // no surrounding text is offered to delete
    [](void* data, zwp_text_input_v3*, uint32_t) { static_cast<Impl*>(data)->OnTextInputDone(); }};

const wl_buffer_listener Desktop::Impl::kBufferListener = {
    [](void* data, wl_buffer* buffer) { static_cast<Impl*>(data)->OnRelease(buffer); }};

const zwlr_data_control_device_v1_listener Desktop::Impl::kDeviceListener = {
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static_cast<Impl*>(data)->offers[offer];
        zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, data);
    },
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static_cast<Impl*>(data)->OnSelection(offer);
    },
    [](void* data, zwlr_data_control_device_v1* device) {
        auto* d = static_cast<Impl*>(data);
        if (d->device == device) d->device = nullptr;
        zwlr_data_control_device_v1_destroy(device);
        d->Log(kWarn, "wayland: the compositor ended the clipboard's device");
    },
    [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}};

const zwlr_data_control_source_v1_listener Desktop::Impl::kSourceListener = {
    [](void* data, zwlr_data_control_source_v1* source, const char* type, int32_t fd) {
        static_cast<Impl*>(data)->OnSend(source, type, fd);
    },
    [](void* data, zwlr_data_control_source_v1* source) { static_cast<Impl*>(data)->OnCancelled(source); }};

const zwlr_data_control_offer_v1_listener Desktop::Impl::kOfferListener = {
    [](void* data, zwlr_data_control_offer_v1* offer, const char* type) {
        static_cast<Impl*>(data)->offers[offer].insert(type);
    }};

Desktop::Desktop() : impl_(std::make_unique<Impl>()) {}

Desktop::~Desktop() { Stop(); }

std::unique_ptr<Desktop> Desktop::Connect(const Options& options, std::string* why) {
    const char* env = std::getenv("WAYLAND_DISPLAY");
    const std::string name = !options.socket.empty() ? options.socket : (env != nullptr ? env : "");
    if (name.empty()) {
        if (why) *why = "no Wayland display: WAYLAND_DISPLAY is not set";
        return nullptr;
    }
    std::unique_ptr<Desktop> desktop(new Desktop());
    Impl& d = *desktop->impl_;
    d.options = options;
    d.name = name;
    d.display = wl_display_connect(name.c_str());
    if (d.display == nullptr) {
        if (why) *why = "cannot connect to the Wayland display \"" + name + "\"";
        return nullptr;
    }
    d.registry = wl_display_get_registry(d.display);
    wl_registry_add_listener(d.registry, &Impl::kRegistryListener, &d);
    // The globals, then what they announce (the seat's devices).
    wl_display_roundtrip(d.display);
    wl_display_roundtrip(d.display);
    std::string missing;
    if (d.compositor == nullptr || d.shm == nullptr) missing = "no wl_compositor or wl_shm";
    if (d.shell == nullptr) {
        missing = "no layer shell (zwlr_layer_shell_v1; GNOME has none: use --desktop x11 through XWayland)";
    }
    Placement& place = *d.placement;
    place.underPointer = options.popupsUnderPointer;
    place.fractionalDrawable = d.viewporter != nullptr;
    place.log = options.log;
    if (missing.empty() && !place.Connect(name, why)) return nullptr;
    bool anyOutput = false;
    for (const auto& o : place.outputs) anyOutput = anyOutput || (o->LogicalWidth() > 0 && o->LogicalHeight() > 0);
    if (missing.empty() && !anyOutput) missing = "no output";
    if (!missing.empty()) {
        if (why) *why = "the Wayland compositor " + name + " has " + missing;
        return nullptr;
    }
    if (d.dataControl == nullptr) {
        d.Log(kWarn, "wayland: the compositor has no data-control protocol; the clipboard stays in the host");
    }
    if (!d.feed.inbox->OpenWake(why)) return nullptr;
    return desktop;
}

void Desktop::ApplyToModel() { impl_->placement->Place(); }

int Desktop::ScalePercent() const { return Placement::Percent(impl_->placement->Chosen().scale); }
std::string Desktop::DisplayName() const { return impl_->name; }
RECT Desktop::WorkArea() const {
    const Choice c = impl_->placement->Chosen();
    return RECT{0, 0, c.width, c.height};
}
std::string Desktop::OutputName() const { return impl_->placement->Chosen().output; }
bool Desktop::HasClipboard() const { return impl_->dataControl != nullptr; }

bool Desktop::Start() {
    Impl& d = *impl_;
    if (d.display == nullptr) return false;
    return d.feed.Start(d.placement, [impl = impl_.get()] { impl->Run(); });
}

void Desktop::Stop() {
    Impl& d = *impl_;
    d.feed.Stop();
    d.Disconnect();
}

}  // namespace waylanddesktop
