// The aggregator service: consumes scanner events and keeps the insight
// indices of the search store up to date.
#include <csignal>

#include "aggregator/gate.h"
#include "aggregator/service.h"
#include "aggrest/handlers.h"
#include "aggrest/refresh_scheduler.h"
#include "analytics/analytics.h"
#include "clog/clog.h"
#include "czk/czk.h"
#include "mq/mq.h"

int main() {
  // Before any thread exists, so that every thread inherits the mask and the
  // stop signals reach only the signal listener.
  aggregator::BlockStopSignals();
  // A peer that hangs up must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any TLS context exists (the first log line already connects to
  // the configuration store): the TLS policy's version range then holds for
  // every connection of the process, the Kafka client's included.
  errors::Err tlsPolicyErr = mq::ApplyTLSPolicyToProcess();

  clog::SetCompName("vorn-aggregator");
  clog::SetLevelSource(czk::LogLevelSource());
  if (tlsPolicyErr) {
    clog::LogFields{clog::mod::AGGREGATOR, clog::op::INIT, tlsPolicyErr}.Errorf(
        "Unable to apply the TLS policy to the process: %v", tlsPolicyErr);
  }

  aggregator::ServiceHooks hooks;
  hooks.initSearchStore = [] { return analytics::OSInstance().Init(); };
  hooks.setAggregatorPool = [](const std::shared_ptr<pool::WorkerPool>& p) {
    aggrest::SetAggregatorPool(p);
    // Volume statistics refreshes run on the same workers as the events.
    aggrest::RefreshScheduler::Deps deps;
    deps.refresh = aggrest::updateVolumeSummary;
    deps.submit = aggrest::PoolSubmitter(p);
    deps.settings = aggrest::RefreshSettings::FromEnv();
    aggrest::SetRefreshScheduler(std::make_shared<aggrest::RefreshScheduler>(std::move(deps)));
  };
  hooks.runGate = [](const std::shared_ptr<aggcal::CAL>& cal, aggregator::SignalChannel& signals) {
    auto err = aggregator::startOrStopKafka(*cal, signals, aggregator::GateDeps::Default());
    // Order matters: the gate has closed the consumer, so no new request
    // arrives; the pool stops after this, so no refresh is handed to a
    // stopped pool. Requests still pending are dropped without their
    // completions running.
    if (auto s = aggrest::CurrentRefreshScheduler()) s->Stop();
    return err;
  };
  return aggregator::RunService(aggregator::ConfigFromEnv(), hooks);
}
