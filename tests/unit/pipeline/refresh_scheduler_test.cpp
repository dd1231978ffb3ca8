// The refresh scheduler on an injected clock, with a fake refresh and a fake
// pool whose queued refreshes the test runs itself: what is refreshed, when,
// and which requests' completions run.
#include "pipeline/refresh_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "log_capture.h"
#include "search_store/types.h"

namespace {

using namespace std::chrono_literals;
using pipeline::RefreshOutcome;
using pipeline::RefreshResult;
using pipeline::RefreshScheduler;
using pipeline::VolMetadataUpdate;
using Clock = RefreshScheduler::Clock;

VolMetadataUpdate Key(const std::string& volume, std::uint32_t scannerRun, std::uint32_t run = 1) {
  VolMetadataUpdate k;
  k.ID = volume;
  k.ScannerRunID = scannerRun;
  k.RunID = run;
  return k;
}

// A scheduler driven by hand: the clock moves only when the test says so;
// due refreshes wait in `queued` until RunQueued (the workers).
class Harness {
 public:
  struct Refresh {
    std::string doc;  // "vol_x_7"
    std::uint32_t runID;
    double at;  // seconds since the start
  };

  struct Pass {
    double at;      // when it ran
    double latest;  // the latest request it was to cover
  };

  explicit Harness(pipeline::RefreshBackoff backoff = {}, bool acceptTasks = true,
                   bool passes = false)
      : accept_(acceptTasks) {
    RefreshScheduler::Deps d;
    d.now = [this] { return now_; };
    if (passes) {
      d.searchable = [this](Clock::time_point latest) {
        passes_.push_back(Pass{Seconds(now_ - start_), Seconds(latest - start_)});
        if (passFails_ > 0) {
          --passFails_;
          return false;
        }
        return true;
      };
    }
    d.refresh = [this](const VolMetadataUpdate& u, auto) {
      if (during_) std::exchange(during_, nullptr)();
      ran_.push_back(
          Refresh{u.ID + "_" + std::to_string(u.ScannerRunID), u.RunID, Seconds(now_ - start_)});
      if (throws_ > 0) {
        --throws_;
        throw std::runtime_error("refresh blew up");
      }
      if (!outcomes_.empty()) {
        auto r = outcomes_.front();
        outcomes_.pop_front();
        return RefreshOutcome{r, errors::Plain("store said no")};
      }
      return RefreshOutcome{};
    };
    d.submit = [this](std::function<void()> fn) {
      if (submitThrows_ > 0) {
        --submitThrows_;
        throw std::runtime_error("hand-over blew up");
      }
      if (!accept_) return false;
      queued_.push_back(std::move(fn));
      return true;
    };
    d.backoff = backoff;
    d.timerThread = false;
    s_ = std::make_unique<RefreshScheduler>(std::move(d));
  }

  RefreshScheduler& S() { return *s_; }

  // A request whose completion is counted under `name`.
  void Ask(const VolMetadataUpdate& k, const std::string& name = "") {
    s_->Request(
        k, name.empty() ? std::function<void()>{} : [this, name] {
          ++done_[name];
          doneAt_[name] = Now();
        });
  }
  // The same from an event of `partition`, with its cancel token.
  void AskFrom(const VolMetadataUpdate& k, const std::string& name, std::int32_t partition,
               std::stop_token cancel = {}) {
    s_->Request(
        k,
        [this, name] {
          ++done_[name];
          doneAt_[name] = Now();
        },
        pipeline::RefreshAsker{partition, std::move(cancel)});
  }
  // A request whose completion throws.
  void AskThrowing(const VolMetadataUpdate& k) {
    s_->Request(k, [] { throw std::runtime_error("completion blew up"); });
  }
  // Moves the clock, handing over what falls due on the way (as the timer
  // thread would, at each deadline), and runs the handed-over refreshes at
  // once when `run`.
  void Advance(Clock::duration d, bool run = true) {
    const auto end = now_ + d;
    for (;;) {
      auto next = s_->Tick();
      if (run) RunQueued();
      if (run) next = s_->Tick();
      if (!next || *next > end) break;
      now_ = std::max(now_, *next);
    }
    now_ = end;
    s_->Tick();
    if (run) RunQueued();
  }
  void RunQueued() {
    while (!queued_.empty()) {
      auto fn = std::move(queued_.front());
      queued_.pop_front();
      fn();
      s_->Tick();
    }
  }
  void Fail(std::initializer_list<RefreshResult> next) { outcomes_.insert(outcomes_.end(), next); }
  void FailTimes(RefreshResult r, int n) { outcomes_.insert(outcomes_.end(), n, r); }
  // The next n refreshes throw; the next n hand-overs to the pool throw.
  void ThrowInRefresh(int n) { throws_ = n; }
  void ThrowInSubmit(int n) { submitThrows_ = n; }
  // Runs fn inside the next refresh, as if on another thread meanwhile.
  void During(std::function<void()> fn) { during_ = std::move(fn); }
  void Move(Clock::duration d) { now_ += d; }
  void Accept(bool yes) { accept_ = yes; }

  std::vector<std::string> Docs() const {
    std::vector<std::string> v;
    for (const auto& r : ran_) v.push_back(r.doc);
    return v;
  }
  const std::vector<Refresh>& Ran() const { return ran_; }
  int Done(const std::string& name) const {
    auto it = done_.find(name);
    return it == done_.end() ? 0 : it->second;
  }
  // When the named request's completion last ran (seconds since the start).
  double DoneAt(const std::string& name) const {
    auto it = doneAt_.find(name);
    return it == doneAt_.end() ? -1 : it->second;
  }
  std::size_t Queued() const { return queued_.size(); }
  double Now() const { return Seconds(now_ - start_); }
  const std::vector<Pass>& Passes() const { return passes_; }
  void FailPasses(int n) { passFails_ = n; }

 private:
  static double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  const Clock::time_point start_ = Clock::time_point{} + 1000h;
  Clock::time_point now_ = start_;
  bool accept_;
  std::deque<RefreshResult> outcomes_;
  std::function<void()> during_;
  std::deque<std::function<void()>> queued_;
  std::vector<Refresh> ran_;
  std::map<std::string, int> done_;
  std::map<std::string, double> doneAt_;
  int throws_ = 0;
  int submitThrows_ = 0;
  std::vector<Pass> passes_;
  int passFails_ = 0;
  std::unique_ptr<RefreshScheduler> s_;
};

// ---- debounce per volume and scanner run -------------------------------------

// The fault this pins: one debounce slot for the whole process, so any
// request for another volume ended the debounce of the one before.
TEST(RefreshScheduler, InterleavedVolumesEachEndInOneRefresh) {
  Harness h;
  // 20 volumes' chunks round-robin, 90 ms apart, 10 chunks each: each
  // volume asks every 1.8 s, within the debounce.
  std::map<std::string, double> last;  // each summary's last request
  for (int chunk = 0; chunk < 10; ++chunk) {
    for (int v = 0; v < 20; ++v) {
      h.Ask(Key("vol_" + std::to_string(v), 7));
      last["vol_" + std::to_string(v) + "_7"] = h.Now();
      h.Advance(90ms);
    }
  }
  EXPECT_TRUE(h.Ran().empty()) << "refreshed during the burst: " << h.Ran().front().doc;
  h.Advance(60s);
  // One each, a debounce after its volume's last request.
  std::map<std::string, double> ran;
  for (const auto& r : h.Ran()) {
    EXPECT_TRUE(ran.emplace(r.doc, r.at).second) << "refreshed twice: " << r.doc;
  }
  ASSERT_EQ(ran.size(), last.size());
  for (const auto& [doc, at] : last) EXPECT_NEAR(ran[doc], at + 2, 1e-6) << doc;
}

TEST(RefreshScheduler, DebounceCases) {
  struct Ask {
    double at;  // seconds
    const char* volume;
    std::uint32_t scannerRun;
  };
  struct Case {
    const char* name;
    std::vector<Ask> asks;
    std::multiset<std::string> want;  // after everything is due
  };
  const Case cases[] = {
      {"a burst of one run ends in one refresh",
       {{0, "vol_42", 7}, {1, "vol_42", 7}, {2.5, "vol_42", 7}, {4, "vol_42", 7}},
       {"vol_42_7"}},
      // The fault this pins: a chunk of run 8 within the debounce cancelled
      // run 7's last refresh, so run 7's summary was never recounted.
      {"runs 7 and 8 of one volume within the debounce are both refreshed",
       {{0, "vol_42", 7}, {0.5, "vol_42", 8}},
       {"vol_42_7", "vol_42_8"}},
      {"another volume in between does not end the debounce",
       {{0, "vol_42", 1}, {0.5, "vol_7", 2}, {1, "vol_42", 1}},
       {"vol_42_1", "vol_7_2"}},
      {"a request after the refresh gets a refresh of its own",
       {{0, "vol_1", 1}, {3, "vol_1", 1}},
       {"vol_1_1", "vol_1_1"}},
  };
  for (const auto& c : cases) {
    Harness h;
    double t = 0;
    for (const auto& a : c.asks) {
      h.Advance(
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.at - t)));
      t = a.at;
      h.Ask(Key(a.volume, a.scannerRun));
    }
    h.Advance(10s);
    auto docs = h.Docs();
    EXPECT_EQ(std::multiset<std::string>(docs.begin(), docs.end()), c.want) << c.name;
  }
}

// ---- the visibility pass -------------------------------------------------------

// One pass per debounce window, whatever volumes asked: a pass a debounce
// after the first request no pass covers yet, covering every request up to
// the latest; none while nothing is asked.
TEST(RefreshScheduler, OneVisibilityPassPerDebounceWindow) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, const char*>> asks;  // at, volume
    std::vector<std::pair<double, double>> want;       // pass at, covering up to
  };
  const Case cases[] = {
      {"one request: one pass, when its recount falls due", {{0, "vol_1"}}, {{2, 0}}},
      {"volumes asking within a window share its pass",
       {{0, "vol_1"}, {0.5, "vol_2"}, {1.5, "vol_3"}},
       {{2, 1.5}}},
      // 20 volumes streaming, one chunk each 0.3 s for 6 s: a pass every
      // debounce while they write, the last one a debounce after the first
      // request it covers, not a debounce after the last of the stream.
      {"a stream gets a pass every debounce",
       [] {
         std::vector<std::pair<double, const char*>> v;
         static const char* const kVols[] = {"vol_a", "vol_b", "vol_c", "vol_d"};
         for (int i = 0; i < 20; ++i) v.emplace_back(0.3 * i, kVols[i % 4]);
         return v;
       }(),
       {{2, 1.8}, {4.1, 3.9}, {6.2, 5.7}}},
      {"requests far apart: a pass each", {{0, "vol_1"}, {5, "vol_1"}}, {{2, 0}, {7, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({}, true, /*passes=*/true);
    double t = 0;
    for (const auto& [at, volume] : c.asks) {
      h.Advance(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at - t)));
      t = at;
      h.Ask(Key(volume, 1));
    }
    h.Advance(20s);
    ASSERT_EQ(h.Passes().size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_NEAR(h.Passes()[i].at, c.want[i].first, 1e-6) << "pass " << i;
      EXPECT_NEAR(h.Passes()[i].latest, c.want[i].second, 1e-6) << "pass " << i;
    }
  }
}

// A pass is handed to the workers ahead of the recounts due with it (they
// then find its refresh under way and share it); one that fails is due
// again a debounce later, and at most one is in the pool at a time.
TEST(RefreshScheduler, APassGoesFirstAndAFailedOneComesBack) {
  Harness h({}, true, /*passes=*/true);
  h.Ask(Key("vol_1", 1));
  h.Advance(2s, /*run=*/false);
  ASSERT_EQ(h.Queued(), 2u) << "the pass and the recount";
  h.RunQueued();
  ASSERT_EQ(h.Passes().size(), 1u);
  ASSERT_EQ(h.Ran().size(), 1u);

  // One failing is due again a debounce later, covering what it was to.
  h.FailPasses(1);
  h.Ask(Key("vol_2", 1));  // at 2
  h.Advance(2s);
  ASSERT_EQ(h.Passes().size(), 2u);
  h.Advance(1900ms);
  EXPECT_EQ(h.Passes().size(), 2u);
  h.Advance(100ms);
  ASSERT_EQ(h.Passes().size(), 3u);
  EXPECT_NEAR(h.Passes()[2].at, 6, 1e-6);
  EXPECT_NEAR(h.Passes()[2].latest, 2, 1e-6);

  // One pass in the pool at a time: one due meanwhile waits for it, then
  // goes at once, covering the later request.
  h.Ask(Key("vol_3", 1));  // at 6
  h.Advance(2s, /*run=*/false);
  h.Ask(Key("vol_4", 1));  // at 8
  h.Advance(3s, /*run=*/false);
  EXPECT_EQ(h.Passes().size(), 3u);
  h.RunQueued();
  ASSERT_EQ(h.Passes().size(), 5u);
  EXPECT_NEAR(h.Passes()[3].latest, 6, 1e-6);
  EXPECT_NEAR(h.Passes()[4].latest, 8, 1e-6);
  h.Advance(20s);
  EXPECT_EQ(h.Passes().size(), 5u) << "nothing asked since";
}

// Without a searchable function (the default) nothing but recounts runs.
TEST(RefreshScheduler, NoPassesWithoutASearchableFunction) {
  Harness h;
  h.Ask(Key("vol_1", 1));
  h.Advance(2s, /*run=*/false);
  EXPECT_EQ(h.Queued(), 1u);
}

TEST(RefreshScheduler, TheLatestRequestsRunIDIsWritten) {
  Harness h;
  h.Ask(Key("vol_3", 9, 1));
  h.Ask(Key("vol_3", 9, 4));
  h.Advance(3s);
  ASSERT_EQ(h.Ran().size(), 1u);
  EXPECT_EQ(h.Ran()[0].runID, 4u);
}

TEST(RefreshScheduler, ALongStreamIsRefreshedAtLeastEveryMaxDelay) {
  Harness h;
  // One request a second for 100 s: the debounce alone would never end.
  for (int i = 0; i < 100; ++i) {
    h.Ask(Key("vol_5", 1));
    h.Advance(1s);
  }
  h.Advance(5s);
  std::vector<double> at;
  for (const auto& r : h.Ran()) at.push_back(r.at);
  ASSERT_EQ(at.size(), 4u);  // at 30, 60 and 90 s, and after the last request
  EXPECT_DOUBLE_EQ(at[0], 30);
  EXPECT_DOUBLE_EQ(at[1], 60);
  EXPECT_DOUBLE_EQ(at[2], 90);
  EXPECT_DOUBLE_EQ(at[3], 101);
}

// ---- completions ------------------------------------------------------------------

TEST(RefreshScheduler, DoneRunsAfterARefreshThatStartedAfterTheRequest) {
  Harness h;
  h.Ask(Key("vol_1", 1), "first");
  h.Advance(2s, /*run=*/false);  // handed to the pool, which is busy
  ASSERT_EQ(h.Queued(), 1u);
  // Arrives while the refresh still waits in the pool: it is covered.
  h.Ask(Key("vol_1", 1), "queued");
  // Arrives while the refresh runs: that refresh may have counted before
  // this chunk was written, so it does not cover it.
  h.During([&] { h.Ask(Key("vol_1", 1), "during"); });
  h.RunQueued();
  EXPECT_EQ(h.Ran().size(), 1u);
  EXPECT_EQ(h.Done("first"), 1);
  EXPECT_EQ(h.Done("queued"), 1);
  EXPECT_EQ(h.Done("during"), 0);
  h.Advance(2s);
  EXPECT_EQ(h.Ran().size(), 2u);
  EXPECT_EQ(h.Done("during"), 1);
  EXPECT_EQ(h.Done("first"), 1);
}

TEST(RefreshScheduler, OneRefreshOfADocumentAtATime) {
  Harness h;
  h.Ask(Key("vol_1", 1));
  h.Advance(2s, /*run=*/false);
  // A request while the refresh runs falls due before it ends: nothing more
  // of that document is handed over meanwhile.
  h.During([&] {
    h.Ask(Key("vol_1", 1));
    h.Move(5s);
    h.S().Tick();
  });
  h.RunQueued();  // the first finishes; the second is handed over at once
  EXPECT_EQ(h.Ran().size(), 2u);
  EXPECT_DOUBLE_EQ(h.Ran()[1].at, 7);
}

// ---- failures ------------------------------------------------------------------

TEST(RefreshScheduler, FailedRefreshesAreRetried) {
  pipeline::RefreshBackoff b;
  b.transientFirst = 1s;
  b.transientMax = 4s;
  b.longFailure = 60s;
  struct Case {
    const char* name;
    std::vector<RefreshResult> failures;  // outcomes before the refresh is written
    std::vector<double> want;             // times of the attempts
    int failingLines;                     // error lines about the failure (first, long)
  };
  using R = RefreshResult;
  const Case cases[] = {
      {"transient, then written", {R::kTransient, R::kTransient}, {2, 3, 5}, 1},
      {"transient, backoff capped",
       {R::kTransient, R::kTransient, R::kTransient, R::kTransient, R::kTransient},
       {2, 3, 5, 9, 13, 17},
       1},
      // 2, 3, 5, 9, then every 4 s: the attempt at 65 s has failed for 63 s.
      {"transient for longer than the long failure: said once more",
       std::vector<R>(20, R::kTransient),
       {2, 3, 5, 9, 13, 17, 21, 25, 29, 33, 37, 41, 45, 49, 53, 57, 61, 65, 69, 73, 77},
       2},
      {"no full run: completed at once, not retried", {R::kNoFullRun}, {2}, 0},
      {"permanent: not retried", {R::kPermanent}, {2}, 0},
      {"transient, then no full run", {R::kTransient, R::kNoFullRun}, {2, 3}, 1},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    Harness h(b);
    for (auto f : c.failures) h.Fail({f});
    h.Ask(Key("vol_9", 3), "chunk");
    h.Advance(300s);
    std::vector<double> at;
    for (const auto& r : h.Ran()) at.push_back(r.at);
    EXPECT_EQ(at, c.want) << c.name;
    // The request's completion runs once, after the last attempt.
    EXPECT_EQ(h.Done("chunk"), 1) << c.name;
    EXPECT_DOUBLE_EQ(h.DoneAt("chunk"), c.want.back()) << c.name;
    const int failing = log.CountPrefix("Refresh of vol_9_3 failed, trying again") +
                        log.CountPrefix("Refresh of vol_9_3 has been failing for");
    EXPECT_EQ(failing, c.failingLines) << c.name << "\n" << log.Text();
    const bool transient = !c.failures.empty() && c.failures.front() == R::kTransient;
    EXPECT_EQ(log.CountPrefix("Refresh of vol_9_3 recovered after"), transient ? 1 : 0)
        << c.name << "\n"
        << log.Text();
    EXPECT_EQ(log.HasPrefix("info", "Refresh of vol_9_3 recovered after"), transient)
        << c.name << ": a recovery is logged at info";
    // What the refresh said is logged once when it settles that way.
    const bool settledFailed = c.failures.size() == c.want.size();
    EXPECT_EQ(log.CountContaining("store said no") > 0, transient || settledFailed)
        << c.name << "\n"
        << log.Text();
  }
}

TEST(RefreshScheduler, RequestsDuringABackoffWaitForTheRetry) {
  Harness h;
  h.Fail({RefreshResult::kTransient, RefreshResult::kTransient, RefreshResult::kTransient});
  h.Ask(Key("vol_2", 1), "a");
  h.Advance(2s);  // fails; next try 1 s later
  h.Ask(Key("vol_2", 1), "b");
  h.Advance(2s);  // b's debounce (not the earlier retry) sets the time
  ASSERT_EQ(h.Ran().size(), 2u);
  EXPECT_DOUBLE_EQ(h.Ran()[1].at, 4);
  h.Advance(20s);
  EXPECT_EQ(h.Done("a"), 1);
  EXPECT_EQ(h.Done("b"), 1);
  EXPECT_EQ(h.Ran().size(), 4u);
}

TEST(RefreshScheduler, ARefusedHandOverIsTriedAgain) {
  Harness h({}, /*acceptTasks=*/false);
  h.Ask(Key("vol_4", 1), "x");
  h.Advance(5s);
  EXPECT_TRUE(h.Ran().empty());
  h.Accept(true);
  h.Advance(2s);
  EXPECT_EQ(h.Docs(), std::vector<std::string>{"vol_4_1"});
  EXPECT_EQ(h.Done("x"), 1);
}

// The fault this pins: after its attempts a transiently failing refresh
// counted as done, so the chunks it held were committed and the last chunk
// of a run, with no successor to ask again, left the summary wrong for good.
TEST(RefreshScheduler, ATransientFailureNeverCompletesItsRequests) {
  Harness h;  // the service's backoff
  h.FailTimes(RefreshResult::kTransient, 30);
  h.Ask(Key("vol_9", 3), "last chunk");
  h.Advance(20min);
  ASSERT_EQ(h.Ran().size(), 31u) << "stopped trying before the store recovered";
  // Completed exactly once, by the attempt that succeeded.
  EXPECT_EQ(h.Done("last chunk"), 1);
  EXPECT_DOUBLE_EQ(h.DoneAt("last chunk"), h.Ran().back().at);
  // The pauses grow to the cap and stay there.
  for (std::size_t i = 1; i < h.Ran().size(); ++i) {
    const double pause = h.Ran()[i].at - h.Ran()[i - 1].at;
    EXPECT_LE(pause, 30.0 + 1e-9) << "attempt " << i;
    if (i >= 7) {
      EXPECT_DOUBLE_EQ(pause, 30.0) << "attempt " << i;
    }
  }
}

// The fault this pins: a refresh that found no full run held its chunks
// (and every later offset of their partition) through a minute of retries.
TEST(RefreshScheduler, NoFullRunCompletesAtOnceAndIsNotRetried) {
  Harness h;
  h.FailTimes(RefreshResult::kNoFullRun, 10);
  h.Ask(Key("vol_9", 3), "chunk");
  h.Advance(2s);
  EXPECT_EQ(h.Done("chunk"), 1);
  EXPECT_DOUBLE_EQ(h.DoneAt("chunk"), 2);
  h.Advance(10min);
  EXPECT_EQ(h.Ran().size(), 1u) << "retried a refresh that had nothing to write";
}

// Whatever the refresh, the hand-over or a completion throws stays inside
// the scheduler: the refresh counts as failed for a passing reason and the
// scheduler keeps serving.
TEST(RefreshScheduler, ExceptionsAreFailuresOfThatRefresh) {
  struct Case {
    const char* name;
    int refreshThrows, submitThrows;
    bool throwingCompletion;
    std::size_t wantRefreshes;  // attempts until the request completes
  };
  const Case cases[] = {
      {"the refresh throws twice", 2, 0, false, 3},
      {"handing it to the pool throws", 0, 1, false, 1},
      {"another request's completion throws", 0, 0, true, 1},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    Harness h;
    h.ThrowInRefresh(c.refreshThrows);
    h.ThrowInSubmit(c.submitThrows);
    if (c.throwingCompletion) h.AskThrowing(Key("vol_8", 1));
    h.Ask(Key("vol_8", 1), "chunk");
    EXPECT_NO_THROW(h.Advance(60s)) << c.name;
    EXPECT_EQ(h.Ran().size(), c.wantRefreshes) << c.name;
    EXPECT_EQ(h.Done("chunk"), 1) << c.name;
    // Still serving afterwards.
    h.Ask(Key("vol_8", 1), "later");
    EXPECT_NO_THROW(h.Advance(5s)) << c.name;
    EXPECT_EQ(h.Done("later"), 1) << c.name;
    EXPECT_GE(log.CountContaining("blew up"), 1u) << c.name << ": not logged\n" << log.Text();
  }
}

// ---- hand-overs -------------------------------------------------------------------

// The fault these pin: a member kept recounting the volumes of partitions
// handed to another member, so two members wrote one summary and an old
// owner's recount could land after the new owner's.
TEST(RefreshScheduler, AHandOverDropsThePartitionsRequests) {
  using R = RefreshResult;
  struct Ask {
    double at;
    const char* volume;
    std::int32_t partition;
    const char* name;
    std::uint32_t runID = 1;
  };
  enum class When { kWaiting, kQueued, kRunning };
  struct Case {
    const char* name;
    std::vector<Ask> asks;
    When when;  // the state of the first summary's refresh at the hand-over
    std::vector<std::int32_t> handed;
    std::vector<R> outcomes;                 // of the refreshes, in order (default: written)
    std::vector<std::string> wantRefreshes;  // in order
    std::set<std::string> wantDone;          // completions that ran
    std::uint32_t wantLastRunID = 1;         // written by the last refresh
  };
  const Case cases[] = {
      {"a waiting request of the partition goes",
       {{0, "vol_1", 1, "p1"}},
       When::kWaiting,
       {1},
       {},
       {},
       {}},
      {"another partition's request of the same summary stays, with its deadline",
       {{0, "vol_1", 1, "p1"}, {1, "vol_1", 2, "p2"}},
       When::kWaiting,
       {1},
       {},
       {"vol_1_1"},
       {"p2"}},
      {"other summaries and partitions are untouched",
       {{0, "vol_1", 1, "p1"}, {0, "vol_2", 2, "p2"}, {0.5, "vol_3", 0, "p0"}},
       When::kWaiting,
       {1},
       {},
       {"vol_2_1", "vol_3_1"},
       {"p2", "p0"}},
      {"several partitions at once",
       {{0, "vol_1", 1, "p1"}, {0, "vol_1", 2, "p2"}, {0, "vol_1", 3, "p3"}},
       When::kWaiting,
       {1, 3},
       {},
       {"vol_1_1"},
       {"p2"}},
      {"the run id written is the latest of the requests that stay",
       {{0, "vol_1", 2, "p2", 3}, {1, "vol_1", 1, "p1", 4}},
       When::kWaiting,
       {1},
       {},
       {"vol_1_1"},
       {"p2"},
       3},
      {"a refresh queued in the pool for the partition's requests alone does not run",
       {{0, "vol_1", 1, "p1"}},
       When::kQueued,
       {1},
       {},
       {},
       {}},
      {"a queued refresh still runs for the requests of other partitions",
       {{0, "vol_1", 1, "p1"}, {0.5, "vol_1", 2, "p2"}},
       When::kQueued,
       {1},
       {},
       {"vol_1_1"},
       {"p2"}},
      {"a running refresh finishes but completes nothing of the partition",
       {{0, "vol_1", 1, "p1"}, {0.5, "vol_1", 2, "p2"}},
       When::kRunning,
       {1},
       {},
       {"vol_1_1"},
       {"p2"}},
      {"a running refresh that fails is not tried again for the partition",
       {{0, "vol_1", 1, "p1"}},
       When::kRunning,
       {1},
       {R::kTransient},
       {"vol_1_1"},
       {}},
      {"a running refresh that fails is tried again for the others",
       {{0, "vol_1", 1, "p1"}, {0.5, "vol_1", 2, "p2"}},
       When::kRunning,
       {1},
       {R::kTransient},
       {"vol_1_1", "vol_1_1"},
       {"p2"}},
      {"a partition nobody asked for changes nothing",
       {{0, "vol_1", 1, "p1"}},
       When::kWaiting,
       {7},
       {},
       {"vol_1_1"},
       {"p1"}},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    Harness h;
    for (R r : c.outcomes) h.Fail({r});
    double t = 0;
    for (const auto& a : c.asks) {
      h.Advance(
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.at - t)),
          /*run=*/false);
      t = a.at;
      h.AskFrom(Key(a.volume, 1, a.runID), a.name, a.partition);
    }
    std::size_t dropped = 0;
    switch (c.when) {
      case When::kWaiting: dropped = h.S().HandOver(c.handed); break;
      case When::kQueued:
        h.Advance(2s, /*run=*/false);  // due: handed to the pool, which is busy
        ASSERT_GE(h.Queued(), 1u) << c.name;
        dropped = h.S().HandOver(c.handed);
        break;
      case When::kRunning:
        h.Advance(2s, /*run=*/false);
        h.During([&] { dropped = h.S().HandOver(c.handed); });
        h.RunQueued();
        break;
    }
    h.Advance(5min);
    EXPECT_EQ(h.Docs(), c.wantRefreshes) << c.name;
    std::set<std::string> done;
    for (const auto& a : c.asks) {
      EXPECT_LE(h.Done(a.name), 1) << c.name << ": " << a.name;
      if (h.Done(a.name) > 0) done.insert(a.name);
    }
    EXPECT_EQ(done, c.wantDone) << c.name;
    std::size_t wantDropped = 0;
    for (const auto& a : c.asks) {
      if (std::find(c.handed.begin(), c.handed.end(), a.partition) != c.handed.end()) ++wantDropped;
    }
    EXPECT_EQ(dropped, wantDropped) << c.name;
    if (!h.Ran().empty()) {
      EXPECT_EQ(h.Ran().back().runID, c.wantLastRunID) << c.name;
    }
    EXPECT_EQ(h.S().Snapshot().waiting, 0u) << c.name;
    EXPECT_EQ(h.S().Snapshot().running, 0u) << c.name << ": an entry was left behind";
  }
}

// A request made after the hand-over, by an event whose tenure ended while
// its attempt was under way, is ignored; once the partition comes back, its
// new events' requests are served as before.
TEST(RefreshScheduler, AfterAHandOverOnlyTheNewTenuresRequestsCount) {
  struct Case {
    const char* name;
    bool staleAsks;  // the old tenure's event asks after the hand-over
    bool freshAsks;  // an event of the partition's next tenure here asks
    std::vector<std::string> wantRefreshes;
    std::set<std::string> wantDone;
  };
  const Case cases[] = {
      {"the old tenure's late request is ignored", true, false, {}, {}},
      {"the partition came back: its new events are served", false, true, {"vol_1_1"}, {"fresh"}},
      {"both: one refresh, for the new one only", true, true, {"vol_1_1"}, {"fresh"}},
  };
  for (const auto& c : cases) {
    Harness h;
    std::stop_source oldTenure;  // the cancel of the old tenure's attempt
    h.AskFrom(Key("vol_1", 1), "before", 4, oldTenure.get_token());
    h.Advance(1s);
    // The hand-over ends: the attempt under way is cancelled, then the
    // partition's requests go.
    oldTenure.request_stop();
    EXPECT_EQ(h.S().HandOver({4}), 1u) << c.name;
    if (c.staleAsks) h.AskFrom(Key("vol_1", 1), "stale", 4, oldTenure.get_token());
    if (c.freshAsks) h.AskFrom(Key("vol_1", 1), "fresh", 4, std::stop_source().get_token());
    h.Advance(5min);
    EXPECT_EQ(h.Docs(), c.wantRefreshes) << c.name;
    std::set<std::string> done;
    for (const char* n : {"before", "stale", "fresh"}) {
      if (h.Done(n) > 0) done.insert(n);
    }
    EXPECT_EQ(done, c.wantDone) << c.name;
  }
}

// ---- stop and crash -------------------------------------------------------------

// What the delivery side does with completions: a chunk's offset counts as
// finished only once its refresh has run; what is not finished is consumed
// again after a restart.
struct Tracker {
  std::set<int> finished;
  std::vector<int> Unfinished(int chunks) const {
    std::vector<int> v;
    for (int i = 0; i < chunks; ++i) {
      if (!finished.count(i)) v.push_back(i);
    }
    return v;
  }
};

TEST(RefreshScheduler, PendingRefreshesComeBackAfterACrash) {
  Tracker tracker;
  std::vector<std::string> refreshed;
  auto make = [&] {
    RefreshScheduler::Deps d;
    d.refresh = [&](const VolMetadataUpdate& u, auto) {
      refreshed.push_back(u.ID + "_" + std::to_string(u.ScannerRunID));
      return RefreshOutcome{};
    };
    d.submit = [](std::function<void()> fn) {
      fn();
      return true;
    };
    d.timerThread = false;
    return d;
  };
  auto now = Clock::time_point{} + 1000h;
  {
    auto d = make();
    d.now = [&] { return now; };
    RefreshScheduler s(std::move(d));
    for (int chunk = 0; chunk < 6; ++chunk) {
      // Chunks 0-2 of vol_1, then 3-5 of vol_2 just before the crash.
      s.Request(Key(chunk < 3 ? "vol_1" : "vol_2", 5),
                [&tracker, chunk] { tracker.finished.insert(chunk); });
      now += chunk == 2 ? 3s : 100ms;
      s.Tick();
    }
    ASSERT_EQ(refreshed, std::vector<std::string>{"vol_1_5"});
    s.Stop();  // the crash: vol_2's refresh was still waiting
    now += 10s;
    s.Tick();
  }
  EXPECT_EQ(refreshed, std::vector<std::string>{"vol_1_5"});
  const auto again = tracker.Unfinished(6);
  ASSERT_EQ(again, (std::vector<int>{3, 4, 5}));
  // The restarted service consumes the unfinished chunks again.
  {
    auto d = make();
    d.now = [&] { return now; };
    RefreshScheduler s(std::move(d));
    for (int chunk : again)
      s.Request(Key("vol_2", 5), [&, chunk] { tracker.finished.insert(chunk); });
    now += 3s;
    s.Tick();
  }
  EXPECT_EQ(refreshed, (std::vector<std::string>{"vol_1_5", "vol_2_5"}));
  EXPECT_TRUE(tracker.Unfinished(6).empty());
}

TEST(RefreshScheduler, ARefreshRunningAtTheStopCallsNoDone) {
  Harness h;
  h.Ask(Key("vol_1", 1), "a");
  h.Advance(2s, /*run=*/false);
  h.S().Stop();
  h.S().Stop();  // a second stop is harmless
  h.RunQueued();
  EXPECT_EQ(h.Done("a"), 0);
  h.Ask(Key("vol_1", 1), "b");  // after the stop: dropped
  h.Advance(5s);
  EXPECT_EQ(h.Done("b"), 0);
  EXPECT_TRUE(h.Ran().empty());
}

// ---- the timer thread ---------------------------------------------------------------

// With its own timer thread and the real clock: due refreshes reach the
// workers by themselves, and the thread that asked never waits.
TEST(RefreshSchedulerTimer, HandsDueRefreshesToTheWorkers) {
  std::mutex mu;
  std::vector<std::string> refreshed;
  std::vector<std::jthread> workers;
  std::promise<void> bothDone;
  int done = 0;
  {
    RefreshScheduler::Deps d;
    d.settings.debounce = 20ms;
    d.refresh = [&](const VolMetadataUpdate& u, auto) {
      std::lock_guard lk(mu);
      refreshed.push_back(u.ID);
      return RefreshOutcome{};
    };
    d.submit = [&](std::function<void()> fn) {
      std::lock_guard lk(mu);
      workers.emplace_back(std::move(fn));
      return true;
    };
    RefreshScheduler s(std::move(d));
    auto onDone = [&] {
      std::lock_guard lk(mu);
      if (++done == 2) bothDone.set_value();
    };
    s.Request(Key("vol_a", 1), onDone);
    s.Request(Key("vol_b", 1), onDone);
    ASSERT_EQ(bothDone.get_future().wait_for(30s), std::future_status::ready);
    s.Stop();
  }
  std::lock_guard lk(mu);
  std::sort(refreshed.begin(), refreshed.end());
  EXPECT_EQ(refreshed, (std::vector<std::string>{"vol_a", "vol_b"}));
  for (auto& w : workers) w.join();
}

// The fault this pins: an exception on the timer thread ended the process.
// Here the clock throws once on that thread; the timer keeps handing over.
TEST(RefreshSchedulerTimer, AThrowingPassDoesNotEndTheTimer) {
  testsupport::LogCapture log;
  std::mutex mu;
  std::vector<std::jthread> workers;
  std::promise<void> done;
  const auto asker = std::this_thread::get_id();
  std::atomic<bool> thrown{false};
  {
    RefreshScheduler::Deps d;
    d.settings.debounce = 20ms;
    d.backoff.transientFirst = 10ms;
    d.now = [&] {
      if (std::this_thread::get_id() != asker && !thrown.exchange(true)) {
        throw std::runtime_error("clock blew up");
      }
      return Clock::now();
    };
    d.refresh = [](const VolMetadataUpdate&, auto) { return RefreshOutcome{}; };
    d.submit = [&](std::function<void()> fn) {
      std::lock_guard lk(mu);
      workers.emplace_back(std::move(fn));
      return true;
    };
    RefreshScheduler s(std::move(d));
    s.Request(Key("vol_a", 1), [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    s.Stop();
  }
  EXPECT_TRUE(thrown.load());
  EXPECT_GE(log.CountContaining("clock blew up"), 1u) << log.Text();
  std::lock_guard lk(mu);
  for (auto& w : workers) w.join();
}

// ---- policy -----------------------------------------------------------------------

TEST(RefreshPolicy, StoreFailureClasses) {
  auto status = [](int code, std::string type = {}) -> errors::Err {
    return std::make_shared<const search_store::UnsuccessfulStatusCodeError>(code, std::move(type));
  };
  struct Case {
    const char* name;
    errors::Err err;
    RefreshResult want;
  };
  const Case cases[] = {
      {"too many requests", status(429), RefreshResult::kTransient},
      {"server error", status(500), RefreshResult::kTransient},
      {"unavailable", status(503), RefreshResult::kTransient},
      {"bad request", status(400), RefreshResult::kPermanent},
      // Retried as an event's write is: the index is being created or recreated.
      {"index missing", status(404), RefreshResult::kTransient},
      // The store's error type counts, as it does for events.
      {"read-only block", status(403, "cluster_block_exception"), RefreshResult::kTransient},
      {"closed index", status(400, "index_closed_exception"), RefreshResult::kTransient},
      {"wrapped block",
       errors::New(errors::ErrOSAccessFailed, "outer", status(403, "cluster_block_exception")),
       RefreshResult::kTransient},
      {"no answer", errors::Plain("connection refused"), RefreshResult::kTransient},
      {"wrapped status",
       errors::New(errors::ErrOSAccessFailed, "outer",
                   errors::New(errors::ErrOSUpdateFailed, "inner", status(400))),
       RefreshResult::kPermanent},
      {"wrapped no answer",
       errors::New(errors::ErrOSAccessFailed, "outer", errors::Plain("time-out")),
       RefreshResult::kTransient},
  };
  for (const auto& c : cases) EXPECT_EQ(pipeline::ClassifyStoreFailure(c.err), c.want) << c.name;
}

TEST(RefreshPolicy, SettingsFromTheEnvironment) {
  struct Case {
    const char* debounce;
    const char* maxDelay;
    std::chrono::nanoseconds wantDebounce, wantMaxDelay;
  };
  const Case cases[] = {
      {nullptr, nullptr, 2s, 30s}, {"0.5", "10", 500ms, 10s}, {"", "0", 2s, 30s},
      {"-1", "x", 2s, 30s},        {"3s", "1e9", 2s, 30s},
  };
  for (const auto& c : cases) {
    auto s = pipeline::RefreshSettings::From([&c](const char* name) -> const char* {
      const std::string_view n(name);
      if (n == "AGGREGATOR_REFRESH_DEBOUNCE") return c.debounce;
      if (n == "AGGREGATOR_REFRESH_MAX_DELAY") return c.maxDelay;
      return nullptr;
    });
    EXPECT_EQ(s.debounce, c.wantDebounce) << (c.debounce ? c.debounce : "unset");
    EXPECT_EQ(s.maxDelay, c.wantMaxDelay) << (c.maxDelay ? c.maxDelay : "unset");
  }
}

}  // namespace
