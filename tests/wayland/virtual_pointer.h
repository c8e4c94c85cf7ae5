// A pointer of the compositor's own, moved and clicked by the test as a person's mouse
// would be: the wlroots virtual-pointer protocol, over the compositor's Wayland socket.
// The pointer stays plugged in while the object lives (the seat has a pointer only then).
#pragma once

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <cstring>
#include <string>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace velmora_wayland {

// Drives a virtual pointer over its own Wayland connection. The constructor connects, binds the
// globals and creates the pointer; if it can't, pointer_ stays null, Ready() is false, and Move
// and Button do nothing. Each of those sends one event, closes it with a frame and waits for the
// compositor, so calls take effect in the order they are made. Click is built from them.
class VirtualPointer {
public:
    // socket: the compositor's socket path; width x height: the output layout's size.
    VirtualPointer(const std::string& socket, int width, int height) : width_(width), height_(height) {
        display_ = wl_display_connect(socket.c_str());
        if (display_ == nullptr) return;
        registry_ = wl_display_get_registry(display_);
        // Must outlive the constructor, since libwayland stores the pointer rather than a copy;
        // hence static.
        static const wl_registry_listener listener = {
            [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
                auto* self = static_cast<VirtualPointer*>(data);
                if (std::strcmp(interface, wl_seat_interface.name) == 0 && self->seat_ == nullptr) {
                    self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
                } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
                    self->manager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
                        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
                }
                (void)version;
            },
            [](void*, wl_registry*, uint32_t) {}};
        wl_registry_add_listener(registry_, &listener, this);
        wl_display_roundtrip(display_);
        // Only the manager is required: the protocol accepts a null seat when a pointer is
        // created.
        if (manager_ == nullptr) return;
        pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager_, seat_);
        wl_display_roundtrip(display_);
    }
    // Destroys whatever the constructor got as far as making, the pointer before its manager, then
    // lets the compositor handle those requests before disconnecting.
    ~VirtualPointer() {
        if (pointer_ != nullptr) zwlr_virtual_pointer_v1_destroy(pointer_);
        if (manager_ != nullptr) zwlr_virtual_pointer_manager_v1_destroy(manager_);
        if (seat_ != nullptr) wl_seat_destroy(seat_);
        if (registry_ != nullptr) wl_registry_destroy(registry_);
        if (display_ != nullptr) {
            wl_display_roundtrip(display_);
            wl_display_disconnect(display_);
        }
    }
    VirtualPointer(const VirtualPointer&) = delete;
    VirtualPointer& operator=(const VirtualPointer&) = delete;

    bool Ready() const { return pointer_ != nullptr; }

    // The position is sent as a fraction of the layout: with 1280 x 800, the point (640, 400) is
    // the middle. x and y must not be negative, because the cast to unsigned would turn -1 into
    // 4294967295.
    void Move(int x, int y) {
        if (!Ready()) return;
        zwlr_virtual_pointer_v1_motion_absolute(pointer_, Now(), static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                                                static_cast<uint32_t>(width_), static_cast<uint32_t>(height_));
        zwlr_virtual_pointer_v1_frame(pointer_);
        wl_display_roundtrip(display_);
    }
    // Acts wherever the last Move left the pointer. The button stays down until a call with false,
    // so a drag is Button(true), Move, Button(false).
    void Button(bool down) {
        if (!Ready()) return;
        zwlr_virtual_pointer_v1_button(pointer_, Now(), BTN_LEFT,
                                       down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(pointer_);
        wl_display_roundtrip(display_);
    }
    // Each step waits for the compositor, so the pointer has arrived before the press. On a fresh
    // object the three events carry times 1, 2 and 3.
    void Click(int x, int y) {
        Move(x, y);
        Button(true);
        Button(false);
    }

private:
    // A counter in place of a clock: each event gets a later time than the one before, however
    // fast the calls come.
    uint32_t Now() { return ++time_; }

    // Fixed at construction. If the layout grows later, the same x and y land elsewhere: 640 of
    // 1280 is still the middle of a layout now twice as wide.
    int width_, height_;
    uint32_t time_ = 0;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwlr_virtual_pointer_manager_v1* manager_ = nullptr;
    zwlr_virtual_pointer_v1* pointer_ = nullptr;
};

}  // namespace velmora_wayland
