// What a session keeps for a report or a test, apart from the runtime that plays it
// (session.h): every message the plug-in sent, read, and the log lines, bounded per
// delivered message. The scripted host and the tests attach one (SessionOptions::
// keepRecords); the live host, which runs for days, attaches none and pays nothing of it.
#pragma once

#include <cstddef>
#include <memory>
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

private:
    class Watch;
    std::shared_ptr<Watch> watch_;  // on the SDK's transport list while this lives
};

}  // namespace host
}  // namespace velmora
