// One command on one module: the check of its request and file before any module is opened, the
// operation itself, what is printed around it, and what the report records of it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/bitfile.h"
#include "image/image.h"
#include "jobs/commands.h"
#include "jobs/job_console.h"
#include "link/d2xx.h"
#include "link/fast_frames.h"
#include "link/refusal.h"
#include "ops/flash_ops.h"

namespace vellumin::jobs {

struct StampPlan;  // jobs/stamping.h

// What a command was given, checked before any module is opened: its file, loaded (see
// LoadImage), and the range of the flash it works on.
struct CheckedBitFile {
    std::string path;
    ImageFileFormat format = ImageFileFormat::Bit;
    // A bit file: its flash image and what the load found.
    std::unique_ptr<ImageBuffer> image = std::make_unique<ImageBuffer>();
    BitFileLoad load;
    // A HEX or raw file: the bytes it defines.
    SparseImage sparse;
    std::int32_t offset = 0;  // where a raw file goes
    // The range the command works on: the bytes a file defines from its lowest to its highest
    // address, or --offset/--length; unset for the whole flash of a command without one.
    std::optional<ImageRange> range;
    // For a HEX or raw file: what the report's digest covers (program: the whole flash it
    // leaves; write and verify: the bytes the file defines, in address order).
    std::vector<std::uint8_t> hashed;

    // The SHA-256 that a report records: of the flash image of a bit file (the first 0x40000
    // bytes of `image`), else of `hashed`. Made only when asked for, since only a report needs it.
    std::string Sha256() const;
};

// The command line's words for the file and range of `command`, as typed.
struct RequestText {
    std::string file;
    std::string format;  // --format; empty: by the file's name
    std::string offset;  // --offset; empty: not given
    std::string length;  // --length; empty: not given
};

// "0x10000" or "65536" -> 65536; nothing for anything else (a sign, spaces, other bases, a value
// above 0x7FFFFFFF).
std::optional<std::int32_t> ParseFlashNumber(const std::string& text);

// Checks `request` for `command` and loads its file: what the command is to work on, or the
// refusal: a usage error (an option the command does not take, a value that is no number or no
// format), or a file or range refused. The words carry no program prefix.
Checked<CheckedBitFile> CheckRequest(const Command& command, const RequestText& request);

// CheckRequest for a command given only its file: for the production line and the station, which
// take a file and nothing else.
Checked<CheckedBitFile> CheckFile(const Command& command, const std::string& path);

// What one module is asked to do.
struct ModuleJob {
    const Command* command = nullptr;  // its row
    std::string file;  // the command's file, or where "read" saves ("-": standard output)
    const CheckedBitFile* bitFile = nullptr;  // its file and range, checked
    std::string serial;                       // empty: the first module, by its description
    std::string busPath;                      // set: the module there, whatever its serial
    bool readIdentification = false;  // read the JEDEC ID first (for the report, for --verbose)
    bool verifyAfter = false;  // program in the standard mode: the standard verify right after
    bool json = false;         // info: one JSON object (see InfoJson) instead of the lines
    bool hash = false;         // the SHA-256 of the image or the dump, for the report
    const std::atomic<bool>* interrupt = nullptr;
    std::optional<fast::Sck> fastSck;  // set: run in fast mode at this SCK (not for "info")
    // Set (a command that takes --stamp, with a bit file): the board's stamp, see StampJob.
    const StampPlan* stamp = nullptr;
};

struct ModuleResult {
    Outcome outcome = Outcome::Failure;
    std::string failure;  // the first message shown, or the last status after a failure
    double seconds = 0;
    std::optional<std::array<std::uint8_t, 3>> jedecId;
    std::optional<std::int32_t> firstDifference;
    std::string
        sha256;  // with ModuleJob::hash: of the file's bytes (see CheckedBitFile) or the dump
    std::optional<ImageRange> range;           // the range the command worked on, for the report
    std::optional<std::uint32_t> boardNumber;  // with a stamp: the board's number
    std::optional<bool> numberKept;            // with a stamp: kept from the flash, or new
};

// What a command's operation (Command::run) works with: the operations of the opened module,
// the job, the console, and the result it fills in.
struct CommandRun {
    FlashOperations& ops;
    const ModuleJob& job;
    JobConsole& console;
    ModuleResult& result;

    // Takes the operation's outcome, first failure and first difference into the result.
    void Take(const OperationResult& run);
};

// info --json for one module: {"serial": "KVX0001" or null, "bus_path": "1-4.2" or null,
// "jedec_id": "20 20 12", "chip": "M25P20 (2 Mbit, 64 KiB sectors)" or null, "status_register": 0,
// "busy": false, "write_enabled": false, "status_register_locked": false, "protected": []
// (nothing),
// [{"start": 196608, "end": 262143}] or null (a chip that is not known), "protection": "nothing"},
// on one line.
std::string InfoJson(const std::string& serial, const std::string& busPath,
                     const FlashOperations::ModuleInfo& info);

// Runs `job` on the module the driver opens for its serial, telling the operator through
// `console`: the identification read first (when asked), the command's operation, and what the
// record needs of it. Everything the run needs of its own (the operations, the clock) lives here,
// so that several runs may go at once on different threads over one driver. A job with a stamp
// plan is stamped first (RunStampedOnModule, jobs/stamping.h).
ModuleResult RunOnModule(Driver& driver, const ModuleJob& job, JobConsole& console);

}  // namespace vellumin::jobs
