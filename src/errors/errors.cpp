#include "errors/errors.h"

#include <algorithm>

namespace errors {
namespace {

class PlainError final : public error {
 public:
  PlainError(std::string text, std::optional<Kind> kind) : text_(std::move(text)), kind_(kind) {}
  std::string Error() const override { return text_; }
  std::optional<Kind> OwnKind() const override { return kind_; }

 private:
  std::string text_;
  std::optional<Kind> kind_;
};

// Wrapping is shallow in practice; the bound only guards against a cycle
// that an immutable value cannot form anyway.
constexpr int kMaxDepth = 16;

std::optional<Kind> FindKind(const Err& err, int depth) {
  if (!err || depth > kMaxDepth) return std::nullopt;
  if (auto own = err->OwnKind()) return own;
  if (const auto* wrapped = As<ErrorT>(err)) {
    for (const auto& cause : wrapped->OrigErrs()) {
      if (auto k = FindKind(cause, depth + 1)) return k;
    }
  }
  return std::nullopt;
}

}  // namespace

bool Retry(Kind kind) {
  switch (kind) {
    case Kind::kTransient: return true;
    case Kind::kPermanent:  // the same request would fail the same way
    case Kind::kExists:     // nothing left to do
    case Kind::kCancelled:  // whoever cancelled decides what happens next
      return false;
  }
  return false;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kTransient: return "transient";
    case Kind::kPermanent: return "permanent";
    case Kind::kExists: return "exists";
    case Kind::kCancelled: return "cancelled";
  }
  return "";
}

Kind KindOf(const Err& err) { return FindKind(err, 0).value_or(Kind::kTransient); }

Err Plain(std::string text) { return std::make_shared<PlainError>(std::move(text), std::nullopt); }

Err Plain(std::string text, Kind kind) {
  return std::make_shared<PlainError>(std::move(text), kind);
}

std::string Text(const Err& err) { return err ? err->Error() : std::string("<nil>"); }

int ErrorCodeT::GetHTTPError() const {
  if (*this == ErrInvalidInput) return 400;
  if (*this == ErrConfigReadFailed || *this == ErrOSInitFailed || *this == ErrOSAccessFailed) {
    return 503;
  }
  return 500;
}

std::string ErrorT::Error() const {
  std::string joined;
  for (const auto& e : origErrs_) joined += e->Error();
  std::string out;
  out.reserve(code_.View().size() + message_.size() + joined.size() + 4);
  out.append(code_.View()).append(": ").append(message_);
  if (!joined.empty()) out.append(", ").append(joined);
  return out;
}

ErrorPtr ErrorT::AppendMessage(std::string_view text) const {
  return std::make_shared<ErrorT>(code_, message_ + std::string(text), origErrs_);
}

void ErrorT::PopulateRestError(RestErrorT& target) const {
  target.Code = code_.String();
  target.Message = message_;
  std::string detail;
  for (const auto& e : origErrs_) detail += e->Error();
  target.Detail = std::move(detail);
}

ErrorPtr New(ErrorCodeT code, std::string message, std::vector<Err> errs) {
  errs.erase(std::remove(errs.begin(), errs.end(), nullptr), errs.end());
  return std::make_shared<ErrorT>(code, std::move(message), std::move(errs));
}

}  // namespace errors
