#include "aggregator/gate.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "aggregator/settings.h"
#include "aggrest/indices.h"
#include "analytics/analytics.h"
#include "clog/clog.h"
#include "czk/czk.h"
#include "metrics/metrics.h"
#include "metrics/thread_exceptions.h"
#include "mq/producer.h"

namespace aggregator {
namespace {

const clog::LogFields kInitLog{clog::mod::AGGREGATOR, clog::op::INIT};

// The partitions the group took from this member: their events finish
// within the grace or are left to the next owner. Lost partitions get no
// grace: another member may consume them already.
void HandOver(aggrest::Delivery& delivery,
              const std::shared_ptr<aggrest::Delivery::Generation>& gen,
              const std::vector<std::int32_t>& partitions, std::chrono::milliseconds grace,
              bool lost) {
  const clog::LogFields lf{clog::mod::AGGREGATOR, clog::op::READ};
  for (const auto& r : delivery.ClosePartitions(gen, partitions, grace)) {
    const long long position = r.position ? *r.position : -1;
    clog::Fields fields{.partition = r.partition};
    if (r.position) fields.offset = *r.position;
    if (!r.position && r.unfinished == 0) {
      lf.With(fields).Infof("Partition %d handed over; none of its events had been taken",
                            r.partition);
    } else if (lost) {
      lf.With(fields).Errorf(
          "Partition %d lost with %d events not written; position marked last %d", r.partition,
          r.unfinished, position);
    } else {
      lf.With(fields).Infof(
          "Partition %d handed over: position %d marked, %d events not finished are consumed "
          "again by its next owner",
          r.partition, position, r.unfinished);
    }
  }
}

// The broker settings of the service's Kafka clients come from the
// configuration store, read anew for every client.
mq::ClientSetup BrokerSetup(const mq::ClientSetup::Sleeper& pause = nullptr) {
  mq::ClientSetup setup;
  setup.readParam = [](std::string_view name) { return czk::GetConfigParam(name); };
  setup.sleep = pause;
  return setup;
}

// Ends consumption: the events of the generation that are not finished are
// dropped (their offsets stay uncommitted, so they are consumed again), then
// the consumer commits what is finished and closes.
void CloseConsumer(aggcal::CAL& cal, const GateDeps& deps,
                   std::shared_ptr<aggrest::Delivery::Generation>& gen, bool stopping) {
  if (gen && deps.delivery) {
    const std::size_t unfinished = deps.delivery->Close(gen, kCloseGrace);
    if (unfinished > 0) {
      const clog::LogFields lf{clog::mod::AGGREGATOR, clog::op::STOP};
      if (stopping) {
        lf.Errorf("DATALOSS: %v tasks pending in the in-memory queue of %s. But, shutting down..",
                  unfinished, "Aggregator Brokers");
      } else {
        lf.Errorf(
            "Consumption stopped with %d events not written; they are consumed again from "
            "the committed offset",
            unfinished);
      }
    }
  }
  gen.reset();
  // Closing a consumer fails only in ways nobody can act on here; consumption
  // counts as off either way.
  if (auto c = cal.GetAggConsumer()) c->Close();
}

}  // namespace

std::shared_ptr<mq::Producer> NewDeadLetterProducer(const Settings& settings) {
  const std::string& topic = settings.deadLetterTopic;
  if (topic.empty()) return nullptr;
  const clog::LogFields lf{clog::mod::AGGREGATOR, clog::op::INIT};
  auto [producer, err] = mq::NewProducer(topic, BrokerSetup());
  if (err) {
    lf.Errorf("Unable to produce dead letters to %s, refused events are only logged: %v", topic,
              err);
    return nullptr;
  }
  lf.Infof("Events refused for good go to the topic %s", topic);
  return std::move(producer);
}

DeadLetterSink DeadLetter(std::shared_ptr<mq::Producer> producer, std::string sourceTopic) {
  if (!producer) return nullptr;
  return [p = std::move(producer), sourceTopic = std::move(sourceTopic)](
             const aggrest::Event& ev, const aggrest::Refusal& r,
             std::function<void(errors::Err)> done) {
    mq::Producer::Headers headers = {
        {"reason", r.reason},
        {"source-topic", sourceTopic},
        {"source-partition", std::to_string(ev.partition)},
        {"source-offset", std::to_string(ev.offset)},
    };
    if (!r.docID.empty()) headers.emplace_back("document-id", r.docID);
    p->Produce(
        ev.kind, ev.data, headers,
        [partition = ev.partition, offset = ev.offset, done = std::move(done)](errors::Err err) {
          if (err) {
            clog::LogFields{clog::mod::AGGREGATOR, clog::op::HANDLER, err}.Errorf(
                "Dead letter of partition %d offset %d not produced: %v", partition, offset, err);
          }
          if (done) done(std::move(err));
        });
  };
}

GateDeps GateDeps::Default(std::shared_ptr<aggrest::Delivery> delivery, const Settings& settings) {
  const ConsumerSettings& consumer = settings.consumer;
  GateDeps d;
  d.delivery = std::move(delivery);
  d.storeHealth = [] { return analytics::OSInstance().SetOSURIHost(); };
  d.createIndices = [] { return aggrest::CreateIndices(analytics::OSInstance()); };
  if (consumer.mode == ConsumerMode::kGroup) {
    d.group = true;
    d.newConsumer = [topic = consumer.topic,
                     session = consumer.sessionTimeout](const mq::ClientSetup::Sleeper& pause) {
      return mq::NewConsumer(
          topic, {mq::JoinGroup({std::string(kGroup), session}), mq::Manual(), mq::Oldest()},
          BrokerSetup(pause));
    };
    kInitLog.Infof("Consuming %s as a member of the group %s, session timeout %dms", consumer.topic,
                   kGroup, consumer.sessionTimeout.count());
  } else {
    d.newConsumer = [topic = consumer.topic](const mq::ClientSetup::Sleeper& pause) {
      return mq::NewConsumer(topic,
                             {mq::ManageOffset(std::string(kGroup)), mq::Manual(), mq::Oldest()},
                             BrokerSetup(pause));
    };
  }
  d.period = settings.gatePeriod;
  // Partition 0 is this instance's from the start; a group member's
  // partitions are held as the group assigns them.
  d.lag = std::make_shared<mq::LagMonitor>(mq::LagSettings{
      .topic = consumer.topic, .group = std::string(kGroup), .setup = BrokerSetup()});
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
  clog::LogFields{clog::mod::AGGREGATOR, clog::op::READ, err}.Errorf("%v", err);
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

errors::Err GateLoop(aggcal::CAL& cal, SignalChannel& signals, const GateDeps& deps,
                     std::shared_ptr<aggrest::Delivery::Generation>& gen) {
  const clog::LogFields lf{clog::mod::AGGREGATOR, clog::op::READ};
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
        CloseConsumer(cal, deps, gen, true);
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
        CloseConsumer(cal, deps, gen, false);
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
          clog::LogFields{clog::mod::ELASTICSEARCH, clog::op::INIT}.Errorf(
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
        mq::NewConsumerResult res;
        if (errors::Err thrown = Guarded("The consumer's start", [&] {
              res = deps.newConsumer(
                  [&signals](std::chrono::milliseconds d) { return signals.SleepFor(d); });
              return errors::Err{};
            })) {
          res.err = thrown;
        }
        // Stored also when partly built, so that the stop path sees it.
        cal.SetAggConsumer(res.consumer);
        errors::Err err = res.err;
        if (!err && res.consumer && deps.delivery) {
          // Marks go to the consumer that delivered the events, held weakly:
          // the consumer owns its handler.
          gen = deps.delivery->Open([self = std::weak_ptr<mq::Consumer>(res.consumer)](
                                        std::int32_t partition, std::int64_t next) {
            if (auto c = self.lock()) c->CommitOffset(partition, next - 1);
          });
          mq::Intake intake;
          intake.handler = [d = deps.delivery, g = gen](const mq::Message& m) {
            return HandleEvent(*d, g, m);
          };
          // The intake never waits for room: a partition the delivery is full
          // for is paused at the client while the consumer keeps polling, so
          // the group's protocol and the hand-overs are served meanwhile.
          intake.full = [d = deps.delivery, g = gen](std::int32_t partition) {
            return d->Full(g, partition);
          };
          if (deps.group) {
            // The lag is measured for the partitions the group gives this
            // member; those of an earlier membership may be another's now.
            if (deps.lag) deps.lag->ReleaseAll();
            mq::GroupEvents events;
            events.assigned = [lag = deps.lag](const std::vector<std::int32_t>& ps) {
              if (lag) lag->Hold(ps);
            };
            events.revoked = [d = deps.delivery, g = gen, grace = deps.handOverGrace,
                              lag = deps.lag](const std::vector<std::int32_t>& ps) {
              HandOver(*d, g, ps, grace, false);
              if (lag) lag->Release(ps);
            };
            events.lost = [d = deps.delivery, g = gen,
                           lag = deps.lag](const std::vector<std::int32_t>& ps) {
              HandOver(*d, g, ps, std::chrono::milliseconds(0), true);
              if (lag) lag->Release(ps);
            };
            intake.events = std::move(events);
          }
          err = res.consumer->Handle(std::move(intake));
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
          if (gen) deps.delivery->Close(gen);
          gen.reset();
          if (res.consumer) res.consumer->Close();
          return err;
        }
      }
      indicesReady = true;
    }
    consumptionOff = down != nullptr;
  }
}

}  // namespace

errors::Err startOrStopKafka(aggcal::CAL& cal, SignalChannel& signals, const GateDeps& deps) {
  std::shared_ptr<aggrest::Delivery::Generation> gen;
  try {
    return GateLoop(cal, signals, deps, gen);
  } catch (...) {
    // Something the gate cannot place: consumption ends in order and the
    // service stops (exit status 1) rather than going on in a state nobody
    // knows.
    errors::Err err = Caught("The consumption gate");
    try {
      CloseConsumer(cal, deps, gen, true);
    } catch (...) {
      Caught("Closing the consumer");
    }
    return err;
  }
}

errors::Err HandleEvent(aggrest::Delivery& delivery,
                        const std::shared_ptr<aggrest::Delivery::Generation>& gen,
                        const mq::Message& message) {
  if (auto err = delivery.Submit(gen, message.Key, message.Value, message.Partition, message.Offset,
                                 message.TimestampMs)) {
    return err;
  }
  clog::LogFields{clog::mod::AGGREST, clog::op::HANDLER}.Debugf(
      "Added %s request to aggregator pool for processing", message.Key);
  return nullptr;
}

}  // namespace aggregator
