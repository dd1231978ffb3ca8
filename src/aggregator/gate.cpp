#include "aggregator/gate.h"

#include <cstdlib>
#include <string>

#include "aggrest/dispatch.h"
#include "aggrest/indices.h"
#include "analytics/analytics.h"
#include "clog/clog.h"

namespace aggregator {
namespace {

std::chrono::nanoseconds PeriodFromEnv() {
  const char* v = std::getenv("AGGREGATOR_GATE_PERIOD");
  if (v == nullptr || *v == '\0') return kGatePeriod;
  char* end = nullptr;
  double secs = std::strtod(v, &end);
  if (end == v || *end != '\0' || !(secs > 0) || secs > 3600) return kGatePeriod;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1e9));
}

void CloseConsumer(aggcal::CAL& cal) {
  // Closing a consumer fails only in ways nobody can act on here; consumption
  // counts as off either way.
  if (auto c = cal.GetAggConsumer()) c->Close();
}

}  // namespace

GateDeps GateDeps::Default() {
  GateDeps d;
  d.storeHealth = [] { return analytics::OSInstance().SetOSURIHost(); };
  d.createIndices = [] { return aggrest::CreateIndices(analytics::OSInstance()); };
  d.newConsumer = [](const mq::ClientSetup::Sleeper& pause) {
    mq::ClientSetup setup;
    setup.sleep = pause;
    return mq::NewConsumer(std::string(kTopic),
                           {mq::ManageOffset(std::string(kGroup)), mq::Manual(), mq::Oldest()},
                           setup);
  };
  d.period = PeriodFromEnv();
  return d;
}

errors::Err startOrStopKafka(aggcal::CAL& cal, SignalChannel& signals, const GateDeps& deps) {
  const clog::LogFields lf{clog::mod::AGGREGATOR, clog::op::READ};
  using Clock = std::chrono::steady_clock;
  bool indicesReady = false;
  bool consumptionOff = true;
  auto nextTick = Clock::now() + deps.period;

  for (;;) {
    auto wait = nextTick - Clock::now();
    if (auto sig =
            signals.ReceiveFor(wait < Clock::duration::zero() ? Clock::duration::zero() : wait)) {
      if (!consumptionOff) {
        CloseConsumer(cal);
        lf.Debug("Turning off kafka");
      }
      lf.Debug("Exiting from kafka routine");
      return nullptr;
    }
    if (Clock::now() < nextTick) continue;  // woken early: wait for the rest
    // Like a ticker: a check that overran the period is followed by one check
    // at once; the ticks that fell due meanwhile are dropped.
    nextTick += deps.period;
    if (auto now = Clock::now(); nextTick < now) {
      while (nextTick + deps.period <= now) nextTick += deps.period;
    }

    errors::Err down = deps.storeHealth();
    if (down) {
      lf.Errorf("open search is down! : %s", down);
      if (!consumptionOff) {
        CloseConsumer(cal);
        lf.Debug("Turning off kafka");
      }
    } else {
      if (!indicesReady) {
        if (auto err = deps.createIndices()) {
          clog::LogFields{clog::mod::ELASTICSEARCH, clog::op::INIT}.Errorf(
              "Error while creating open search indices %v", err);
          return err;
        }
      }
      if (consumptionOff) {
        lf.Debug("open search is up, Turning on kafka");
        auto res = deps.newConsumer(
            [&signals](std::chrono::milliseconds d) { return signals.SleepFor(d); });
        // Stored also when partly built, so that the stop path sees it.
        cal.SetAggConsumer(res.consumer);
        errors::Err err = res.err;
        if (!err && res.consumer) {
          // The handler holds its consumer weakly: the consumer owns it.
          err = res.consumer->Handle(
              [&cal, self = std::weak_ptr<mq::Consumer>(res.consumer)](const mq::Message& m) {
                return HandleEvent(cal, m, self.lock());
              });
        } else if (!err) {
          err = errors::Plain("no consumer");
        }
        if (err && signals.StopRequested()) {
          // The start was given up for the stop: not a failure. The signal
          // still waits in the channel; the next wait takes it.
          if (res.consumer) res.consumer->Close();
          lf.Debug("Consumer start abandoned for a stop request");
          continue;
        }
        if (err) {
          clog::LogFields{clog::mod::AGGREGATOR, clog::op::INIT, err}.Errorf(
              "VORN-Aggregator:Error while consuming the Message Queue data: %s\nAggregator: "
              "Going down",
              err);
          // A partly built consumer holds broker connections: release them.
          if (res.consumer) res.consumer->Close();
          return err;
        }
      }
      indicesReady = true;
    }
    consumptionOff = down != nullptr;
  }
}

errors::Err HandleEvent(aggcal::CAL& cal, const mq::Message& message) {
  return HandleEvent(cal, message, cal.GetAggConsumer());
}

errors::Err HandleEvent(aggcal::CAL& cal, const mq::Message& message,
                        std::shared_ptr<mq::Consumer> consumer) {
  auto task =
      aggrest::ConstructAggTask(message.Key, message.Value, std::move(consumer), message.Offset);
  cal.AggregatorBrokers->AddTask(std::move(task));  // a refusal is logged by the pool
  clog::LogFields{clog::mod::AGGREST, clog::op::HANDLER}.Debugf(
      "Added %s request to aggregator pool for processing", message.Key);
  return nullptr;
}

}  // namespace aggregator
