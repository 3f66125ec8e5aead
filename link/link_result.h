// How every call of the module link ends: with its value, or with a failure whose message the
// operator has already been shown. One shape for all of them, so that no caller can mistake a
// failed status read for a status byte of 0, and none can drop a failure unseen ([[nodiscard]]).
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vellumin {

enum class LinkFault {
    NotOpened,   // the device could not be opened; nothing was sent, nothing needs closing
    Setup,       // opened, but time-outs, MPSSE mode or the clock could not be set
    Write,       // a frame could not be written whole
    Read,        // the receive queue could not be asked, or a read failed or came short
    NoReply,     // the reply was not waiting in full before its deadline
    Unexpected,  // more bytes were waiting than were asked for
    Flash,       // the flash's own answer ends the operation (absent, busy, too slow, protected)
    Close,       // leaving MPSSE mode failed; the device was released
    Lost,        // the device could not be released at its close: it has left the bus
};

struct LinkError {
    LinkFault fault;
    std::string text;  // the message that was shown
};

struct Done {};  // the value of a call that has nothing to return

template <typename T = Done>
class [[nodiscard]] LinkResult {
  public:
    LinkResult() requires std::is_same_v<T, Done> : m_result(Done{}) {}
    LinkResult(T value) : m_result(std::move(value)) {}
    LinkResult(LinkError error) : m_result(std::move(error)) {}

    bool ok() const { return m_result.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T& value() const {
        assert(ok());
        return std::get<0>(m_result);
    }
    const T& operator*() const { return value(); }
    const T* operator->() const { return &value(); }

    const LinkError& error() const {
        assert(!ok());
        return std::get<1>(m_result);
    }

  private:
    std::variant<T, LinkError> m_result;
};

using LinkStatus = LinkResult<>;

}  // namespace vellumin
