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
#pragma GCC visibility push(hidden)  // the decoder is ours alone, not an export
#include <stb/stb_image.h>
#pragma GCC visibility pop
#pragma GCC diagnostic pop
