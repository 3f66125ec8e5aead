/*
 * Reads a board's stamp from its flash, settles the board's number, writes a temporary image
 * carrying the stamp and runs the job on that image. RunStampedOnModule drives the whole path;
 * StampJob does the preparing alone, for callers that run the job themselves. The order matters:
 * the stamp is read before a number is taken, and the number is taken before the image is written.
 * The StampedImage owns the temporary file, so it has to stay alive until the last run of the job
 * has ended.
 */
#include "jobs/stamping.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "link/clock.h"
#include "link/posix_io.h"
#include "ops/flash_ops.h"

namespace vellumin::jobs {
namespace {

// The stamp's bytes as the module's flash holds them, or why they could not be read.
Checked<BoardStampBytes> ReadStampBytes(Driver& driver, const ModuleJob& job,
                                        std::int32_t address) {
    RealClock clock;
    NullConsole silent;  // the operation that follows tells the operator what goes wrong
    FlashOperations ops(silent, driver, clock);
    ops.SetTarget({job.serial, job.busPath});
    ops.SetInterruptFlag(job.interrupt);
    const OperationResult read =
        ops.ReadSaveRange({address, static_cast<std::int32_t>(kBoardStampSize)});
    // The read ends "cancelled" at the chooser that would save it: the bytes are there.
    const std::span<const std::uint8_t> bytes = ops.ReadBytes();
    // A cancelled read is let through, a failed or interrupted one is not. The size test also
    // catches a read that stopped short, and makes the copy below fill the array exactly.
    if (read.outcome == Outcome::Failure || read.outcome == Outcome::Interrupted ||
        bytes.size() != kBoardStampSize)
        return Refusal{
            "Cannot read the board stamp at " + FlashAddress(static_cast<std::uint32_t>(address)) +
                ": " + (read.failure.empty() ? std::string("the read ended early") : read.failure),
            kStatusFailed};
    BoardStampBytes stamp{};
    std::copy(bytes.begin(), bytes.end(), stamp.begin());
    return stamp;
}

// A job's console whose choosers answer the board's stamped image: the operations load the file
// that the chooser names. Everything else goes to the job's own console.
class StampedImageConsole final : public JobConsole {
  public:
    StampedImageConsole(JobConsole& console, std::string path)
        : m_console(console), m_path(std::move(path)) {}

    void SetStatus(std::string_view text) override { m_console.SetStatus(text); }
    void SetByteCount(std::int32_t count) override { m_console.SetByteCount(count); }
    void RefreshConsole() override { m_console.RefreshConsole(); }
    void SetProgressRange(int upper) override { m_console.SetProgressRange(upper); }
    void SetProgress(int position) override { m_console.SetProgress(position); }
    void RepaintNow() override { m_console.RepaintNow(); }
    void ShowError(std::string_view text) override { m_console.ShowError(text); }
    FileChoice ChooseFile(FileKind, std::string_view, std::string_view) override {
        return {true, m_path};
    }
    void EraseStarted(std::int32_t bytes, std::chrono::nanoseconds typical) override {
        m_console.EraseStarted(bytes, typical);
    }
    void EraseDone() override { m_console.EraseDone(); }
    void DispatchPendingEvent() override { m_console.DispatchPendingEvent(); }
    void Print(std::string_view text) override { m_console.Print(text); }
    void PrintData(std::string_view text) override { m_console.PrintData(text); }
    void Note(std::string_view text) override { m_console.Note(text); }

  private:
    JobConsole& m_console;
    std::string m_path;
};

}  // namespace

// Holds no number between calls. StampJob builds one of these per board, so what keeps two boards
// from drawing the same number has to lie in TakeBoardNumber, not here.
Checked<std::uint32_t> CounterFileNumbers::Take() {
    const BoardNumberTake take = TakeBoardNumber(m_path);
    if (!take.ok)
        return Refusal{take.error, kStatusFailed};
    return take.number;
}

StampedImage::~StampedImage() {
    if (!m_path.empty())
        unlink(m_path.c_str());
}

Checked<> StampedImage::Write(const Command& command, const CheckedBitFile& design,
                              std::int32_t address, const BoardStampBytes& stamp) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec)
        dir = "/tmp";
    std::string path = (dir / "vellumin-stamped-XXXXXX").string();
    // mkostemp makes a new file of its own (O_EXCL): no link is followed.
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        return Refusal{"Cannot write the stamped image in " + dir.string() + ": " +
                       std::error_code(errno, std::generic_category()).message() + "."};
    // Kept before the first byte is written: from here on the destructor removes the file, also
    // when a later step refuses.
    m_path = path;
    // The file leaves out the prefix, so flash address A sits at file offset A - kImagePrefixSize.
    // With the stamp at 0x100000, the file holds 0x100000 - kImagePrefixSize image bytes, then the
    // stamp. The address must lie between kImagePrefixSize and the image's end.
    std::vector<std::uint8_t> bytes(design.image->begin() + kImagePrefixSize,
                                    design.image->begin() + address);
    bytes.insert(bytes.end(), stamp.begin(), stamp.end());
    const int error = WriteAll(fd, bytes).error;
    close(fd);
    if (error != 0)
        return Refusal{"Cannot write the stamped image " + m_path + ": " + IoReason(error) + "."};
    Checked<CheckedBitFile> checked = CheckFile(command, m_path);
    if (!checked)
        return checked.refusal();
    m_checked = std::move(*checked);
    return {};
}

Checked<StampedJob> StampJob(Driver& driver, const ModuleJob& job, const StampPlan& plan,
                             std::chrono::system_clock::time_point now) {
    // A command that only reads the flash checks the stamp the board holds.
    const bool verify = !job.command->writesFlash;
    Checked<BoardStampBytes> found = ReadStampBytes(driver, job, plan.address);
    if (!found)
        return found.refusal();
    const BoardStampDecode decoded = DecodeBoardStamp(*found);
    const bool erased =
        std::all_of(found->begin(), found->end(), [](std::uint8_t b) { return b == 0xFF; });
    StampedJob stamped;
    // A verify keeps these bytes untouched, time included, so that the compare expects just what
    // the board holds. Its branch is tested first, so plan.newStamp has no say in it.
    BoardStampBytes record = *found;
    if (verify) {
        if (!decoded.ok)
            return Refusal{"The board holds no valid stamp at " +
                               FlashAddress(static_cast<std::uint32_t>(plan.address)) + ": " +
                               (erased ? std::string("its bytes are erased.") : decoded.error),
                           kStatusFailed};
        stamped.number = decoded.stamp.boardNumber;
        stamped.kept = true;
        stamped.note = "Board number " + std::to_string(stamped.number) + " (its stamp)";
    } else if (decoded.ok && !plan.newStamp) {
        stamped.number = decoded.stamp.boardNumber;
        stamped.kept = true;
        stamped.note = "Board number " + std::to_string(stamped.number) + " (kept)";
    } else {
        // Building the counter only stores the path; its file is left alone when plan.numbers is
        // set. Take has no counterpart that gives a number back, so a refusal further down leaves
        // this one used up.
        CounterFileNumbers counter(plan.counterFile);
        BoardNumbers& numbers = plan.numbers != nullptr ? *plan.numbers : counter;
        Checked<std::uint32_t> number = numbers.Take();
        if (!number)
            return number.refusal();
        stamped.number = *number;
        stamped.kept = false;
        stamped.note = "Board number " + std::to_string(stamped.number) + " (new";
        // A valid stamp gets here only with plan.newStamp. If 12 replaces 7, the note reads "Board
        // number 12 (new, in place of 7)"; an erased board gives "Board number 12 (new)".
        if (decoded.ok)
            stamped.note += ", in place of " + std::to_string(decoded.stamp.boardNumber);
        else if (!erased)
            stamped.note += "; the stamp at " +
                            FlashAddress(static_cast<std::uint32_t>(plan.address)) +
                            " was damaged: " + decoded.error;
        stamped.note += ")";
    }
    if (!verify) {
        // Whole seconds since 1970. A clock set before that gives a negative count, which the max
        // below turns into 0; the cast to unsigned would otherwise make it a huge number.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        record = EncodeBoardStamp({stamped.number,
                                   static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0)),
                                   job.serial});
    }
    stamped.image = std::make_unique<StampedImage>();
    if (const Checked<> written =
            stamped.image->Write(*job.command, *job.bitFile, plan.address, record);
        !written)
        return written.refusal();
    // The job's bitFile points into the StampedImage on the heap: moving the StampedJob keeps it
    // valid, destroying its image does not.
    stamped.job = job;
    stamped.job.stamp = nullptr;
    stamped.job.file = stamped.image->path();
    stamped.job.bitFile = &stamped.image->checked();
    return stamped;
}

ModuleResult RunStampedOnModule(Driver& driver, const ModuleJob& job, JobConsole& console) {
    Checked<StampedJob> stamped =
        StampJob(driver, job, *job.stamp, std::chrono::system_clock::now());
    if (!stamped) {
        console.ShowError(stamped.refusal().words);
        ModuleResult refused;
        refused.failure = stamped.refusal().words;
        return refused;
    }
    console.SetStatus(stamped->note);
    // `stamped` lives to the end of this function, so the file is there for the whole run and is
    // removed on return.
    StampedImageConsole onImage(console, stamped->job.file);
    ModuleResult result = RunOnModule(driver, stamped->job, onImage);
    // Filled in whatever the outcome of the run, so a failed board still reports its number.
    result.boardNumber = stamped->number;
    result.numberKept = stamped->kept;
    return result;
}

}  // namespace vellumin::jobs
