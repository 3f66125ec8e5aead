// The start-up options that the window and the command line share, declared once: the driver
// (--emulate with --emulate-fault, --emulate-timing, --emulate-plugged and --emulate-trace) and the
// module on it (--serial,
// --bus-path). Also the rule both front-ends keep for every option that takes a value: an empty
// value is refused, so that an empty shell variable ("--report=$LOG") can never make the parser
// take the next option as the value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/refusal.h"
#include "startup/module_driver.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace vellumin {

// A comma-separated list as it was given: "a.bin,b.bin" -> {"a.bin", "b.bin"}, "" -> {}. Empty
// entries are kept ("a,,b" -> {"a", "", "b"}, "," -> {"", ""}) for the caller to refuse.
std::vector<std::string> SplitCommaList(std::string_view list);

class StartupOptions {
  public:
    // Declares --emulate, --emulate-fault, --emulate-timing, --emulate-plugged, --emulate-trace,
    // --serial and --bus-path on `app`
    // (--serial and --bus-path exclude each other). The values land in this object when `app`
    // parses, so it must outlive the parse and stays where it is.
    explicit StartupOptions(CLI::App& app);
    StartupOptions(const StartupOptions&) = delete;
    StartupOptions& operator=(const StartupOptions&) = delete;

    // Declares the same options again on `command`, a subcommand of the app, bound to the same
    // values, so that they may also stand after the command's name. --serial and --bus-path are
    // left out of the command's help when `choosesModule` is false (they are still taken, and
    // the command refuses them in its own words). From then on the rules between the options
    // (--emulate-fault and --emulate-timing need --emulate, --serial excludes --bus-path) hold
    // across the app and its commands, and Choice() checks them instead of the parser.
    void DeclareOn(CLI::App& command, bool choosesModule);

    // How many times the option named `name` ("--serial") was given, wherever it stood.
    std::size_t Count(const std::string& name) const;

    // Adds one of the front-end's own options that take a value to the empty-value rule:
    // `needs` completes the refusal "--report needs a file name.".
    void RefuseEmptyValue(std::string option, std::string needs);

    // Before parsing `args` (without the program's name): the refusal of the first option given
    // an empty value ("--NAME=" or "--NAME" followed by ""), or nothing. Everything after "--"
    // is an argument, not an option.
    std::optional<std::string> EmptyValueRefusal(const std::vector<std::string>& args) const;

    // Parses `args` (args[0] the program, named `name` in refusals) with `app`, on which these
    // options are declared: nothing when the program goes on, else its exit status (--help and
    // --version: 0, a usage error: 2) with the text for the operator in `out` or `err`. A usage
    // error is one line: "NAME: what is wrong (see APP --help)", APP being `app`'s own name.
    std::optional<int> Parse(CLI::App& app, const std::vector<std::string>& args,
                             const std::string& name, std::string& out, std::string& err) const;

    // After a successful parse: the choice the options make, or the usage error that refuses it
    // (a list of flash files with an empty entry; after DeclareOn, also an option without the
    // one it needs, or two that exclude each other).
    Checked<ModuleChoice> Choice() const;

  private:
    void Declare(CLI::App& app, bool choosesModule);

    CLI::App* m_app;
    std::vector<CLI::App*> m_commands;  // from DeclareOn
    CLI::Option* m_emulate = nullptr;   // on the app
    std::string m_flashFiles;           // --emulate's value: FLASH_FILE[,FLASH_FILE...]
    std::string m_fault;
    std::string m_pluggedFile;  // --emulate-plugged
    std::string m_traceFile;    // --emulate-trace
    std::string m_timing = "typical";
    std::string m_serial;
    std::string m_busPath;
    // Each option that takes a value with what it needs ("--serial", "a serial number").
    std::vector<std::pair<std::string, std::string>> m_needs;
};

}  // namespace vellumin
