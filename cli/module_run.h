// One command on one module: the operation itself, what the command line prints around it, and
// what the report records of it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/cli_console.h"
#include "image/bitfile.h"
#include "link/d2xx.h"
#include "link/fast_frames.h"
#include "ops/flash_ops.h"

namespace vellumin::cli {

// A bit file loaded and checked before any module is opened.
struct CheckedBitFile {
    std::string path;
    std::unique_ptr<ImageBuffer> image = std::make_unique<ImageBuffer>();
    BitFileLoad load;

    // The SHA-256 of the flash image (the first 0x40000 bytes of `image`), as a report records it.
    std::string Sha256() const;
};

// Loads `path` for `command` ("program" or "verify") and checks that it can be written to the
// flash. False with the message for the operator: the file cannot be opened (with the system's
// reason), has no sync word, or is too large for the flash.
bool CheckBitFile(const std::string& path, const std::string& command, CheckedBitFile& checked,
                  std::string& message);

// What one module is asked to do.
struct ModuleJob {
    std::string command;  // "program", "verify", "erase", "erase-sector", "blank-check", "read",
                          // "info"
    std::string file;     // the bit file, or where "read" saves ("-": standard output)
    const CheckedBitFile* bitFile = nullptr;  // program and verify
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
    std::string sha256;  // with ModuleJob::hash: of the flash image (program, verify) or the dump
};

// info --json for one module: {"serial": "KVX0001" or null, "bus_path": "1-4.2" or null,
// "jedec_id": "20 20 12", "chip": "M25P20 (2 Mbit, 64 KiB sectors)" or null, "status_register": 0,
// "busy": false, "write_enabled": false, "status_register_locked": false, "protected": null or
// {"start": 196608, "end": 262143}}, on one line.
std::string InfoJson(const std::string& serial, const std::string& busPath,
                     const FlashOperations::ModuleInfo& info);

// Runs `job` on the module the driver opens for its serial, telling the operator through
// `console`. Everything the run needs of its own (the operations, the clock) lives here, so that
// several runs may go at once on different threads over one driver.
ModuleResult RunOnModule(Driver& driver, const ModuleJob& job, CliConsole& console);

}  // namespace vellumin::cli
