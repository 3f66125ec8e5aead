#include "jobs/module_run.h"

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

#include "image/raw_image.h"
#include "jobs/sha256.h"
#include "link/clock.h"

namespace vellumin::jobs {
namespace {

std::string Reason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Opens the file as the loader will, so that the operator hears the real reason: a missing
// file is not a file with an invalid header.
bool Openable(const std::string& path, std::string& reason) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        reason = Reason(errno);
        return false;
    }
    struct stat info {};
    const bool statted = fstat(fd, &info) == 0;
    const int statError = errno;
    close(fd);
    if (!statted) {
        reason = Reason(statError);
        return false;
    }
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

std::span<const std::uint8_t> FlashImage(const ImageBuffer& image) {
    return std::span<const std::uint8_t>(image).first(static_cast<std::size_t>(kFlashSize));
}

// Standard output takes the dump as it is; a reader that went away is a failure, not a signal.
bool WriteToStandardOutput(std::span<const std::uint8_t> bytes, std::string& reason) {
    while (!bytes.empty()) {
        const ssize_t written = write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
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
void PrintInfo(const FlashOperations::ModuleInfo& info, cli::CliConsole& console) {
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

int CheckRequest(const Command& command, const RequestText& request, CheckedBitFile& checked,
                 std::string& message) {
    constexpr int kRefused = 1;
    constexpr int kUsage = 2;
    const std::string name(command.name);
    const bool takesOffset = command.range != CommandRange::None;
    const bool takesLength = command.range == CommandRange::OffsetAndLength;
    if (!request.offset.empty() && !takesOffset) {
        message = "vellumin-cli: " + name + " takes no --offset.";
        return kUsage;
    }
    if (!request.length.empty() && !takesLength) {
        message = "vellumin-cli: " + name + " takes no --length.";
        return kUsage;
    }
    if (!request.format.empty() && command.argument != CommandArgument::BitFile) {
        message = "vellumin-cli: " + name + " takes no --format.";
        return kUsage;
    }
    std::int32_t offset = 0;
    if (!request.offset.empty()) {
        const std::optional<std::int32_t> parsed = ParseFlashNumber(request.offset);
        if (!parsed) {
            message =
                "vellumin-cli: --offset needs a flash address, decimal or 0x-hex (0 to "
                "0x3FFFF), not \"" +
                request.offset + "\".";
            return kUsage;
        }
        offset = *parsed;
    }
    std::optional<std::int32_t> length;
    if (!request.length.empty()) {
        length = ParseFlashNumber(request.length);
        if (!length) {
            message = "vellumin-cli: --length needs a number of bytes, decimal or 0x-hex, not \"" +
                      request.length + "\".";
            return kUsage;
        }
    }

    if (command.argument != CommandArgument::BitFile) {
        if (takesLength && (!request.offset.empty() || length)) {
            // Without --length, to the end of the flash (an offset beyond it fits no byte).
            const ImageRange range{offset, length ? *length : std::max(kFlashSize - offset, 1)};
            message = RangeRefusal(range, command.id == CommandId::Erase);
            if (!message.empty())
                return kRefused;
            checked.range = range;
        }
        return 0;
    }

    // The file.
    checked.path = request.file;
    const ImageFileFormat fallback =
        command.id == CommandId::Write ? ImageFileFormat::Raw : ImageFileFormat::Bit;
    const ImageFormatChoice format = ChooseImageFormat(request.file, request.format, fallback);
    if (!format.ok) {
        message = "vellumin-cli: " + format.error;
        return kUsage;
    }
    checked.format = format.format;
    // program and verify took any file as a bit file before they took others, and a .bin with a
    // bitstream in it still is one to them: raw when --format=bin says so, or --offset places it.
    if (command.id != CommandId::Write && request.format.empty() && request.offset.empty() &&
        format.format == ImageFileFormat::Raw)
        checked.format = ImageFileFormat::Bit;
    if (command.id == CommandId::Write && format.format == ImageFileFormat::Bit) {
        message =
            "vellumin-cli: write takes a raw (.bin) or HEX (.mcs, .hex) file; a .bit file "
            "is programmed whole, with program (or written raw with --format=bin).";
        return kUsage;
    }
    if (!request.offset.empty() && checked.format != ImageFileFormat::Raw) {
        message =
            "vellumin-cli: --offset places a raw file (.bin, or --format=bin); "
            "a " +
            std::string(checked.format == ImageFileFormat::Bit ? "bit" : "HEX") +
            " file holds its own addresses.";
        return kUsage;
    }
    std::string reason;
    if (!Openable(request.file, reason)) {
        message = "Cannot open the file " + request.file + ": " + reason + ".";
        return kRefused;
    }
    if (checked.format == ImageFileFormat::Bit) {
        checked.load = LoadBitFile(request.file, *checked.image);
        message = command.id == CommandId::Program ? ProgramFileRefusal(checked.load)
                                                   : VerifyFileRefusal(request.file, checked.load);
        if (!message.empty())
            return kRefused;
        if (command.id == CommandId::Program)
            checked.range = kWholeFlash;
        return 0;
    }
    SparseImage image;
    if (checked.format == ImageFileFormat::IntelHex) {
        IntelHexLoad load = LoadIntelHexFile(request.file);
        if (load.ok && load.image.Empty())
            load = {false, request.file + ": the file defines no bytes.", {}};
        if (!load.ok) {
            message = load.error;
            return kRefused;
        }
        image = std::move(load.image);
    } else {
        RawImageLoad load = LoadRawImageFile(request.file, offset);
        if (!load.ok) {
            const std::string empty =
                command.id == CommandId::Verify ? EmptyVerifyFileRefusal(request.file) : "";
            message = empty.empty() ? load.error : empty;
            return kRefused;
        }
        image = std::move(load.image);
    }
    checked.offset = offset;
    if (command.id == CommandId::Program) {
        checked.hashed = image.bytes;
        checked.range = kWholeFlash;
    } else {
        checked.hashed = DefinedBytes(image);
        checked.range = ImageRange{image.Lowest(), image.Highest() - image.Lowest() + 1};
    }
    return 0;
}

std::string CheckedBitFile::Sha256() const {
    return format == ImageFileFormat::Bit ? Sha256Hex(FlashImage(*image)) : Sha256Hex(hashed);
}

bool CheckBitFile(const std::string& path, std::string_view command, CheckedBitFile& checked,
                  std::string& message) {
    const Command* found = FindCommand(command);
    return found != nullptr && CheckRequest(*found, {path, {}, {}, {}}, checked, message) == 0;
}

std::string InfoJson(const std::string& serial, const std::string& busPath,
                     const FlashOperations::ModuleInfo& info) {
    char id[16];
    std::snprintf(id, sizeof id, "%02X %02X %02X", info.jedecId[0], info.jedecId[1],
                  info.jedecId[2]);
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
        {"serial", TextOrNull(serial)},
        {"bus_path", TextOrNull(busPath)},
        {"jedec_id", id},
        {"chip", TextOrNull(info.chipName)},
        {"status_register", info.status},
        {"busy", (info.status & kStatusWip) != 0},
        {"write_enabled", (info.status & kStatusWel) != 0},
        {"status_register_locked", (info.status & kStatusSrwd) != 0},
        {"protected", range},
        {"protection", info.protection},
    };
    // A serial from a module's EEPROM may hold any byte: replaced, not refused.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

OperationResult RunCommand(FlashOperations& ops, const ModuleJob& job) {
    const Command* command = FindCommand(job.command);
    if (command == nullptr)
        return {};
    const CheckedBitFile* file = job.bitFile;
    const std::optional<ImageRange> range = file != nullptr ? file->range : std::nullopt;
    if (file != nullptr)
        ops.SetImageFile(file->format, file->offset);
    OperationResult run;
    switch (command->id) {
        case CommandId::Program:
            run = ops.Program();
            // The fast program has verified already.
            if (job.verifyAfter && !job.fastSck && run.outcome == Outcome::Success)
                run = ops.Verify();
            break;
        case CommandId::Write:
            run = ops.Write();
            break;
        case CommandId::Verify:
            run = ops.Verify();
            break;
        case CommandId::Erase:
            run = range ? ops.EraseRange(*range) : ops.Erase();
            break;
        case CommandId::EraseSector:
            run = ops.EraseSector();
            break;
        case CommandId::BlankCheck:
            run = range ? ops.BlankCheckRange(*range) : ops.BlankCheck();
            break;
        case CommandId::Read:
            run = range ? ops.ReadSaveRange(*range) : ops.ReadSave();
            break;
        case CommandId::Protect:
            run = ops.Protect();
            break;
        case CommandId::Unprotect:
            run = ops.Unprotect();
            break;
        case CommandId::Info:
            run = ops.ReadInfo();
            break;
        case CommandId::List:
            break;
    }
    return run;
}

ModuleResult RunOnModule(Driver& driver, const ModuleJob& job, cli::CliConsole& console) {
    RealClock clock;
    ModuleResult result;
    const Command* command = FindCommand(job.command);
    const CommandId id = command != nullptr ? command->id : CommandId::Info;
    // info reads the identification itself.
    if (job.readIdentification && id != CommandId::Info) {
        // Silent: the operation that follows shows whatever goes wrong.
        NullConsole silent;
        FlashOperations probe(silent, driver, clock);
        probe.SetTarget({job.serial, job.busPath});
        if (probe.ReadInfo().outcome == Outcome::Success) {
            result.jedecId = probe.Info().jedecId;
            console.Note(JedecLine(probe.Info()));
        }
    }
    FlashOperations ops(console, driver, clock, job.fastSck);
    ops.SetTarget({job.serial, job.busPath});
    ops.SetInterruptFlag(job.interrupt);
    ops.SetProtectedHint(kProtectedHint);
    const auto start = std::chrono::steady_clock::now();
    const std::optional<ImageRange> range =
        job.bitFile != nullptr ? job.bitFile->range : std::nullopt;
    const OperationResult run = RunCommand(ops, job);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.outcome = run.outcome;
    result.failure = run.failure;
    result.firstDifference = run.firstDifference;
    result.range = range;
    if (!range && (id == CommandId::Read || id == CommandId::Erase || id == CommandId::BlankCheck))
        result.range = kWholeFlash;
    if (id == CommandId::EraseSector)
        result.range = ImageRange{0, kFlashSectorSize};

    if (id == CommandId::Info && run.outcome == Outcome::Success) {
        result.jedecId = ops.Info().jedecId;
        if (job.json)
            console.PrintData(InfoJson(job.serial, job.busPath, ops.Info()));
        else
            PrintInfo(ops.Info(), console);
    }
    if (command != nullptr && command->argument == CommandArgument::BitFile && job.hash)
        result.sha256 = job.bitFile->Sha256();
    if (id == CommandId::Read) {
        const std::span<const std::uint8_t> dump = ops.ReadBytes();
        // Standard output is no file to choose: the operation ends with its chooser cancelled
        // and the dump, read whole, goes out here.
        if (job.file == "-" && result.outcome == Outcome::Cancelled) {
            std::string reason;
            if (WriteToStandardOutput(dump, reason)) {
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
            console.SetStatus("Saved " + std::to_string(dump.size()) +
                              (dump.size() == 1 ? " byte to " : " bytes to ") +
                              (job.file == "-" ? std::string("standard output") : job.file));
        }
    }
    return result;
}

}  // namespace vellumin::jobs
