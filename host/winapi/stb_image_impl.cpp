// The one definition of the stb image decoder, limited to the formats GDI+ decodes for
// the plug-in. Built without UBSan (see CMakeLists.txt): the decoder is third-party code.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
// Pictures from the phone are small; a huge declared size must not turn into a huge
// allocation.
#define STBI_MAX_DIMENSIONS (1 << 14)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wsign-compare"
// The C library first: declared inside the hidden block, clang would take malloc and the
// rest for hidden symbols of this library.
#include <assert.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include "internal.h"

// Every allocation of the decoder is held to the cap its caller set for the picture: the
// decoder's own inflate grows its output by doubling for as long as the data goes on, so a
// few bytes of PNG data could otherwise make it allocate gigabytes before it finds the
// output longer than the picture needs.
namespace {
thread_local std::size_t t_decodeCap = 0;  // 0: no cap
void* CappedMalloc(std::size_t size) { return t_decodeCap != 0 && size > t_decodeCap ? nullptr : malloc(size); }
void* CappedRealloc(void* block, std::size_t size) {
    return t_decodeCap != 0 && size > t_decodeCap ? nullptr : realloc(block, size);
}
}  // namespace

namespace hostsim {
namespace internal {
std::size_t SetDecodeAllocationCap(std::size_t bytes) {
    const std::size_t previous = t_decodeCap;
    t_decodeCap = bytes;
    return previous;
}
}  // namespace internal
}  // namespace hostsim

#define STBI_MALLOC(size) CappedMalloc(size)
#define STBI_REALLOC(block, size) CappedRealloc(block, size)
#define STBI_FREE(block) free(block)
#pragma GCC visibility push(hidden)  // the decoder is ours alone, not an export
#include <stb/stb_image.h>
#pragma GCC visibility pop
#pragma GCC diagnostic pop
