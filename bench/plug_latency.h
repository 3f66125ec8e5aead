// The production line's wait for a board: from the moment a board is plugged in to its flash's
// first SPI byte, for vellumin-cli --watch through libftdi1 on the virtual FT2232H, once hearing of
// the board through libusb's hot-plug events and once finding it by listing the bus every 250 ms
// (the stand-in's VELLUMIN_VUSB_HOTPLUG=off).
#pragma once

namespace vellumin::bench {

// Plugs a board in `runs` times on each path, at moments spread over the listing's 250 ms, and
// prints the median and the longest wait against the target (20 ms on the hot-plug path). The
// first byte's time comes from the stand-in's SPI trace, whose clock (the steady clock) this
// process shares. False when a run failed.
bool RunPlugLatencyBench(bool csv, int runs);

}  // namespace vellumin::bench
