// Errors as values. An Error carries its full text and, when it wraps another
// error, keeps that cause reachable so callers can ask what went wrong below.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qb {

// Kinds that callers branch on. Most errors are kGeneric; a kind is added only
// when some caller must recognise the failure through its wrappers.
enum class ErrorKind {
  kGeneric,
  kEndOfData,    // input ended before a complete value ("EOF")
  kTimeout,      // a bounded wait ran out
  kClosed,       // the connection or object was closed
  kUnknownBody,  // a message body that the codec does not know (skippable)
  kNoSpace,      // the file system is full (ENOSPC, EDQUOT)
  kIo,           // a system call on a file failed (EIO, EMFILE, ENOMEM, ...): the
                 // file itself may be fine, so nothing is given up because of it
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  // "<cause>" wrapping: `before` + cause text + `after`, cause kept reachable.
  static Error Wrap(std::string_view before, Error cause, std::string_view after = {});
  // Context wrapping: "context: cause".
  static Error WithContext(std::string_view context, Error cause);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has `kind`.
  bool Is(ErrorKind kind) const;

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

// A value or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success carries nothing.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace qb
