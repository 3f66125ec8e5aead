// One rule for every file the programs open for writing (dumps, reports, board counters,
// emulated flash files and their status files, a record store's spool): the kernel's rule for
// links in shared folders (fs.protected_symlinks), applied by the program itself whatever the
// sysctl says, because the programs run as root on production lines and follow links where the
// kernel's own check does not reach (a name resolved here, then renamed over).
//
// The rule: in a folder that is sticky and that every user may write (/tmp), a symbolic link is
// followed only when it belongs to the caller (the effective user) or to the folder's owner.
// Every link on the way to the file is judged, in the folders and at its end, and a dangling
// link is judged the same as any other: another user cannot make a run create or replace a file
// at a name of their choosing. The refusal names the link:
//   "/tmp/r.jsonl is a link that another user made in a folder that every user may write (/tmp),
//    and such a link is not followed"
#pragma once

#include <sys/types.h>

#include <string>

#include "link/refusal.h"

namespace vellumin {

// Where a name leads once its links are followed by the rule.
struct WritePlace {
    // The name to open: no part of it is a link. For a link that dangles, the name it points to,
    // which the caller may create.
    std::string path;
    // `path` is itself a link that only the kernel can follow: one to an object that has no name
    // in a folder (a pipe behind /proc/self/fd/N). It was judged by the rule like any other.
    bool kernelLink = false;
};

// Follows the links of `path` by the rule, without opening anything. Refused with the rule's
// words (above), "Too many levels of symbolic links", or "No file name was given". A name that
// does not exist (or a folder on the way that does not) is not refused here: opening it says so.
Checked<WritePlace> FollowForWriting(const std::string& path);

// Opens `path` by the rule with open(2)'s `flags` (O_WRONLY or O_RDWR, and any of O_CREAT,
// O_EXCL, O_APPEND, O_TRUNC, O_NONBLOCK, O_NOCTTY; O_CLOEXEC is always added) and `mode`. The
// name at the end is opened with O_NOFOLLOW, so a link put there after it was judged is judged
// again rather than followed. Returns the descriptor, which the caller closes, or the refusal:
// the rule's words, or the system's reason ("Permission denied") with errno left set to it.
Checked<int> OpenForWriting(const std::string& path, int flags, mode_t mode = 0666);

}  // namespace vellumin
