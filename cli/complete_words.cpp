#include "cli/complete_words.h"

#include <string_view>
#include <vector>

#include "image/image.h"
#include "jobs/commands.h"
#include "jobs/printable.h"
#include "link/clock.h"
#include "startup/help_text.h"

namespace vellumin::cli {
namespace {

constexpr const char* kOption = "--complete-words";

// A help text on one line of its own: no tab or line break inside it.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    }
    return text;
}

// The options that `parser` shows in its help (a command's help shows only those that apply to
// it), by their long names, with what each takes. Reading the help's own choice keeps the
// completion to what the help and the checks say of each command.
void PrintOptions(const CLI::App& parser, std::FILE* out) {
    for (const CLI::Option* option : parser.get_options({})) {
        if (option->get_group().empty() || option->get_lnames().empty())
            continue;
        const std::string takes =
            option->get_items_expected_max() == 0 ? std::string() : option->get_type_name();
        for (const std::string& name : option->get_lnames()) {
            std::fprintf(out, "--%s\t%s\t%s\n", name.c_str(), OneLine(takes).c_str(),
                         OneLine(option->get_description()).c_str());
        }
    }
}

// What the command's argument completes to: "image" for a file whose name chooses its format
// (.bit, .mcs...), "any" for any file (a raw file to write, where a dump goes), "" for none.
std::string_view ArgumentFiles(const jobs::Command& command) {
    switch (command.argument) {
        case jobs::CommandArgument::None:
            return "";
        case jobs::CommandArgument::OutFile:
            return "any";
        case jobs::CommandArgument::BitFile:
            break;
    }
    // A command whose own format is raw (write) takes a file of any other name as raw.
    return command.fileFormat == ImageFileFormat::Raw ? "any" : "image";
}

// The emulator's faults that the in-process emulator takes, from its fault table.
void PrintFaults(std::FILE* out) {
    for (const EmulateFaultWord& fault : EmulateFaultWords()) {
        std::fprintf(out, "%.*s\t%.*s%s\n", static_cast<int>(fault.name.size()), fault.name.data(),
                     static_cast<int>(fault.help.size()), fault.help.data(),
                     fault.takesN ? " (NAME:N)" : "");
    }
}

// The attached modules' serials (`serials`) or bus paths, as the list shows them.
void PrintModules(const ModuleChoice& modules, bool serials, std::FILE* out) {
    RealClock clock;
    ModuleChoice choice = modules;
    // A listing makes no flash file, and holds none for writing.
    choice.emulator.readOnly = true;
    std::string error;
    const auto driver = ModuleDriver::Start(clock, choice, error);
    if (!driver)
        return;
    std::vector<DeviceEntry> found;
    if (!driver->enumerator().ListDevices(found, error))
        return;
    for (const DeviceEntry& entry : found) {
        if (serials && entry.serial.empty())
            continue;
        const std::string word = serials ? jobs::PrintableSerial(entry.serial) : entry.busPath;
        std::fprintf(out, "%s\n", OneLine(word).c_str());
    }
}

}  // namespace

void AddCompleteWordsOption(CLI::App& app, std::string& kind) {
    app.add_option(kOption, kind, "The words a shell completion offers")->group("");
}

int PrintCompleteWords(const std::string& kind, const CLI::App& app, const ModuleChoice* modules,
                       std::FILE* out) {
    constexpr std::string_view kOptionsOf = "options:";
    if (kind == "commands") {
        for (const jobs::Command& command : jobs::Commands()) {
            const std::string_view files = ArgumentFiles(command);
            std::fprintf(out, "%.*s\t%.*s\t%s\n", static_cast<int>(command.name.size()),
                         command.name.data(), static_cast<int>(files.size()), files.data(),
                         OneLine(std::string(command.help)).c_str());
        }
    } else if (kind == "options") {
        PrintOptions(app, out);
    } else if (kind.starts_with(kOptionsOf)) {
        const std::string name = kind.substr(kOptionsOf.size());
        if (jobs::FindCommand(name) == nullptr)
            return 2;
        PrintOptions(*app.get_subcommand(name), out);
    } else if (kind == "faults") {
        PrintFaults(out);
    } else if (kind == "timings") {
        for (const std::string_view name : EmulateTimingNames())
            std::fprintf(out, "%.*s\n", static_cast<int>(name.size()), name.data());
    } else if (kind == "formats") {
        for (const ImageFileFormatRow& row : ImageFileFormats()) {
            std::string extensions;
            for (const std::string_view extension : row.extensions) {
                if (!extension.empty())
                    extensions += (extensions.empty() ? "" : " ") + std::string(extension);
            }
            std::fprintf(out, "%.*s\t%s\n", static_cast<int>(row.name.size()), row.name.data(),
                         extensions.c_str());
        }
    } else if (kind == "serials" || kind == "bus-paths") {
        if (modules != nullptr)
            PrintModules(*modules, kind == "serials", out);
    } else {
        std::fprintf(stderr, "vellumin-cli: %s: no such kind of word\n", kOption);
        return 2;
    }
    return 0;
}

}  // namespace vellumin::cli
