// printf-style formatting into a std::string, for the messages of image/: internal to image/.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace vellumin::image_text {

// `format` with its arguments, cut at 255 characters (the messages are one line each).
__attribute__((format(printf, 1, 2))) inline std::string Format(const char* format, ...) {
    char text[256];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

}  // namespace vellumin::image_text
