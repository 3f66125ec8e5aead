// The command line's own pieces: the lines of the report.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_console.h"
#include "cli/terminal_jobs.h"
#include "emu/emulator.h"
#include "jobs/commands.h"
#include "jobs/module_choice.h"
#include "jobs/module_run.h"
#include "jobs/multi_run.h"
#include "jobs/printable.h"
#include "jobs/report.h"
#include "link/clock.h"

namespace {

TEST(ReportTest, ALineHoldsEveryFieldAndNullForWhatIsNotKnown) {
    vellumin::jobs::ReportRecord record;
    record.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798012345678));
    record.host = "station-3";
    record.serial = "KVX0002";
    record.busPath = "1-4.2";
    record.jedecId = std::array<std::uint8_t, 3>{0x20, 0x20, 0x12};
    record.operation = "verify";
    record.bitFile = "/designs/top \"rev B\".bit";
    record.sha256 = std::string(64, 'a');
    record.failure = "Verify failed at index 8.  (SPI Flash:255, Bit File:170)";
    record.seconds = 1.5;
    record.firstDifference = 8;
    const std::string line = vellumin::jobs::ReportLine(record);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto json = nlohmann::json::parse(line);
    EXPECT_EQ(json["time"], "2026-12-23T07:52:25.678Z");
    EXPECT_EQ(json["host"], "station-3");
    EXPECT_EQ(json["serial"], "KVX0002");
    EXPECT_EQ(json["bus_path"], "1-4.2");
    EXPECT_EQ(json["jedec_id"], "20 20 12");
    EXPECT_EQ(json["operation"], "verify");
    EXPECT_EQ(json["bit_file"], "/designs/top \"rev B\".bit");
    EXPECT_EQ(json["outcome"], "failure");
    EXPECT_EQ(json["failure"], record.failure);
    EXPECT_EQ(json["seconds"], 1.5);
    EXPECT_EQ(json["first_difference"], 8);
    EXPECT_TRUE(json["dump_file"].is_null());

    vellumin::jobs::ReportRecord bare;
    bare.operation = "erase";
    bare.success = true;
    bare.failure = "ignored on success";
    const auto empty = nlohmann::json::parse(vellumin::jobs::ReportLine(bare));
    for (const char* field :
         {"serial", "bus_path", "jedec_id", "bit_file", "sha256", "failure", "first_difference"})
        EXPECT_TRUE(empty[field].is_null()) << field;
    EXPECT_EQ(empty["outcome"], "success");
}

TEST(MultiRunTest, EachModuleSavesToItsOwnFileAndTheSummaryCountsThem) {
    struct Case {
        const char* out;
        const char* name;
        const char* path;
    };
    for (const Case& c :
         {Case{"dump.bin", "KVX0002", "dump-KVX0002.bin"},
          Case{"/tmp/a.b/dump.bin", "EMU0001", "/tmp/a.b/dump-EMU0001.bin"},
          Case{"dump", "KVX0001", "dump-KVX0001"}, Case{"dump.tar.gz", "X", "dump.tar-X.gz"},
          Case{"dump.bin", "1-4.2", "dump-1-4.2.bin"},
          Case{"dump.bin", "../../etc/x", "dump-.._.._etc_x.bin"},
          Case{"dump.bin", "A B*\n", "dump-A_B__.bin"}}) {
        EXPECT_EQ(vellumin::jobs::PathForModule(c.out, c.name), c.path) << c.out << c.name;
    }
    EXPECT_EQ(vellumin::jobs::SummaryLine(2, 1), "3 modules: 2 passed, 1 failed");
    EXPECT_EQ(vellumin::jobs::SummaryLine(1, 0), "1 module: 1 passed, 0 failed");
}

// Whatever an EEPROM holds reaches a terminal as plain printable text.
TEST(MultiRunTest, ASerialIsShownWithEveryUnprintableByteEscaped) {
    struct Case {
        std::string serial;
        const char* shown;
    };
    const Case cases[] = {
        {"", "-"},
        {"KVX0001", "KVX0001"},
        {"A B~", "A B~"},
        {"\x1b]0;owned\x07", "\\x1B]0;owned\\x07"},
        {"a\\x41", "a\\x5Cx41"},  // a backslash of its own cannot pass for an escape
        {std::string("N\0L", 3), "N\\x00L"},
        {"\x7F\xC3\xA9\r\n", "\\x7F\\xC3\\xA9\\x0D\\x0A"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vellumin::jobs::PrintableSerial(c.serial), c.shown) << c.shown;
}

// A module is named by its serial when that tells it apart, else by its bus path; a serial is
// shown escaped, while the name that a dump file takes is the serial itself (made safe there).
TEST(MultiRunTest, AModuleIsNamedByAUniqueSerialElseByItsBusPath) {
    const std::vector<vellumin::jobs::AttachedModule> modules = {
        {"KVX0001", "1-4.1"}, {"", "1-4.2"},         {"KVX0003", "1-4.3"},
        {"KVX0003", "1-4.4"}, {"K\x1b[2J", "1-4.5"}, {"K\\V", "1-4.6"}};
    struct Case {
        const char* name;
        const char* label;
    };
    const Case cases[] = {
        {"KVX0001", "[KVX0001] "}, {"1-4.2", "[1-4.2] "},        {"1-4.3", "[1-4.3] "},
        {"1-4.4", "[1-4.4] "},     {"K\x1b[2J", "[K\\x1B[2J] "}, {"K\\V", "[K\\x5CV] "},
    };
    for (std::size_t i = 0; i < modules.size(); ++i) {
        EXPECT_EQ(vellumin::jobs::ModuleName(modules[i], modules), cases[i].name) << i;
        EXPECT_EQ(vellumin::jobs::ModuleLabel(modules[i], modules), cases[i].label) << i;
    }
}

// Reads back what went to a temporary stream.
std::string Contents(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    // An int, so that a byte of 0xFF stays distinct from EOF.
    for (int c; (c = std::fgetc(file)) != EOF;)
        text += static_cast<char>(c);
    return text;
}

TEST(TerminalTest, LinesFromManyModulesStayWholeAndCarryTheirSerial) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    {
        vellumin::cli::Terminal terminal(out, err, false);
        std::vector<std::thread> threads;
        for (int m = 0; m < 4; ++m) {
            // The terminal is shared by reference, as its handling of concurrent lines is what is
            // tested, but m is copied because the loop goes on changing it while the threads run.
            threads.emplace_back([&terminal, m] {
                const std::string serial = "KVX000" + std::to_string(m + 1);
                vellumin::cli::CliConsole console({}, terminal, "[" + serial + "] ", -1);
                for (int i = 0; i < 200; ++i) {
                    console.SetStatus("status " + std::to_string(i) + " of " + serial);
                    console.SetProgress(i);
                }
                console.ShowError("error of " + serial);
            });
        }
        // The threads use the terminal by reference, so they must all end before the block
        // destroys it.
        for (std::thread& t : threads)
            t.join();
    }
    std::istringstream lines(Contents(out));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // Fatal, because the next line takes the seven characters after the bracket and substr
        // throws on a line that is too short.
        ASSERT_EQ(line.rfind("[KVX000", 0), 0u) << line;
        const std::string serial = line.substr(1, 7);
        // The serial in the label must match the one at the end of the text; a line mixed from two
        // threads would tend to pair different serials.
        EXPECT_TRUE(line.ends_with(" of " + serial)) << line;
    }
    // Four threads with 200 status lines each. SetProgress must add no line here, or the count
    // would be higher.
    EXPECT_EQ(count, 800);
    const std::string errors = Contents(err);
    for (int m = 1; m <= 4; ++m) {
        const std::string serial = "KVX000" + std::to_string(m);
        EXPECT_NE(errors.find("[" + serial + "] error of " + serial + "\n"), std::string::npos);
    }
    std::fclose(out);
    std::fclose(err);
}

TEST(TerminalTest, SeveralBarsAreRedrawnBelowTheLines) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    // Both streams are the same file, so the expected text also fixes the order of lines and bars.
    vellumin::cli::Terminal terminal(err, err, true);
    const int a = terminal.AddBar("[A] ");
    const int b = terminal.AddBar("[B] ");
    // Adding bars prints nothing; the first draw prints the whole block, with the second bar still
    // empty. As the block is now two lines high, each later redraw moves up by two.
    terminal.DrawBar(a, "one");
    terminal.DrawBar(b, "two");
    terminal.WriteLine(false, "[A] Program Complete");
    // Ends the redrawing: the summary after it is written below the bars, without moving up over
    // them.
    terminal.Finish();
    terminal.WriteLine(false, "2 modules: 2 passed, 0 failed");
    // Each redraw first moves up over the block it drew and clears it.
    EXPECT_EQ(Contents(err),
              "[A] one\n[B] \n"
              "\x1b[2A\x1b[J[A] one\n[B] two\n"
              "\x1b[2A\x1b[J[A] Program Complete\n[A] one\n[B] two\n"
              "2 modules: 2 passed, 0 failed\n");
    std::fclose(out);
    std::fclose(err);
}

// Modules without a serial, or sharing one, are each opened by their bus path and run like any
// other; only dumps that would land in one file are refused.
TEST(MultiRunTest, ModulesAreOpenedByTheirBusPathsWhateverTheirSerials) {
    vellumin::RealClock clock;
    vellumin::emu::EmulatorOptions options;
    options.timing = vellumin::emu::TimingProfile::Instant;
    options.flashFiles = {"", "", ""};
    std::string error;
    auto emulator = vellumin::emu::Emulator::Create(clock, options, error);
    ASSERT_TRUE(emulator) << error;
    for (std::size_t m = 0; m < 3; ++m)
        emulator->flash(m)[0] = 0x00;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    vellumin::cli::Terminal terminal(out, err, false);
    vellumin::cli::TerminalConsoles consoles(terminal, false);
    vellumin::jobs::ModuleJob job;
    job.command = vellumin::jobs::FindCommand("erase");
    // The callback runs on each module's own thread.
    std::atomic<int> records = 0;
    // Listed in another order than on the bus, so that a module opened by its serial (or
    // by the description) would erase the wrong flash.
    const auto outcome = vellumin::jobs::RunOnEveryModule(
        emulator->driver(), {{"EMU0001", "emu-3"}, {"EMU0001", "emu-2"}, {"", "emu-1"}}, job,
        consoles,
        [&records](const vellumin::jobs::AttachedModule&, const vellumin::jobs::ModuleJob&,
                   const vellumin::jobs::ModuleResult& result,
                   std::chrono::system_clock::time_point, vellumin::jobs::JobConsole&) {
            EXPECT_TRUE(result.failure.empty()) << result.failure;
            ++records;
            return true;
        });
    EXPECT_EQ(outcome.passed, 3);
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_EQ(records, 3);
    for (std::size_t m = 0; m < 3; ++m)
        EXPECT_EQ(emulator->flash(m)[0], 0xFF) << "module " << m << " was not erased";
    const std::string lines = Contents(out);
    for (const char* label :
         {"[emu-3] Erase Complete", "[emu-2] Erase Complete", "[emu-1] Erase Complete"})
        EXPECT_NE(lines.find(label), std::string::npos) << lines;
    EXPECT_EQ(Contents(err), "");

    // Serials that differ only where a file name cannot follow them would share one dump.
    job.command = vellumin::jobs::FindCommand("read");
    job.file = "dump.bin";
    const std::uint64_t writes = emulator->stats(0).writes + emulator->stats(1).writes;
    const auto reads = vellumin::jobs::RunOnEveryModule(
        emulator->driver(), {{"A/1", "emu-1"}, {"A_1", "emu-2"}}, job, consoles,
        [](const vellumin::jobs::AttachedModule&, const vellumin::jobs::ModuleJob&,
           const vellumin::jobs::ModuleResult&, std::chrono::system_clock::time_point,
           vellumin::jobs::JobConsole&) { return true; });
    EXPECT_EQ(reads.failed, 2);
    EXPECT_NE(Contents(err).find("[A_1] Another module would save to the same file dump-A_1.bin."),
              std::string::npos);
    EXPECT_EQ(emulator->stats(0).writes + emulator->stats(1).writes, writes)
        << "a module was opened";
    std::fclose(out);
    std::fclose(err);
}

// Every row of the command table: a command that opens a module has its operation, names its
// argument when it takes one, and the line's verify is a row that verifies.
TEST(CommandTableTest, EveryRowIsWhole) {
    for (const vellumin::jobs::Command& c : vellumin::jobs::Commands()) {
        EXPECT_EQ(c.opensModule, c.run != nullptr) << c.name;
        EXPECT_EQ(vellumin::jobs::FindCommand(c.name), &c) << c.name;
        EXPECT_FALSE(c.help.empty()) << c.name;
        if (c.lineVerifies) {
            EXPECT_TRUE(c.writesFlash) << c.name;
        }
    }
    const vellumin::jobs::Command& verify = vellumin::jobs::VerifyCommand();
    EXPECT_EQ(verify.argument, vellumin::jobs::CommandArgument::BitFile);
    EXPECT_FALSE(verify.writesFlash);
    EXPECT_EQ(vellumin::jobs::NamesTaking(&vellumin::jobs::CommandOptions::json),
              "info, list and history");
}

// Two boards sharing a serial and one without any, as a production line may have them.
TEST(ModuleChoiceTest, ASerialOfTwoModulesIsRefusedAndABusPathFindsAnyModule) {
    const std::vector<vellumin::jobs::AttachedModule> attached = {{"KVX0001", "1-4.1"},
                                                                  {"KVX0001", "1-4.2"},
                                                                  {"", "1-4.3"},
                                                                  {"KVX0004", "1-4.4"},
                                                                  {"K\x01\xFF", "1-4.5"}};
    struct Case {
        std::string serial;
        std::string busPath;
        std::string found;  // the bus path of the module chosen; empty: refused with `message`
        std::string message;
    };
    const std::vector<Case> cases = {
        {"KVX0004", "", "1-4.4", ""},
        {"", "1-4.3", "1-4.3", ""},
        {"", "1-4.2", "1-4.2", ""},
        {"KVX0001", "", "",
         "2 KVX-FPGA modules have the serial KVX0001, at bus paths 1-4.1, 1-4.2; choose one with "
         "--bus-path."},
        {"NOPE", "", "",
         "No KVX-FPGA module with serial NOPE; attached: KVX0001, KVX0001, -, KVX0004, "
         "K\\x01\\xFF."},
        {"", "1-4", "",
         "No KVX-FPGA module at bus path 1-4; attached: 1-4.1, 1-4.2, 1-4.3, 1-4.4, 1-4.5."},
        // As the list shows a serial that holds a control character or a byte that is not UTF-8.
        {"K\\x01\\xFF", "", "1-4.5", ""},
        {"K\x01\xFF", "", "1-4.5", ""},
    };
    for (const Case& c : cases) {
        const auto chosen = vellumin::jobs::FindChosenModule(attached, c.serial, c.busPath);
        EXPECT_EQ(chosen ? chosen->busPath : "", c.found) << c.serial << c.busPath;
        EXPECT_EQ(chosen ? "" : chosen.refusal().words, c.message) << c.serial << c.busPath;
    }
    const auto none = vellumin::jobs::FindChosenModule({}, "KVX0001", "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.refusal().words, "No KVX-FPGA module with serial KVX0001; none attached.");
    EXPECT_EQ(none.refusal().status, vellumin::kStatusFailed);
}

// The file is loaded once a run: what the check before opening loaded is what the operation
// works on, so a file that changes or goes before the module is opened cannot put other bytes in
// the flash than the ones checked and recorded.
TEST(RunTest, WhatTheCheckLoadedIsWhatReachesTheFlash) {
    namespace fs = std::filesystem;
    struct Case {
        const char* command;
        const char* name;
        const char* offset;
    };
    const fs::path dir = fs::temp_directory_path() / ("vellumin-once-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (const Case& c : {Case{"program", "design.bit", ""}, Case{"write", "part.bin", "0x10000"},
                          Case{"verify", "design.bit", ""}}) {
        vellumin::RealClock clock;
        vellumin::emu::EmulatorOptions options;
        options.timing = vellumin::emu::TimingProfile::Instant;
        std::string error;
        auto emulator = vellumin::emu::Emulator::Create(clock, options, error);
        ASSERT_TRUE(emulator) << error;
        const fs::path file = dir / c.name;
        if (fs::path(c.name).extension() == ".bit") {
            fs::copy_file(VELLUMIN_EXAMPLE_BIT, file, fs::copy_options::overwrite_existing);
        } else {
            std::ofstream(file, std::ios::binary) << std::string(300, '\x5A');
        }
        const vellumin::jobs::Command& command = *vellumin::jobs::FindCommand(c.command);
        auto checked = vellumin::jobs::CheckRequest(command, {file.string(), "", c.offset, ""});
        ASSERT_TRUE(checked) << checked.refusal().words;
        // The check's image, as the flash must hold it afterwards.
        std::vector<std::uint8_t> expected(emulator->flash().begin(), emulator->flash().end());
        if (checked->format == vellumin::ImageFileFormat::Bit) {
            std::copy_n(checked->image->begin(), expected.size(), expected.begin());
        } else {
            for (std::size_t a = 0; a < expected.size(); ++a) {
                if (checked->sparse.defined[a])
                    expected[a] = checked->sparse.bytes[a];
            }
        }
        if (command.readsFlash && !command.writesFlash)  // verify: the flash holds the design
            std::copy(expected.begin(), expected.end(), emulator->flash().begin());
        // Another process takes the file away before the module is opened.
        fs::remove(file);
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        vellumin::cli::Terminal terminal(out, err, false);
        vellumin::cli::CliConsole console(file.string(), terminal, "", -1);
        vellumin::jobs::ModuleJob job;
        job.command = &command;
        job.file = file.string();
        job.bitFile = &*checked;
        const vellumin::jobs::ModuleResult result =
            vellumin::jobs::RunOnModule(emulator->driver(), job, console);
        EXPECT_EQ(result.outcome, vellumin::Outcome::Success)
            << c.command << ": " << result.failure << Contents(err);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), emulator->flash().begin()))
            << c.command;
        std::fclose(out);
        std::fclose(err);
    }
    fs::remove_all(dir);
}

}  // namespace
