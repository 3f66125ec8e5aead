// A driver that passes every call on to another one (the emulated module) and writes each call,
// with its bytes and the clock's time, as one line of a trace: what went to the module, and when.
// Two traces of the same run compare line for line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "link/clock.h"
#include "link/d2xx.h"

namespace vellumin::testing {

// Each override calls the inner driver first and only then builds its line, because the status and
// output values exist only after the call. The line's time is therefore read after the call
// returned, so a read that waits is stamped with its end. Calls and notes all go through one
// private method that appends to the caller's string, which keeps them in a single order. Handles
// are left out of the text, so runs that get different handle values can still match.
class RecordingDriver : public ForwardingDriver {
  public:
    // The clock and the trace are held by reference, so both must outlive this object. The trace
    // is appended to and never cleared here.
    RecordingDriver(Driver& inner, const Clock& clock, std::string& trace)
        : ForwardingDriver(inner), m_clock(clock), m_trace(trace) {}

    // A line of the caller's own (what the console was told) in the same trace.
    void Note(const std::string& text) { Line(text); }

    FT_STATUS FT_OpenEx(const char* name, std::uint32_t flags, FT_HANDLE* handle) override {
        const FT_STATUS status = inner().FT_OpenEx(name, flags, handle);
        // Building a std::string from a null pointer is undefined, hence the substitute text.
        Line("open " + std::string(name != nullptr ? name : "(null)") + " " +
             std::to_string(flags) + " -> " + std::to_string(status));
        return status;
    }
    FT_STATUS FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readMs,
                             std::uint32_t writeMs) override {
        const FT_STATUS status = inner().FT_SetTimeouts(handle, readMs, writeMs);
        Line("timeouts " + std::to_string(readMs) + " " + std::to_string(writeMs) + " -> " +
             std::to_string(status));
        return status;
    }
    FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, std::uint32_t* rxBytes) override {
        const FT_STATUS status = inner().FT_GetQueueStatus(handle, rxBytes);
        Line("queue -> " + std::to_string(status) + " " +
             std::to_string(rxBytes != nullptr ? *rxBytes : 0));
        return status;
    }
    FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t toRead,
                      std::uint32_t* bytesRead) override {
        const FT_STATUS status = inner().FT_Read(handle, buffer, toRead, bytesRead);
        const std::uint32_t got = bytesRead != nullptr ? *bytesRead : 0;
        // The count is printed even when the read fails, but the bytes only on FT_OK. A good read
        // of 0x0A and 0xFF with 4 asked for gives "read 4 -> 0 2 0AFF".
        Line("read " + std::to_string(toRead) + " -> " + std::to_string(status) + " " +
             std::to_string(got) + " " + Hex(buffer, status == FT_OK ? got : 0));
        return status;
    }
    FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, std::uint32_t toWrite,
                       std::uint32_t* bytesWritten) override {
        const FT_STATUS status = inner().FT_Write(handle, buffer, toWrite, bytesWritten);
        // Shows the bytes the caller handed over, not how many were taken: bytesWritten is not
        // traced.
        Line("write " + std::to_string(toWrite) + " " + Hex(buffer, toWrite) + " -> " +
             std::to_string(status));
        return status;
    }
    FT_STATUS FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) override {
        const FT_STATUS status = inner().FT_SetBitMode(handle, mask, mode);
        Line("bitmode " + std::to_string(mask) + " " + std::to_string(mode) + " -> " +
             std::to_string(status));
        return status;
    }
    FT_STATUS FT_Close(FT_HANDLE handle) override {
        const FT_STATUS status = inner().FT_Close(handle);
        Line("close -> " + std::to_string(status));
        return status;
    }

  private:
    // Two upper-case digits per byte without separators; a null buffer or a zero count gives an
    // empty string.
    static std::string Hex(const void* buffer, std::uint32_t count) {
        std::string text;
        text.reserve(count * 2);
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        char pair[3];
        for (std::uint32_t i = 0; i < count && bytes != nullptr; ++i) {
            std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
            text += pair;
        }
        return text;
    }
    // Text goes in as it stands, so a newline inside it would start a line without a time.
    void Line(const std::string& text) {
        m_trace += std::to_string(m_clock.Now().count());
        m_trace += ' ';
        m_trace += text;
        m_trace += '\n';
    }

    const Clock& m_clock;
    std::string& m_trace;
};

}  // namespace vellumin::testing
