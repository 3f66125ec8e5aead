#include "jobs/module_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <span>

#include <nlohmann/json.hpp>

#include "image/raw_image.h"
#include "jobs/command_handlers.h"
#include "jobs/printable.h"
#include "jobs/sha256.h"
#include "jobs/stamping.h"
#include "link/clock.h"
#include "link/posix_io.h"
#include "ops/op_texts.h"

namespace vellumin::jobs {
namespace {

std::span<const std::uint8_t> FlashImage(const ImageBuffer& image) {
    return std::span<const std::uint8_t>(image).first(static_cast<std::size_t>(kFlashSize));
}

// "JEDEC ID: 20 20 12 (M25P20 (2 Mbit, 64 KiB sectors))".
std::string JedecLine(const FlashOperations::ModuleInfo& info) {
    return "JEDEC ID: " + JedecIdText(info.jedecId) + " (" +
           (info.chipName.empty() ? std::string("unknown chip") : info.chipName) + ")";
}

// Prints what ReadInfo found: what info exists to print, so it is shown also with --quiet.
void PrintInfo(const FlashOperations::ModuleInfo& info, JobConsole& console) {
    console.Print(JedecLine(info));
    char line[160];
    std::snprintf(line, sizeof line, "Status register: 0x%02X (WIP %d, WEL %d, BP %d, SRWD %d)",
                  info.status, info.status & 0x01, (info.status >> 1) & 0x01,
                  (info.status >> 2) & 0x03, (info.status >> 7) & 0x01);
    console.Print(line);
    console.Print("Protected: " + info.protection);
}

nlohmann::json TextOrNull(const std::string& text) {
    return text.empty() ? nlohmann::json() : nlohmann::json(text);
}

// The bytes a file defines, in address order.
std::vector<std::uint8_t> DefinedBytes(const SparseImage& image) {
    std::vector<std::uint8_t> bytes;
    for (const ImageRange& r : image.ranges)
        bytes.insert(bytes.end(), image.bytes.begin() + r.address, image.bytes.begin() + r.End());
    return bytes;
}

constexpr const char* kProtectedHint = "Clear the protection with: vellumin-cli unprotect";

}  // namespace

std::optional<std::int32_t> ParseFlashNumber(const std::string& text) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty())
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0)
            return std::nullopt;
        value = value * (hex ? 16 : 10) + d;
        if (value > 0x7FFFFFFF)
            return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

namespace {

// An option that the command does not take.
Checked<> RefuseOptionsNotTaken(const Command& command, const RequestText& request) {
    const std::string name(command.name);
    if (!request.offset.empty() && !command.takes.offset)
        return UsageRefusal(name + " takes no --offset.");
    if (!request.length.empty() && !command.takes.length)
        return UsageRefusal(name + " takes no --length.");
    if (!request.format.empty() && !command.takes.format)
        return UsageRefusal(name + " takes no --format.");
    return {};
}

// --offset and --length as numbers; the offset is 0 when not given.
struct RangeNumbers {
    std::int32_t offset = 0;
    std::optional<std::int32_t> length;
};

Checked<RangeNumbers> ParseRangeNumbers(const RequestText& request) {
    RangeNumbers numbers;
    if (!request.offset.empty()) {
        const std::optional<std::int32_t> parsed = ParseFlashNumber(request.offset);
        if (!parsed)
            return UsageRefusal(
                "--offset needs a flash address, decimal or 0x-hex (0 to 0x3FFFF), not \"" +
                request.offset + "\".");
        numbers.offset = *parsed;
    }
    if (!request.length.empty()) {
        numbers.length = ParseFlashNumber(request.length);
        if (!numbers.length)
            return UsageRefusal("--length needs a number of bytes, decimal or 0x-hex, not \"" +
                                request.length + "\".");
    }
    return numbers;
}

// The range of a command without a file, when --offset or --length gave one.
Checked<> CheckRange(const Command& command, const RequestText& request,
                     const RangeNumbers& numbers, CheckedBitFile& checked) {
    if (!command.takes.length || (request.offset.empty() && !numbers.length))
        return {};
    // Without --length, to the end of the flash (an offset beyond it fits no byte).
    const ImageRange range{numbers.offset, numbers.length
                                               ? *numbers.length
                                               : std::max(kFlashSize - numbers.offset, 1)};
    if (std::string refusal = RangeRefusal(range, command.wholeSectors); !refusal.empty())
        return Refusal{std::move(refusal)};
    checked.range = range;
    return {};
}

// The format the command takes the file in.
Checked<ImageFileFormat> FileFormatFor(const Command& command, const RequestText& request) {
    const Checked<ImageFileFormat> chosen =
        ChooseImageFormat(request.file, request.format, command.fileFormat);
    if (!chosen)
        return chosen;
    ImageFileFormat format = *chosen;
    // program and verify took any file as a bit file before they took others, and a .bin with a
    // bitstream in it still is one to them: raw when --format=bin says so, or --offset places it.
    if (command.fileFormat == ImageFileFormat::Bit && request.format.empty() &&
        request.offset.empty() && format == ImageFileFormat::Raw)
        format = ImageFileFormat::Bit;
    if (!command.bitFileRefused.empty() && *chosen == ImageFileFormat::Bit)
        return UsageRefusal(std::string(command.bitFileRefused));
    if (!request.offset.empty() && format != ImageFileFormat::Raw)
        return UsageRefusal("--offset places a raw file (.bin, or --format=bin); a " +
                            std::string(format == ImageFileFormat::Bit ? "bit" : "HEX") +
                            " file holds its own addresses.");
    return format;
}

// The file loaded into `checked`, with the range and the digest's bytes it stands for.
Checked<> LoadRequestFile(const Command& command, const std::string& path, std::int32_t offset,
                          CheckedBitFile& checked) {
    Checked<LoadedImage> loaded = LoadImage(checked.format, path, offset);
    if (!loaded) {
        // A command that only compares says why an empty raw file gives it nothing to do.
        if (checked.format == ImageFileFormat::Raw && !command.writesFlash)
            if (std::string empty = EmptyVerifyFileRefusal(path); !empty.empty())
                return Refusal{std::move(empty)};
        return loaded.refusal();
    }
    const bool wholeFlash = command.covers == FileCovers::WholeFlash;
    if (checked.format == ImageFileFormat::Bit) {
        checked.image = std::move(loaded->buffer);
        checked.load = loaded->bit;
        std::string refusal =
            wholeFlash ? ProgramFileRefusal(checked.load) : VerifyFileRefusal(path, checked.load);
        if (!refusal.empty())
            return Refusal{std::move(refusal)};
        if (wholeFlash)
            checked.range = kWholeFlash;
        return {};
    }
    checked.sparse = std::move(loaded->sparse);
    const SparseImage& image = checked.sparse;
    checked.offset = offset;
    if (wholeFlash) {
        checked.hashed = image.bytes;
        checked.range = kWholeFlash;
    } else {
        checked.hashed = DefinedBytes(image);
        checked.range = ImageRange{image.Lowest(), image.Highest() - image.Lowest() + 1};
    }
    return {};
}

}  // namespace

Checked<CheckedBitFile> CheckRequest(const Command& command, const RequestText& request) {
    if (Checked<> taken = RefuseOptionsNotTaken(command, request); !taken)
        return taken.refusal();
    const Checked<RangeNumbers> numbers = ParseRangeNumbers(request);
    if (!numbers)
        return numbers.refusal();
    CheckedBitFile checked;
    if (command.argument != CommandArgument::BitFile) {
        if (Checked<> range = CheckRange(command, request, *numbers, checked); !range)
            return range.refusal();
        return checked;
    }
    checked.path = request.file;
    const Checked<ImageFileFormat> format = FileFormatFor(command, request);
    if (!format)
        return format.refusal();
    checked.format = *format;
    if (Checked<> loaded = LoadRequestFile(command, request.file, numbers->offset, checked);
        !loaded)
        return loaded.refusal();
    return checked;
}

std::string CheckedBitFile::Sha256() const {
    return format == ImageFileFormat::Bit ? Sha256Hex(FlashImage(*image)) : Sha256Hex(hashed);
}

Checked<CheckedBitFile> CheckFile(const Command& command, const std::string& path) {
    return CheckRequest(command, {path, {}, {}, {}});
}

std::string InfoJson(const std::string& serial, const std::string& busPath,
                     const FlashOperations::ModuleInfo& info) {
    // The protected ranges as the chip's own rule reads its status register: an empty list when
    // nothing is protected; null when the chip is not a known one, whose rule is not known.
    nlohmann::json range;
    if (const KnownChip* chip = FindKnownChip(info.jedecId)) {
        const ProtectedArea area = chip->area(info.status);
        range = nlohmann::json::array();
        if (area.someSectors)
            range.push_back({{"start", nullptr}, {"end", nullptr}, {"some_sectors", true}});
        else if (!area.None())
            range.push_back({{"start", area.from}, {"end", area.end - 1}});
    }
    const nlohmann::json object = {
        {"serial", TextOrNull(ShownSerial(serial))},
        {"bus_path", TextOrNull(busPath)},
        {"jedec_id", JedecIdText(info.jedecId)},
        {"chip", TextOrNull(info.chipName)},
        {"status_register", info.status},
        {"busy", (info.status & kStatusWip) != 0},
        {"write_enabled", (info.status & kStatusWel) != 0},
        {"status_register_locked", (info.status & kStatusSrwd) != 0},
        {"protected", range},
        {"protection", info.protection},
    };
    // The serial is shown escaped (ShownSerial); a path in another encoding is replaced.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void CommandRun::Take(const OperationResult& run) {
    result.outcome = run.outcome;
    result.failure = run.failure;
    result.firstDifference = run.firstDifference;
}

namespace handlers {

namespace {

// The range the request checked, if any.
std::optional<ImageRange> CheckedRange(const ModuleJob& job) {
    return job.bitFile != nullptr ? job.bitFile->range : std::nullopt;
}

}  // namespace

void Program(CommandRun& run) {
    OperationResult done = run.ops.Program();
    // The fast program has verified already.
    if (run.job.verifyAfter && !run.job.fastSck && done.outcome == Outcome::Success)
        done = run.ops.Verify();
    run.Take(done);
}

void Write(CommandRun& run) {
    run.Take(run.ops.Write());
}

void Verify(CommandRun& run) {
    run.Take(run.ops.Verify());
}

void Erase(CommandRun& run) {
    const std::optional<ImageRange> range = CheckedRange(run.job);
    run.Take(range ? run.ops.EraseRange(*range) : run.ops.Erase());
}

void EraseSector(CommandRun& run) {
    run.Take(run.ops.EraseSector());
}

void BlankCheck(CommandRun& run) {
    const std::optional<ImageRange> range = CheckedRange(run.job);
    run.Take(range ? run.ops.BlankCheckRange(*range) : run.ops.BlankCheck());
}

void Read(CommandRun& run) {
    const std::optional<ImageRange> range = CheckedRange(run.job);
    run.Take(range ? run.ops.ReadSaveRange(*range) : run.ops.ReadSave());
    ModuleResult& result = run.result;
    const std::span<const std::uint8_t> dump = run.ops.ReadBytes();
    // Standard output is no file to choose: the operation ends with its chooser cancelled and
    // the dump, read whole, goes out here.
    bool readerLeft = false;
    if (run.job.file == "-" && result.outcome == Outcome::Cancelled) {
        const IoResult written = WriteAll(STDOUT_FILENO, dump);
        // A reader that takes what it wants and goes (`| head -c 16`) is no failure, as with
        // cat: the rest of the dump is not wanted.
        readerLeft = written.error == EPIPE;
        if (written.ok() || readerLeft) {
            result.outcome = Outcome::Success;
            result.failure.clear();
        } else if (written.error == EINTR) {
            // Ctrl-C while the reader was slow: the operator stopped the run.
            result.outcome = Outcome::Interrupted;
            result.failure.clear();
            run.console.SetStatus(texts::kReadInterrupted);
        } else {
            result.failure =
                "Could not write the dump to standard output: " + IoReason(written.error) + ".";
            run.console.ShowError(result.failure);
            result.outcome = Outcome::Failure;
        }
    }
    if (result.outcome == Outcome::Success) {
        if (run.job.hash)
            result.sha256 = Sha256Hex(dump);
        if (!readerLeft)
            run.console.SetStatus(
                "Saved " + std::to_string(dump.size()) +
                (dump.size() == 1 ? " byte to " : " bytes to ") +
                (run.job.file == "-" ? std::string("standard output") : run.job.file));
    }
}

void Protect(CommandRun& run) {
    run.Take(run.ops.Protect());
}

void Unprotect(CommandRun& run) {
    run.Take(run.ops.Unprotect());
}

void Info(CommandRun& run) {
    run.Take(run.ops.ReadInfo());
    if (run.result.outcome != Outcome::Success)
        return;
    run.result.jedecId = run.ops.Info().jedecId;
    if (run.job.json)
        run.console.PrintData(InfoJson(run.job.serial, run.job.busPath, run.ops.Info()));
    else
        PrintInfo(run.ops.Info(), run.console);
}

}  // namespace handlers

namespace {

// The JEDEC ID, for the record and --verbose. Silent: the operation that follows shows whatever
// goes wrong.
void ReadIdentification(Driver& driver, const ModuleJob& job, Clock& clock, JobConsole& console,
                        ModuleResult& result) {
    NullConsole silent;
    FlashOperations probe(silent, driver, clock);
    probe.SetTarget({job.serial, job.busPath});
    if (probe.ReadInfo().outcome == Outcome::Success) {
        result.jedecId = probe.Info().jedecId;
        console.Note(JedecLine(probe.Info()));
    }
}

}  // namespace

ModuleResult RunOnModule(Driver& driver, const ModuleJob& job, JobConsole& console) {
    if (job.stamp != nullptr)
        return RunStampedOnModule(driver, job, console);
    const Command& command = *job.command;
    RealClock clock;
    ModuleResult result;
    if (job.readIdentification && !command.identifies)
        ReadIdentification(driver, job, clock, console, result);
    FlashOperations ops(console, driver, clock, job.fastSck);
    ops.SetTarget({job.serial, job.busPath});
    ops.SetInterruptFlag(job.interrupt);
    ops.SetProtectedHint(kProtectedHint);
    // The operation takes the file as the check before opening loaded it: loaded once a run.
    FlashOperations::PreloadedFile preloaded;
    if (job.bitFile != nullptr) {
        ops.SetImageFile(job.bitFile->format, job.bitFile->offset);
        preloaded = {job.bitFile->path, job.bitFile->format, job.bitFile->image.get(),
                     job.bitFile->load, &job.bitFile->sparse};
        ops.SetPreloadedFile(&preloaded);
    }
    result.range = job.bitFile != nullptr ? job.bitFile->range : std::nullopt;
    if (!result.range)
        result.range = command.recordedRange;
    const auto start = std::chrono::steady_clock::now();
    if (command.run != nullptr) {
        CommandRun run{ops, job, console, result};
        command.run(run);
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (command.argument == CommandArgument::BitFile && job.hash)
        result.sha256 = job.bitFile->Sha256();
    return result;
}

}  // namespace vellumin::jobs
