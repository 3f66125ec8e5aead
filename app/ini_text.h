// The settings file's text, read and edited as the Windows profile functions read and write an
// INI file. Pure functions over the file's bytes; no file, no toolkit.
//
// Reading: a section begins at a line whose first character after blanks is '['; its name runs
// to the next ']' and is matched without regard to case or surrounding blanks. A key line holds
// an '='; its key is the text before it and its value the text after it, each without
// surrounding blanks, and the key is matched without regard to case. The first matching section
// and, in it, the first matching key count. A value enclosed in a pair of like quotes (" or ')
// is read without them. Lines ending in CR LF read as lines ending in LF.
//
// Writing changes one line, or adds one or two, and leaves every other byte of the text as it
// was: line ends, blanks, comments, unknown lines, other sections and later duplicates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellumin::app::ini {

// The value of `key` in `section`; nothing when the section or the key is missing.
std::optional<std::string> Find(std::string_view text, std::string_view section,
                                std::string_view key);

// `text` with `key` in `section` set to `value`, written "key=value". An existing key line is
// replaced whole, keeping its line end. A missing key is added after the section's last line
// that is not blank; a missing section is added at the end, with the key under it. Added lines
// end the way the text's lines do (CR LF when the text holds one, else LF); a last line
// without a line end gets one before anything is added behind it.
std::string Set(std::string_view text, std::string_view section, std::string_view key,
                std::string_view value);

}  // namespace vellumin::app::ini
