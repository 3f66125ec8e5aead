// The file formats an image can come from, as the command line names them (--format=NAME) and
// as their files are named: one row per format, read by the shell completions (through
// `vellumin-cli --complete-words=formats`) and held to ChooseImageFormat by a test.
#pragma once

#include <array>
#include <string_view>

#include "image/intel_hex.h"

namespace vellumin {

struct ImageFileFormatRow {
    std::string_view name;  // --format=NAME
    ImageFileFormat format;
    // The extensions that choose it without --format, lower case with the dot; a name in any
    // case matches.
    std::array<std::string_view, 2> extensions;
};

inline constexpr ImageFileFormatRow kImageFileFormats[] = {
    {.name = "bit", .format = ImageFileFormat::Bit, .extensions = {".bit", {}}},
    {.name = "hex", .format = ImageFileFormat::IntelHex, .extensions = {".mcs", ".hex"}},
    {.name = "bin", .format = ImageFileFormat::Raw, .extensions = {".bin", {}}},
};

}  // namespace vellumin
