#include "logging/logging.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "locking/mutex.h"

namespace logging {
namespace detail {
std::atomic<bool> g_initialised{false};
std::atomic<int> g_level{DebugLevel};
}  // namespace detail

namespace {

using detail::g_initialised;
using detail::g_level;

// The line writer's own threshold; differs from the package copy until the
// first successful SetLogLevel.
std::atomic<int> g_threshold{InfoLevel};

locking::Mutex g_writeMu;  // guards g_out, g_fileLayout and every write
std::FILE* g_out AGG_GUARDED_BY(g_writeMu) = nullptr;
bool g_fileLayout AGG_GUARDED_BY(g_writeMu) = false;
std::atomic<bool> g_json{false};  // the JSON layout instead of key=value
std::FILE* g_defaultOut AGG_GUARDED_BY(g_writeMu) =
    nullptr;  // standard output unless a test redirects it

locking::Mutex g_initMu;  // one initialisation at a time
thread_local bool t_initialising = false;

locking::Mutex g_sourceMu;  // guards the source and the retry clock
LevelSource g_source AGG_GUARDED_BY(g_sourceMu);
bool g_attempted AGG_GUARDED_BY(g_sourceMu) = false;
std::chrono::steady_clock::time_point g_lastAttempt AGG_GUARDED_BY(g_sourceMu);
// Whether a level from the source was ever applied: an attempt that fails
// then keeps the level in force instead of going back to debug.
bool g_sourceLevelKnown AGG_GUARDED_BY(g_sourceMu) = false;

locking::Mutex g_compMu;
std::string g_compName AGG_GUARDED_BY(g_compMu) = "VORN";

constexpr std::string_view kLevelText[] = {"panic", "fatal", "error", "warning",
                                           "info",  "debug", "trace"};

struct InitGuard {
  bool saved = t_initialising;
  InitGuard() { t_initialising = true; }
  ~InitGuard() { t_initialising = saved; }
};

// A value is written bare in file layout when it is non-empty and made only
// of letters, digits and - . / @ ^ _ +.
bool Bare(std::string_view v) {
  if (v.empty()) return true;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '/' ||
           c == '@' || c == '^' || c == '_' || c == '+';
  });
}

void AppendPair(std::string& line, std::string_view key, std::string_view value, bool fileLayout) {
  if (!line.empty()) line.push_back(' ');
  line.append(key).push_back('=');
  if (fileLayout && Bare(value)) {
    line.append(value);
  } else {
    AppendQuoted(line, value);
  }
}

std::string Rfc3339Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string s(buf, n);
  if (off == 0) {
    s += 'Z';
  } else {
    char z[32];
    long a = off < 0 ? -off : off;
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    s += z;
  }
  return s;
}

errors::Err ClogInitLocked(const LogSettings& settings) AGG_REQUIRES(g_initMu) {
  InitGuard guard;
  {
    locking::MutexLock lk(g_writeMu);
    g_out = settings.OutputFile ? settings.OutputFile : (g_defaultOut ? g_defaultOut : stdout);
    g_fileLayout = settings.OutputFile != nullptr;
  }
  if (!settings.Level.empty()) {
    SetLogLevel(settings.Level);
    g_initialised.store(true, std::memory_order_release);
    return nullptr;
  }
  LevelSource source;
  {
    locking::MutexLock lk(g_sourceMu);
    auto now = std::chrono::steady_clock::now();
    if (g_attempted && now - g_lastAttempt < std::chrono::seconds(kLevelSourceRetrySeconds)) {
      return nullptr;  // still debug from the last failed attempt
    }
    g_attempted = true;
    g_lastAttempt = now;
    source = g_source;
  }
  std::string level;
  std::unique_ptr<LevelStream> later;
  errors::Err err = source ? source(level, later) : errors::Plain("no configuration store");
  if (err) {
    // The source cannot answer now. The level it last knew (handed with the
    // error), else the level applied from it before, stays in force; debug
    // only while no level was ever known.
    bool known = false;
    if (!level.empty() && SetLogLevel(level) == nullptr) known = true;
    locking::MutexLock lk(g_sourceMu);
    if (known) g_sourceLevelKnown = true;
    if (!g_sourceLevelKnown) SetLogLevel("debug");
    return nullptr;
  }
  SetLogLevel(level);
  {
    locking::MutexLock lk(g_sourceMu);
    g_sourceLevelKnown = true;
  }
  if (later) {
    // Follows later changes of the stored level for the life of the process.
    // Not joined: it waits on the store's watch, which need not end before
    // the process does (see README, what stays process-wide).
    std::thread([stream = std::move(later)] {
      while (auto next = stream->Next()) SetLogLevel(*next);
    }).detach();
  }
  g_initialised.store(true, std::memory_order_release);
  return nullptr;
}

void MaybeInit() {
  if (t_initialising) return;  // a line written by the initialisation itself
  // Another task initialising must not hold this line up: it is written at
  // the level in force.
  if (!g_initMu.try_lock()) return;
  locking::MutexLock lk(g_initMu, std::adopt_lock);
  if (g_initialised.load(std::memory_order_acquire)) return;
  ClogInitLocked(LogSettings{});
}

// The Extra fields as (key, text) pairs, sorted by key with `source`: the
// order the key=value layout writes them in.
struct Pair {
  std::string_view key;
  std::string_view value;
};

std::size_t TextPairs(const Fields& f, std::string_view source, char (&partition)[24],
                      char (&offset)[24], char (&others)[24], Pair (&out)[9]) {
  std::size_t n = 0;
  auto text = [&](std::string_view key, std::string_view v) {
    if (!v.empty()) out[n++] = {key, v};
  };
  auto number = [&](std::string_view key, const std::optional<std::int64_t>& v, char(&buf)[24]) {
    if (!v) return;
    auto res = std::to_chars(buf, buf + sizeof buf, *v);
    out[n++] = {key, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf))};
  };
  // Alphabetical.
  text("address", f.address);
  text("index", f.index);
  text("kind", f.kind);
  number("offset", f.offset, offset);
  number("others", f.others, others);
  number("partition", f.partition, partition);
  text("reason", f.reason);
  text("source", source);
  text("volume", f.volume);
  return n;
}

// The time of the line for the JSON layout: UTC, to the millisecond.
std::string JsonTimeNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms));
  return buf;
}

void JsonMember(std::string& line, std::string_view key, std::string_view value) {
  line.push_back(',');
  AppendJsonString(line, key);
  line.push_back(':');
  AppendJsonString(line, value);
}

void JsonNumber(std::string& line, std::string_view key, std::int64_t value) {
  line.push_back(',');
  AppendJsonString(line, key);
  line.push_back(':');
  detail::AppendInt(line, value);
}

// {"time":...,"level":...,"msg":...} then the labels and fields that are known.
void JsonLine(std::string& line, Level level, std::string_view msg, const LogFields& ctx,
              std::string_view source) {
  line += "{\"time\":";
  AppendJsonString(line, JsonTimeNow());
  JsonMember(line, "level", kLevelText[level]);
  JsonMember(line, "msg", msg);
  const Fields& f = ctx.Extra;
  if (!ctx.Module.empty()) JsonMember(line, "module", ctx.Module);
  if (!ctx.Operation.empty()) JsonMember(line, "operation", ctx.Operation);
  if (f.partition) JsonNumber(line, "partition", *f.partition);
  if (f.offset) JsonNumber(line, "offset", *f.offset);
  if (!f.kind.empty()) JsonMember(line, "kind", f.kind);
  if (!f.volume.empty()) JsonMember(line, "volume", f.volume);
  if (!f.index.empty()) JsonMember(line, "index", f.index);
  if (!f.reason.empty()) JsonMember(line, "reason", f.reason);
  if (!f.address.empty()) JsonMember(line, "address", f.address);
  if (f.others) JsonNumber(line, "others", *f.others);
  if (!source.empty()) JsonMember(line, "source", source);
  line.push_back('}');
}

}  // namespace

namespace detail {

void Emit(Level level, bool always, const LogFields& ctx, const std::source_location& where,
          const Arg* args, std::size_t n, const std::string_view* format) {
  if (!g_initialised.load(std::memory_order_acquire)) MaybeInit();
  const bool withSource = g_level.load(std::memory_order_relaxed) == DebugLevel;
  if (!always && static_cast<int>(level) > g_threshold.load(std::memory_order_relaxed)) return;

  std::string msg;
  if (format != nullptr) {
    FormatInto(msg, *format, args, n);
  } else {
    PrintInto(msg, args, n);
  }
  std::string source = withSource ? traceFunc(where) : std::string();

  std::string line;
  line.reserve(msg.size() + source.size() + 96);
  if (g_json.load(std::memory_order_relaxed)) {
    JsonLine(line, level, msg, ctx, source);
    line.push_back('\n');
  }

  locking::MutexLock lk(g_writeMu);
  std::FILE* out = g_out ? g_out : stdout;
  if (line.empty()) {
    if (g_fileLayout) AppendPair(line, "time", Rfc3339Now(), true);
    AppendPair(line, "level", kLevelText[level], g_fileLayout);
    if (!msg.empty()) AppendPair(line, "msg", msg, g_fileLayout);
    char partition[24];
    char offset[24];
    char others[24];
    Pair pairs[9];
    const std::size_t count = TextPairs(ctx.Extra, source, partition, offset, others, pairs);
    for (std::size_t i = 0; i < count; ++i) {
      AppendPair(line, pairs[i].key, pairs[i].value, g_fileLayout);
    }
    line.push_back('\n');
  }
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

void Exit1() {
  {
    locking::MutexLock lk(g_writeMu);
    std::fflush(g_out ? g_out : stdout);
  }
  std::_Exit(1);
}

}  // namespace detail

errors::Err ClogInit(const LogSettings& settings) {
  locking::MutexLock lk(g_initMu);
  return ClogInitLocked(settings);
}

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "panic") return PanicLevel;
  if (lower == "fatal") return FatalLevel;
  if (lower == "error") return ErrorLevel;
  if (lower == "warn" || lower == "warning") return WarnLevel;
  if (lower == "info") return InfoLevel;
  if (lower == "debug") return DebugLevel;
  if (lower == "trace") return TraceLevel;
  return std::nullopt;
}

errors::Err SetLogLevel(std::string_view name) {
  auto level = ParseLevel(name);
  if (!level) {
    auto err = errors::Plain("not a valid log level: \"" + std::string(name) + "\"");
    LogFields{mod::CLOG, op::SETLOGLEVEL, err}.Error("Set to default log level Error");
    return err;
  }
  g_threshold.store(*level, std::memory_order_relaxed);
  g_level.store(*level, std::memory_order_relaxed);
  return nullptr;
}

Level CurrentLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

void SetLineFormat(LineFormat format) {
  g_json.store(format == LineFormat::kJson, std::memory_order_relaxed);
}

LineFormat CurrentLineFormat() {
  return g_json.load(std::memory_order_relaxed) ? LineFormat::kJson : LineFormat::kText;
}

std::optional<LineFormat> ParseLineFormat(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "text") return LineFormat::kText;
  if (lower == "json") return LineFormat::kJson;
  return std::nullopt;
}

void SetCompName(std::string name) {
  locking::MutexLock lk(g_compMu);
  g_compName = std::move(name);
}

std::string CompName() {
  locking::MutexLock lk(g_compMu);
  return g_compName;
}

std::string traceFunc(const std::source_location& where) {
  std::string_view file = where.file_name() ? where.file_name() : "";
  std::string_view func = where.function_name() ? where.function_name() : "";
  if (file.empty() && func.empty()) return "???:???:0";
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  // "void ns::Type::Fn(int)" -> "ns::Type::Fn"
  if (auto paren = func.find('('); paren != std::string_view::npos) func = func.substr(0, paren);
  if (auto space = func.rfind(' '); space != std::string_view::npos) func.remove_prefix(space + 1);
  if (file.empty()) file = "???";
  if (func.empty()) func = "???";
  return Sprintf("%s:%s:%d", file, func, where.line());
}

void SetLevelSource(LevelSource source) {
  locking::MutexLock lk(g_sourceMu);
  g_source = std::move(source);
  g_attempted = false;
}

void ResetForTest(std::FILE* out, LevelSource source) {
  locking::MutexLock init(g_initMu);
  {
    locking::MutexLock lk(g_writeMu);
    g_out = out;
    g_defaultOut = out;
    g_fileLayout = false;
  }
  g_json.store(false);
  {
    locking::MutexLock lk(g_sourceMu);
    g_source = std::move(source);
    g_attempted = false;
    g_sourceLevelKnown = false;
  }
  g_initialised.store(false);
  g_level.store(DebugLevel);
  g_threshold.store(InfoLevel);
}

}  // namespace logging
