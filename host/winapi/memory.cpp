// kernel32's global memory with checked handles, and the C runtime's bounded copies.
//
// Lock: GlobalMemory::mutex, a leaf; nothing else is taken while it is held (the callers
// of WithGlobalBlock run only copying code under it).
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "winapi_control.h"
#include "internal.h"

namespace hostsim {
namespace {

struct Block {
    unsigned char* data = nullptr;  // Owned (malloc); never null, even for 0 bytes.
    std::size_t size = 0;
    bool fixed = false;
    int locks = 0;
    bool clipboardOwned = false;
};

struct GlobalMemory {
    std::mutex mutex;  // guards everything below
    std::map<std::uintptr_t, Block> blocks;
    // Movable handles: low bits 0x4 never match a fixed block's (16-byte aligned)
    // address, and a value is never handed out twice.
    std::uintptr_t nextMovable = 0x1000;
};

GlobalMemory& G() {
    static GlobalMemory* memory = new GlobalMemory();  // lives for the process
    return *memory;
}

// Bigger requests fail as Win32 fails an allocation it cannot satisfy.
constexpr std::size_t kMaxBlock = std::size_t{1} << 31;

Block* FindLocked(HGLOBAL mem) {
    auto it = G().blocks.find(reinterpret_cast<std::uintptr_t>(mem));
    return it == G().blocks.end() ? nullptr : &it->second;
}

}  // namespace

std::size_t LiveGlobalBlocks() {
    std::lock_guard<std::mutex> lock(G().mutex);
    return G().blocks.size();
}

namespace internal {

bool WithGlobalBlock(HGLOBAL mem, const std::function<void(unsigned char* data, std::size_t size)>& fn) {
    std::lock_guard<std::mutex> lock(G().mutex);
    Block* block = FindLocked(mem);
    if (!block) {
        return false;
    }
    fn(block->data, block->size);
    return true;
}

bool ResizeGlobalBlock(HGLOBAL mem, std::size_t size) {
    if (size > kMaxBlock) {
        return false;
    }
    std::lock_guard<std::mutex> lock(G().mutex);
    Block* block = FindLocked(mem);
    if (!block || block->fixed) {
        return false;
    }
    auto* grown = static_cast<unsigned char*>(std::realloc(block->data, size ? size : 1));
    if (!grown) {
        return false;
    }
    if (size > block->size) {
        std::memset(grown + block->size, 0, size - block->size);
    }
    block->data = grown;
    block->size = size;
    return true;
}

void SetGlobalClipboardOwned(HGLOBAL mem, bool owned) {
    std::lock_guard<std::mutex> lock(G().mutex);
    if (Block* block = FindLocked(mem)) {
        block->clipboardOwned = owned;
    }
}

}  // namespace internal
}  // namespace hostsim

using hostsim::G;

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    constexpr UINT kKnown = GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_DDESHARE;
    if ((flags & ~kKnown) != 0 || bytes > hostsim::kMaxBlock) {
        return nullptr;
    }
    const std::size_t storage = bytes ? bytes : 1;
    auto* data = static_cast<unsigned char*>((flags & GMEM_ZEROINIT) ? std::calloc(storage, 1) : std::malloc(storage));
    if (!data) {
        return nullptr;
    }
    hostsim::Block block;
    block.data = data;
    block.size = bytes;
    block.fixed = (flags & GMEM_MOVEABLE) == 0;
    std::lock_guard<std::mutex> lock(G().mutex);
    std::uintptr_t handle = 0;
    if (block.fixed) {
        handle = reinterpret_cast<std::uintptr_t>(data);  // a fixed block's handle is its address
    } else {
        handle = (G().nextMovable << 4) | 0x4;
        ++G().nextMovable;
    }
    G().blocks.emplace(handle, block);
    return reinterpret_cast<HGLOBAL>(handle);
}

LPVOID GlobalLock(HGLOBAL mem) {
    std::lock_guard<std::mutex> lock(G().mutex);
    hostsim::Block* block = hostsim::FindLocked(mem);
    if (!block) {
        return nullptr;
    }
    if (!block->fixed) {
        ++block->locks;
    }
    return block->data;
}

BOOL GlobalUnlock(HGLOBAL mem) {
    std::lock_guard<std::mutex> lock(G().mutex);
    hostsim::Block* block = hostsim::FindLocked(mem);
    if (!block || block->locks == 0) {
        return FALSE;  // bad handle, fixed block, or not locked
    }
    --block->locks;
    return block->locks > 0 ? TRUE : FALSE;
}

HGLOBAL GlobalFree(HGLOBAL mem) {
    unsigned char* data = nullptr;
    {
        std::lock_guard<std::mutex> lock(G().mutex);
        auto it = G().blocks.find(reinterpret_cast<std::uintptr_t>(mem));
        // A block handed to the clipboard is the clipboard's to free.
        if (it == G().blocks.end() || it->second.clipboardOwned) {
            return mem;
        }
        data = it->second.data;
        G().blocks.erase(it);
    }
    std::free(data);
    return nullptr;
}

SIZE_T GlobalSize(HGLOBAL mem) {
    std::lock_guard<std::mutex> lock(G().mutex);
    hostsim::Block* block = hostsim::FindLocked(mem);
    return block ? block->size : 0;
}

errno_t memcpy_s(void* dest, std::size_t destSize, const void* src, std::size_t count) {
    if (count == 0) {
        return 0;
    }
    if (!dest) {
        return VELMORA_EINVAL;
    }
    if (!src || destSize < count) {
        // The runtime clears the destination so no partial copy is mistaken for data.
        std::memset(dest, 0, destSize);
        return src ? VELMORA_ERANGE : VELMORA_EINVAL;
    }
    std::memmove(dest, src, count);
    return 0;
}

errno_t strcpy_s(char* dest, std::size_t destSize, const char* src) {
    if (!dest || destSize == 0) {
        return VELMORA_EINVAL;
    }
    if (!src) {
        dest[0] = '\0';
        return VELMORA_EINVAL;
    }
    // Reads no further than the destination could hold: src need not end within it.
    const std::size_t length = strnlen(src, destSize);
    if (length >= destSize) {
        dest[0] = '\0';
        return VELMORA_ERANGE;
    }
    std::memcpy(dest, src, length + 1);
    return 0;
}
