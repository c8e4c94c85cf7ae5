// ole32's stream over a global memory block. The stream reads its block through the
// checked global-memory table on every call, so a block freed under it reads as an
// error, never as freed memory.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <set>

#include "winapi_control.h"
#include "internal.h"

namespace hostsim {
namespace {

// Every live stream, so that a foreign IStream is told apart from ours.
struct Registry {
    std::mutex mutex;  // guards streams; a leaf
    std::set<const IStream*> streams;
};

// Built on first use and never destroyed, so a stream released during static destruction can still
// take itself off the list.
Registry& R() {
    static Registry* registry = new Registry();  // lives for the process
    return *registry;
}

// A reference-counted stream that holds only a handle and a position. The bytes stay in the global
// block and are looked up anew in each operation, so the owner of the handle and the stream see
// the same data. The destructor is private, which leaves Release as the way to end a stream.
class HGlobalStream final : public IStream {
public:
    HGlobalStream(HGLOBAL mem, bool deleteOnRelease) : mem_(mem), deleteOnRelease_(deleteOnRelease) {
        std::lock_guard<std::mutex> lock(R().mutex);
        R().streams.insert(this);
    }

    HRESULT QueryInterface(const void*, void** object) override {
        if (!object) {
            return E_POINTER;
        }
        // The pointer handed out carries its own reference, which the caller has to release.
        AddRef();
        *object = this;
        return S_OK;
    }

    ULONG AddRef() override { return ++refs_; }

    ULONG Release() override {
        // The count is kept in a local because no member may be touched after the delete. The
        // decrement is atomic, so just one caller sees zero.
        const ULONG left = --refs_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    // Running into the end is not an error: with 10 bytes in the block and the position at 8, a
    // request for 4 copies 2, reports 2 and returns S_OK. The next read reports 0.
    HRESULT Read(void* buffer, ULONG bytes, ULONG* read) override {
        if (read) {
            *read = 0;
        }
        if (!buffer && bytes > 0) {
            return E_POINTER;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ULONG copied = 0;
        const bool ok = internal::WithGlobalBlock(mem_, [&](unsigned char* data, std::size_t size) {
            // The position can lie beyond the end after a seek or once the block has shrunk; the
            // unsigned subtraction below would then wrap to a huge count.
            if (position_ < size) {
                // The minimum is taken in 64 bits and never exceeds bytes, so narrowing it to
                // ULONG loses nothing.
                copied = static_cast<ULONG>(std::min<std::uint64_t>(bytes, size - position_));
                std::memcpy(buffer, data + position_, copied);
            }
        });
        if (!ok) {
            return E_FAIL;
        }
        position_ += copied;
        if (read) {
            *read = copied;
        }
        return S_OK;
    }

    HRESULT Write(const void* buffer, ULONG bytes, ULONG* written) override {
        if (written) {
            *written = 0;
        }
        if (!buffer && bytes > 0) {
            return E_POINTER;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t end = position_ + bytes;
        // The block grows only when the write passes its end: size 10, position 8 and 4 bytes give
        // a new size of 12. Overwriting inside the block leaves its size alone, and a failed
        // resize leaves the position where it was.
        if (end > GlobalSize(mem_) && !internal::ResizeGlobalBlock(mem_, static_cast<std::size_t>(end))) {
            return E_OUTOFMEMORY;
        }
        const bool ok = internal::WithGlobalBlock(mem_, [&](unsigned char* data, std::size_t size) {
            // The test for bytes keeps a null buffer, allowed for an empty write, away from
            // memcpy.
            if (end <= size && bytes > 0) {
                std::memcpy(data + position_, buffer, bytes);
            }
        });
        if (!ok) {
            return E_FAIL;
        }
        position_ = end;
        if (written) {
            *written = bytes;
        }
        return S_OK;
    }

    // Positions past the end are accepted without touching the block; it grows when something is
    // written there. A refused move leaves the position unchanged.
    HRESULT Seek(std::int64_t move, DWORD origin, std::uint64_t* newPosition) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::int64_t base = 0;
        switch (origin) {
            case STREAM_SEEK_SET:
                base = 0;
                break;
            case STREAM_SEEK_CUR:
                base = static_cast<std::int64_t>(position_);
                break;
            case STREAM_SEEK_END:
                base = static_cast<std::int64_t>(GlobalSize(mem_));
                break;
            default:
                return STG_E_INVALIDFUNCTION;
        }
        // The positive case is checked by subtraction because base + move could overflow a signed
        // integer. From base 10, a move of -10 reaches 0 and a move of -11 is refused.
        if ((move < 0 && base + move < 0) || (move > 0 && base > std::numeric_limits<std::int64_t>::max() - move)) {
            return STG_E_INVALIDFUNCTION;
        }
        position_ = static_cast<std::uint64_t>(base + move);
        if (newPosition) {
            *newPosition = position_;
        }
        return S_OK;
    }

    HRESULT Stat(std::uint64_t* size) override {
        if (!size) {
            return E_POINTER;
        }
        std::size_t bytes = 0;
        // The checked lookup tells a freed block, which is an error, from an empty one, which is
        // size 0.
        if (!internal::WithGlobalBlock(mem_, [&](unsigned char*, std::size_t n) { bytes = n; })) {
            return E_FAIL;
        }
        *size = bytes;
        return S_OK;
    }

    HGLOBAL Block() const { return mem_; }

private:
    ~HGlobalStream() {
        // The block is freed before the registry lock is taken, so no call into the global memory
        // code happens under that lock.
        if (deleteOnRelease_) {
            GlobalFree(mem_);
        }
        std::lock_guard<std::mutex> lock(R().mutex);
        R().streams.erase(this);
    }

    const HGLOBAL mem_;
    const bool deleteOnRelease_;
    // Starts at one: the creator holds the first reference without calling AddRef.
    std::atomic<ULONG> refs_{1};
    std::mutex mutex_;  // guards position_
    std::uint64_t position_ = 0;
};

}  // namespace

std::size_t LiveStreams() {
    std::lock_guard<std::mutex> lock(R().mutex);
    return R().streams.size();
}

namespace internal {
// The block under one of our streams; false for a foreign or released stream.
bool StreamBlock(IStream* stream, HGLOBAL* mem) {
    std::lock_guard<std::mutex> lock(R().mutex);
    // The pointer is only compared until it is found here; the cast below is valid because nothing
    // but HGlobalStream objects enter the set.
    if (R().streams.count(stream) == 0) {
        return false;
    }
    *mem = static_cast<HGlobalStream*>(stream)->Block();
    return true;
}
}  // namespace internal

}  // namespace hostsim

HRESULT CreateStreamOnHGlobal(HGLOBAL mem, BOOL deleteOnRelease, IStream** stream) {
    if (!stream) {
        return E_INVALIDARG;
    }
    *stream = nullptr;
    if (!mem) {
        // Without a block from the caller the stream starts on an empty one that grows as it is
        // written. If deleteOnRelease is false, it outlives the stream and has to be fetched with
        // GetHGlobalFromStream to be freed.
        mem = GlobalAlloc(GMEM_MOVEABLE, 0);
        if (!mem) {
            return E_OUTOFMEMORY;
        }
    } else if (!hostsim::internal::WithGlobalBlock(mem, [](unsigned char*, std::size_t) {})) {
        // The empty callback does nothing with the data; the lookup serves purely to check that
        // the handle names a live block.
        return E_INVALIDARG;
    }
    *stream = new hostsim::HGlobalStream(mem, deleteOnRelease != FALSE);
    return S_OK;
}

HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* mem) {
    if (!stream || !mem) {
        return E_INVALIDARG;
    }
    *mem = nullptr;
    // The output was cleared first, so a stream that is not ours leaves the caller with a null
    // handle. On success the handle is only lent: who frees the block does not change.
    return hostsim::internal::StreamBlock(stream, mem) ? S_OK : E_INVALIDARG;
}
