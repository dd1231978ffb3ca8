// The aggregator service: consumes scanner events and keeps the insight
// indices of the search store up to date.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <thread>

#include "aggregator/check_config.h"
#include "aggregator/command_line.h"
#include "aggregator/gate.h"
#include "aggregator/service.h"
#include "aggregator/settings.h"
#include "aggrest/aggregation.h"
#include "aggrest/bulk_senders.h"
#include "analytics/analytics.h"
#include "clog/clog.h"
#include "czk/czk.h"
#include "metrics/metrics.h"
#include "mq/mq.h"
#include "mq/producer.h"
#include "tlscipher/process_policy.h"

int main(int argc, char** argv) {
  const aggregator::CommandLine commandLine = aggregator::ParseCommandLine(
      std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  switch (commandLine.command) {
    case aggregator::Command::kRun: break;
    case aggregator::Command::kVersion:
      std::printf("%s\n", aggregator::VersionLine().c_str());
      return 0;
    case aggregator::Command::kHelp: aggregator::PrintHelp(stdout); return 0;
    case aggregator::Command::kListSettings: aggregator::PrintSettingsList(stdout); return 0;
    case aggregator::Command::kCheckConfig: {
      const int status = aggregator::CheckConfig(std::getenv, stdout);
      // A store that did not answer in time may still hold a thread of the
      // check: end without running destructors under it.
      std::fflush(stdout);
      std::_Exit(status);
    }
    case aggregator::Command::kUsageError:
      std::fprintf(stderr, "aggregator: unknown argument %s\n", commandLine.unknown.c_str());
      aggregator::PrintUsage(stderr);
      return 2;
  }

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
  aggregator::LogSetup::FromEnvironment(std::getenv)
      .Apply(czk::StoreConfigured(), czk::LogLevelSource());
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
  hooks.announce = [&settings] { aggregator::AnnounceSettings(settings, std::getenv); };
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
  hooks.setAggregatorPool = [aggregation, deadLetters, settings](const aggcal::CAL& cal) {
    aggrest::Aggregation::Options options;
    options.refresh = settings.refresh;
    options.maxBytes = settings.maxInflightBytes;
    options.maxUnfinished = settings.maxUnfinished;
    *deadLetters = aggregator::NewDeadLetterProducer(settings);
    options.deadLetter = aggregator::DeadLetter(*deadLetters, settings.consumer.topic);
    options.bulkSenders = cal.BulkSenders;
    *aggregation = std::make_shared<aggrest::Aggregation>(
        analytics::OSInstance(), cal.AggregatorBrokers, std::move(options));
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
    auto deps = aggregator::GateDeps::Default(events.DeliveryEngine(), settings);
    // Bulk requests in flight follow the store's write threads unless set.
    if (settings.BulkInFlightAuto() && cal->BulkSenders) {
      deps.storeAnswered = [senders = cal->BulkSenders] {
        aggrest::SizeBulkSenders(*senders, analytics::OSInstance());
      };
    }
    auto err = aggregator::startOrStopKafka(*cal, signals, deps);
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
  hooks.readiness = [group = settings.consumer.mode == aggregator::ConsumerMode::kGroup](
                        const aggcal::CAL& cal) -> aggregator::Readiness {
    if (errors::Err down = analytics::OSInstance().LastVerdict()) {
      return {false, "search store down: " + errors::Text(down)};
    }
    auto consumer = cal.GetAggConsumer();
    if (!consumer || !consumer->Consuming()) return {false, "consumer not started"};
    // A member the group gives no partition is ready to take some over.
    if (group && consumer->Assigned().empty()) return {true, "standby"};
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
