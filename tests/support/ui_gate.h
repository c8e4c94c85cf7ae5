// Holds the host's UI thread for a test, so that work can be queued behind it: steps the
// plug-in dispatches wait until the gate opens. Header-only: tests that link the plug-in
// statically use it too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "hostsim/ui_thread.h"

namespace velmora_test {

// Holds the UI thread until released, so a test can queue steps behind it. The state is
// shared with the held UI task, which still reads it after the gate itself is gone.
class UiGate {
public:
    UiGate() : state_(std::make_shared<State>()) {
        hostsim::PostToUi([state = state_] {
            std::unique_lock<std::mutex> lock(state->m);
            state->entered = true;
            state->cv.notify_all();
            state->cv.wait(lock, [&state] { return state->open; });
        });
        std::unique_lock<std::mutex> lock(state_->m);
        state_->cv.wait_for(lock, std::chrono::seconds(10), [this] { return state_->entered; });
    }
    ~UiGate() { Open(); }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(state_->m);
            state_->open = true;
        }
        state_->cv.notify_all();
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false;
        bool open = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace velmora_test
