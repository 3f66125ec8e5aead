// Which attached module --serial or --bus-path names. The command line resolves the choice
// against the driver's list before anything is opened, so that a name that fits no module, or a
// serial that two modules share, is refused in words, and the module chosen is then opened by its
// bus path, which no other module shares.
#pragma once

#include <string>
#include <vector>

#include "jobs/multi_run.h"
#include "link/refusal.h"

namespace vellumin::jobs {

// The one module of `attached` at `busPath` (when set) or with `serial`; else the refusal (a
// failure, status 1):
//   "No KVX-FPGA module with serial NOPE; attached: KVX0001, KVX0002." ("; none attached.")
//   "No KVX-FPGA module at bus path 1-9; attached: 1-4.1, 1-4.2."
//   "2 KVX-FPGA modules have the serial KVX0001, at bus paths 1-4.1, 1-4.2; choose one with
//    --bus-path."
// Serials are shown through PrintableSerial.
Checked<AttachedModule> FindChosenModule(const std::vector<AttachedModule>& attached,
                                         const std::string& serial, const std::string& busPath);

}  // namespace vellumin::jobs
