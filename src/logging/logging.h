// Structured logging: key=value lines (or JSON objects, one a line) on
// standard output.
//
// Every call names a module and an operation (LogFields) and a level. Calls
// below the current level are dropped before anything is formatted. The level
// comes from the configuration store, plugged in with SetLevelSource; while no
// store answers, the store is asked again at most once every 30 seconds and
// the level is debug until one is known (the level the source last read,
// which it hands with its error, or one applied before): a known level stays
// in force while the store cannot answer. ClogInit with a level name applies
// that level instead.
//
// A call site that knows what the line is about (the event's partition and
// offset, the volume, the index...) passes it as Fields through
// LogFields::With: the key=value layout writes them as pairs after the
// message, the JSON layout as members of the object.
//
// All functions are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "logging/format.h"

namespace logging {

enum Level : int {
  PanicLevel = 0,
  FatalLevel = 1,
  ErrorLevel = 2,
  WarnLevel = 3,
  InfoLevel = 4,
  DebugLevel = 5,
  TraceLevel = 6,
};

// Module labels.
namespace mod {
inline constexpr std::string_view THREADPOOL = "THREADPOOL";
inline constexpr std::string_view CLOG = "CLOG";
inline constexpr std::string_view AGGREST = "AGGREST";
inline constexpr std::string_view AGGREGATOR = "AGGREGATOR";
inline constexpr std::string_view AGGCAL = "AGGCAL";
inline constexpr std::string_view ELASTICSEARCH = "ELASTICSEARCH";
inline constexpr std::string_view MESSAGE_QUEUE = "MESSAGE QUEUE";
inline constexpr std::string_view REPORT_AGGREGATOR = "REPORT-AGGREGATOR";
}  // namespace mod

// Operation labels.
namespace op {
inline constexpr std::string_view SETLOGLEVEL = "SETLOGLEVEL";
inline constexpr std::string_view INIT = "INIT";
inline constexpr std::string_view EXECUTE = "EXECUTE";
inline constexpr std::string_view READ = "READ";
inline constexpr std::string_view STOP = "STOP";
inline constexpr std::string_view ENQUEUE = "ENQUEUE";
inline constexpr std::string_view DEQUEUE = "DEQUEUE";
inline constexpr std::string_view KEEPALIVE = "KEEPALIVE";
inline constexpr std::string_view HANDLER = "HANDLER";
inline constexpr std::string_view ESHANDLER = "ESHANDLER";
inline constexpr std::string_view PROCESSVOLSUM = "PROCESSVOLSUM";
inline constexpr std::string_view PROCESSFILEINFO = "PROCESSFILEINFO";
}  // namespace op

// A format text together with the location of the call that passed it.
struct Format {
  std::string_view text;
  std::source_location where;
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Format(
      const S& s, std::source_location loc = std::source_location::current())  // NOLINT
      : text(s), where(loc) {}
};

// The first value of a plain-values call, carrying the call's location.
struct FirstValue {
  Arg arg;
  std::source_location where;
  template <class T>
  FirstValue(const T& v, std::source_location loc = std::source_location::current())  // NOLINT
      : arg(Arg::Of(v)), where(loc) {}
};

// What a line is about, where the call site knows it; empty members are left
// out of the line. Views: the values must outlive the call.
struct Fields {
  std::optional<std::int64_t> partition{};
  std::optional<std::int64_t> offset{};
  std::string_view kind{};     // the event's kind (the message key)
  std::string_view volume{};   // the volume id as stored ("vol_...")
  std::string_view index{};    // the search store's index
  std::string_view reason{};   // why it failed, in the store's or decoder's words
  std::string_view address{};  // a listen address
  // How many more of the same kind the line stands for (e.g. the other
  // records of a chunk with the same problem), so one line is written.
  std::optional<std::int64_t> others{};
};

// The two line layouts.
enum class LineFormat {
  kText,  // level="..." msg="..." key="value"...
  kJson,  // {"time":...,"level":...,"msg":...,"module":...,...}
};

struct LogFields;

namespace detail {
extern std::atomic<bool> g_initialised;
extern std::atomic<int> g_level;  // the package copy of the level

inline bool Dropped(Level l) {
  return g_initialised.load(std::memory_order_acquire) &&
         g_level.load(std::memory_order_relaxed) < static_cast<int>(l);
}

// Builds the message only when the writer takes the line. `always` writes it
// whatever the level in force.
void Emit(Level level, bool always, const LogFields& ctx, const std::source_location& where,
          const Arg* args, std::size_t n, const std::string_view* format);
[[noreturn]] void Exit1();
}  // namespace detail

// The context of one log call. In the key=value layout only level, message,
// the Extra fields and (at debug) the source location go into the line; the
// labels name the call site. The JSON layout also carries the labels.
struct LogFields {
  std::string_view Module;
  std::string_view Operation;
  errors::Err Err{};
  Fields Extra{};

  // The same context with these fields for the line.
  LogFields With(const Fields& extra) const {
    LogFields c = *this;
    c.Extra = extra;
    return c;
  }

  template <class... A>
  void Error(FirstValue first, const A&... rest) const {
    Plain(ErrorLevel, first, rest...);
  }
  template <class... A>
  void Warn(FirstValue first, const A&... rest) const {
    Plain(WarnLevel, first, rest...);
  }
  template <class... A>
  void Info(FirstValue first, const A&... rest) const {
    Plain(InfoLevel, first, rest...);
  }
  template <class... A>
  void Debug(FirstValue first, const A&... rest) const {
    Plain(DebugLevel, first, rest...);
  }
  template <class... A>
  void Errorf(Format f, const A&... v) const {
    Formatted(ErrorLevel, f, v...);
  }
  template <class... A>
  void Warnf(Format f, const A&... v) const {
    Formatted(WarnLevel, f, v...);
  }
  template <class... A>
  void Infof(Format f, const A&... v) const {
    Formatted(InfoLevel, f, v...);
  }
  template <class... A>
  void Debugf(Format f, const A&... v) const {
    Formatted(DebugLevel, f, v...);
  }
  // A warning the operator must see whatever the level in force (a level of
  // "error", the configuration tree's default, would hide it): a setting that
  // was ignored, a connection without TLS, a private key others can read.
  // Written at start-up or once per connection, never on the event path.
  template <class... A>
  void WarnAlwaysf(Format f, const A&... v) const {
    if constexpr (sizeof...(A) == 0) {
      detail::Emit(WarnLevel, true, *this, f.where, nullptr, 0, &f.text);
    } else {
      const Arg list[] = {Arg::Of(v)...};
      detail::Emit(WarnLevel, true, *this, f.where, list, sizeof...(A), &f.text);
    }
  }
  // Writes at fatal level and ends the process with status 1, unless the
  // level is panic, in which case nothing is written and the call returns.
  template <class... A>
  void Fatalf(Format f, const A&... v) const {
    if (detail::Dropped(FatalLevel)) return;
    Formatted(FatalLevel, f, v...);
    detail::Exit1();
  }

 private:
  template <class... A>
  void Plain(Level l, const FirstValue& first, const A&... rest) const {
    if (detail::Dropped(l)) return;
    const Arg list[] = {first.arg, Arg::Of(rest)...};
    detail::Emit(l, false, *this, first.where, list, 1 + sizeof...(A), nullptr);
  }
  template <class... A>
  void Formatted(Level l, const Format& f, const A&... v) const {
    if (detail::Dropped(l)) return;
    if constexpr (sizeof...(A) == 0) {
      detail::Emit(l, false, *this, f.where, nullptr, 0, &f.text);
    } else {
      const Arg list[] = {Arg::Of(v)...};
      detail::Emit(l, false, *this, f.where, list, sizeof...(A), &f.text);
    }
  }
};

// Package-level Info, without a context record.
template <class... A>
void Info(FirstValue first, const A&... rest) {
  LogFields{}.Info(first, rest...);
}

struct LogSettings {
  std::FILE* OutputFile = nullptr;  // when set: file layout into this file
  std::string Level;                // when set: applied instead of the store's level
};

// Sets output, layout and level. Always returns no error.
errors::Err ClogInit(const LogSettings& settings);

// The level of a name, in any letter case: panic, fatal, error, warn (or
// warning), info, debug, trace; nothing for any other text.
std::optional<Level> ParseLevel(std::string_view name);

// Applies a level by name (as ParseLevel); an unknown name is logged and
// keeps the level in force.
errors::Err SetLogLevel(std::string_view name);

// The current level (the package copy).
Level CurrentLevel();

// The layout of later lines; key=value (kText) until set. Set it before the
// first line so that every line of the process has the same layout.
void SetLineFormat(LineFormat format);
LineFormat CurrentLineFormat();
// "text" or "json", in any letter case; nothing for any other text.
std::optional<LineFormat> ParseLineFormat(std::string_view name);

// Records the component name of the process (not written into lines).
void SetCompName(std::string name);
std::string CompName();

// "file:function:line" of a call site.
std::string traceFunc(const std::source_location& where);

// Where the level comes from: the configuration store, or nothing.
// A LevelStream delivers each later level text; Next blocks until one is
// there and returns nullopt once no further change will come.
class LevelStream {
 public:
  virtual ~LevelStream() = default;
  virtual std::optional<std::string> Next() = 0;
};
// On failure the source may still set `level` to the level it last knew.
using LevelSource =
    std::function<errors::Err(std::string& level, std::unique_ptr<LevelStream>& later)>;

// Plugs the configuration store in. Call before the first log call.
void SetLevelSource(LevelSource source);

// Seconds between two attempts to reach an unreachable level source.
inline constexpr int kLevelSourceRetrySeconds = 30;

// For tests: forget initialisation, output, level, source and layout (back
// to key=value).
void ResetForTest(std::FILE* out, LevelSource source = nullptr);

}  // namespace logging
