// The line's store figures: what --line=sqlite:... adds to each board of a line of eight boards
// with instant busy times (the target is at most 20 ms per board), and how long history takes
// over 100,000 records in an SQLite file and, when its programs are installed, a PostgreSQL
// server of the bench's own (the target is under 100 ms).
#pragma once

#include <string>

namespace vellumin::bench {

// Prints the rows; false when a run failed.
bool RunLineStoreBench(bool csv, const std::string& bitFile);

}  // namespace vellumin::bench
