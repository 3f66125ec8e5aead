// One command on one module: the operation itself, what the command line prints around it, and
// what the report records of it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_console.h"
#include "image/bitfile.h"
#include "image/intel_hex.h"
#include "jobs/commands.h"
#include "link/d2xx.h"
#include "link/fast_frames.h"
#include "ops/flash_ops.h"

namespace vellumin::jobs {

// What a command was given, checked before any module is opened: its file (a bit file loaded;
// a HEX or raw file read) and the range of the flash it works on.
struct CheckedBitFile {
    std::string path;
    std::unique_ptr<ImageBuffer> image = std::make_unique<ImageBuffer>();
    BitFileLoad load;
    ImageFileFormat format = ImageFileFormat::Bit;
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

// Checks `request` for `command` and loads its file into `checked`: 0 when it may run, else the
// exit status (2 for a usage error: an option the command does not take, a value that is no
// number or no format; 1 for a file or range refused), with the message for the operator.
int CheckRequest(const Command& command, const RequestText& request, CheckedBitFile& checked,
                 std::string& message);

// CheckRequest for a command (by name) given only its file: true when it may run, else false with
// the message. For the production line and the station, which take a file and nothing else.
bool CheckBitFile(const std::string& path, std::string_view command, CheckedBitFile& checked,
                  std::string& message);

// What one module is asked to do.
struct ModuleJob {
    std::string command;  // a command's name: "program", "write", "verify", "erase", ...
    std::string file;     // the command's file, or where "read" saves ("-": standard output)
    const CheckedBitFile* bitFile = nullptr;  // its file and range, checked
    std::string serial;                       // empty: the first module, by its description
    std::string busPath;                      // set: the module there, whatever its serial
    bool readIdentification = false;  // read the JEDEC ID first (for the report, for --verbose)
    bool verifyAfter = false;  // program in the standard mode: the standard verify right after
    bool json = false;         // info: one JSON object (see InfoJson) instead of the lines
    bool hash = false;         // the SHA-256 of the image or the dump, for the report
    const std::atomic<bool>* interrupt = nullptr;
    std::optional<fast::Sck> fastSck;  // set: run in fast mode at this SCK (not for "info")
};

struct ModuleResult {
    Outcome outcome = Outcome::Failure;
    std::string failure;  // the first message shown, or the last status after a failure
    double seconds = 0;
    std::optional<std::array<std::uint8_t, 3>> jedecId;
    std::optional<std::int32_t> firstDifference;
    std::string
        sha256;  // with ModuleJob::hash: of the file's bytes (see CheckedBitFile) or the dump
    std::optional<ImageRange> range;  // the range the command worked on, for the report
};

// info --json for one module: {"serial": "KVX0001" or null, "bus_path": "1-4.2" or null,
// "jedec_id": "20 20 12", "chip": "M25P20 (2 Mbit, 64 KiB sectors)" or null, "status_register": 0,
// "busy": false, "write_enabled": false, "status_register_locked": false, "protected": []
// (nothing),
// [{"start": 196608, "end": 262143}] or null (a chip that is not known), "protection": "nothing"},
// on one line.
std::string InfoJson(const std::string& serial, const std::string& busPath,
                     const FlashOperations::ModuleInfo& info);

// The operation of `job` on `ops`, whose console, target and interrupt flag the caller has set
// (with a standard program's verify after it when the job asks for it): what every front-end
// that runs the command line's jobs shares.
OperationResult RunCommand(FlashOperations& ops, const ModuleJob& job);

// Runs `job` on the module the driver opens for its serial, telling the operator through
// `console`. Everything the run needs of its own (the operations, the clock) lives here, so that
// several runs may go at once on different threads over one driver.
ModuleResult RunOnModule(Driver& driver, const ModuleJob& job, cli::CliConsole& console);

}  // namespace vellumin::jobs
