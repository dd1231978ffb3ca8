// The aggregator service: consumes scanner events and keeps the insight
// indices of the search store up to date.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <thread>

#include "config_store/config_store.h"
#include "kafka/kafka.h"
#include "kafka/producer.h"
#include "logging/logging.h"
#include "metrics/metrics.h"
#include "pipeline/aggregation.h"
#include "pipeline/bulk_senders.h"
#include "search_store/search_store.h"
#include "service/check_config.h"
#include "service/command_line.h"
#include "service/gate.h"
#include "service/service.h"
#include "service/settings.h"
#include "tls/process_policy.h"

int main(int argc, char** argv) {
  const service::CommandLine commandLine =
      service::ParseCommandLine(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  switch (commandLine.command) {
    case service::Command::kRun: break;
    case service::Command::kVersion: std::printf("%s\n", service::VersionLine().c_str()); return 0;
    case service::Command::kHelp: service::PrintHelp(stdout); return 0;
    case service::Command::kListSettings: service::PrintSettingsList(stdout); return 0;
    case service::Command::kCheckConfig: {
      const int status = service::CheckConfig(std::getenv, stdout);
      // A store that did not answer in time may still hold a thread of the
      // check: end without running destructors under it.
      std::fflush(stdout);
      std::_Exit(status);
    }
    case service::Command::kUsageError:
      std::fprintf(stderr, "aggregator: unknown argument %s\n", commandLine.unknown.c_str());
      service::PrintUsage(stderr);
      return 2;
  }

  // Before any thread exists, so that every thread inherits the mask and the
  // stop signals reach only the signal listener.
  service::BlockStopSignals();
  // A peer that hangs up must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any TLS context exists (the first log line already connects to
  // the configuration store): the TLS policy's version range then holds for
  // every connection of the process, the Kafka client's included.
  errors::Err tlsPolicyErr = tls::ApplyTLSPolicyToProcess();

  logging::SetCompName("vorn-aggregator");
  service::LogSetup::FromEnvironment(std::getenv)
      .Apply(config_store::StoreConfigured(), config_store::LogLevelSource());
  if (tlsPolicyErr) {
    logging::LogFields{logging::mod::AGGREGATOR, logging::op::INIT, tlsPolicyErr}.Errorf(
        "Unable to apply the TLS policy to the process: %v", tlsPolicyErr);
  }

  // The search store client reads its settings from the configuration store.
  search_store::Deps storeDeps = search_store::Deps::Default();
  storeDeps.readParam = [](std::string_view name) { return config_store::GetConfigParam(name); };
  storeDeps.storeConfigured = [] { return config_store::StoreConfigured(); };
  search_store::BuildOSInstance(std::move(storeDeps));

  const service::Settings settings = service::Settings::FromEnvironment(std::getenv);
  search_store::OSInstance().SetStoreSettings(settings.store);

  service::ServiceHooks hooks;
  hooks.announce = [&settings] { service::AnnounceSettings(settings, std::getenv); };
  hooks.shareStopWait = [](const service::Pause& pause) {
    config_store::SetPause(pause);
    search_store::OSInstance().SetPause(pause);
  };
  hooks.initSearchStore = [] { return search_store::OSInstance().Init(); };
  // The event path, built once the pool exists and used by the gate.
  auto aggregation = std::make_shared<std::shared_ptr<pipeline::Aggregation>>();
  // The dead-letter producer, built with the event path; closed at the
  // orderly stop once the pool has stopped.
  auto deadLetters = std::make_shared<std::shared_ptr<kafka::Producer>>();
  hooks.setAggregatorPool = [aggregation, deadLetters, settings](const aggcal::CAL& cal) {
    pipeline::Aggregation::Options options;
    options.refresh = settings.refresh;
    options.maxBytes = settings.maxInflightBytes;
    options.maxUnfinished = settings.maxUnfinished;
    *deadLetters = service::NewDeadLetterProducer(settings);
    options.deadLetter = service::DeadLetter(*deadLetters, settings.consumer.topic);
    options.bulkSenders = cal.BulkSenders;
    *aggregation = std::make_shared<pipeline::Aggregation>(
        search_store::OSInstance(), cal.AggregatorBrokers, std::move(options));
  };
  // The dead letters still queued get their budget to reach the broker; what
  // is left then is given up (those events were not committed: they come
  // back at the next start).
  hooks.flushOutgoing = [deadLetters] {
    if (*deadLetters) (*deadLetters)->Close(service::kDeadLetterFlush);
  };
  hooks.runGate = [aggregation, settings](const std::shared_ptr<aggcal::CAL>& cal,
                                          service::SignalChannel& signals) -> errors::Err {
    if (!*aggregation) {
      return errors::New(errors::ErrInvalidInput, "the event path was not built", nullptr);
    }
    auto& events = **aggregation;
    auto deps = service::GateDeps::Default(events.DeliveryEngine(), settings);
    // Bulk requests in flight follow the store's write threads unless set.
    if (settings.BulkInFlightAuto() && cal->BulkSenders) {
      deps.storeAnswered = [senders = cal->BulkSenders] {
        pipeline::SizeBulkSenders(*senders, search_store::OSInstance());
      };
    }
    auto err = service::startOrStopKafka(*cal, signals, deps);
    // Order matters: the gate has closed the consumer, so no new event or
    // refresh request arrives; the pool stops after this, so no refresh is
    // handed to a stopped pool. Refresh requests still pending are dropped
    // without their completions running (their chunks were not committed).
    events.Stop();
    // The pool stops next and lets running events finish; a store that does
    // not answer must not hold the stop up: what is still waiting for it
    // then is abandoned (its events are not committed, so they come back).
    std::thread([] {
      std::this_thread::sleep_for(service::kStopGrace);
      search_store::AbortRequests();
    }).detach();
    return err;
  };
  hooks.readiness = [group = settings.consumer.mode == service::ConsumerMode::kGroup](
                        const aggcal::CAL& cal) -> service::Readiness {
    if (errors::Err down = search_store::OSInstance().LastVerdict()) {
      return {false, "search store down: " + errors::Text(down)};
    }
    auto consumer = cal.GetAggConsumer();
    if (!consumer || !consumer->Consuming()) return {false, "consumer not started"};
    // A member the group gives no partition is ready to take some over.
    if (group && consumer->Assigned().empty()) return {true, "standby"};
    return {true, "consuming"};
  };
  hooks.configStoreReachable = [] { return config_store::StoreReachable(); };
  metrics::Registry().GaugeFunc(
      "search_store_up", "1 while a host of the search store answered the last probe, else 0", {},
      [] {
        auto& os = search_store::OSInstance();
        return !os.Host().empty() && os.LastVerdict() == nullptr ? 1.0 : 0.0;
      });
  return service::RunService(settings.service, hooks);
}
