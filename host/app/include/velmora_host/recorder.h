// What a session keeps for a report or a test, apart from the runtime that plays it
// (session.h): every message the plug-in sent, read, every pop-up with its last controls
// after it closed, and the log lines, bounded per delivered message. The scripted host and the tests attach one (SessionOptions::
// keepRecords); the live host, which runs for days, attaches none and pays nothing of it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "velmora_host/session.h"

namespace velmora {
namespace host {

class Recorder {
public:
    // From now on the host logger keeps its lines, at most logLinesPerMessage per span of
    // work (0: no bound; BeginSpan), and each message sent is read and kept.
    explicit Recorder(std::size_t logLinesPerMessage);
    // Stops keeping sends; the log's lines stay with the logger until it is told otherwise.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Every message sent since it was made, in the order the SDK got them.
    std::vector<SentMessage> Sent() const;
    // A message is delivered or the host acts: the log's bound starts again.
    void BeginSpan();

    // Every pop-up seen since it was made, in created order, with its times; a closed one
    // as it was last seen.
    std::vector<WindowSnapshot> WindowHistory() const;
    // What the runtime saw of an existing pop-up when it settled (its controls, rectangle
    // and flags), kept for after it closes.
    void LastSeen(WindowSnapshot seen);

private:
    class Watch;
    class Windows;
    std::shared_ptr<Watch> watch_;       // on the SDK's transport list while this lives
    std::unique_ptr<Windows> windows_;   // a desktop listener while this lives
};

}  // namespace host
}  // namespace velmora
