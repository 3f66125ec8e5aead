// Writes the example bit file: vellumin-make-example-bit OUTPUT
#include <cstdio>
#include <fstream>

#include "example_bit.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    const auto bytes = vellumin::example::MakeExampleBit();
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Stream errors stick, so a failed open, write or final flush in close all show up here;
    // testing before the close would miss buffered bytes that never reached the file.
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
