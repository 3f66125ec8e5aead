// The vocabulary of flash images, whatever file they come from: a run of flash addresses, the
// bytes a file defines, the kinds of file, the choice of a file's kind, how an address is shown,
// and the one loader that reads a file of any kind.
//
//   const Checked<ImageFileFormat> format = ChooseImageFormat(path, "", ImageFileFormat::Bit);
//   Checked<LoadedImage> loaded = LoadImage(*format, path, offset);
//   if (!loaded) Refuse(loaded.refusal().words);
//
// A new kind of file is one reader in image/, its value in ImageFileFormat and one row of the
// format table in image.cpp (its --format name, its extensions, its reader).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/bitfile.h"
#include "link/flash_chip.h"
#include "link/refusal.h"

namespace vellumin {

// A run of flash addresses: `length` bytes from `address` on.
struct ImageRange {
    std::int32_t address = 0;
    std::int32_t length = 0;

    // One past the range's last address.
    std::int32_t End() const { return address + length; }
    friend bool operator==(const ImageRange&, const ImageRange&) = default;
};

// The bytes of the flash that a file defines, and their values. A writer that keeps the flash's
// other bytes writes only `ranges`; a program that leaves 0xFF everywhere else writes `bytes`
// whole.
struct SparseImage {
    // kFlashSize bytes in address order; 0xFF at every address the file does not define.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kFlashSize, 0xFF);
    // kFlashSize entries, 1 where the file defines the byte and 0 where not.
    std::vector<std::uint8_t> defined = std::vector<std::uint8_t>(kFlashSize, 0);
    // The defined bytes as maximal runs: sorted by address, none empty, none touching another.
    std::vector<ImageRange> ranges;

    bool Empty() const { return ranges.empty(); }
    // The lowest and the highest defined address; only when !Empty().
    std::int32_t Lowest() const { return ranges.front().address; }
    std::int32_t Highest() const { return ranges.back().End() - 1; }
    std::int64_t DefinedCount() const;
};

// The kinds of file an image can come from.
enum class ImageFileFormat {
    Bit,       // an FPGA configuration file: header, then the bitstream from the sync word on
    IntelHex,  // Intel HEX / PROM file
    Raw,       // the flash's bytes as they are, no header
};

// The format of the file at `path`. An explicit `formatName` rules: "hex", "bit" or "bin" (any
// case; anything else is refused with words, as a usage error). Without one (empty), the name's
// last extension decides, in any case: ".mcs" and ".hex" are Intel HEX, ".bit" a bit file, ".bin"
// raw; any other name (or none) takes `fallback`, the command's own default.
Checked<ImageFileFormat> ChooseImageFormat(const std::string& path, std::string_view formatName,
                                           ImageFileFormat fallback);

// A file loaded as its format says.
struct LoadedImage {
    ImageFileFormat format = ImageFileFormat::Bit;
    // A bit file: what the load found, and the flash image laid out from it in the first
    // kFlashSize bytes of `buffer`. Whether a header without a sync word, or a bitstream too
    // large, refuses the file is the operation's to say (its words differ), see BitFileLoad.
    BitFileLoad bit;
    std::unique_ptr<ImageBuffer> buffer;
    // A HEX or raw file: the bytes it defines (never none).
    SparseImage sparse;
};

// Loads the file at `path` in `format`; a raw file goes to the flash at `offset`. Refused, in
// words that name the file: a file that cannot be opened, is a directory or no regular file
// ("Cannot open the file NAME: reason."), a HEX file the reader refuses or that defines no byte,
// a raw file that is empty or does not fit from `offset` on.
Checked<LoadedImage> LoadImage(ImageFileFormat format, const std::string& path,
                               std::int32_t offset = 0);

// One kind of file as the command line names it (--format=NAME) and as its files are named: the
// extensions that choose it without --format, lower case with the dot ("" for none); a name in any
// case matches. Read by the shell completions (vellumin-cli --complete-words=formats).
struct ImageFileFormatRow {
    std::string_view name;
    ImageFileFormat format;
    std::array<std::string_view, 2> extensions;
    // Its reader (LoadImage); a raw file goes to the flash at `offset`, the others ignore it.
    Checked<LoadedImage> (*load)(const std::string& path, std::int32_t offset);
};

// Every kind of file, in the order the refusals list them.
std::span<const ImageFileFormatRow> ImageFileFormats();

// "0x1F000": a flash address as the messages show it.
std::string FlashAddress(std::uint32_t address);

}  // namespace vellumin
