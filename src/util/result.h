#pragma once
// Error values returned beside results: failures never cross a subsystem as
// exceptions.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace util {

// One user-readable sentence in lower case without a closing full stop.
// An error of a kind that callers tell apart carries a tag, the address of a
// constant of that kind, and is recognised by it, never by its text: a shared
// error value (such as "not paired") with sameAs, an error whose text varies
// (such as a request that cannot be made) with `err.tag == &kKind`.
struct Error {
  std::string text;
  const void* tag = nullptr;

  Error() = default;
  explicit Error(std::string t, const void* id = nullptr) : text(std::move(t)), tag(id) {}
  bool sameAs(const Error& other) const { return tag != nullptr && tag == other.tag; }
};

// No value on success, an Error on failure: `if (auto err = f()) ...`.
using Status = std::optional<Error>;

// A value or an Error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  const Error& error() const { return std::get<1>(v_); }
  // The value, or `fallback` on failure.
  T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }
  T valueOr(T fallback) && { return ok() ? std::move(value()) : std::move(fallback); }
  // The error as a Status: nullopt on success.
  Status status() const { return ok() ? Status{} : Status{error()}; }

 private:
  std::variant<T, Error> v_;
};

}  // namespace util
