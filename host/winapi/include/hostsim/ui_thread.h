// The host's one UI thread. It runs every window message, toolkit notification, window
// timer and UIMainQueue::dispatch function, in the order they were posted.
#pragma once

#include <functional>

namespace hostsim {

// Starts the UI thread if it does not run yet (posting starts it too).
void StartUiThread();
// Queues fn to run on the UI thread; never runs it inline. Any thread.
void PostToUi(std::function<void()> fn);
bool IsUiThread();
// Runs fn on the UI thread and waits for it; inline when already there.
void RunOnUi(const std::function<void()>& fn);
// Waits until the UI queue is empty and nothing runs on the UI thread. Not on the UI thread.
void WaitUiIdle();
// Drains the queue and joins the thread. Later posts restart it.
void StopUiThread();

}  // namespace hostsim
