// The aggregator service: consumes scanner events and keeps the insight
// indices of the search store up to date.
#include <csignal>
#include <cstdlib>
#include <thread>

#include "aggregator/gate.h"
#include "aggregator/service.h"
#include "aggregator/settings.h"
#include "aggrest/aggregation.h"
#include "analytics/analytics.h"
#include "clog/clog.h"
#include "czk/czk.h"
#include "metrics/metrics.h"
#include "mq/mq.h"
#include "mq/producer.h"
#include "tlscipher/process_policy.h"

int main() {
  // Before any thread exists, so that every thread inherits the mask and the
  // stop signals reach only the signal listener.
  aggregator::BlockStopSignals();
  // A peer that hangs up must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any TLS context exists (the first log line already connects to
  // the configuration store): the TLS policy's version range then holds for
  // every connection of the process, the Kafka client's included.
  errors::Err tlsPolicyErr = tlscipher::ApplyTLSPolicyToProcess();

  clog::SetCompName("vorn-aggregator");
  clog::SetLevelSource(czk::LogLevelSource());
  if (tlsPolicyErr) {
    clog::LogFields{clog::mod::AGGREGATOR, clog::op::INIT, tlsPolicyErr}.Errorf(
        "Unable to apply the TLS policy to the process: %v", tlsPolicyErr);
  }

  // The search store client reads its settings from the configuration store.
  analytics::Deps storeDeps = analytics::Deps::Default();
  storeDeps.readParam = [](std::string_view name) { return czk::GetConfigParam(name); };
  storeDeps.storeConfigured = [] { return czk::StoreConfigured(); };
  analytics::BuildOSInstance(std::move(storeDeps));

  const aggregator::Settings settings = aggregator::Settings::FromEnvironment(std::getenv);
  analytics::OSInstance().SetStoreSettings(settings.store);

  aggregator::ServiceHooks hooks;
  hooks.shareStopWait = [](const aggregator::Pause& pause) {
    czk::SetPause(pause);
    analytics::OSInstance().SetPause(pause);
  };
  hooks.initSearchStore = [] { return analytics::OSInstance().Init(); };
  // The event path, built once the pool exists and used by the gate.
  auto aggregation = std::make_shared<std::shared_ptr<aggrest::Aggregation>>();
  // The dead-letter producer, built with the event path; closed at the
  // orderly stop once the pool has stopped.
  auto deadLetters = std::make_shared<std::shared_ptr<mq::Producer>>();
  hooks.setAggregatorPool = [aggregation, deadLetters,
                             settings](const std::shared_ptr<pool::WorkerPool>& p) {
    aggrest::Aggregation::Options options;
    options.refresh = settings.refresh;
    options.maxBytes = settings.maxInflightBytes;
    options.maxUnfinished = settings.maxUnfinished;
    *deadLetters = aggregator::NewDeadLetterProducer(settings);
    options.deadLetter = aggregator::DeadLetter(*deadLetters, settings.consumer.topic);
    *aggregation =
        std::make_shared<aggrest::Aggregation>(analytics::OSInstance(), p, std::move(options));
  };
  // The dead letters still queued get their budget to reach the broker; what
  // is left then is given up (those events were not committed: they come
  // back at the next start).
  hooks.flushOutgoing = [deadLetters] {
    if (*deadLetters) (*deadLetters)->Close(aggregator::kDeadLetterFlush);
  };
  hooks.runGate = [aggregation, settings](const std::shared_ptr<aggcal::CAL>& cal,
                                          aggregator::SignalChannel& signals) -> errors::Err {
    if (!*aggregation) {
      return errors::New(errors::ErrInvalidInput, "the event path was not built", nullptr);
    }
    auto& events = **aggregation;
    auto err = aggregator::startOrStopKafka(
        *cal, signals, aggregator::GateDeps::Default(events.DeliveryEngine(), settings));
    // Order matters: the gate has closed the consumer, so no new event or
    // refresh request arrives; the pool stops after this, so no refresh is
    // handed to a stopped pool. Refresh requests still pending are dropped
    // without their completions running (their chunks were not committed).
    events.Stop();
    // The pool stops next and lets running events finish; a store that does
    // not answer must not hold the stop up: what is still waiting for it
    // then is abandoned (its events are not committed, so they come back).
    std::thread([] {
      std::this_thread::sleep_for(aggregator::kStopGrace);
      analytics::AbortRequests();
    }).detach();
    return err;
  };
  hooks.readiness = [](const aggcal::CAL& cal) -> aggregator::Readiness {
    if (errors::Err down = analytics::OSInstance().LastVerdict()) {
      return {false, "search store down: " + errors::Text(down)};
    }
    auto consumer = cal.GetAggConsumer();
    if (!consumer || !consumer->Consuming()) return {false, "consumer not started"};
    return {true, "consuming"};
  };
  hooks.configStoreReachable = [] { return czk::StoreReachable(); };
  metrics::Registry().GaugeFunc(
      "search_store_up", "1 while a host of the search store answered the last probe, else 0", {},
      [] {
        auto& os = analytics::OSInstance();
        return !os.Host().empty() && os.LastVerdict() == nullptr ? 1.0 : 0.0;
      });
  return aggregator::RunService(settings.service, hooks);
}
