#pragma once
// Errors are values: a command, a file operation or a server step yields its result or an
// error text meant for the person (or a short lower-case text from an argument check).
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorvel {

struct Err {
  std::string text;
};

inline Err err(std::string text) { return Err{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Err e) : v_(std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Err> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : e_(std::move(e)) {}

  bool ok() const { return !e_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return e_->text; }

 private:
  std::optional<Err> e_;
};

}  // namespace quorvel
