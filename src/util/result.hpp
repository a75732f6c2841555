#pragma once
// A value or an error text. Errors cross module boundaries as values, never as exceptions;
// the text is what a page or stderr ends up seeing, so it is the exact specified string.

#include <string>
#include <utility>
#include <variant>

namespace palvorn {

// `text` is what the page or stderr sees. `kind` lets code branch on what went wrong without
// comparing texts: each concern numbers its own kinds (an enum of its own); 0 is unspecified.
struct Error {
  std::string text;
  int kind = 0;
};

inline Error make_error(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T value_or(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }
  const std::string& error() const { return std::get<1>(v_).text; }
  int error_kind() const { return ok() ? 0 : std::get<1>(v_).kind; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_.text; }
  int error_kind() const { return err_.kind; }

 private:
  Error err_;
  bool failed_ = false;
};

}  // namespace palvorn
