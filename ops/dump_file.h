// Saving a flash dump to a path the operator named, so that a failed save never leaves a partial
// file or a damaged earlier one, and never replaces something that is not a regular file.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "link/posix_io.h"

namespace vellumin {

// The reason WriteDumpFile gives when a signal interrupted it: the operator stopped the run.
inline constexpr const char* kDumpInterrupted = kIoInterrupted;

// Writes `bytes` to `path`.
// - A regular file, or a name that does not exist yet, is written atomically: the bytes go to a
//   new temporary file with a unique name in the same folder (created exclusively, so a name
//   planted beforehand is never followed), are flushed to disk, and the temporary file is then
//   renamed over `path`. An existing file keeps its mode (and, where the process may, its owner);
//   a new one gets the umask's mode.
// - A symbolic link is never replaced: its target is written, by the same rules. A link whose
//   target does not exist is refused, and so is every link that the rule for files opened for
//   writing refuses (link/write_open.h: one that another user made in a sticky folder that
//   every user may write), with that rule's words.
// - Anything else that is not a folder (a character device, a FIFO, a socket) is opened and
//   written directly. A FIFO that no process reads is refused at once ("no process reads the
//   FIFO"), never waited for.
// Returns false with `error` set to the reason (e.g. "Permission denied", "No space left on
// device" for a full disk, also when only the flush or the close says so) on failure; a regular
// file then still holds what it held before, and no temporary file is left behind. A signal that
// interrupts a write (Ctrl-C while a FIFO's reader is slow) ends it with `error` set to
// kDumpInterrupted.
bool WriteDumpFile(const std::string& path, std::span<const std::uint8_t> bytes,
                   std::string& error);

// Whether WriteDumpFile could write `path`, checked without changing it: an existing file must
// be writable, and where a temporary file is needed, its folder must let one be created; a FIFO
// must have a reader, and its write end is then kept open until WriteDumpFile writes it (so that
// the reader does not meet the end of its input first). A check ahead of an operation, so that
// a dump is not read only to be thrown away. False with `error` set to the reason.
bool CheckDumpDestination(const std::string& path, std::string& error);

}  // namespace vellumin
