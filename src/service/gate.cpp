#include "service/gate.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config_store/config_store.h"
#include "kafka/producer.h"
#include "logging/logging.h"
#include "metrics/metrics.h"
#include "metrics/thread_exceptions.h"
#include "pipeline/indices.h"
#include "search_store/search_store.h"
#include "service/settings.h"

namespace service {
namespace {

logging::LogFields InitLog() { return {logging::mod::AGGREGATOR, logging::op::INIT}; }

// The broker settings of the service's Kafka clients come from the
// configuration store, read anew for every client, and a plain mode is
// refused for each of them under AGGREGATOR_REQUIRE_TLS.
kafka::ClientSetup BrokerSetup(const std::shared_ptr<config_store::ConfigStore>& config,
                               bool requireTLS,
                               const kafka::ClientSetup::Sleeper& pause = nullptr) {
  kafka::ClientSetup setup;
  setup.readParam = [config](std::string_view name) { return config->GetConfigParam(name); };
  setup.sleep = pause;
  setup.requireTLS = requireTLS;
  return setup;
}

// The joint between the consumer and the delivery, as the gate's
// dependencies say.
Consumption ConsumptionOf(const GateDeps& deps) {
  Consumption::Deps c;
  c.delivery = deps.delivery;
  c.group = deps.group;
  c.handOverGrace = deps.handOverGrace;
  c.lag = deps.lag;
  return Consumption(std::move(c));
}

// Ends consumption: the events of the generation that are not finished are
// dropped (their offsets stay uncommitted, so they are consumed again), then
// the consumer commits what is finished and closes.
void CloseConsumer(ConsumerSlot& consumer, const GateDeps& deps,
                   std::shared_ptr<pipeline::Delivery::Generation>& gen, bool stopping) {
  ConsumptionOf(deps).Close(consumer.Get(), gen, kCloseGrace, stopping);
}

}  // namespace

void ConsumerSlot::Set(std::shared_ptr<kafka::Consumer> consumer) {
  locking::MutexLock lk(mu_);
  consumer_ = std::move(consumer);
}

std::shared_ptr<kafka::Consumer> ConsumerSlot::Get() const {
  locking::MutexLock lk(mu_);
  return consumer_;
}

std::shared_ptr<kafka::Producer> NewDeadLetterProducer(
    const Settings& settings, const std::shared_ptr<config_store::ConfigStore>& config) {
  const std::string& topic = settings.deadLetterTopic;
  if (topic.empty()) return nullptr;
  const logging::LogFields lf{logging::mod::AGGREGATOR, logging::op::INIT};
  auto [producer, err] = kafka::NewProducer(topic, BrokerSetup(config, settings.requireTLS));
  if (err) {
    lf.Errorf("Unable to produce dead letters to %s, refused events are only logged: %v", topic,
              err);
    return nullptr;
  }
  lf.Infof("Events refused for good go to the topic %s", topic);
  return std::move(producer);
}

DeadLetterMessage DeadLetterOf(const pipeline::Event& ev, const pipeline::Refusal& r,
                               std::string_view sourceTopic) {
  DeadLetterMessage m;
  std::string reason = r.reason;
  if (reason.size() > kDeadLetterReasonBytes) {
    reason = logging::Sprintf("%v", logging::Excerpt{r.reason, kDeadLetterReasonBytes});
  }
  m.headers = {
      {"reason", std::move(reason)},
      {"source-topic", std::string(sourceTopic)},
      {"source-partition", std::to_string(ev.partition)},
      {"source-offset", std::to_string(ev.offset)},
  };
  if (!r.docID.empty()) m.headers.emplace_back("document-id", r.docID);
  m.value = ev.data;
  if (m.value.size() > kDeadLetterValueBytes) {
    m.value = m.value.substr(0, kDeadLetterValueBytes);
    m.headers.emplace_back("value-cut", "true");
    m.headers.emplace_back("value-bytes", std::to_string(ev.data.size()));
  }
  return m;
}

pipeline::DeadLetterSink DeadLetter(std::shared_ptr<kafka::Producer> producer,
                                    std::string sourceTopic) {
  if (!producer) return nullptr;
  return [p = std::move(producer), sourceTopic = std::move(sourceTopic)](
             const pipeline::Event& ev, const pipeline::Refusal& r,
             std::function<void(errors::Err)> done) {
    const DeadLetterMessage m = DeadLetterOf(ev, r, sourceTopic);
    p->Produce(
        ev.kind, m.value, m.headers,
        [partition = ev.partition, offset = ev.offset, done = std::move(done)](errors::Err err) {
          if (err) {
            logging::LogFields{logging::mod::AGGREGATOR, logging::op::HANDLER, err}.Errorf(
                "Dead letter of partition %d offset %d not produced: %v", partition, offset, err);
          }
          if (done) done(std::move(err));
        });
  };
}

GateDeps GateDeps::Default(std::shared_ptr<pipeline::Delivery> delivery, const Settings& settings,
                           search_store::OpenSearch& store,
                           std::shared_ptr<config_store::ConfigStore> config) {
  const ConsumerSettings& consumer = settings.consumer;
  GateDeps d;
  d.delivery = std::move(delivery);
  d.storeHealth = [&store] { return store.ProbeHosts(); };
  d.createIndices = [&store] { return pipeline::CreateIndices(store); };
  if (consumer.mode == ConsumerMode::kGroup) {
    d.group = true;
    d.newConsumer = [topic = consumer.topic, session = consumer.sessionTimeout, config,
                     requireTLS = settings.requireTLS](const kafka::ClientSetup::Sleeper& pause) {
      return kafka::NewConsumer(
          topic,
          {kafka::JoinGroup({std::string(kGroup), session}), kafka::Manual(), kafka::Oldest()},
          BrokerSetup(config, requireTLS, pause));
    };
    InitLog().Infof("Consuming %s as a member of the group %s, session timeout %dms",
                    consumer.topic, kGroup, consumer.sessionTimeout.count());
  } else {
    d.newConsumer = [topic = consumer.topic, config,
                     requireTLS = settings.requireTLS](const kafka::ClientSetup::Sleeper& pause) {
      return kafka::NewConsumer(
          topic, {kafka::ManageOffset(std::string(kGroup)), kafka::Manual(), kafka::Oldest()},
          BrokerSetup(config, requireTLS, pause));
    };
  }
  d.period = settings.gatePeriod;
  // Partition 0 is this instance's from the start; a group member's
  // partitions are held as the group assigns them.
  d.lag = std::make_shared<kafka::LagMonitor>(
      kafka::LagSettings{.topic = consumer.topic,
                         .group = std::string(kGroup),
                         .setup = BrokerSetup(config, settings.requireTLS)});
  if (!d.group) d.lag->Hold({0});
  return d;
}

namespace {

// The exception being handled as an error value, logged and counted: the
// gate goes on as after that error.
errors::Err Caught(const char* what) {
  std::string text;
  try {
    throw;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "an exception that is not a std::exception";
  }
  metrics::ThreadExceptions("gate").Inc();
  errors::Err err = errors::Plain(std::string(what) + " threw: " + text);
  logging::LogFields{logging::mod::AGGREGATOR, logging::op::READ, err}.Errorf("%v", err);
  return err;
}

// One call of the gate's dependencies, whose exception becomes an error.
template <typename F>
errors::Err Guarded(const char* what, F&& call) {
  try {
    return call();
  } catch (...) {
    return Caught(what);
  }
}

errors::Err GateLoop(ConsumerSlot& consumer, SignalChannel& signals, const GateDeps& deps,
                     std::shared_ptr<pipeline::Delivery::Generation>& gen) {
  const logging::LogFields lf{logging::mod::AGGREGATOR, logging::op::READ};
  const Consumption consumption = ConsumptionOf(deps);
  using Clock = std::chrono::steady_clock;
  bool indicesReady = false;
  bool consumptionOff = true;
  int downChecks = 0;  // failed health checks in a row
  // The first check is due at once: readiness then follows the store from
  // the start rather than one period later.
  auto nextTick = Clock::now();

  for (;;) {
    auto wait = nextTick - Clock::now();
    if (auto sig =
            signals.ReceiveFor(wait < Clock::duration::zero() ? Clock::duration::zero() : wait)) {
      if (!consumptionOff) {
        CloseConsumer(consumer, deps, gen, true);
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

    // A health check that throws counts as the store being down.
    errors::Err down = Guarded("The search store's health check", deps.storeHealth);
    if (down) {
      ++downChecks;
      lf.Errorf("open search is down! : %s", down);
      if (!consumptionOff) {
        CloseConsumer(consumer, deps, gen, false);
        lf.Debug("Turning off kafka");
      }
    } else {
      // The outage was logged as an error at every check; its end is news.
      if (downChecks > 0) {
        lf.Infof("open search answers again after %d failed health checks", downChecks);
        downChecks = 0;
      }
      if (!indicesReady) {
        if (auto err = Guarded("The creation of the indices", deps.createIndices)) {
          logging::LogFields{logging::mod::ELASTICSEARCH, logging::op::INIT}.Errorf(
              "Error while creating open search indices %v", err);
          return err;
        }
      }
      // After the indices: their creation comes first on a host that has
      // just answered.
      if (deps.storeAnswered) {
        Guarded("What follows a health check", [&] {
          deps.storeAnswered();
          return errors::Err{};
        });
      }
      if (consumptionOff) {
        lf.Debug("open search is up, Turning on kafka");
        kafka::NewConsumerResult res;
        if (errors::Err thrown = Guarded("The consumer's start", [&] {
              res = deps.newConsumer(
                  [&signals](std::chrono::milliseconds d) { return signals.SleepFor(d); });
              return errors::Err{};
            })) {
          res.err = thrown;
        }
        // Stored also when partly built, so that the stop path sees it.
        consumer.Set(res.consumer);
        errors::Err err = res.err;
        if (!err) err = consumption.Start(res.consumer, gen);
        if (err && signals.StopRequested()) {
          // The start was given up for the stop: not a failure. The signal
          // still waits in the channel; the next wait takes it.
          if (res.consumer) res.consumer->Close();
          lf.Debug("Consumer start abandoned for a stop request");
          continue;
        }
        if (err) {
          logging::LogFields{logging::mod::AGGREGATOR, logging::op::INIT, err}.Errorf(
              "VORN-Aggregator:Error while consuming the Message Queue data: %s\nAggregator: "
              "Going down",
              err);
          // A partly built consumer holds broker connections: release them.
          consumption.Abandon(res.consumer, gen);
          return err;
        }
      }
      indicesReady = true;
    }
    consumptionOff = down != nullptr;
  }
}

}  // namespace

errors::Err RunGate(ConsumerSlot& consumer, SignalChannel& signals, const GateDeps& deps) {
  std::shared_ptr<pipeline::Delivery::Generation> gen;
  try {
    return GateLoop(consumer, signals, deps, gen);
  } catch (...) {
    // Something the gate cannot place: consumption ends in order and the
    // service stops (exit status 1) rather than going on in a state nobody
    // knows.
    errors::Err err = Caught("The consumption gate");
    try {
      CloseConsumer(consumer, deps, gen, true);
    } catch (...) {
      Caught("Closing the consumer");
    }
    return err;
  }
}

}  // namespace service
