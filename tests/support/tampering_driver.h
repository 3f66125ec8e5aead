// A driver that passes every call on to another one (the emulated module), except the calls a
// test makes fail: for the failures that the emulator's named faults do not cover. It also
// remembers how the device was last opened.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "link/d2xx.h"
#include "link/frames.h"

namespace vellumin::testing {

class TamperingDriver : public ForwardingDriver {
  public:
    explicit TamperingDriver(Driver& inner) : ForwardingDriver(inner) {}

    bool failSetTimeouts = false;
    // The FT_GetQueueStatus call (counted from 1 after each open) that fails; 0 for none.
    int failQueueStatusCall = 0;

    // The JEDEC identification that the flash gives in place of its own.
    std::optional<std::array<std::uint8_t, 3>> jedecId;

    std::string openedName;
    std::uint32_t openedFlags = 0;

    FT_STATUS FT_OpenEx(const char* name, std::uint32_t flags, FT_HANDLE* handle) override {
        openedName = name != nullptr ? name : "";
        openedFlags = flags;
        m_queueCalls = 0;
        return inner().FT_OpenEx(name, flags, handle);
    }
    FT_STATUS FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readMs,
                             std::uint32_t writeMs) override {
        if (failSetTimeouts)
            return FT_IO_ERROR;
        return inner().FT_SetTimeouts(handle, readMs, writeMs);
    }
    FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, std::uint32_t* rxBytes) override {
        if (++m_queueCalls == failQueueStatusCall)
            return FT_IO_ERROR;
        return inner().FT_GetQueueStatus(handle, rxBytes);
    }
    FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t toRead,
                      std::uint32_t* bytesRead) override {
        const FT_STATUS status = inner().FT_Read(handle, buffer, toRead, bytesRead);
        if (m_idAsked && jedecId && status == FT_OK && *bytesRead == jedecId->size()) {
            std::copy(jedecId->begin(), jedecId->end(), static_cast<std::uint8_t*>(buffer));
        }
        m_idAsked = false;
        return status;
    }
    FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, std::uint32_t toWrite,
                       std::uint32_t* bytesWritten) override {
        const auto idFrame = frames::ReadIdFrame();
        m_idAsked =
            toWrite == idFrame.size() &&
            std::equal(idFrame.begin(), idFrame.end(), static_cast<const std::uint8_t*>(buffer));
        return inner().FT_Write(handle, buffer, toWrite, bytesWritten);
    }

  private:
    int m_queueCalls = 0;
    bool m_idAsked = false;
};

}  // namespace vellumin::testing
