// Error values of the service.
//
// Every fallible operation returns an `Err` (a shared, immutable error value;
// nullptr means success). Failures the service classifies are `ErrorT` values
// made with `New`: a code, a fixed message and the underlying errors.
// Platform failures (network, file, parsing) travel as plain errors.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace errors {

// What a failure means for whoever would try again. Set where the failure
// starts (the search store's answer, the ZooKeeper result code, the broker
// client's retriable flag) and carried by the error value through every
// wrapping.
enum class Kind {
  kTransient,  // may pass by itself: unreachable, busy, blocked, timed out
  kPermanent,  // the same request fails the same way again
  kExists,     // a creation found its target already there: what it wanted holds
  kCancelled,  // the caller gave the request up; its outcome is unknown
};

// Whether an operation that failed with this kind is tried again: the one
// rule for events, refreshes and the configuration store.
bool Retry(Kind kind);

// "transient", "permanent", "exists", "cancelled".
std::string_view KindName(Kind kind);

// The root of every error value: anything with a text.
class error {
 public:
  virtual ~error() = default;
  virtual std::string Error() const = 0;
  // The kind this error itself was given where it started; none for an
  // error that only wraps others or was made without one.
  virtual std::optional<Kind> OwnKind() const { return std::nullopt; }
};

// Shared reference to an immutable error; nullptr is "no error".
using Err = std::shared_ptr<const error>;

// A plain error carrying only its text (platform and library failures).
Err Plain(std::string text);
// A plain error of a known kind.
Err Plain(std::string text, Kind kind);

// The kind of a failure: the error's own kind, else the first kind found
// among its wrapped causes, depth first. An error with no kind anywhere
// (no answer at all: a refused connection, a time-out, an unreadable
// answer) is transient. No error (nullptr) is transient too; callers ask
// only about failures.
Kind KindOf(const Err& err);

// Returns the error's text, or "<nil>" for no error.
std::string Text(const Err& err);

// Downcast helper: the error as T when it is one.
template <class T>
const T* As(const Err& err) {
  return dynamic_cast<const T*>(err.get());
}

// ErrorCodeT names the kind of a failure; its text form is the code itself.
class ErrorCodeT {
 public:
  constexpr ErrorCodeT() = default;
  constexpr explicit ErrorCodeT(std::string_view code) : code_(code) {}
  std::string String() const { return std::string(code_); }
  std::string_view View() const { return code_; }
  // HTTP status that answers a failure of this code.
  int GetHTTPError() const;
  friend bool operator==(const ErrorCodeT& a, const ErrorCodeT& b) { return a.code_ == b.code_; }

 private:
  std::string_view code_;
};

inline constexpr ErrorCodeT ErrConfigReadFailed{"ErrConfigReadFailed"};
inline constexpr ErrorCodeT ErrInvalidInput{"ErrInvalidInput"};
inline constexpr ErrorCodeT ErrOSInitFailed{"ErrOSInitFailed"};
inline constexpr ErrorCodeT ErrOSUpdateFailed{"ErrOSUpdateFailed"};
inline constexpr ErrorCodeT ErrOSAccessFailed{"ErrOSAccessFailed"};
inline constexpr ErrorCodeT ErrUnmarshallingFailed{"ErrUnmarshallingFailed"};
inline constexpr ErrorCodeT ErrMarshallingFailed{"ErrMarshallingFailed"};

// The form of an error in a REST answer.
struct RestErrorT {
  std::string Code;     // "code"
  std::string Message;  // "message"
  std::string Detail;   // "detail"
};

class IError;
using ErrorPtr = std::shared_ptr<const IError>;

// The interface of classified errors. (Named IError: in C++ a class cannot
// have a member function of its own name, and the text accessor is Error().)
class IError : public error {
 public:
  virtual ErrorPtr AppendMessage(std::string_view text) const = 0;
  virtual ErrorCodeT Code() const = 0;
  virtual std::string Message() const = 0;
  virtual void PopulateRestError(RestErrorT& target) const = 0;
  virtual std::string String() const = 0;
};

// The classified error record. Immutable once built.
class ErrorT final : public IError {
 public:
  ErrorT(ErrorCodeT code, std::string message, std::vector<Err> origErrs)
      : code_(code), message_(std::move(message)), origErrs_(std::move(origErrs)) {}

  ErrorPtr AppendMessage(std::string_view text) const override;
  ErrorCodeT Code() const override { return code_; }
  std::string Error() const override;
  std::string Message() const override { return message_; }
  void PopulateRestError(RestErrorT& target) const override;
  std::string String() const override { return Error(); }
  const std::vector<Err>& OrigErrs() const { return origErrs_; }

 private:
  ErrorCodeT code_;
  std::string message_;
  std::vector<Err> origErrs_;
};

// New builds a classified error; absent (null) causes are dropped.
ErrorPtr New(ErrorCodeT code, std::string message, std::vector<Err> errs = {});

template <class... E>
ErrorPtr New(ErrorCodeT code, std::string message, const Err& first, const E&... rest) {
  return New(code, std::move(message), std::vector<Err>{first, rest...});
}

}  // namespace errors
