#include "emu/spi_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "link/posix_io.h"
#include "link/write_open.h"

namespace vellumin::emu {
namespace {

// The identifier codes of the four wires.
constexpr char kCs = '!';
constexpr char kSck = '"';
constexpr char kMosi = '#';
constexpr char kMiso = '$';

std::mutex g_openMutex;
std::map<std::string, std::weak_ptr<SpiTrace>>& OpenTraces() {
    static std::map<std::string, std::weak_ptr<SpiTrace>> traces;
    return traces;
}

}  // namespace

std::shared_ptr<SpiTrace> SpiTrace::Open(const std::string& path, std::string& error) {
    const std::lock_guard lock(g_openMutex);
    auto& traces = OpenTraces();
    if (auto it = traces.find(path); it != traces.end()) {
        if (auto trace = it->second.lock())
            return trace;
    }
    // By the rule for every file opened for writing: every link on the way is judged.
    const Checked<int> fd = OpenForWriting(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) {
        error = "Cannot write the trace " + path + ": " + fd.refusal().words + ".";
        return nullptr;
    }
    std::FILE* file = ::fdopen(*fd, "w");
    if (file == nullptr) {
        error = "Cannot write the trace " + path + ": " + std::strerror(errno) + ".";
        ::close(*fd);
        return nullptr;
    }
    auto trace = std::make_shared<SpiTrace>(Key(), path, file);
    traces[path] = trace;
    return trace;
}

SpiTrace::SpiTrace(Key, std::string path, std::FILE* file) : m_path(std::move(path)), m_file(file) {
    std::setvbuf(m_file, nullptr, _IOFBF, 1 << 16);
}

SpiTrace::~SpiTrace() {
    // A run that never drove the pins still leaves a dump that the tools open: the lines at
    // rest (deselected, pulled up) from #0.
    if (!m_started)
        Record(Nanos{0}, FlashPins{true, true, true, true});
    std::fclose(m_file);
}

void SpiTrace::Header(Nanos origin) {
    std::fprintf(m_file,
                 "$comment Vellumin emulated SPI flash; #0 is emulated time %lld ns $end\n"
                 "$timescale 1 ns $end\n"
                 "$scope module kvx_flash $end\n"
                 "$var wire 1 %c cs_n $end\n"
                 "$var wire 1 %c sck $end\n"
                 "$var wire 1 %c mosi $end\n"
                 "$var wire 1 %c miso $end\n"
                 "$upscope $end\n"
                 "$enddefinitions $end\n",
                 static_cast<long long>(origin.count()), kCs, kSck, kMosi, kMiso);
}

void SpiTrace::Record(Nanos at, const FlashPins& pins) {
    const std::lock_guard lock(m_mutex);
    const auto bit = [](bool level) { return level ? '1' : '0'; };
    if (!m_started) {
        m_started = true;
        m_origin = at;
        m_last = at;
        m_pins = pins;
        Header(at);
        std::fprintf(m_file, "#0\n$dumpvars\n%c%c\n%c%c\n%c%c\n%c%c\n$end\n", bit(pins.csHigh), kCs,
                     bit(pins.clock), kSck, bit(pins.si), kMosi, bit(pins.so), kMiso);
        return;
    }
    if (pins == m_pins)
        return;
    // The engine's pin commands take no time, so S# may rise and fall again at one instant
    // (between two frames): each change gets a time stamp of its own, a nanosecond after the
    // last one at the least, so that no pulse is lost.
    m_last = std::max(at, m_last + Nanos{1});
    std::fprintf(m_file, "#%lld\n", static_cast<long long>((m_last - m_origin).count()));
    if (pins.csHigh != m_pins.csHigh)
        std::fprintf(m_file, "%c%c\n", bit(pins.csHigh), kCs);
    if (pins.clock != m_pins.clock)
        std::fprintf(m_file, "%c%c\n", bit(pins.clock), kSck);
    if (pins.si != m_pins.si)
        std::fprintf(m_file, "%c%c\n", bit(pins.si), kMosi);
    if (pins.so != m_pins.so)
        std::fprintf(m_file, "%c%c\n", bit(pins.so), kMiso);
    m_pins = pins;
}

bool SpiTrace::Flush(std::string& error) {
    const std::lock_guard lock(m_mutex);
    // The first failure's reason is kept: a later flush may find nothing left to write.
    if (m_failure.empty()) {
        if (std::fflush(m_file) != 0)
            m_failure = IoReason(errno);
        else if (std::ferror(m_file) != 0)
            m_failure = IoReason(EIO);
    }
    if (!m_failure.empty())
        error = "Could not write the trace " + m_path + ": " + m_failure + ".";
    return m_failure.empty();
}

std::string TracePathFor(const std::string& path, std::string_view name) {
    constexpr std::string_view kExtension = ".vcd";
    const std::string_view p(path);
    if (p.size() > kExtension.size() && p.ends_with(kExtension))
        return std::string(p.substr(0, p.size() - kExtension.size())) + "-" + std::string(name) +
               std::string(kExtension);
    return path + "-" + std::string(name);
}

}  // namespace vellumin::emu
