// A keyboard of the compositor's own, whose keys the test presses and releases as a person
// would, holding one down as long as it likes (wtype only taps, and its keyboard goes with
// it): the wlroots virtual-keyboard protocol, with a US keymap made by xkbcommon. The seat
// has a keyboard while the object lives.
#pragma once

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstring>
#include <string>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace velmora_wayland {

// Connects to a compositor as a separate Wayland client and plugs a virtual keyboard into its
// seat. The constructor does all the setup in order: connect, bind the seat and the keyboard
// manager, then send the keymap. If a step fails it stops there, keyboard_ stays null and Ready()
// is false, so callers check Ready() first. Press and Release both go through Key, which waits for
// the compositor after each event.
class VirtualKeyboard {
public:
    explicit VirtualKeyboard(const std::string& socket) {
        display_ = wl_display_connect(socket.c_str());
        if (display_ == nullptr) return;
        registry_ = wl_display_get_registry(display_);
        // Static because libwayland keeps the pointer and reads it after this constructor has
        // returned. The lambdas capture nothing, so the object reaches them through the data
        // argument.
        static const wl_registry_listener listener = {
            [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
                auto* self = static_cast<VirtualKeyboard*>(data);
                if (std::strcmp(interface, wl_seat_interface.name) == 0 && self->seat_ == nullptr) {
                    self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
                } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0 &&
                           self->manager_ == nullptr) {
                    self->manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
                }
            },
            [](void*, wl_registry*, uint32_t) {}};
        wl_registry_add_listener(registry_, &listener, this);
        // The globals arrive as events while this call dispatches, so seat_ and manager_ are
        // filled only after it.
        wl_display_roundtrip(display_);
        if (manager_ == nullptr || seat_ == nullptr || !UploadKeymap()) return;
        wl_display_roundtrip(display_);
    }
    // Also cleans up after a constructor that stopped early, hence the null checks. The last
    // roundtrip makes sure the compositor has handled the destroy requests before the connection
    // closes.
    ~VirtualKeyboard() {
        if (keyboard_ != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard_);
        if (manager_ != nullptr) zwp_virtual_keyboard_manager_v1_destroy(manager_);  // the client's side only
        if (seat_ != nullptr) wl_seat_destroy(seat_);
        if (registry_ != nullptr) wl_registry_destroy(registry_);
        if (display_ != nullptr) {
            wl_display_roundtrip(display_);
            wl_display_disconnect(display_);
        }
    }
    VirtualKeyboard(const VirtualKeyboard&) = delete;
    VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

    bool Ready() const { return keyboard_ != nullptr; }
    // An evdev key code (linux/input-event-codes.h) goes down or up; the compositor has it on return.
    void Press(uint32_t key) { Key(key, WL_KEYBOARD_KEY_STATE_PRESSED); }
    void Release(uint32_t key) { Key(key, WL_KEYBOARD_KEY_STATE_RELEASED); }

private:
    bool UploadKeymap() {
        xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        if (context == nullptr) return false;
        const xkb_rule_names names = {"evdev", "pc105", "us", "", ""};
        xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        char* text = keymap != nullptr ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
        bool ok = false;
        if (text != nullptr) {
            // The terminating NUL is part of the size, both in the file and in the request: a
            // 3-character text would give 4.
            const std::size_t size = std::strlen(text) + 1;
            const int fd = ::memfd_create("velmora-test-keymap", MFD_CLOEXEC);
            // A short write counts as a failure, so keyboard_ is created only when the whole
            // keymap is in the file.
            if (fd >= 0 && ::write(fd, text, size) == static_cast<ssize_t>(size)) {
                keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, seat_);
                // The protocol wants a keymap before the first key. libwayland duplicates the
                // descriptor when it queues the request, so closing fd below is fine.
                zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                               static_cast<uint32_t>(size));
                ok = true;
            }
            if (fd >= 0) ::close(fd);
            std::free(text);
        }
        if (keymap != nullptr) xkb_keymap_unref(keymap);
        xkb_context_unref(context);
        return ok;
    }
    // Sends one key event and waits until the compositor has processed it; does nothing when not
    // Ready(). The timestamps are a counter (1, 2, 3...), not real time, so they don't show how
    // long a key was held.
    void Key(uint32_t key, uint32_t state) {
        if (!Ready()) return;
        zwp_virtual_keyboard_v1_key(keyboard_, ++time_, key, state);
        wl_display_roundtrip(display_);
    }

    uint32_t time_ = 0;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
};

}  // namespace velmora_wayland
