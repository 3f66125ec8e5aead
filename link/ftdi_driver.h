// The driver for real hardware: the seven driver calls carried out with libftdi1 on an FTDI chip
// found on the USB bus.
//
// Devices are named the way the program knows them: a channel of a multi-channel chip is its USB
// product string, a blank and the channel letter ("KVX-FPGA A" is channel A of a chip whose
// product string is "KVX-FPGA"); a single-channel chip is its product string alone.
//
// Opening makes only the calls libftdi itself makes on open (claim, reset, 9600 baud); nothing is
// purged and neither the latency timer nor the transfer sizes are touched. A chip's product
// string and serial number are read each on its own: a chip whose EEPROM sets no serial number is
// an ordinary module (listed with an empty serial, opened by its description or its bus path).
// FT_OpenEx returns FT_DEVICE_NOT_FOUND when no chip has the name, and FT_DEVICE_NOT_OPENED when
// a chip that has it is held by another program or a kernel driver, or when libusb refused access
// (LIBUSB_ERROR_ACCESS) to that chip or, nothing else found, to a chip whose names it therefore
// could not read. Any other failure to read a chip's names, or to open it, is FT_IO_ERROR. Except
// for refused access, OpenFailureReason says which chip and what the bus said.
//
// Waits: every read is bounded by the read time-out of FT_SetTimeouts (5 s until it is called),
// measured on the steady clock, and every USB transfer by the libusb time-outs; a zero time-out
// is taken as 1 ms, since libusb reads zero as "wait for ever".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "link/d2xx.h"
#include "link/device_list.h"

namespace vellumin {

// The driver, which also lists the modules on the bus (by their serial number and bus path).
// Thread-safe across distinct handles: several modules may be opened and used at once, each by
// one thread.
class FtdiDriver : public Driver, public DeviceEnumerator {};

std::unique_ptr<FtdiDriver> MakeFtdiDriver();

namespace ftdi {

// FTDI's vendor id and the product ids searched for a description.
inline constexpr std::uint16_t kVendorId = 0x0403;
inline constexpr std::uint16_t kProductIds[] = {0x6001, 0x6010, 0x6011, 0x6014};
// The module's own chip, the FT2232H.
inline constexpr std::uint16_t kModuleProductId = 0x6010;

// How many channels a chip with this product id has: two for 0x6010 (FT2232), four for 0x6011
// (FT4232), one for every other.
int ChannelCount(std::uint16_t productId);

// The channel (0 for A, 1 for B, ...) that `description` names on a chip with this product string
// and product id, or nothing when the description is not one of that chip's.
std::optional<int> MatchDescription(std::string_view description, std::string_view product,
                                    std::uint16_t productId);

}  // namespace ftdi
}  // namespace vellumin
