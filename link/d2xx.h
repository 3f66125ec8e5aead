// The driver seam: the seven calls through which the whole program reaches channel A of the
// module's USB chip. Two implementations exist, the libftdi1 driver (real hardware) and the
// emulated module (emu/); the rest of the program only ever sees this interface.
//
// The types and status values below are our own, written to the calling convention the program
// needs: a status of FT_OK is success, anything else is failure.
#pragma once

#include <cstdint>

namespace vellumin {

using FT_STATUS = std::uint32_t;
using FT_HANDLE = void*;

inline constexpr FT_STATUS FT_OK = 0;
inline constexpr FT_STATUS FT_INVALID_HANDLE = 1;
inline constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
// The device exists but could not be opened (on Linux: usually a missing udev permission).
// The connection adds a hint about access rights to its message when it sees this status.
inline constexpr FT_STATUS FT_DEVICE_NOT_OPENED = 3;
inline constexpr FT_STATUS FT_IO_ERROR = 4;
inline constexpr FT_STATUS FT_INVALID_PARAMETER = 6;
inline constexpr FT_STATUS FT_OTHER_ERROR = 18;

// Flags of FT_OpenEx, saying what its first argument names:
// the device's USB serial number ("KVX0002"),
inline constexpr std::uint32_t FT_OPEN_BY_SERIAL_NUMBER = 1;
// its description ("KVX-FPGA A" for channel A of the module),
inline constexpr std::uint32_t FT_OPEN_BY_DESCRIPTION = 2;
// or its place on the bus, as text ("1-4.2": bus 1, hub port 4, port 2).
inline constexpr std::uint32_t FT_OPEN_BY_LOCATION = 4;

// The read time-out of a freshly opened device, until FT_SetTimeouts changes it (libftdi's own
// default, which both drivers keep).
inline constexpr std::uint32_t kDefaultReadTimeoutMs = 5000;

// Bit modes of FT_SetBitMode.
inline constexpr std::uint8_t FT_BITMODE_RESET = 0x00;
inline constexpr std::uint8_t FT_BITMODE_MPSSE = 0x02;

class Driver {
  public:
    virtual ~Driver() = default;

    // Opens the device that `name` names, read as `flags` says (FT_OPEN_BY_DESCRIPTION,
    // FT_OPEN_BY_SERIAL_NUMBER or FT_OPEN_BY_LOCATION), and stores its handle in *handle. On
    // failure *handle is left unchanged.
    virtual FT_STATUS FT_OpenEx(const char* name, std::uint32_t flags, FT_HANDLE* handle) = 0;
    // Read and write time-outs in milliseconds. FT_Read waits at most the read time-out.
    virtual FT_STATUS FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readTimeoutMs,
                                     std::uint32_t writeTimeoutMs) = 0;
    // Number of received bytes waiting to be read. Never blocks.
    virtual FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, std::uint32_t* rxBytes) = 0;
    // Reads up to `toRead` bytes into buffer, waiting at most the read time-out for them;
    // *bytesRead receives the count delivered (which may be short).
    virtual FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t toRead,
                              std::uint32_t* bytesRead) = 0;
    // Writes `toWrite` bytes; *bytesWritten receives the count accepted.
    virtual FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, std::uint32_t toWrite,
                               std::uint32_t* bytesWritten) = 0;
    virtual FT_STATUS FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) = 0;
    virtual FT_STATUS FT_Close(FT_HANDLE handle) = 0;
};

}  // namespace vellumin
