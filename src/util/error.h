// Error values shared by the whole code base.
//
// Operations that can fail return an `Error` (empty when they succeeded) or a
// `Result<T>` (a value or an error). The message text of an error is exactly the
// text the user sees; callers decide whether to print it, log it or give up.
// Where a caller acts on the kind of failure, the error carries a code, so no
// caller ever has to read the message to decide. Both types are plain values:
// copy them freely between threads.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace brindle {

// The kinds of failure some caller branches on; everything else is kGeneric.
enum class ErrorCode {
  kGeneric,
  kNotFound,         // the thing asked for does not exist (an image the engine lacks)
  kMissingArgument,  // a flag that takes a value came last, without it
  kNoAnswer,         // a request that got no answer from the server at all
  kTimedOut,         // a time limit on a wait ran out
};

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  // True when this holds an error.
  explicit operator bool() const { return message_.has_value(); }
  bool ok() const { return !message_.has_value(); }
  const std::string& message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }
  // kGeneric when there is no error.
  ErrorCode code() const { return code_; }

 private:
  ErrorCode code_ = ErrorCode::kGeneric;
  std::optional<std::string> message_;
};

template <typename T>
class Result {
 public:
  Result(T value) : data_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : data_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(data_); }
  const T& value() const& { return std::get<T>(data_); }
  T& value() & { return std::get<T>(data_); }
  T&& value() && { return std::get<T>(std::move(data_)); }
  const Error& error() const { return std::get<Error>(data_); }

 private:
  std::variant<T, Error> data_;
};

}  // namespace brindle
