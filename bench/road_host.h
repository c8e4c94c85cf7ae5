// A loaded plug-in on the stand-in host, as the inbound road benchmarks need it: manual
// clock, the host logger at WARN with a real log4cplus file appender (no in-memory
// recorder), and a scratch current directory where "jsonData.log" lands.
//
// The logging is the host's as it ships: the file appender of host/app/velmora-host.properties
// (log4cplus's AsyncAppender in front of a buffered rolling file that is flushed on ERROR
// lines and when closed), writing into the scratch folder. The console appender is left
// out: its lines would land in the benchmark's own output. SetLogging(kFlushEveryLine)
// shows log4cplus's default instead, a file appender writing and flushing every line on
// the logging thread.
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

    struct Sample {
        double road = 0;  // seconds from the callback's call until it returned
        double ui = 0;    // seconds of the UI thread's work once let go: the pop-up's
                          // creation and first paint, until its queue is empty
    };
    // The road with the UI thread held; returns once the UI thread has done what the road
    // gave it. The callback is called on the calling thread, which stands for an SDK
    // thread (the plug-in assumes nothing about which thread that is), so that the SDK's
    // own hand-over is not timed.
    Sample Road(const std::string& message);
    // Seconds of the floor on the calling thread: parsing the envelope, then its
    // "dataContent".
    double Floor(const std::string& message);
    // Delivers without timing.
    void Deliver(const std::string& message);
    enum class Logging { kShipped, kFlushEveryLine };
    void SetLogging(Logging logging);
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
