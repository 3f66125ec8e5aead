#include "image/bitfile.h"

namespace vellumin {

ImageBuffer g_image{};

// Placeholder until the loader lands.
BitFileLoad LoadBitFile(const std::string&, ImageBuffer&) {
    return {};
}
BitFileLoad LoadBitFile(const std::string& path) {
    return LoadBitFile(path, g_image);
}

}  // namespace vellumin
