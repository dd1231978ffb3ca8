// The request contract of the search-store client, the escaping of its URLs,
// the classification of the store's refusals and the error of an
// unsuccessful HTTP status; the records its answers are decoded into, in
// search_store/answers.h, come with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "logging/format.h"
#include "search_store/answers.h"

namespace search_store {

// The parts of a request URL. Path holds percent-encoded segments without a
// leading slash; RawQuery is form-encoded, without the question mark.
struct URI {
  std::string Scheme;
  std::string Host;
  std::string Path;
  std::string RawQuery;

  // scheme://host/path[?query]; characters a path may not hold are
  // percent-encoded (existing %XX escapes are kept).
  std::string String() const;
};

// A request to the store: its method, its body and where it goes.
class OSRequest {
 public:
  virtual ~OSRequest() = default;
  // The request body, possibly empty. Asked for exactly once per execution;
  // a bulk batch hands over (and forgets) its pending lines here.
  virtual std::string Body() = 0;
  // A body the request keeps in memory of its own for the whole execution
  // (a chunk's bulk lines, held for its retries): sent from there, and
  // Body() is not asked. nullptr: Body() gives the body.
  virtual const std::string* KeptBody() const { return nullptr; }
  virtual std::string_view Method() const = 0;
  // Writes this request's path and, where it has one, its query into uri.
  virtual void SetURIPath(URI& uri) const = 0;

  // Failures of this request are logged at debug level only: its caller
  // reports them itself (a retried write logs when it starts failing and
  // when it recovers, not at every attempt).
  bool QuietFailures = false;

  // Whether the request must not go out with an empty body (the store would
  // read a missing body as "every document").
  virtual bool NeedsBody() const { return false; }

  // Whether the request creates what it names (an index): a refusal because
  // it exists already is then of kind kExists.
  virtual bool Creates() const { return false; }

  // Whether the store may work on the request for minutes before it answers
  // (it walks a whole index): it then gets the client's longest exchange
  // limit instead of the answer wait of ordinary requests.
  virtual bool LongRunning() const { return false; }

  // Once stopped, the request is given up: not sent when stopped before, and
  // ended on the wire when stopped during the exchange (error of kind
  // kCancelled). A default token never stops.
  std::stop_token cancel;
};

// A request that can also travel inside a bulk batch.
class BulkRequest : public OSRequest {
 public:
  // The two lines of the bulk format (action, document), each ending in "\n".
  virtual std::string Bulk() const = 0;
  // Appends the same two lines to out.
  virtual void AppendBulk(std::string& out) const = 0;
};

// Percent-encodes one path segment: every byte but letters, digits and
// - . _ ~ becomes %XX. Appends "/" first when path is not empty. An empty
// segment is left out.
void AppendPathSegment(std::string& path, std::string_view segment);
// Form-encodes one query value (space as "+", reserved bytes as %XX).
void AppendQueryEscaped(std::string& out, std::string_view value);

// How the store's refusal of a request or of one bulk item is treated: the
// one table for every answer of the store. status: the HTTP status of the
// request or the item (0: no answer at all); type: the store's error type
// when the answer names one; create: the request or item creates what it
// names (a bulk "create", an index creation), so "it exists" is kExists.
errors::Kind Classify(int status, std::string_view type, bool create);

// A non-2xx answer, with the store's error type read from its body ("" when
// it names none) and the kind Classify gives them. Text: "Request to open
// search failed with status: <reason phrase> and code: <code> ".
class UnsuccessfulStatusCodeError final : public errors::error {
 public:
  explicit UnsuccessfulStatusCodeError(int code, std::string type = {}, bool create = false)
      : code_(code), type_(std::move(type)), kind_(Classify(code_, type_, create)) {}
  int Code() const { return code_; }
  const std::string& Type() const { return type_; }
  errors::Kind Kind() const { return kind_; }
  std::string Error() const override;
  std::optional<errors::Kind> OwnKind() const override { return kind_; }

 private:
  int code_;
  std::string type_;
  errors::Kind kind_;
};

// The standard reason phrase of an HTTP status ("" when it has none).
std::string_view StatusText(int code);

}  // namespace search_store
