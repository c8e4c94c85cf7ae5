// A loaded plug-in on the stand-in host, as the inbound road benchmarks need it: manual
// clock, the host logger at WARN with a real log4cplus file appender (no in-memory
// recorder), and a scratch current directory where "jsonData.log" lands.
//
// The appender writes with a pattern layout (time, thread, level, logger, message) into a
// 1 MiB buffer, without a flush after every line, as a host configures one that logs
// every message in full at WARN. Flushing every line makes each of the twenty-odd lines
// of an "add" a write to the file, about a sixth of the 22 KB message's floor altogether:
// the host's cost, not the plug-in's. SetImmediateFlush(true) shows that case.
//
// The UI thread's pop-up work (window creation, layout, icon decoding) is the UI thread's
// cost, not the callback's. The road is timed from HandoffNewMsgCallBack's call until it
// returns while the UI thread waits at a gate: what the road dispatches to it (the
// pop-up) is queued as usual and runs after the callback returned, before the next
// sample starts. Left running beside the road, that work would compete with it for the
// appender's lock, the allocator and the caches, by an amount that depends on rendering
// rather than on the road; the dispatch itself stays timed.
#pragma once

#include <memory>
#include <string>

namespace velmora_bench {

class RoadHost {
public:
    // The one host of the process, created on first use; CloseRoadHost() unloads it.
    static RoadHost& Get();

    // Seconds from the callback's call until it returned, with the UI thread held; returns
    // once the UI thread has done what the road gave it. The callback is called on the
    // calling thread, which stands for an SDK thread (the plug-in assumes nothing about
    // which thread that is), so that the SDK's own hand-over is not timed.
    double Road(const std::string& message);
    // Seconds of the floor on the calling thread: parsing the envelope, then its
    // "dataContent".
    double Floor(const std::string& message);
    // Delivers without timing.
    void Deliver(const std::string& message);
    // Replaces the file appender by one that flushes after every line (true) or buffers.
    void SetImmediateFlush(bool flush);
    // Waits until the UI thread is idle.
    void Settle();

    // The scratch folder (current directory of the process while the host lives).
    const std::string& Folder() const;

    ~RoadHost();

private:
    RoadHost();
    struct Impl;
    std::unique_ptr<Impl> impl_;  // Owned.
};

// Unloads the plug-in and removes the scratch folder; safe when no host was made.
void CloseRoadHost();

}  // namespace velmora_bench
