// Board stamps on every program (one module, --all, --watch, the station): where a board's number
// comes from, whether it keeps the one its flash holds, and the stamped image it is programmed
// and verified with. The stamp's layout is image/board_stamp.h.
//
// A board whose flash holds a valid stamp at the address (magic, version, CRC and padding right)
// keeps its number, as gang programmers that find a serial number keep it; its stamp is written
// again with this programming's time and the module's serial. A board without one (erased, or a
// stamp that is damaged) takes a new number, and so does every board with --new-stamp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "image/board_stamp.h"
#include "jobs/job_console.h"
#include "jobs/module_run.h"
#include "link/d2xx.h"
#include "link/refusal.h"

namespace vellumin::jobs {

// Where new board numbers come from; called from the boards' threads, several at once.
class BoardNumbers {
  public:
    virtual ~BoardNumbers() = default;
    // A number used by no other board; refused in words (without the board's label).
    virtual Checked<std::uint32_t> Take() = 0;
};

// --stamp=ADDR with --stamp-counter=FILE (the counter file of image/board_stamp.h) or --line.
struct StampPlan {
    std::int32_t address = 0;
    std::string counterFile;          // the numbers' file, when `numbers` is null
    BoardNumbers* numbers = nullptr;  // set: the numbers come from here (the line's store)
    bool newStamp = false;            // --new-stamp: a new number even for a stamped board
};

// The numbers of a counter file (TakeBoardNumber).
class CounterFileNumbers final : public BoardNumbers {
  public:
    explicit CounterFileNumbers(std::string path) : m_path(std::move(path)) {}
    Checked<std::uint32_t> Take() override;

  private:
    std::string m_path;
};

// A board's image with its stamp, as a bit file of its own: the bytes of the flash image from the
// sync word up to the stamp's address (the design, then the erased bytes behind it), then the
// stamp. Loaded, it lays out the design's image with the stamp at its address, and Verify's
// compare range reaches over the stamp. Removed when this object goes.
class StampedImage {
  public:
    StampedImage() = default;
    StampedImage(const StampedImage&) = delete;
    StampedImage& operator=(const StampedImage&) = delete;
    ~StampedImage();

    // Writes it in the temporary folder and checks it as the file of `command`; refused with the
    // reason.
    Checked<> Write(const Command& command, const CheckedBitFile& design, std::int32_t address,
                    const BoardStampBytes& stamp);

    const std::string& path() const { return m_path; }
    const CheckedBitFile& checked() const { return m_checked; }

  private:
    std::string m_path;
    CheckedBitFile m_checked;
};

// One board's stamp, ready: the job pointed at the stamped image, and the number it carries.
struct StampedJob {
    ModuleJob job;  // file and bitFile: the stamped image; stamp: null
    std::unique_ptr<StampedImage> image;
    std::uint32_t number = 0;
    bool kept = false;
    std::string note;  // for the operator: "Board number 7 (new; ...)"
};

// Prepares `job` (a command that takes --stamp, with a bit file; its module named) for `plan`:
// reads the 64 bytes at the address on the module, then
// - a command that writes the flash (program): keeps the number of a valid stamp (unless
//   plan.newStamp), else takes one from plan.numbers or the counter file; the stamp gets `now`
//   and the job's serial;
// - one that only reads it (verify): the stamp found must be valid, and the flash is compared
//   with the design and that stamp (a board without one fails).
// Refused, before anything is written to the module, when the stamp cannot be read, no number
// can be had ("the line database cannot be reached (...)") or the image cannot be written.
Checked<StampedJob> StampJob(Driver& driver, const ModuleJob& job, const StampPlan& plan,
                             std::chrono::system_clock::time_point now);

// RunOnModule for a job with a stamp plan (ModuleJob::stamp): StampJob, then the stamped job on
// `console`, whose choosers are answered with the stamped image. The result carries the number
// and whether it was kept; a refusal of StampJob is the board's failure, shown on `console`.
ModuleResult RunStampedOnModule(Driver& driver, const ModuleJob& job, JobConsole& console);

}  // namespace vellumin::jobs
