// The image decoder on its own, as the reference that decoding through GDI+ must equal.
// Built without UBSan in the address pass (see CMakeLists.txt): the decoder is third-party.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include "png_reference.h"

namespace png_test {

bool ReferenceDecode(const std::vector<unsigned char>& file, int* width, int* height,
                     std::vector<unsigned char>* rgba) {
    int channels = 0;
    unsigned char* pixels =
        stbi_load_from_memory(file.data(), static_cast<int>(file.size()), width, height, &channels, 4);
    if (pixels == nullptr) {
        return false;
    }
    rgba->assign(pixels, pixels + static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height) * 4);
    stbi_image_free(pixels);
    return true;
}

}  // namespace png_test
