// An input method of the test's own on the compositor's seat (wlroots' input-method
// protocol): while a text input is active it commits whatever text the test gives it, as
// a person's input method commits what they composed. Events are read on the test's thread,
// in Commit() and Active().
#pragma once

#include <wayland-client.h>

#include <cstring>
#include <string>

#include "input-method-unstable-v2-client-protocol.h"

namespace velmora_wayland {

class InputMethod {
public:
    explicit InputMethod(const std::string& socket) {
        display_ = wl_display_connect(socket.c_str());
        if (display_ == nullptr) return;
        registry_ = wl_display_get_registry(display_);
        static const wl_registry_listener listener = {
            [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
                auto* self = static_cast<InputMethod*>(data);
                if (std::strcmp(interface, wl_seat_interface.name) == 0 && self->seat_ == nullptr) {
                    self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
                } else if (std::strcmp(interface, zwp_input_method_manager_v2_interface.name) == 0) {
                    self->manager_ = static_cast<zwp_input_method_manager_v2*>(
                        wl_registry_bind(registry, name, &zwp_input_method_manager_v2_interface, 1));
                }
            },
            [](void*, wl_registry*, uint32_t) {}};
        wl_registry_add_listener(registry_, &listener, this);
        wl_display_roundtrip(display_);
        if (manager_ == nullptr || seat_ == nullptr) return;
        method_ = zwp_input_method_manager_v2_get_input_method(manager_, seat_);
        static const zwp_input_method_v2_listener events = {
            [](void* data, zwp_input_method_v2*) { static_cast<InputMethod*>(data)->pending_ = true; },
            [](void* data, zwp_input_method_v2*) { static_cast<InputMethod*>(data)->pending_ = false; },
            [](void*, zwp_input_method_v2*, const char*, uint32_t, uint32_t) {},
            [](void*, zwp_input_method_v2*, uint32_t) {},
            [](void*, zwp_input_method_v2*, uint32_t, uint32_t) {},
            [](void* data, zwp_input_method_v2*) {
                auto* self = static_cast<InputMethod*>(data);
                ++self->serial_;
                self->active_ = self->pending_;
            },
            [](void* data, zwp_input_method_v2*) { static_cast<InputMethod*>(data)->unavailable_ = true; }};
        zwp_input_method_v2_add_listener(method_, &events, this);
        wl_display_roundtrip(display_);
    }
    ~InputMethod() {
        if (method_ != nullptr) zwp_input_method_v2_destroy(method_);
        if (manager_ != nullptr) zwp_input_method_manager_v2_destroy(manager_);
        if (seat_ != nullptr) wl_seat_destroy(seat_);
        if (registry_ != nullptr) wl_registry_destroy(registry_);
        if (display_ != nullptr) {
            wl_display_roundtrip(display_);
            wl_display_disconnect(display_);
        }
    }
    InputMethod(const InputMethod&) = delete;
    InputMethod& operator=(const InputMethod&) = delete;

    // The seat has this input method (no other one took it).
    bool Ready() const { return method_ != nullptr && !unavailable_; }
    // Whether a text input is active for it now (the compositor told so).
    bool Active() {
        if (display_ != nullptr) wl_display_roundtrip(display_);
        return active_;
    }
    // Composes text (shown as preedit), then commits it.
    void Commit(const std::string& preedit, const std::string& text) {
        if (!Ready()) return;
        zwp_input_method_v2_set_preedit_string(method_, preedit.c_str(), 0, static_cast<int32_t>(preedit.size()));
        zwp_input_method_v2_commit(method_, serial_);
        wl_display_roundtrip(display_);
        zwp_input_method_v2_commit_string(method_, text.c_str());
        zwp_input_method_v2_set_preedit_string(method_, "", 0, 0);
        zwp_input_method_v2_commit(method_, serial_);
        wl_display_roundtrip(display_);
    }

private:
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwp_input_method_manager_v2* manager_ = nullptr;
    zwp_input_method_v2* method_ = nullptr;
    std::uint32_t serial_ = 0;
    bool pending_ = false, active_ = false, unavailable_ = false;
};

}  // namespace velmora_wayland
