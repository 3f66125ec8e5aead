/*
 * Works on the settings text by byte offsets: the text is cut into lines, the first matching
 * section becomes a range of line indexes, and the first matching key in it one line index. Find
 * and Set share these steps, so the line that Set replaces is the one Find reads. Find copies the
 * value out, while Set edits a copy of the text at an offset taken from the original. Names, keys
 * and values pass between the helpers as views into the caller's text and must not outlive it.
 */
#include "app/ini_text.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vellumin::app::ini {

namespace {

// One line of the text: [begin, contentEnd) is its content without the line end, [contentEnd,
// end) its line end ("\n", "\r\n", or nothing for a last line without one).
struct Line {
    std::size_t begin;
    std::size_t contentEnd;
    std::size_t end;
};

// Example: "a\r\nb" gives {0, 1, 3} and {3, 4, 4}. An empty text has no lines, and a newline at
// the very end does not start another one.
std::vector<Line> SplitLines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t newline = text.find('\n', begin);
        const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        std::size_t contentEnd = newline == std::string_view::npos ? text.size() : newline;
        // A '\r' belongs to the line end only in front of a '\n'; at the end of an unfinished last
        // line it stays content. The first test keeps an empty line from looking at the byte
        // before its own start.
        if (contentEnd > begin && text[contentEnd - 1] == '\r' && newline != std::string_view::npos)
            --contentEnd;
        lines.push_back({begin, contentEnd, end});
        begin = end;
    }
    return lines;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Folds ASCII letters only, whatever the locale. Other bytes, such as those of UTF-8 letters, must
// match exactly.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

// The section name of a header line, or nothing for any other line.
std::optional<std::string_view> SectionName(std::string_view content) {
    content = Trim(content);
    if (content.empty() || content.front() != '[')
        return std::nullopt;
    const std::size_t close = content.find(']');
    // The name stops at the first ']' and the rest of the line is ignored; without a ']' it runs
    // to the end. "[ Main ] x" gives "Main".
    const std::string_view name =
        close == std::string_view::npos ? content.substr(1) : content.substr(1, close - 1);
    return Trim(name);
}

struct KeyLine {
    std::string_view key;
    std::string_view value;
};

// Splits at the first '=', so "a = b=c" has the key "a" and the value "b=c". A line like ";a=1"
// parses too, but under the key ";a", so a search for "a" passes it by.
std::optional<KeyLine> ParseKeyLine(std::string_view content) {
    const std::size_t equals = content.find('=');
    if (equals == std::string_view::npos)
        return std::nullopt;
    return KeyLine{Trim(content.substr(0, equals)), Trim(content.substr(equals + 1))};
}

std::string_view Content(std::string_view text, const Line& line) {
    return text.substr(line.begin, line.contentEnd - line.begin);
}

// Where the first section named `section` lies: its header line and the line after its last
// line (the next header, or the end). Nothing when there is no such section.
struct SectionSpan {
    std::size_t header;
    std::size_t end;
};

// The section ends at the next header of whatever name, so a second section of the same name is
// not merged into the first.
std::optional<SectionSpan> FindSection(std::string_view text, const std::vector<Line>& lines,
                                       std::string_view section) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto name = SectionName(Content(text, lines[i]));
        if (!name || !SameName(*name, section))
            continue;
        std::size_t end = i + 1;
        while (end < lines.size() && !SectionName(Content(text, lines[end])))
            ++end;
        return SectionSpan{i, end};
    }
    return std::nullopt;
}

std::optional<std::size_t> FindKey(std::string_view text, const std::vector<Line>& lines,
                                   const SectionSpan& span, std::string_view key) {
    for (std::size_t i = span.header + 1; i < span.end; ++i) {
        const auto parsed = ParseKeyLine(Content(text, lines[i]));
        if (parsed && SameName(parsed->key, key))
            return i;
    }
    return std::nullopt;
}

std::string_view LineEndOf(std::string_view text) {
    return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

}  // namespace

std::optional<std::string> Find(std::string_view text, std::string_view section,
                                std::string_view key) {
    const std::vector<Line> lines = SplitLines(text);
    const auto span = FindSection(text, lines, section);
    if (!span)
        return std::nullopt;
    const auto line = FindKey(text, lines, *span, key);
    if (!line)
        return std::nullopt;
    // FindKey returns only lines that ParseKeyLine accepts, so the result can be dereferenced
    // unchecked.
    std::string_view value = ParseKeyLine(Content(text, lines[*line]))->value;
    // Needs two characters, so that a lone quote is not taken for a pair. Only the outer pair
    // goes, and blanks inside it survive because trimming came first.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
}

std::string Set(std::string_view text, std::string_view section, std::string_view key,
                std::string_view value) {
    const std::vector<Line> lines = SplitLines(text);
    const std::string_view eol = LineEndOf(text);
    const std::string keyLine = std::string(key) + "=" + std::string(value);
    // The offsets in `lines` belong to `text`. They hold for this copy because each path below
    // uses them for a single edit.
    std::string result(text);

    const auto span = FindSection(text, lines, section);
    if (!span) {
        // Otherwise the new header would be joined to the unfinished last line.
        if (!result.empty() && result.back() != '\n')
            result += eol;
        result += "[" + std::string(section) + "]" + std::string(eol) + keyLine + std::string(eol);
        return result;
    }
    if (const auto found = FindKey(text, lines, *span, key)) {
        const Line& line = lines[*found];
        result.replace(line.begin, line.contentEnd - line.begin, keyLine);
        return result;
    }
    // Behind the section's last line that is not blank, so that blank lines before the next
    // section stay where they are.
    std::size_t last = span->header;
    // The search starts from the header, so in a section that is empty or all blank lines the key
    // goes directly under the header.
    for (std::size_t i = span->header + 1; i < span->end; ++i) {
        if (!Trim(Content(text, lines[i])).empty())
            last = i;
    }
    const Line& after = lines[last];
    // Only the text's last line can lack a line end.
    const std::string_view before = after.contentEnd == after.end ? eol : std::string_view();
    // Example: adding b=2 to "[s]\na=1" inserts at offset 7 and gives "[s]\na=1\nb=2\n"; the first
    // "\n" of the insertion is the line end that a=1 lacked.
    result.insert(after.end, std::string(before) + keyLine + std::string(eol));
    return result;
}

}  // namespace vellumin::app::ini
