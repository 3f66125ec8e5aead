/*
 * Decides how an image file is read and hands it to the matching reader. One table, kImageFormats,
 * ties a format's name and extensions to a loader function, and both ChooseImageFormat and
 * LoadImage search it. LoadImage first opens the path itself through Openable, so that a problem
 * with the file is reported before a reader looks at its contents. The loaders then turn the
 * readers' different results into one LoadedImage or a Refusal.
 */
#include "image/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char above 0x7F can be.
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
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return refused(Reason(errno));
    struct stat info {};
    const bool statted = fstat(fd, &info) == 0;
    // Saved before close(), which may overwrite errno.
    const int statError = errno;
    close(fd);
    if (!statted)
        return refused(Reason(statError));
    // A directory can be opened read-only, so it gets this far and must be turned away by its
    // mode.
    if (S_ISDIR(info.st_mode))
        return refused(Reason(EISDIR));
    if (!S_ISREG(info.st_mode))
        return refused("Not a regular file");
    return {};
}

}  // namespace

namespace {

// Does not judge what LoadBitFile found: the result travels in `bit` for the caller to check.
Checked<LoadedImage> LoadBit(const std::string& path, std::int32_t) {
    LoadedImage loaded;
    loaded.format = ImageFileFormat::Bit;
    loaded.buffer = std::make_unique<ImageBuffer>();
    loaded.bit = LoadBitFile(path, *loaded.buffer);
    return loaded;
}

Checked<LoadedImage> LoadHex(const std::string& path, std::int32_t) {
    IntelHexLoad load = LoadIntelHexFile(path);
    if (!load.ok)
        return Refusal{load.error};
    // A HEX file with just an end record parses well but defines nothing, so it is refused here;
    // this keeps `sparse` from being empty.
    if (load.image.Empty())
        return Refusal{path + ": the file defines no bytes."};
    LoadedImage loaded;
    loaded.format = ImageFileFormat::IntelHex;
    loaded.sparse = std::move(load.image);
    return loaded;
}

Checked<LoadedImage> LoadRaw(const std::string& path, std::int32_t offset) {
    RawImageLoad load = LoadRawImageFile(path, offset);
    if (!load.ok)
        return Refusal{load.error};
    LoadedImage loaded;
    loaded.format = ImageFileFormat::Raw;
    loaded.sparse = std::move(load.image);
    return loaded;
}

// The row order is also the order of the names in the refusal text. The load pointer gives all
// loaders one signature, which is why two of them take an offset they ignore.
constexpr std::array kImageFormats{
    ImageFileFormatRow{"hex", ImageFileFormat::IntelHex, {".mcs", ".hex"}, LoadHex},
    ImageFileFormatRow{"bit", ImageFileFormat::Bit, {".bit", ""}, LoadBit},
    ImageFileFormatRow{"bin", ImageFileFormat::Raw, {".bin", ""}, LoadRaw},
};

// The names as the refusal lists them: "hex, bit and bin".
std::string NamesInWords() {
    std::string text;
    for (std::size_t i = 0; i < kImageFormats.size(); ++i) {
        if (i > 0)
            text += i + 1 == kImageFormats.size() ? " and " : ", ";
        text += kImageFormats[i].name;
    }
    return text;
}

}  // namespace

std::span<const ImageFileFormatRow> ImageFileFormats() {
    return kImageFormats;
}

Checked<ImageFileFormat> ChooseImageFormat(const std::string& path, std::string_view formatName,
                                           ImageFileFormat fallback) {
    // An explicit name never falls through to the extension: it matches a row or is refused.
    if (!formatName.empty()) {
        const std::string name = Lower(formatName);
        for (const ImageFileFormatRow& row : kImageFormats) {
            if (row.name == name)
                return row.format;
        }
        return UsageRefusal("Unknown file format \"" + std::string(formatName) +
                            "\": the formats are " + NamesInWords() + ".");
    }
    // Only the last extension counts: "top.bit.MCS" gives ".mcs" and so Intel HEX.
    const std::string extension = Lower(std::filesystem::path(path).extension().string());
    for (const ImageFileFormatRow& row : kImageFormats) {
        for (const std::string_view known : row.extensions) {
            // The empty filler must be skipped: a path without an extension also yields "", and
            // would otherwise match the "bit" row instead of taking the fallback.
            if (!known.empty() && known == extension)
                return row.format;
        }
    }
    return fallback;
}

Checked<LoadedImage> LoadImage(ImageFileFormat format, const std::string& path,
                               std::int32_t offset) {
    if (Checked<> open = Openable(path); !open)
        return open.refusal();
    for (const ImageFileFormatRow& row : kImageFormats) {
        if (row.format == format)
            return row.load(path, offset);
    }
    // Reached only when no row has this format.
    return Refusal{"Cannot load the file " + path + "."};
}

}  // namespace vellumin
