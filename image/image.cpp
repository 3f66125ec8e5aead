#include "image/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "image/intel_hex.h"
#include "image/raw_image.h"

namespace vellumin {
namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string Reason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Opens the file as the readers will, so that the operator hears the real reason: a missing
// file is not a file with an invalid header.
Checked<> Openable(const std::string& path) {
    const auto refused = [&path](const std::string& reason) {
        return Refusal{"Cannot open the file " + path + ": " + reason + "."};
    };
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return refused(Reason(errno));
    struct stat info {};
    const bool statted = fstat(fd, &info) == 0;
    const int statError = errno;
    close(fd);
    if (!statted)
        return refused(Reason(statError));
    if (S_ISDIR(info.st_mode))
        return refused(Reason(EISDIR));
    if (!S_ISREG(info.st_mode))
        return refused("Not a regular file");
    return {};
}

}  // namespace

Checked<ImageFileFormat> ChooseImageFormat(const std::string& path, std::string_view formatName,
                                           ImageFileFormat fallback) {
    if (!formatName.empty()) {
        const std::string name = Lower(formatName);
        if (name == "hex")
            return ImageFileFormat::IntelHex;
        if (name == "bit")
            return ImageFileFormat::Bit;
        if (name == "bin")
            return ImageFileFormat::Raw;
        return UsageRefusal("Unknown file format \"" + std::string(formatName) +
                            "\": the formats are hex, bit and bin.");
    }
    const std::string extension = Lower(std::filesystem::path(path).extension().string());
    if (extension == ".mcs" || extension == ".hex")
        return ImageFileFormat::IntelHex;
    if (extension == ".bit")
        return ImageFileFormat::Bit;
    if (extension == ".bin")
        return ImageFileFormat::Raw;
    return fallback;
}

Checked<LoadedImage> LoadImage(ImageFileFormat format, const std::string& path,
                               std::int32_t offset) {
    if (Checked<> open = Openable(path); !open)
        return open.refusal();
    LoadedImage loaded;
    loaded.format = format;
    switch (format) {
        case ImageFileFormat::Bit:
            loaded.buffer = std::make_unique<ImageBuffer>();
            loaded.bit = LoadBitFile(path, *loaded.buffer);
            return loaded;
        case ImageFileFormat::IntelHex: {
            IntelHexLoad load = LoadIntelHexFile(path);
            if (!load.ok)
                return Refusal{load.error};
            if (load.image.Empty())
                return Refusal{path + ": the file defines no bytes."};
            loaded.sparse = std::move(load.image);
            return loaded;
        }
        case ImageFileFormat::Raw: {
            RawImageLoad load = LoadRawImageFile(path, offset);
            if (!load.ok)
                return Refusal{load.error};
            loaded.sparse = std::move(load.image);
            return loaded;
        }
    }
    return Refusal{"Cannot load the file " + path + "."};
}

}  // namespace vellumin
