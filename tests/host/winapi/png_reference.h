#pragma once

#include <vector>

namespace png_test {

// The file decoded by stb_image alone to straight RGBA; false where it refuses the file.
bool ReferenceDecode(const std::vector<unsigned char>& file, int* width, int* height, std::vector<unsigned char>* rgba);

}  // namespace png_test
