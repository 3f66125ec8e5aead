#include "jobs/module_choice.h"

#include "jobs/printable.h"

namespace vellumin::jobs {

namespace {

// "KVX0001, KVX0002" or "1-4.1, 1-4.2".
std::string Names(const std::vector<AttachedModule>& modules, bool busPaths) {
    std::string text;
    for (const AttachedModule& m : modules) {
        if (!text.empty())
            text += ", ";
        text += busPaths ? m.busPath : PrintableSerial(m.serial);
    }
    return text;
}

}  // namespace

Checked<AttachedModule> FindChosenModule(const std::vector<AttachedModule>& attached,
                                         const std::string& serial, const std::string& busPath) {
    const bool byBusPath = !busPath.empty();
    std::vector<AttachedModule> matches;
    for (const AttachedModule& m : attached) {
        // A serial as the list shows it ("K\x01") names the module as the serial itself does.
        if (byBusPath
                ? m.busPath == busPath
                : m.serial == serial || (!m.serial.empty() && ShownSerial(m.serial) == serial))
            matches.push_back(m);
    }
    if (matches.size() == 1)
        return matches.front();
    if (matches.empty())
        return Refusal{
            "No KVX-FPGA module " +
            (byBusPath ? "at bus path " + busPath : "with serial " + PrintableSerial(serial)) +
            (attached.empty() ? std::string("; none attached.")
                              : "; attached: " + Names(attached, byBusPath) + ".")};
    // Either could be the board that was meant: neither is opened.
    return Refusal{std::to_string(matches.size()) + " KVX-FPGA modules have the serial " +
                   PrintableSerial(serial) + ", at bus paths " + Names(matches, true) +
                   "; choose one with --bus-path."};
}

}  // namespace vellumin::jobs
