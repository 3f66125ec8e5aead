// The driver seam: the seven calls through which the whole program reaches channel A of the
// module's USB chip. Two implementations exist, the libftdi1 driver (real hardware) and the
// emulated module (emu/); the rest of the program only ever sees this interface.
//
// The types and status values below are our own, written to the calling convention the program
// needs: a status of FT_OK is success, anything else is failure.
#pragma once

#include <cstdint>
#include <string>

namespace vellumin {

using FT_STATUS = std::uint32_t;
using FT_HANDLE = void*;

inline constexpr FT_STATUS FT_OK = 0;
inline constexpr FT_STATUS FT_INVALID_HANDLE = 1;
inline constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
// The device exists but could not be opened (on Linux: usually a missing udev permission).
// The connection adds a hint about access rights to its message when it sees this status and
// the driver has no reason of its own to give (Driver::OpenFailureReason).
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

// Whether `flags` is one of the three above (FT_OpenEx takes no combination of them).
constexpr bool IsOpenFlag(std::uint32_t flags) {
    return flags == FT_OPEN_BY_SERIAL_NUMBER || flags == FT_OPEN_BY_DESCRIPTION ||
           flags == FT_OPEN_BY_LOCATION;
}

// The read time-out of a freshly opened device, until FT_SetTimeouts changes it (libftdi's own
// default, which both drivers keep).
inline constexpr std::uint32_t kDefaultReadTimeoutMs = 5000;

// Bit modes of FT_SetBitMode.
inline constexpr std::uint8_t FT_BITMODE_RESET = 0x00;
inline constexpr std::uint8_t FT_BITMODE_MPSSE = 0x02;

// The contract of every driver (tests/usb/driver_contract_test.cpp runs one table of cases over
// both). In every call but FT_OpenEx, a handle that this driver did not give out, or that has
// been closed, gives FT_INVALID_HANDLE and changes nothing; handles are never given out twice,
// so one kept after its close stays invalid. A null out-pointer gives FT_INVALID_PARAMETER. A
// device that has gone from the bus (unplugged) gives FT_IO_ERROR. Several threads may use one
// driver at once, each with handles of its own; one handle is used by one thread at a time.
class Driver {
  public:
    virtual ~Driver() = default;

    // Opens the device that `name` names, read as `flags` says, and stores its handle in
    // *handle; the read time-out starts at kDefaultReadTimeoutMs. Returns
    //   FT_OK                 opened;
    //   FT_INVALID_PARAMETER  `name` or `handle` is null, or `flags` is not one of
    //                         FT_OPEN_BY_DESCRIPTION, FT_OPEN_BY_SERIAL_NUMBER and
    //                         FT_OPEN_BY_LOCATION;
    //   FT_DEVICE_NOT_FOUND   no device on the bus has that name;
    //   FT_DEVICE_NOT_OPENED  the first device with that name is there but cannot be opened: it is
    //                         open already (through this driver or another program), or access to
    //                         it is refused;
    //   FT_IO_ERROR, FT_OTHER_ERROR  the device was found, and opening it failed on the bus.
    // A description names the first device with it, in bus order; a serial number or a bus path
    // names one chip, whose channel A is opened. On failure *handle is left unchanged.
    virtual FT_STATUS FT_OpenEx(const char* name, std::uint32_t flags, FT_HANDLE* handle) = 0;
    // Words for the operator on why the last FT_OpenEx that the calling thread made on this
    // driver failed, where the driver knows more than its status tells (which chip, and the USB
    // error); empty when it has nothing to add, also after an open that succeeded.
    virtual std::string OpenFailureReason() const { return {}; }
    // Read and write time-outs in milliseconds; FT_Read waits at most the read time-out (0: it
    // takes what has arrived, after at most one look at the chip). FT_OK, or FT_INVALID_HANDLE.
    virtual FT_STATUS FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readTimeoutMs,
                                     std::uint32_t writeTimeoutMs) = 0;
    // Stores the number of received bytes waiting to be read in *rxBytes. Never waits longer
    // than one look at the chip (one USB transfer, which the chip ends within its latency
    // timer). FT_OK; FT_INVALID_PARAMETER for a null rxBytes; FT_IO_ERROR when the look failed
    // (*rxBytes then holds what had arrived before).
    virtual FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, std::uint32_t* rxBytes) = 0;
    // Reads up to `toRead` bytes into buffer, waiting until they are all there or the read
    // time-out has passed, and stores the count delivered in *bytesRead. FT_OK also for a short
    // read (fewer bytes, or none, came in time) and for `toRead` 0, which returns at once;
    // FT_INVALID_PARAMETER for a null bytesRead, or a null buffer with `toRead` > 0; FT_IO_ERROR
    // when a transfer failed (*bytesRead then counts what was delivered before).
    virtual FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t toRead,
                              std::uint32_t* bytesRead) = 0;
    // Writes `toWrite` bytes and stores the count accepted in *bytesWritten. FT_OK (all taken;
    // `toWrite` 0 takes none); FT_INVALID_PARAMETER for a null bytesWritten, or a null buffer
    // with `toWrite` > 0; FT_IO_ERROR when the transfer failed (*bytesWritten counts what the
    // device took before).
    virtual FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, std::uint32_t toWrite,
                               std::uint32_t* bytesWritten) = 0;
    // Sets the chip's bit mode (FT_BITMODE_MPSSE, or FT_BITMODE_RESET to leave it; the chip takes
    // its other modes too) with the pin mask. FT_OK; FT_IO_ERROR when the chip refused it.
    virtual FT_STATUS FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) = 0;
    // Closes the handle, which is spent whatever this returns: FT_OK, or FT_IO_ERROR when the
    // device could not be released (it is gone, or the flash file could not be written).
    virtual FT_STATUS FT_Close(FT_HANDLE handle) = 0;
};

// A driver that passes every call, and the reason of a failed open, to another one: the base of
// the decorators (the emulator's fault wrapper, a log of the wire, a driver that tampers with
// some calls), each of which overrides only the calls it changes. `inner` must outlive it; the
// contract is the inner driver's, as each decorator changes it.
class ForwardingDriver : public Driver {
  public:
    explicit ForwardingDriver(Driver& inner) : m_inner(inner) {}

    FT_STATUS FT_OpenEx(const char* name, std::uint32_t flags, FT_HANDLE* handle) override {
        return m_inner.FT_OpenEx(name, flags, handle);
    }
    std::string OpenFailureReason() const override { return m_inner.OpenFailureReason(); }
    FT_STATUS FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readTimeoutMs,
                             std::uint32_t writeTimeoutMs) override {
        return m_inner.FT_SetTimeouts(handle, readTimeoutMs, writeTimeoutMs);
    }
    FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, std::uint32_t* rxBytes) override {
        return m_inner.FT_GetQueueStatus(handle, rxBytes);
    }
    FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t toRead,
                      std::uint32_t* bytesRead) override {
        return m_inner.FT_Read(handle, buffer, toRead, bytesRead);
    }
    FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, std::uint32_t toWrite,
                       std::uint32_t* bytesWritten) override {
        return m_inner.FT_Write(handle, buffer, toWrite, bytesWritten);
    }
    FT_STATUS FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) override {
        return m_inner.FT_SetBitMode(handle, mask, mode);
    }
    FT_STATUS FT_Close(FT_HANDLE handle) override { return m_inner.FT_Close(handle); }

  protected:
    Driver& inner() const { return m_inner; }

  private:
    Driver& m_inner;
};

}  // namespace vellumin
