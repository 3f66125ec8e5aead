// The program's version line, shared by `vellumin` and `vellumin-cli`.
#pragma once

#include <string>

namespace vellumin {

// "Vellumin 1.4", followed by " (git DESCRIPTION)" when the build was made from a git checkout
// (DESCRIPTION as `git describe --always --dirty` gave it at build time).
std::string VersionText();

}  // namespace vellumin
