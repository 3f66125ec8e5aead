// The operations behind the rows of the command table (commands.cpp), one per command that opens
// a module. Each runs its operation on `run.ops` (whose console, target and image file the runner
// has set) and fills `run.result` with the outcome, the first failure and what the command
// found; a command that prints what it found (info) or hands its product on (read -) does so
// here, through `run.console`.
#pragma once

namespace vellumin::jobs {

struct CommandRun;

namespace handlers {

void Program(CommandRun& run);  // with ModuleJob::verifyAfter: the standard verify after it
void Write(CommandRun& run);
void Verify(CommandRun& run);
void Erase(CommandRun& run);  // the whole flash, or the sectors of the checked range
void EraseSector(CommandRun& run);
void BlankCheck(CommandRun& run);
void Read(CommandRun& run);  // saves the dump to the job's file, or standard output for "-"
void Protect(CommandRun& run);
void Unprotect(CommandRun& run);
void Info(CommandRun& run);  // prints what it found, as lines or (json) one JSON object

}  // namespace handlers
}  // namespace vellumin::jobs
