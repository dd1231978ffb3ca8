#include "metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "metrics/process.h"
#include "metrics/thread_exceptions.h"

namespace metrics {
namespace {

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

[[noreturn]] void Broken(const std::string& what) {
  std::fprintf(stderr, "metrics: %s\n", what.c_str());
  std::abort();
}

// Go's float formatting as Prometheus reads it: shortest round trip, and the
// special values by name.
void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
  }
}

void AppendCount(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// `{k="v",...}` with an optional extra label last (the histogram's le).
void AppendLabels(std::string& out, const Labels& labels, std::string_view extraName = {},
                  std::string_view extraValue = {}) {
  if (labels.empty() && extraName.empty()) return;
  out += '{';
  bool first = true;
  auto one = [&](std::string_view k, std::string_view v) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    AppendEscaped(out, v, true);
    out += '"';
  };
  for (const auto& [k, v] : labels) one(k, v);
  if (!extraName.empty()) one(extraName, extraValue);
  out += '}';
}

const char* TypeName(int type) {
  switch (type) {
    case 0: return "counter";
    case 1: return "gauge";
    default: return "histogram";
  }
}

}  // namespace

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {
  if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
      std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end()) {
    Broken("histogram bounds must ascend strictly");
  }
}

void Histogram::Observe(double v) {
  // The first bucket whose bound is at least v; past the last one, +Inf.
  const auto i = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) -
                                          bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // The count is the +Inf bucket, so that the two always agree in one read.
  s.count = running;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> out;
  for (double b = start; static_cast<int>(out.size()) < count; b *= factor) out.push_back(b);
  return out;
}

MetricSet::Series& MetricSet::Find(Name fullName, std::string_view help, Type type, Labels labels,
                                   bool* created) {
  const std::string_view name = fullName.Text();
  if (!ValidName(name)) Broken("invalid metric name \"" + std::string(name) + "\"");
  for (const auto& [k, v] : labels) {
    if (!ValidName(k) || k.starts_with("__") || (k == "le" && type == Type::kHistogram)) {
      Broken("invalid label name \"" + k + "\" of " + std::string(name));
    }
  }
  const std::string full =
      fullName.Prefixed() ? std::string(kPrefix) + std::string(name) : std::string(name);
  Family* family = nullptr;
  for (auto& f : families_) {
    if (f->name == full) family = f.get();
  }
  if (family == nullptr) {
    families_.push_back(std::make_unique<Family>(Family{full, std::string(help), type, {}}));
    family = families_.back().get();
  } else if (family->type != type || family->help != help) {
    Broken("metric " + full + " registered again with another type or help text");
  }
  for (auto& s : family->series) {
    if (s->labels == labels) {
      *created = false;
      return *s;
    }
  }
  family->series.push_back(std::make_unique<Series>());
  family->series.back()->labels = std::move(labels);
  *created = true;
  return *family->series.back();
}

Counter& MetricSet::Counter(Name name, std::string_view help, Labels labels) {
  locking::MutexLock lk(mu_);
  bool created = false;
  Series& s = Find(name, help, Type::kCounter, std::move(labels), &created);
  if (created) s.counter = std::make_unique<metrics::Counter>();
  if (!s.counter) Broken("counter " + std::string(name.Text()) + " is read by a function");
  return *s.counter;
}

Gauge& MetricSet::Gauge(Name name, std::string_view help, Labels labels) {
  locking::MutexLock lk(mu_);
  bool created = false;
  Series& s = Find(name, help, Type::kGauge, std::move(labels), &created);
  if (created) s.gauge = std::make_unique<metrics::Gauge>();
  if (!s.gauge) Broken("gauge " + std::string(name.Text()) + " is read by a function");
  return *s.gauge;
}

Histogram& MetricSet::Histogram(Name name, std::string_view help, std::vector<double> bounds,
                                Labels labels) {
  locking::MutexLock lk(mu_);
  bool created = false;
  Series& s = Find(name, help, Type::kHistogram, std::move(labels), &created);
  if (created) s.histogram = std::make_unique<metrics::Histogram>(std::move(bounds));
  return *s.histogram;
}

// One per series read by a function, shared by its handle, its series and
// any exposition that took the series. Its lock is held while the function
// runs, and by the handle when it lets go, so that the one waits for the other.
struct FuncSeries::Reader {
  explicit Reader(std::function<double()> f) : read(std::move(f)) {}
  locking::Mutex mu;
  std::function<double()> read AGG_GUARDED_BY(mu);  // empty once the handle let go
};

FuncSeries::FuncSeries(FuncSeries&& other) noexcept
    : set_(std::exchange(other.set_, nullptr)), reader_(std::move(other.reader_)) {}

FuncSeries& FuncSeries::operator=(FuncSeries&& other) noexcept {
  if (this != &other) {
    Reset();
    set_ = std::exchange(other.set_, nullptr);
    reader_ = std::move(other.reader_);
  }
  return *this;
}

void FuncSeries::Reset() {
  if (!reader_) return;
  // Out of the exposition first, so that no later exposition takes it...
  set_->Unlink(*reader_);
  // ...then wait for one that took it before and may be calling it now.
  std::function<double()> gone;
  {
    locking::MutexLock lk(reader_->mu);
    gone.swap(reader_->read);
  }
  reader_.reset();
  set_ = nullptr;
  // `gone` and its captures are destroyed here, under no lock.
}

FuncSeries MetricSet::RegisterFunc(Name name, Type type, std::string_view help, Labels labels,
                                   std::function<double()> read) {
  auto reader = std::make_shared<Reader>(std::move(read));
  locking::MutexLock lk(mu_);
  bool created = false;
  Series& s = Find(name, help, type, std::move(labels), &created);
  if (!created && type == Type::kGauge && s.gauge) {
    Broken("gauge " + std::string(name.Text()) + " is set, not read");
  }
  if (!created && type == Type::kCounter && s.counter) {
    Broken("counter " + std::string(name.Text()) + " is kept, not read");
  }
  s.reader = reader;
  return FuncSeries(this, std::move(reader));
}

FuncSeries MetricSet::GaugeFunc(Name name, std::string_view help, Labels labels,
                                std::function<double()> read) {
  return RegisterFunc(name, Type::kGauge, help, std::move(labels), std::move(read));
}

FuncSeries MetricSet::CounterFunc(Name name, std::string_view help, Labels labels,
                                  std::function<double()> read) {
  return RegisterFunc(name, Type::kCounter, help, std::move(labels), std::move(read));
}

void MetricSet::Unlink(const Reader& reader) {
  std::shared_ptr<Series> unlinked;  // freed once the lock is let go
  locking::MutexLock lk(mu_);
  for (auto& f : families_) {
    auto it = std::find_if(f->series.begin(), f->series.end(),
                           [&](const auto& s) { return s->reader.get() == &reader; });
    if (it == f->series.end()) continue;
    unlinked = std::move(*it);
    f->series.erase(it);
    return;
  }
}

std::optional<double> MetricSet::Read(Reader& reader) const {
  locking::MutexLock lk(reader.mu);
  if (!reader.read) return std::nullopt;
  return reader.read();
}

void MetricSet::Remove(Name name, const Labels& labels) {
  const std::string full =
      name.Prefixed() ? std::string(kPrefix) + std::string(name.Text()) : std::string(name.Text());
  locking::MutexLock lk(mu_);
  for (auto& f : families_) {
    if (f->name != full) continue;
    auto it = std::find_if(f->series.begin(), f->series.end(),
                           [&](const auto& s) { return s->labels == labels; });
    if (it == f->series.end()) return;
    removed_.push_back(std::move(*it));
    f->series.erase(it);
    return;
  }
}

// What an exposition formats, taken under the registry's lock: each family
// (fixed once registered) with its series then, and the read function each
// series had then.
struct MetricSet::Taken {
  struct One {
    // A value kept here lives as long as the set; a series read by a
    // function, which its handle frees, is shared until formatted.
    const Series* series;
    std::shared_ptr<const Series> keep;
    std::shared_ptr<Reader> reader;  // null for a value kept here
  };
  struct Group {
    const Family* family;
    std::size_t end;  // its series are series[previous end, end)
  };
  std::vector<Group> families;
  std::vector<One> series;
};

MetricSet::Taken MetricSet::Take() const {
  Taken taken;
  locking::MutexLock lk(mu_);
  taken.families.reserve(families_.size());
  std::size_t count = 0;
  for (const auto& f : families_) count += f->series.size();
  taken.series.reserve(count);
  for (const auto& f : families_) {
    for (const auto& s : f->series) {
      if (s->reader) {
        taken.series.push_back({s.get(), s, s->reader});
      } else {
        taken.series.push_back({s.get(), nullptr, nullptr});
      }
    }
    taken.families.push_back({f.get(), taken.series.size()});
  }
  return taken;
}

void MetricSet::Format(const Taken& taken, std::string& out) const {
  std::size_t begin = 0;
  for (const auto& [f, end] : taken.families) {
    out += "# HELP ";
    out += f->name;
    out += ' ';
    AppendEscaped(out, f->help, false);
    out += "\n# TYPE ";
    out += f->name;
    out += ' ';
    out += TypeName(static_cast<int>(f->type));
    out += '\n';
    for (std::size_t i = std::exchange(begin, end); i < end; ++i) {
      const Series& s = *taken.series[i].series;
      // A series read by a function whose handle let go since: gone.
      std::optional<double> read;
      if (const auto& reader = taken.series[i].reader) {
        read = Read(*reader);
        if (!read) continue;
      }
      switch (f->type) {
        case Type::kCounter:
          out += f->name;
          AppendLabels(out, s.labels);
          out += ' ';
          if (read) {
            AppendValue(out, *read);
          } else {
            AppendCount(out, s.counter->Value());
          }
          out += '\n';
          break;
        case Type::kGauge:
          out += f->name;
          AppendLabels(out, s.labels);
          out += ' ';
          AppendValue(out, read ? *read : s.gauge->Value());
          out += '\n';
          break;
        case Type::kHistogram: {
          const auto snap = s.histogram->Read();
          for (std::size_t b = 0; b <= snap.bounds.size(); ++b) {
            std::string le;
            if (b < snap.bounds.size()) {
              AppendValue(le, snap.bounds[b]);
            } else {
              le = "+Inf";
            }
            out += f->name;
            out += "_bucket";
            AppendLabels(out, s.labels, "le", le);
            out += ' ';
            AppendCount(out, snap.cumulative[b]);
            out += '\n';
          }
          out += f->name;
          out += "_sum";
          AppendLabels(out, s.labels);
          out += ' ';
          AppendValue(out, snap.sum);
          out += '\n';
          out += f->name;
          out += "_count";
          AppendLabels(out, s.labels);
          out += ' ';
          AppendCount(out, snap.count);
          out += '\n';
          break;
        }
      }
    }
  }
}

std::string MetricSet::Expose() const {
  // Under the lock only the taking; the read functions run in Format,
  // after it is let go.
  const Taken taken = Take();
  std::string out;
  out.reserve(4096);
  Format(taken, out);
  return out;
}

MetricSet& Registry() {
  // Never destroyed: series are referenced from threads that may outlive main.
  // The process figures and the thread exceptions are there from the start.
  static MetricSet* set = [] {
    auto* m = new MetricSet();
    // Their handles are kept as long as the registry: never let go.
    static auto* process = new std::vector<FuncSeries>(RegisterProcessMetrics(*m));
    (void)process;
    for (std::string_view thread : kServiceThreads) ThreadExceptionsOf(*m, thread);
    return m;
  }();
  return *set;
}

}  // namespace metrics
