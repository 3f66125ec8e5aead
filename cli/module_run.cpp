/*
 * Checks a bit file before a module is touched, runs one command on one module, and prints and
 * returns what came of it. RunOnModule may first read the identification with a silent set of
 * operations, then builds the FlashOperations for the job, picks its method by the command's name
 * and copies the outcome into a ModuleResult. What info prints and what read sends to standard
 * output come after that, from data the operations object still holds. A run has its own clock and
 * operations, while the driver, the job and the console come from the caller.
 */
#include "cli/module_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <span>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/sha256.h"
#include "link/clock.h"

namespace vellumin::cli {
namespace {

std::string Reason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Opens the file as the loader will, so that the operator hears the real reason: a missing
// file is not a file with an invalid header.
bool Openable(const std::string& path, std::string& reason) {
    // O_NONBLOCK keeps open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Both matter because the kind of file is known
    // only after fstat.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        reason = Reason(errno);
        return false;
    }
    struct stat info {};
    const bool statted = fstat(fd, &info) == 0;
    // Saved before close, which may overwrite errno; used below only when fstat failed.
    const int statError = errno;
    close(fd);
    if (!statted) {
        reason = Reason(statError);
        return false;
    }
    // A directory opens without error under O_RDONLY, so it has to be refused by its type.
    if (S_ISDIR(info.st_mode)) {
        reason = Reason(EISDIR);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        reason = "Not a regular file";
        return false;
    }
    return true;
}

// A view, not a copy: the buffer must outlive it and hold at least kFlashSize bytes, a
// precondition of first().
std::span<const std::uint8_t> FlashImage(const ImageBuffer& image) {
    return std::span<const std::uint8_t>(image).first(static_cast<std::size_t>(kFlashSize));
}

// Standard output takes the dump as it is; a reader that went away is a failure, not a signal.
bool WriteToStandardOutput(std::span<const std::uint8_t> bytes, std::string& reason) {
    // write may take only part of the bytes, as a pipe can with a large dump, so the span drops
    // what went out and the loop goes on with the rest. An empty dump succeeds without a call. The
    // process must ignore SIGPIPE for a closed pipe to come back as EPIPE.
    while (!bytes.empty()) {
        const ssize_t written = write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        // Zero is not an error to write and sets no errno, so it is reported as EIO; trying again
        // could loop for ever.
        if (written <= 0) {
            reason = written < 0 ? Reason(errno) : Reason(EIO);
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

// "JEDEC ID: 20 20 12 (M25P20 (2 Mbit, 64 KiB sectors))".
std::string JedecLine(const FlashOperations::ModuleInfo& info) {
    char line[160];
    std::snprintf(line, sizeof line, "JEDEC ID: %02X %02X %02X (%s)", info.jedecId[0],
                  info.jedecId[1], info.jedecId[2],
                  info.chipName.empty() ? "unknown chip" : info.chipName.c_str());
    return line;
}

// Prints what ReadInfo found: what info exists to print, so it is shown also with --quiet.
void PrintInfo(const FlashOperations::ModuleInfo& info, CliConsole& console) {
    console.Print(JedecLine(info));
    char line[160];
    // BP is a two-bit field, the others are single bits: 0x8C prints as WIP 0, WEL 0, BP 3, SRWD
    // 1.
    std::snprintf(line, sizeof line, "Status register: 0x%02X (WIP %d, WEL %d, BP %d, SRWD %d)",
                  info.status, info.status & 0x01, (info.status >> 1) & 0x01,
                  (info.status >> 2) & 0x03, (info.status >> 7) & 0x01);
    console.Print(line);
}

nlohmann::json TextOrNull(const std::string& text) {
    return text.empty() ? nlohmann::json() : nlohmann::json(text);
}

}  // namespace

std::string CheckedBitFile::Sha256() const {
    return Sha256Hex(FlashImage(*image));
}

bool CheckBitFile(const std::string& path, const std::string& command, CheckedBitFile& checked,
                  std::string& message) {
    checked.path = path;
    std::string reason;
    if (!Openable(path, reason)) {
        message = "Cannot open the file " + path + ": " + reason + ".";
        return false;
    }
    checked.load = LoadBitFile(path, *checked.image);
    // The text is also the verdict: an empty refusal means the file is accepted. Any command but
    // "program" is judged by the rules for verify.
    message = command == "program" ? ProgramFileRefusal(checked.load)
                                   : VerifyFileRefusal(path, checked.load);
    return message.empty();
}

std::string InfoJson(const std::string& serial, const std::string& busPath,
                     const FlashOperations::ModuleInfo& info) {
    char id[16];
    std::snprintf(id, sizeof id, "%02X %02X %02X", info.jedecId[0], info.jedecId[1],
                  info.jedecId[2]);
    // Protection runs from this address to the end of the flash. An address at or past the end
    // means that nothing is protected, and `range` stays null. With 0x40000 bytes of flash, a
    // start of 196608 gives an inclusive end of 262143.
    const std::uint32_t from = ProtectedFrom(info.status);
    nlohmann::json range;
    if (from < static_cast<std::uint32_t>(kFlashSize))
        range = {{"start", from}, {"end", kFlashSize - 1}};
    // nlohmann::json keeps its keys sorted by name, so the order written here is not the order in
    // the output.
    const nlohmann::json object = {
        {"serial", TextOrNull(serial)},
        {"bus_path", TextOrNull(busPath)},
        {"jedec_id", id},
        {"chip", TextOrNull(info.chipName)},
        {"status_register", info.status},
        {"busy", (info.status & kStatusWip) != 0},
        {"write_enabled", (info.status & kStatusWel) != 0},
        {"status_register_locked", (info.status & kStatusSrwd) != 0},
        {"protected", range},
    };
    // A serial from a module's EEPROM may hold any byte: replaced, not refused.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ModuleResult RunOnModule(Driver& driver, const ModuleJob& job, CliConsole& console) {
    RealClock clock;
    ModuleResult result;
    // info reads the identification itself.
    if (job.readIdentification && job.command != "info") {
        // Silent: the operation that follows shows whatever goes wrong.
        NullConsole silent;
        FlashOperations probe(silent, driver, clock);
        probe.SetTarget({job.serial, job.busPath});
        // A failed probe does not end the run: jedecId stays empty and the operation below still
        // goes ahead.
        if (probe.ReadInfo().outcome == Outcome::Success) {
            result.jedecId = probe.Info().jedecId;
            console.Note(JedecLine(probe.Info()));
        }
    }
    FlashOperations ops(console, driver, clock, job.fastSck);
    ops.SetTarget({job.serial, job.busPath});
    ops.SetInterruptFlag(job.interrupt);
    // A steady clock, so that a change of the wall time cannot distort the duration. The probe
    // above is not counted; a verify that follows program is.
    const auto start = std::chrono::steady_clock::now();
    const std::string& c = job.command;
    OperationResult run;
    if (c == "program") {
        // The verify runs only after a successful program and its result replaces the program's,
        // so Success then stands for both steps.
        run = ops.Program();
        // The fast program has verified already.
        if (job.verifyAfter && !job.fastSck && run.outcome == Outcome::Success)
            run = ops.Verify();
    } else if (c == "verify")
        run = ops.Verify();
    else if (c == "erase")
        run = ops.Erase();
    else if (c == "erase-sector")
        run = ops.EraseSector();
    else if (c == "blank-check")
        run = ops.BlankCheck();
    else if (c == "read")
        run = ops.ReadSave();
    else if (c == "info")
        run = ops.ReadInfo();
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.outcome = run.outcome;
    result.failure = run.failure;
    result.firstDifference = run.firstDifference;

    if (c == "info" && run.outcome == Outcome::Success) {
        result.jedecId = ops.Info().jedecId;
        if (job.json)
            console.PrintData(InfoJson(job.serial, job.busPath, ops.Info()));
        else
            PrintInfo(ops.Info(), console);
    }
    // With `hash` set, `bitFile` must not be null for these two commands. The hash is taken
    // whatever the outcome, so a failed run still names its image.
    if (c == "program" || c == "verify")
        result.sha256 = job.hash ? job.bitFile->Sha256() : std::string();
    if (c == "read") {
        // A view into the buffer of `ops`, cut to the bytes really read; it must not be used after
        // `ops` is gone.
        const auto dump = std::span<const std::uint8_t>(ops.ReadBack())
                              .first(static_cast<std::size_t>(ops.BytesRead()));
        // Standard output is no file to choose: the operation ends with its chooser cancelled
        // and the dump, read whole, goes out here.
        if (job.file == "-" && result.outcome == Outcome::Cancelled) {
            std::string reason;
            if (WriteToStandardOutput(dump, reason)) {
                // Only Cancelled is turned into Success. An interrupted or failed read keeps its
                // outcome and writes nothing to standard output.
                result.outcome = Outcome::Success;
                result.failure.clear();
            } else {
                result.failure = "Could not write the dump to standard output: " + reason + ".";
                console.ShowError(result.failure);
                result.outcome = Outcome::Failure;
            }
        }
        if (result.outcome == Outcome::Success) {
            if (job.hash)
                result.sha256 = Sha256Hex(dump);
            console.SetStatus("Saved " + std::to_string(dump.size()) + " bytes to " +
                              (job.file == "-" ? std::string("standard output") : job.file));
        }
    }
    return result;
}

}  // namespace vellumin::cli
