// Partition 0 read by itself: ManageOffset, which binds a handle to the
// group for the partition's committed offset and marks; starting to read
// the partition at its start offset, through the explicit assignment of that
// handle (no group subscription, no rebalancing) or, when offsets are not
// managed, the simple consumer API on the topic handle; and stopping it.
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "kafka/client_settings.h"
#include "kafka/consumer_internal.h"
#include "kafka/kafka.h"
#include "logging/logging.h"

namespace kafka {
namespace {

// -1 and -2 in the client's own terms.
std::int64_t ClientOffset(std::int64_t offset) {
  if (offset == -1) return RD_KAFKA_OFFSET_END;
  if (offset == -2) return RD_KAFKA_OFFSET_BEGINNING;
  return offset;
}

// The start position comes from two questions to the broker: the group's
// committed offset (rd_kafka_committed) and the partition's retained range
// (rd_kafka_query_watermark_offsets). librdkafka 2.0.2 does not bound the
// second by its time-out: it waits until both of its ListOffsets requests
// are answered, and a request to a leader that stopped answering (a frozen
// broker) fails only at socket.timeout.ms, 60 s (later releases wait no
// longer than the time-out given). The first keeps its time-out, 10 s,
// still longer than a stop may wait. Neither can be interrupted, and a
// shorter socket.timeout.ms would bound every fetch and commit as well, and
// drop the connection at the first slow answer (socket.max.fails 1). So
// each is asked on a thread of its own (Ask), which the start waits for in
// short pauses that a stop request cuts short. A question given up for a
// stop (or at its time-out) leaves that thread running its call with the
// handle it was given, which it destroys once the call returned: the
// thread reads nothing of the consumer but that handle, whose log is
// therefore kept nowhere (its opaque is null). A given-up question gives
// the start nothing, so the start fails rather than guess an offset.
constexpr std::chrono::milliseconds kAskStep{20};    // between two looks at the answer
constexpr std::chrono::milliseconds kAskSlack{500};  // a call that keeps its time-out ends first

enum class Asked { kAnswered, kStopped, kTimedOut };

template <typename Answer>
struct AskState {
  locking::Mutex mu;
  std::optional<Answer> answer AGG_GUARDED_BY(mu);
  bool givenUp AGG_GUARDED_BY(mu) = false;  // the handle is the thread's to destroy
};

// Runs call(rk) on a thread of its own and waits until it answered (into
// `answer`; rk stays the caller's), `limit` passed or a stop request came
// (setup.sleep): then rk belongs to the thread, which destroys it once the
// call returned.
template <typename Answer>
Asked Ask(rd_kafka_t* rk, const std::function<Answer(rd_kafka_t*)>& call, const ClientSetup& setup,
          std::chrono::milliseconds limit, Answer& answer) {
  auto state = std::make_shared<AskState<Answer>>();
  std::thread asker;
  try {
    asker = std::thread([state, rk, call] {
      Answer a = call(rk);
      {
        locking::MutexLock lk(state->mu);
        if (!state->givenUp) {
          state->answer = std::move(a);
          return;
        }
      }
      rd_kafka_destroy(rk);
    });
  } catch (const std::system_error& e) {
    // No thread to be had: asked here, without a stop cutting it short.
    kLog.Warnf("Asking the broker on this thread, no other could be started: %s", e.what());
    answer = call(rk);
    return Asked::kAnswered;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Asked outcome = Asked::kAnswered;
  for (;;) {
    {
      locking::MutexLock lk(state->mu);
      if (state->answer) break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome = Asked::kTimedOut;
    } else if (!Pause(setup, std::min(kAskStep, left))) {
      outcome = Asked::kStopped;
    } else {
      continue;
    }
    locking::MutexLock lk(state->mu);
    if (state->answer) {
      outcome = Asked::kAnswered;  // it came meanwhile
    } else {
      state->givenUp = true;
    }
    break;
  }
  if (outcome != Asked::kAnswered) {
    // Not joined: the call into librdkafka is not cut short (minutes against
    // a broker that died or froze); it owns what it reads: its state, its
    // call and rk (see README, what stays process-wide).
    asker.detach();
    return outcome;
  }
  asker.join();
  locking::MutexLock lk(state->mu);
  answer = std::move(*state->answer);
  return outcome;
}

errors::Err GivenUp(Asked outcome) {
  if (outcome == Asked::kTimedOut) return KafkaError(RD_KAFKA_RESP_ERR__TIMED_OUT);
  return errors::Plain("kafka: the start was given up for a stop request");
}

// A copy of the client configuration for a handle that may outlive the
// consumer (see Ask): its log is kept nowhere.
rd_kafka_conf_t* DetachedConf(const Consumer::Kafka& k) {
  rd_kafka_conf_t* conf = rd_kafka_conf_dup(k.conf);
  rd_kafka_conf_set_opaque(conf, nullptr);
  return conf;
}

struct Committed {
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  std::int64_t offset = RD_KAFKA_OFFSET_INVALID;
  std::string metadata;
};

struct Watermarks {
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  std::int64_t low = 0;
  std::int64_t high = 0;
};

errors::Err ManageOffsetOf(Consumer& c, const std::string& group) {
  Consumer::Kafka& k = ConsumerAccess::K(c);
  const ClientSetup& setup = ConsumerAccess::Setup(c);
  if (k.group != nullptr)
    return errors::Plain("kafka: offsets of this consumer are already managed");

  // The offset manager: a handle bound to the group; it goes to the
  // consumer once the group answered.
  auto handle = NewGroupHandle(DetachedConf(k), group, {});
  if (!handle) {
    kLog.Errorf("Error while initializing offset manager , %v\n", handle.error());
    return handle.error();
  }
  rd_kafka_t* rk = *handle;

  // The partition's offset management: the group's committed offset.
  const int timeoutMs = static_cast<int>(setup.requestTimeout.count());
  Committed committed;
  const Asked outcome = Ask<Committed>(
      rk,
      [topic = c.Topic(), timeoutMs](rd_kafka_t* h) {
        PartitionList parts(topic, RD_KAFKA_OFFSET_INVALID);
        Committed a;
        a.err = rd_kafka_committed(h, parts.get(), timeoutMs);
        if (a.err == RD_KAFKA_RESP_ERR_NO_ERROR) a.err = parts.at0().err;
        a.offset = parts.at0().offset;
        if (parts.at0().metadata != nullptr) {
          a.metadata.assign(static_cast<const char*>(parts.at0().metadata),
                            parts.at0().metadata_size);
        }
        return a;
      },
      setup, setup.requestTimeout + kAskSlack, committed);
  errors::Err err;
  if (outcome != Asked::kAnswered) {
    err = GivenUp(outcome);
  } else {
    k.group = rk;
    if (committed.err != RD_KAFKA_RESP_ERR_NO_ERROR) err = KafkaError(committed.err);
  }
  if (err) {
    kLog.Errorf("Error while initializing partition offset manager for topic %v, %v\n", c.Topic(),
                err);
    return err;
  }
  {
    locking::MutexLock lk(k.markMu);
    k.partitionManaged = true;
    k.marking = true;
  }

  // Nothing committed yet: the newest position, as a group without offsets.
  std::int64_t next = committed.offset < 0 ? -1 : committed.offset;
  k.offset.store(next);
  kLog.Debugf("Next offset to consume %v: %v\n", committed.metadata, next);
  return nullptr;
}

// The partition's retained range, asked of the offset manager's handle
// (which goes to the asking thread when the question is given up; the
// consumer then has no offset manager, and no start) or, without one, of a
// handle of the question's own.
std::expected<Watermarks, errors::Err> RetainedRange(Consumer& c) {
  Consumer::Kafka& k = ConsumerAccess::K(c);
  const ClientSetup& setup = ConsumerAccess::Setup(c);
  rd_kafka_t* rk = k.group;
  if (rk == nullptr) {
    char errstr[512];
    rk = rd_kafka_new(RD_KAFKA_CONSUMER, DetachedConf(k), errstr, sizeof errstr);
    if (rk == nullptr) return std::unexpected(errors::Plain(errstr));
  }
  const int timeoutMs = static_cast<int>(setup.requestTimeout.count());
  Watermarks range;
  const Asked outcome = Ask<Watermarks>(
      rk,
      [topic = c.Topic(), timeoutMs](rd_kafka_t* h) {
        Watermarks a;
        a.err = rd_kafka_query_watermark_offsets(h, topic.c_str(), kPartition, &a.low, &a.high,
                                                 timeoutMs);
        return a;
      },
      setup, setup.requestTimeout + kAskSlack, range);
  if (outcome != Asked::kAnswered) {
    if (rk == k.group) {
      locking::MutexLock lk(k.markMu);
      k.marking = false;
      k.group = nullptr;  // partitionManaged stays: Handle refuses from now on
    }
    return std::unexpected(GivenUp(outcome));
  }
  if (rk != k.group) rd_kafka_destroy(rk);
  if (range.err != RD_KAFKA_RESP_ERR_NO_ERROR) return std::unexpected(KafkaError(range.err));
  return range;
}

}  // namespace

ConsumerOption ManageOffset(std::string group) {
  return [group = std::move(group)](Consumer& c) { return ManageOffsetOf(c, group); };
}

errors::Err StartPartitionReader(Consumer& c, Intake intake, IntakeRun run) {
  Consumer::Kafka& k = ConsumerAccess::K(c);
  if (k.queue != nullptr) return errors::Plain("kafka: partition 0 is already being consumed");
  if (k.client == nullptr || k.topic == nullptr) {
    return errors::Plain("kafka: consumer has no client");
  }
  {
    locking::MutexLock lk(k.markMu);
    if (k.partitionManaged && k.group == nullptr) {
      return errors::Plain(
          "kafka: the offset manager of this consumer was given up with its query");
    }
  }

  std::int64_t offset = k.offset.load();
  if (c.FromBeginning() && offset == -1) {
    kLog.Errorf("oldest setting enabled: setting offset to %d", -2);
    offset = -2;
  }
  if (offset >= 0) {
    // A committed offset outside the retained range starts at its nearest
    // end: past the newest at the newest, before the oldest at the oldest.
    auto range = RetainedRange(c);
    if (!range) return range.error();
    offset = StartOffset(offset, range->low, range->high);
  }
  k.offset.store(offset);

  if (k.group != nullptr) {
    k.queue = rd_kafka_queue_get_consumer(k.group);
    PartitionList parts(c.Topic(), ClientOffset(offset));
    if (rd_kafka_resp_err_t err = rd_kafka_assign(k.group, parts.get())) {
      rd_kafka_queue_destroy(k.queue);
      k.queue = nullptr;
      return KafkaError(err);
    }
    run.idleClient = k.client;
    run.reader = k.group;
  } else {
    k.queue = rd_kafka_queue_new(k.client);
    // The client's own errors (broker connections) join the messages.
    rd_kafka_queue_t* main = rd_kafka_queue_get_main(k.client);
    rd_kafka_queue_forward(main, k.queue);
    rd_kafka_queue_destroy(main);
    if (rd_kafka_consume_start_queue(k.topic, kPartition, ClientOffset(offset), k.queue) == -1) {
      errors::Err err = KafkaError(rd_kafka_last_error());
      main = rd_kafka_queue_get_main(k.client);
      rd_kafka_queue_forward(main, nullptr);
      rd_kafka_queue_destroy(main);
      rd_kafka_queue_destroy(k.queue);
      k.queue = nullptr;
      return err;
    }
    run.reader = k.client;
  }
  run.queue = k.queue;
  run.intake = std::move(intake);
  k.intake = std::jthread(RunIntake, std::move(run));
  k.consuming.store(true);
  return nullptr;
}

errors::Err StopPartitionReader(Consumer::Kafka& k) {
  if (k.group != nullptr) {
    if (rd_kafka_resp_err_t err = rd_kafka_assign(k.group, nullptr)) return KafkaError(err);
    return nullptr;
  }
  errors::Err err;
  if (rd_kafka_consume_stop(k.topic, kPartition) == -1) {
    err = KafkaError(rd_kafka_last_error());
  }
  rd_kafka_queue_t* main = rd_kafka_queue_get_main(k.client);
  rd_kafka_queue_forward(main, nullptr);
  rd_kafka_queue_destroy(main);
  return err;
}

}  // namespace kafka
