#include "errors/errors.h"

#include <algorithm>

namespace errors {
namespace {

class PlainError final : public error {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

Err Plain(std::string text) { return std::make_shared<PlainError>(std::move(text)); }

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
