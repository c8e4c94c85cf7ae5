// A pointer and keyboard of KWin's own, driven by the test as a person's would be: KWin's
// fake-input protocol (its XML from plasma-wayland-protocols), which KWin offers to an
// outside client when its permission checks are off.
#pragma once

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <cstring>
#include <string>

#include "fake-input-client-protocol.h"

namespace velmora_wayland {

// Owns one Wayland connection, used from the caller's thread. Ready() must be true before Move,
// Click or Type, which use the pointers unchecked. Their roundtrips make the compositor process
// the requests before they return.
class KWinInput {
public:
    explicit KWinInput(const std::string& socket) {
        display_ = wl_display_connect(socket.c_str());
        if (display_ == nullptr) return;
        registry_ = wl_display_get_registry(display_);
        // Static because libwayland keeps the pointer to the listener. The lambdas capture
        // nothing, so the object arrives through data.
        static const wl_registry_listener listener = {
            [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
                auto* self = static_cast<KWinInput*>(data);
                // The keyboard_key request needs version 4 of the interface; an older offer leaves
                // input_ null and Ready() false.
                if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4) {
                    self->input_ = static_cast<org_kde_kwin_fake_input*>(
                        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
                }
            },
            [](void*, wl_registry*, uint32_t) {}};
        wl_registry_add_listener(registry_, &listener, this);
        // Globals are announced as events, so the listener runs during this roundtrip; without it
        // input_ would still be null below.
        wl_display_roundtrip(display_);
        if (input_ == nullptr) return;
        org_kde_kwin_fake_input_authenticate(input_, "velmora tests", "moves and clicks as the user");
        wl_display_roundtrip(display_);
    }
    ~KWinInput() {
        // Frees the client's proxy without sending a request. The connection is closed last, since
        // the proxies belong to it.
        if (input_ != nullptr) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(input_));
        if (registry_ != nullptr) wl_registry_destroy(registry_);
        if (display_ != nullptr) wl_display_disconnect(display_);
    }
    KWinInput(const KWinInput&) = delete;
    KWinInput& operator=(const KWinInput&) = delete;

    bool Ready() const { return input_ != nullptr; }

    void Move(int x, int y) {
        org_kde_kwin_fake_input_pointer_motion_absolute(input_, wl_fixed_from_int(x), wl_fixed_from_int(y));
        wl_display_roundtrip(display_);
    }
    void Click(int x, int y) {
        // Approaching from two pixels to the left makes the pointer really move, even if it
        // already rests on the target: Click(100, 50) goes to 98,50 and then 100,50.
        Move(x - 2, y);
        Move(x, y);
        org_kde_kwin_fake_input_button(input_, BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
        org_kde_kwin_fake_input_button(input_, BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
        wl_display_roundtrip(display_);
    }
    // Lower-case letters and spaces, as keys of KWin's default (US) keymap.
    void Type(const std::string& text) {
        // Indexed by letter, because key codes follow the keyboard's rows and not the alphabet:
        // 'c' - 'a' is 2, which gives KEY_C.
        static const int kLetters[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                         KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                         KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
        for (char c : text) {
            // Other characters map to 0 and are skipped, so "Hi" types only the i.
            const int key = c == ' ' ? KEY_SPACE : (c >= 'a' && c <= 'z' ? kLetters[c - 'a'] : 0);
            if (key == 0) continue;
            org_kde_kwin_fake_input_keyboard_key(input_, static_cast<uint32_t>(key), WL_KEYBOARD_KEY_STATE_PRESSED);
            org_kde_kwin_fake_input_keyboard_key(input_, static_cast<uint32_t>(key), WL_KEYBOARD_KEY_STATE_RELEASED);
            wl_display_roundtrip(display_);
        }
    }

private:
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    org_kde_kwin_fake_input* input_ = nullptr;
};

}  // namespace velmora_wayland
