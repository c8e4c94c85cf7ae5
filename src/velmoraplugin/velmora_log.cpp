#include "velmoraplugin/velmora_log.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace Velmora {
namespace logging {

namespace {

// Past this, a line's memory goes back when the line returns to the pool.
constexpr std::size_t kKeptLineBytes = 1 << 20;
// Lines kept for reuse: as many as statements usually run at one moment.
constexpr std::size_t kKeptLines = 8;

// Set once the pool is gone (the module unloading or the process ending): statements of
// later destructors then use a line of their own.
std::atomic<bool> poolGone{false};

struct Pool {
    std::mutex mutex;  // a leaf: guards free
    std::vector<std::unique_ptr<Line>> free;
    ~Pool() {
        poolGone.store(true);
        // Under the lock: a detached thread may have given its line back just before.
        std::lock_guard<std::mutex> lock(mutex);
        free.clear();
    }
};

Pool* ThePool() {
    static Pool pool;
    return poolGone.load() ? nullptr : &pool;
}

void Reset(Line& line) {
    line.buffer.text.clear();
    line.stream.clear();
    line.stream.flags(std::ios_base::skipws | std::ios_base::dec);
    line.stream.width(0);
    line.stream.precision(6);
    line.stream.fill(' ');
}

}  // namespace

void Emit(const log4cplus::Logger& logger, log4cplus::LogLevel level, Line& line, const char* file, int lineNumber,
          const char* function) {
    static const std::string kNoText;
    line.event.setLoggingEvent(logger.getName(), level, kNoText, file, lineNumber, function);
    struct SwapBack {
        Line& line;
        ~SwapBack() { line.event.SwapMessage(line.buffer.text); }
    } swapBack{line};
    line.event.SwapMessage(line.buffer.text);
    logger.forcedLog(line.event);
}

LineLease::LineLease() noexcept : line_(nullptr) {
    try {
        if (Pool* pool = ThePool()) {
            std::lock_guard<std::mutex> lock(pool->mutex);
            if (!pool->free.empty()) {
                line_ = pool->free.back().release();
                pool->free.pop_back();
                return;
            }
        }
        line_ = new Line;
    } catch (...) {
        line_ = nullptr;
    }
}

LineLease::~LineLease() {
    if (line_ == nullptr) {
        return;
    }
    std::unique_ptr<Line> line(line_);
    if (line->buffer.text.capacity() > kKeptLineBytes) {
        std::string().swap(line->buffer.text);
    }
    Reset(*line);
    try {
        if (Pool* pool = ThePool()) {
            std::lock_guard<std::mutex> lock(pool->mutex);
            if (pool->free.size() < kKeptLines) {
                pool->free.push_back(std::move(line));
            }
        }
    } catch (...) {
        // No room to keep it: it goes.
    }
}

}  // namespace logging
}  // namespace Velmora
