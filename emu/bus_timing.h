// How the module's USB link spends time: one model, used by both doors of the emulated board (the
// in-process driver and the virtual FT2232H behind the stand-in libusb).
//
// The FT2232H is a high-speed (480 Mbit/s) device and each channel is a pair of bulk pipes. USB 2.0
// (chapter 5.8 and table 5-10) schedules a high-speed bulk pipe in 125 us microframes, with at most
// 512 bytes in a packet and at most 13 such packets of one pipe in a microframe; the host asks for
// IN data once a microframe at the most usefully. The model keeps four rules of that:
//  - An OUT transfer costs at least one microframe: its packets leave the host in the microframes
//    that follow its start, 13 to a microframe, and it completes when the microframe of its last
//    packet has ended. Each packet reaches the chip at the start of its microframe.
//  - An IN transfer costs at least one microframe, and one more for every 13 packets past the
//    first 13.
//  - A reply byte is seen by the host no earlier than the microframe after the one in which the
//    chip's engine flushed it (send immediate, a full packet, or the latency timer): one
//    microframe after the flush.
//  - The latency timer is the chip's own (see mpsse_engine.h): it decides when bytes are flushed,
//    not when they cross.
// The microframes are counted from each transfer's start (and from each flush), not on a frame
// clock of the bus: the model gives each transfer its least cost, without the up-to-a-microframe
// wait for the next start of frame that a real host controller adds on top.
//
// The in-process driver is a D2XX-style driver: it keeps IN transfers pending all the time and
// queues its writes, so the per-transfer costs never hold its caller up; its caller sees only the
// third rule, each reply one microframe after its flush. The stand-in libusb lets a program wait
// for each transfer it makes, so it charges all four (on the steady clock, sleeping for real).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "link/clock.h"

namespace vellumin::emu {

inline constexpr Nanos kMicroframe = std::chrono::microseconds(125);
inline constexpr std::size_t kBulkPacketSize = 512;
inline constexpr std::size_t kBulkPacketsPerMicroframe = 13;

// The packets of a transfer of `bytes` (a transfer of none is one zero-length packet).
constexpr std::size_t PacketsOf(std::size_t bytes) {
    return std::max<std::size_t>(1, (bytes + kBulkPacketSize - 1) / kBulkPacketSize);
}

// The microframes that `packets` packets of one pipe take: at least one.
constexpr Nanos MicroframesFor(std::size_t packets) {
    const auto frames = static_cast<Nanos::rep>(
        (std::max<std::size_t>(packets, 1) + kBulkPacketsPerMicroframe - 1) /
        kBulkPacketsPerMicroframe);
    return kMicroframe * frames;
}

// When packet `packet` (from 0) of an OUT transfer that started at `start` reaches the chip.
constexpr Nanos OutPacketArrives(Nanos start, std::size_t packet) {
    return start + kMicroframe * static_cast<Nanos::rep>(packet / kBulkPacketsPerMicroframe);
}

// When an OUT transfer of `bytes` that started at `start` completes.
constexpr Nanos OutTransferDone(Nanos start, std::size_t bytes) {
    return start + MicroframesFor(PacketsOf(bytes));
}

// The earliest time at which the host has a reply byte that the chip flushed at `flushed`.
constexpr Nanos ReplySeenAt(Nanos flushed) {
    return flushed + kMicroframe;
}

// When an IN transfer that started at `start` and has taken `packets` packets, the last of them
// seen at `lastSeen`, may complete.
constexpr Nanos InTransferDone(Nanos start, std::size_t packets, Nanos lastSeen) {
    return std::max(lastSeen, start + MicroframesFor(packets));
}

}  // namespace vellumin::emu
