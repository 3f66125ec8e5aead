// How a step at the program's edges says no: checking a request, loading a file, opening a file
// for writing, parsing an option, talking to a record store. It returns its value, or a Refusal
// that carries the words the operator is shown (without the program's prefix) and the exit status
// they mean. One shape for all of them, in place of bool with a string out-parameter.
//
//   Checked<SparseImage> image = LoadImage(format, path, offset);
//   if (!image) { ShowError(image.refusal().words); return image.refusal().status; }
//   Use(*image);
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vellumin {

// Exit statuses the command line gives a refusal: a request that cannot work as typed is a usage
// error (2); a request that was fine but failed on the file, the module or a store is 1.
inline constexpr int kStatusFailed = 1;
inline constexpr int kStatusUsage = 2;

struct Refusal {
    std::string words;  // whole sentences, as the operator reads them
    int status = kStatusFailed;
};

// A usage error: the request as typed cannot work.
inline Refusal UsageRefusal(std::string words) {
    return Refusal{std::move(words), kStatusUsage};
}

struct Accepted {};  // the value of a step that has nothing to return

template <typename T = Accepted>
class [[nodiscard]] Checked {
  public:
    Checked() requires std::is_same_v<T, Accepted> : m_result(Accepted{}) {}
    Checked(T value) : m_result(std::move(value)) {}
    Checked(Refusal refusal) : m_result(std::move(refusal)) {}

    bool ok() const { return m_result.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T& value() const& {
        assert(ok());
        return std::get<0>(m_result);
    }
    T& value() & {
        assert(ok());
        return std::get<0>(m_result);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(m_result));
    }
    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }

    const Refusal& refusal() const {
        assert(!ok());
        return std::get<1>(m_result);
    }

  private:
    std::variant<T, Refusal> m_result;
};

using CheckStatus = Checked<>;

}  // namespace vellumin
