/*
 * Prepares, feeds and observes the two stores of a benchmark run: Kafka through librdkafka and the
 * search store through HTTP. On the Kafka side a reset deletes the consumer group, may recreate
 * the topic, and then checks that no committed offset is left; EventProducer afterwards queues
 * events and learns of their delivery through a callback. On the search side there are index
 * resets, one-off readings and a sampler with its own thread. For the direct path a Spool is
 * filled on disk first and SendDirect then posts its bodies over several connections; Append must
 * be finished by then, since the spool has no lock. The resets return an empty string on success.
 */
#include "stores.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <librdkafka/rdkafka.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "pipeline/indices.h"
#include "search_http.h"

namespace e2ebench {

using namespace std::chrono_literals;

// ---- Kafka ------------------------------------------------------------------

namespace {

constexpr int kAdminTimeoutMs = 30'000;

// A client for admin requests and offset queries; nullptr with *error set.
rd_kafka_t* NewClient(const std::string& brokers, rd_kafka_type_t type, const std::string& group,
                      std::string* error) {
  // Filled by librdkafka with a readable reason when a setting is refused or the client cannot be
  // created, and copied into *error before it goes out of scope.
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  if (rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), err, sizeof err) !=
          RD_KAFKA_CONF_OK ||
      (!group.empty() &&
       rd_kafka_conf_set(conf, "group.id", group.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK)) {
    rd_kafka_conf_destroy(conf);
    *error = err;
    return nullptr;
  }
  // On success the client takes over `conf`, so it must not be destroyed here, unlike on the path
  // above where no client was created yet.
  rd_kafka_t* rk = rd_kafka_new(type, conf, err, sizeof err);
  if (rk == nullptr) *error = err;
  return rk;
}

// Runs one admin request and waits for its result event; nullptr on timeout.
template <class Issue>
rd_kafka_event_t* AdminCall(rd_kafka_t* rk, Issue issue) {
  // A queue of its own for each request means that the event polled below can only belong to this
  // request.
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_AdminOptions_t* opts = rd_kafka_AdminOptions_new(rk, RD_KAFKA_ADMIN_OP_ANY);
  char err[256];
  rd_kafka_AdminOptions_set_request_timeout(opts, kAdminTimeoutMs, err, sizeof err);
  issue(opts, q);
  // Waits 35 s, five more than the request's own timeout, so that a timeout normally arrives as an
  // error event with a text and not as nullptr. The caller owns the event and must destroy it.
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, kAdminTimeoutMs + 5'000);
  rd_kafka_AdminOptions_destroy(opts);
  rd_kafka_queue_destroy(q);
  return ev;
}

// Returns "" when the group is gone. *again is written only for an error of the group itself, so
// the caller has to set it to false beforehand.
std::string DeleteGroupOnce(rd_kafka_t* rk, const std::string& group, bool* again) {
  rd_kafka_DeleteGroup_t* g = rd_kafka_DeleteGroup_new(group.c_str());
  rd_kafka_event_t* ev = AdminCall(rk, [&](rd_kafka_AdminOptions_t* o, rd_kafka_queue_t* q) {
    rd_kafka_DeleteGroups(rk, &g, 1, o, q);
  });
  rd_kafka_DeleteGroup_destroy(g);
  if (ev == nullptr) return "deleting group " + group + ": no answer";
  std::string out;
  if (rd_kafka_event_error(ev)) {
    out = std::string("deleting group ") + group + ": " + rd_kafka_event_error_string(ev);
  } else {
    // The results belong to the event and stay valid only until it is destroyed, so the error
    // texts are copied into `out` before that.
    std::size_t n = 0;
    const rd_kafka_group_result_t** res =
        rd_kafka_DeleteGroups_result_groups(rd_kafka_event_DeleteGroups_result(ev), &n);
    for (std::size_t i = 0; i < n; ++i) {
      const rd_kafka_error_t* e = rd_kafka_group_result_error(res[i]);
      // An unknown group counts as deleted: the aim is that it does not exist, and before a first
      // run there is none.
      if (e == nullptr || rd_kafka_error_code(e) == RD_KAFKA_RESP_ERR_GROUP_ID_NOT_FOUND) continue;
      // A broker started a moment ago has not settled who coordinates the
      // group yet.
      const auto code = rd_kafka_error_code(e);
      *again = code == RD_KAFKA_RESP_ERR_NOT_COORDINATOR ||
               code == RD_KAFKA_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS ||
               code == RD_KAFKA_RESP_ERR_COORDINATOR_NOT_AVAILABLE;
      // A group with members belongs to a consumer that still runs.
      out = "deleting group " + group + ": " + rd_kafka_error_string(e);
    }
  }
  rd_kafka_event_destroy(ev);
  return out;
}

std::string DeleteGroup(rd_kafka_t* rk, const std::string& group) {
  for (int attempt = 1;; ++attempt) {
    bool again = false;
    std::string err = DeleteGroupOnce(rk, group, &again);
    // Success and lasting errors both leave `again` false and return at once. Only coordinator
    // errors are repeated, with up to 30 attempts and a second between them; the last error is
    // then returned.
    if (!again || attempt == 30) return err;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// The error of the only topic of a topic admin result.
rd_kafka_resp_err_t TopicResult(rd_kafka_event_t* ev, bool create, std::string* text) {
  // An error of the whole request comes first, because the list of topics is of use only when the
  // request itself went through.
  if (rd_kafka_event_error(ev)) {
    *text = rd_kafka_event_error_string(ev);
    return rd_kafka_event_error(ev);
  }
  std::size_t n = 0;
  const rd_kafka_topic_result_t** res =
      create ? rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev), &n)
             : rd_kafka_DeleteTopics_result_topics(rd_kafka_event_DeleteTopics_result(ev), &n);
  // The callers ask for a single topic, so any other count means that res[0] cannot be relied on.
  if (n != 1) {
    *text = "unexpected answer";
    return RD_KAFKA_RESP_ERR__FAIL;
  }
  rd_kafka_resp_err_t err = rd_kafka_topic_result_error(res[0]);
  if (err) {
    const char* s = rd_kafka_topic_result_error_string(res[0]);
    *text = s ? s : rd_kafka_err2str(err);
  }
  return err;
}

// Works in three stages: delete, create until the old topic has really gone, then wait for the
// partition's leader. Returns "" only once the new topic answers and is empty.
std::string RecreateTopic(rd_kafka_t* rk, const std::string& topic) {
  rd_kafka_DeleteTopic_t* del = rd_kafka_DeleteTopic_new(topic.c_str());
  rd_kafka_event_t* ev = AdminCall(rk, [&](rd_kafka_AdminOptions_t* o, rd_kafka_queue_t* q) {
    rd_kafka_DeleteTopics(rk, &del, 1, o, q);
  });
  rd_kafka_DeleteTopic_destroy(del);
  if (ev == nullptr) return "deleting topic " + topic + ": no answer";
  std::string text;
  rd_kafka_resp_err_t err = TopicResult(ev, false, &text);
  rd_kafka_event_destroy(ev);
  // A topic that did not exist is as good as a deleted one, so this error is passed over.
  if (err && err != RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART) {
    return "deleting topic " + topic + ": " + text;
  }

  // Deletion completes in the background: until it has, creating the topic
  // is refused as "already exists" (or "marked for deletion").
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Creates the topic with one partition and one replica; the producer and the offset check
  // address partition 0 only. "Already exists" is retried every 500 ms, other errors end the reset
  // at once.
  for (;;) {
    char errText[512];
    rd_kafka_NewTopic_t* nt = rd_kafka_NewTopic_new(topic.c_str(), 1, 1, errText, sizeof errText);
    if (nt == nullptr) return "creating topic " + topic + ": " + errText;
    ev = AdminCall(rk, [&](rd_kafka_AdminOptions_t* o, rd_kafka_queue_t* q) {
      rd_kafka_CreateTopics(rk, &nt, 1, o, q);
    });
    rd_kafka_NewTopic_destroy(nt);
    if (ev == nullptr) return "creating topic " + topic + ": no answer";
    err = TopicResult(ev, true, &text);
    rd_kafka_event_destroy(ev);
    if (!err) break;
    if (err != RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS ||
        std::chrono::steady_clock::now() > deadline) {
      return "creating topic " + topic + ": " + text;
    }
    std::this_thread::sleep_for(500ms);
  }

  // The new partition needs a leader before anything can be produced.
  for (;;) {
    std::int64_t low = -1, high = -1;
    // The query can only be answered once the partition has a leader, so its success is the sign
    // that is waited for. The deadline is shared with the loop above: if creating took 50 s, about
    // 10 s remain here.
    if (rd_kafka_query_watermark_offsets(rk, topic.c_str(), 0, &low, &high, 5'000) ==
        RD_KAFKA_RESP_ERR_NO_ERROR) {
      // A new partition starts at offset 0, so 0 and 0 mean that nothing is in it. Any other pair
      // means old events, or events from a producer that is still running, and the run would not
      // start from nothing.
      if (low == 0 && high == 0) return "";
      return "topic " + topic + " is not empty after it was created";
    }
    if (std::chrono::steady_clock::now() > deadline) return "topic " + topic + " has no leader";
    std::this_thread::sleep_for(200ms);
  }
}

std::string CheckNoCommittedOffset(const std::string& brokers, const std::string& topic,
                                   const std::string& group) {
  std::string error;
  // Committed offsets are looked up for the client's own group.id, so this needs a consumer with
  // the group set, not the producer client used for the admin requests.
  rd_kafka_t* c = NewClient(brokers, RD_KAFKA_CONSUMER, group, &error);
  if (c == nullptr) return error;
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(parts, topic.c_str(), 0);
  rd_kafka_resp_err_t err = rd_kafka_committed(c, parts, 10'000);
  std::string out;
  if (err) {
    out = std::string("reading the committed offset: ") + rd_kafka_err2str(err);
  } else if (parts->elems[0].offset >= 0) {
    out = "group " + group + " still has the committed offset " +
          std::to_string(parts->elems[0].offset);
  }
  rd_kafka_topic_partition_list_destroy(parts);
  rd_kafka_destroy(c);
  return out;
}

}  // namespace

// The admin requests go through a plain producer client without a group. It is destroyed before
// the offset check, which opens a client of its own.
std::string ResetTopic(const std::string& brokers, const std::string& topic,
                       const std::string& group) {
  std::string error;
  rd_kafka_t* rk = NewClient(brokers, RD_KAFKA_PRODUCER, "", &error);
  if (rk == nullptr) return error;
  // The group first: its offsets would otherwise point into the old topic.
  error = DeleteGroup(rk, group);
  if (error.empty()) error = RecreateTopic(rk, topic);
  rd_kafka_destroy(rk);
  if (!error.empty()) return error;
  return CheckNoCommittedOffset(brokers, topic, group);
}

// Drops the group's offsets while the topic and its events stay as they are; the check afterwards
// is the same as in ResetTopic.
std::string ResetGroup(const std::string& brokers, const std::string& topic,
                       const std::string& group) {
  std::string error;
  rd_kafka_t* rk = NewClient(brokers, RD_KAFKA_PRODUCER, "", &error);
  if (rk == nullptr) return error;
  error = DeleteGroup(rk, group);
  rd_kafka_destroy(rk);
  if (!error.empty()) return error;
  return CheckNoCommittedOffset(brokers, topic, group);
}

// The delivery callback gets a raw pointer to this struct, so it has to outlive `rk`. The
// destructor of EventProducer sees to that by destroying the client in its body, before impl_ is
// released.
struct EventProducer::Impl {
  rd_kafka_t* rk = nullptr;
  std::mutex mu;
  std::size_t failures = 0;  // guarded by mu
  std::string firstFailure;  // guarded by mu
};

namespace {
void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
  // Called once for each message, delivered or finally given up. Only failures are counted, and
  // only the first text is kept, since later ones often just follow from it.
  if (!m->err) return;
  auto* impl = static_cast<EventProducer::Impl*>(opaque);
  std::lock_guard lk(impl->mu);
  if (impl->failures++ == 0) impl->firstFailure = rd_kafka_err2str(m->err);
}
}  // namespace

// Does not throw on a bad setting or a failed start: the reason goes to error_, `rk` stays null
// and Ok() returns false. Callers must check Ok() before Produce or Flush, which use the client
// without looking.
EventProducer::EventProducer(const std::string& brokers, std::string topic)
    : impl_(std::make_unique<Impl>()), topic_(std::move(topic)) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // Order matters (a summary before its chunks): the idempotent producer
  // keeps it across retries.
  const std::pair<const char*, const char*> settings[] = {
      {"bootstrap.servers", brokers.c_str()},
      {"enable.idempotence", "true"},
      {"linger.ms", "5"},
      {"compression.type", "lz4"},
      {"message.max.bytes", "10000000"},
  };
  for (const auto& [k, v] : settings) {
    if (rd_kafka_conf_set(conf, k, v, err, sizeof err) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      error_ = err;
      return;
    }
  }
  // Both must be set before rd_kafka_new, which takes the configuration over; the opaque pointer
  // is what OnDelivery receives as its last argument.
  rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
  rd_kafka_conf_set_opaque(conf, impl_.get());
  impl_->rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (impl_->rk == nullptr) error_ = err;
}

EventProducer::~EventProducer() {
  if (impl_->rk != nullptr) {
    // Gives events still queued up to 10 s to go out, as destroying the client discards the rest.
    // The outcome is not reported here; a caller who needs it calls Flush() first.
    rd_kafka_flush(impl_->rk, 10'000);
    rd_kafka_destroy(impl_->rk);
  }
}

bool EventProducer::Ok() const { return impl_->rk != nullptr; }

// True means queued, not delivered; delivery failures show up in Flush(). The client copies key
// and value, so the views need to last only for the call.
bool EventProducer::Produce(std::string_view key, std::string_view value) {
  for (;;) {
    rd_kafka_resp_err_t e =
        rd_kafka_producev(impl_->rk, RD_KAFKA_V_TOPIC(topic_.c_str()), RD_KAFKA_V_PARTITION(0),
                          RD_KAFKA_V_KEY(const_cast<char*>(key.data()), key.size()),
                          RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
    if (e == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      // A full local queue is no error: polling for up to 50 ms serves delivery reports, which
      // frees places, and then the same event is tried again. The caller is held back in this way,
      // and no event is skipped.
      rd_kafka_poll(impl_->rk, 50);
      continue;
    }
    // Serves the delivery reports that are ready, without waiting. Without it they would pile up
    // and keep their places in the queue until it was full.
    rd_kafka_poll(impl_->rk, 0);
    if (e) {
      error_ = std::string("produce: ") + rd_kafka_err2str(e);
      return false;
    }
    return true;
  }
}

// Fails in two ways: events are still under way at the limit, or some were given up. The failure
// count is never reset, so after one lost event each later call returns false too.
bool EventProducer::Flush(std::chrono::milliseconds limit) {
  if (rd_kafka_flush(impl_->rk, static_cast<int>(limit.count())) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    error_ = "produce: not every event was delivered in time";
    return false;
  }
  std::lock_guard lk(impl_->mu);
  if (impl_->failures > 0) {
    error_ = "produce: " + std::to_string(impl_->failures) +
             " events were not delivered, the first: " + impl_->firstFailure;
    return false;
  }
  return true;
}

// ---- Search store -------------------------------------------------------------

namespace {

std::string Indices() {
  return std::string(pipeline::VolumeSummaryIndex) + "," + std::string(pipeline::FileInfoIndex) +
         "," + std::string(pipeline::StatusSummaryIndex);
}

// Cuts the body to 300 characters, so that a long error answer does not flood the message.
std::string Failed(const std::string& what, const testsupport::HttpAnswer& a) {
  return what + ": status " + std::to_string(a.status) + " " + a.body.substr(0, 300);
}

}  // namespace

// ignore_unavailable makes the store answer 200 for indices that do not exist, so a first run on
// an empty store passes as well.
std::string DeleteInsightIndices(const std::string& plainBase) {
  auto a = testsupport::Http("DELETE", plainBase, Indices() + "?ignore_unavailable=true");
  if (a.status != 200) return Failed("deleting the insight indices", a);
  return "";
}

// Creates the index with its mapping before anything is written, so that the store does not make
// one up from the first documents. If the second request fails, the index stays deleted.
std::string RecreateFileIndex(const std::string& plainBase) {
  const std::string index(pipeline::FileInfoIndex);
  auto del = testsupport::Http("DELETE", plainBase, index + "?ignore_unavailable=true");
  if (del.status != 200) return Failed("deleting " + index, del);
  auto put = testsupport::Http("PUT", plainBase, index, pipeline::FileInfoMapping());
  if (put.status != 200) return Failed("creating " + index, put);
  return "";
}

// Gives the count since each node started, so a caller needs two readings and PerNodeText for a
// span. An empty map means that a request failed or the answer could not be read.
std::map<std::string, long long> BulkRequestsPerNode(const std::string& plainBase) {
  std::map<std::string, long long> out;
  // node ids to names
  auto names = testsupport::Http("GET", plainBase, "_cat/nodes?h=id,name&full_id=true");
  auto usage = testsupport::Http("GET", plainBase, "_nodes/usage");
  if (names.status != 200 || usage.status != 200) return out;
  std::map<std::string, std::string> nameOf;
  for (std::size_t from = 0; from < names.body.size();) {
    std::size_t nl = std::min(names.body.find('\n', from), names.body.size());
    const std::string line = names.body.substr(from, nl - from);
    from = nl + 1;
    // Splits at the first space only and then trims the padding: "ab one  " gives the id "ab" and
    // the name "one". A name with spaces inside stays whole.
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string name = line.substr(space + 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    nameOf[line.substr(0, space)] = name;
  }
  simdjson::dom::parser parser;
  simdjson::dom::object nodes;
  if (parser.parse(usage.body)["nodes"].get_object().get(nodes)) return out;
  for (auto [id, node] : nodes) {
    std::int64_t n = 0;
    // A node that has taken no bulk request may lack the entry; it is still listed, with 0, so the
    // text shows that it got none.
    if (node["rest_actions"]["bulk_action"].get_int64().get(n)) n = 0;
    auto it = nameOf.find(std::string(id));
    // If the name is not known, the id stands in for it, so the node's count is not lost.
    out[it == nameOf.end() ? std::string(id) : it->second] = n;
  }
  return out;
}

std::string PerNodeText(const std::map<std::string, long long>& before,
                        const std::map<std::string, long long>& after) {
  std::string text;
  for (const auto& [name, n] : after) {
    auto it = before.find(name);
    // A node missing from `before` counts from 0. With 40 before and 42 after, node "one" gives
    // "one 2". Nodes that are only in `before` are left out.
    const long long d = n - (it == before.end() ? 0 : it->second);
    text += (text.empty() ? "" : ", ") + name + " " + std::to_string(d);
  }
  return text;
}

namespace {
// One count for the whole process and atomic, so polls from several threads add up. It is not
// reset, so a span is the difference of two FileDocPolls() values.
std::atomic<std::size_t> g_fileDocPolls{0};
}  // namespace

std::size_t FileDocPolls() { return g_fileDocPolls.load(); }

std::optional<std::size_t> CountFileDocs(const std::string& plainBase, bool refresh) {
  const std::string index(pipeline::FileInfoIndex);
  // Counted before the requests go out, so an attempt that fails counts too.
  ++g_fileDocPolls;
  // The count covers only documents that a refresh has made visible. With `refresh` false it shows
  // what the store's own refreshes have done so far, with true what has been written up to now.
  if (refresh && testsupport::Http("POST", plainBase, index + "/_refresh").status != 200) {
    return std::nullopt;
  }
  auto a = testsupport::Http("GET", plainBase, index + "/_count");
  if (a.status != 200) return std::nullopt;
  simdjson::dom::parser parser;
  std::uint64_t count = 0;
  // nullopt keeps "could not be read" apart from a true count of 0, which a waiting caller has to
  // tell from a failure.
  if (parser.parse(a.body)["count"].get(count)) return std::nullopt;
  return static_cast<std::size_t>(count);
}

std::optional<std::string> SummaryFiles(const std::string& plainBase, std::size_t maxDocs) {
  const std::string index(pipeline::VolumeSummaryIndex);
  // Refreshes first, so that the search sees the latest summary writes. Documents beyond maxDocs
  // are missing from the answer without a sign, so the caller must pass a large enough bound.
  if (testsupport::Http("POST", plainBase, index + "/_refresh").status != 200) return std::nullopt;
  auto a =
      testsupport::Http("GET", plainBase,
                        index + "/_search?size=" + std::to_string(maxDocs) +
                            "&_source=files&filter_path=hits.hits._id,hits.hits._source.files");
  if (a.status != 200) return std::nullopt;
  return a.body;
}

std::optional<double> StoreGCMillis(const std::string& plainBase) {
  // "_local" is the node that answers the request, so in a cluster this covers that node alone.
  // The figure has grown since the node started; the time of a span takes two readings.
  auto a =
      testsupport::Http("GET", plainBase, "_nodes/_local/stats/jvm?filter_path=nodes.*.jvm.gc");
  if (a.status != 200) return std::nullopt;
  simdjson::dom::parser parser;
  simdjson::dom::object nodes;
  if (parser.parse(a.body)["nodes"].get(nodes)) return std::nullopt;
  double total = 0;
  for (auto node : nodes) {
    for (const char* collector : {"young", "old"}) {
      std::uint64_t ms = 0;
      // A collector that is missing from the answer adds nothing and is no failure, so an answer
      // with neither of them gives 0.
      if (!node.value
               .at_pointer(std::string("/jvm/gc/collectors/") + collector +
                           "/collection_time_in_millis")
               .get(ms)) {
        total += static_cast<double>(ms);
      }
    }
  }
  return total;
}

// `thread` is declared last and so destroyed first: it is joined while the mutex and the figures
// it writes to still exist.
struct WritePoolSampler::State {
  std::mutex mu;
  Figures figures;  // guarded by mu
  double sum = 0;   // guarded by mu
  std::jthread thread;
};

WritePoolSampler::WritePoolSampler(std::string plainBase, std::chrono::milliseconds period)
    : state_(std::make_unique<State>()) {
  state_->thread =
      std::jthread([s = state_.get(), base = std::move(plainBase), period](std::stop_token stop) {
        simdjson::dom::parser parser;
        // A sample that fails or cannot be read is skipped and not counted, so it does not pull
        // the mean down. The parser is reused between rounds; the three string views point into
        // its memory and are used before the next parse.
        while (!stop.stop_requested()) {
          auto a = testsupport::Http("GET", base,
                                     "_cat/thread_pool/write?h=size,active,queue&format=json");
          simdjson::dom::element root;
          std::string_view size, active, queue;
          if (a.status == 200 && !parser.parse(a.body).get(root) &&
              !root.at_pointer("/0/size").get(size) && !root.at_pointer("/0/active").get(active) &&
              !root.at_pointer("/0/queue").get(queue)) {
            auto number = [](std::string_view t) {
              // The _cat API gives numbers as strings even in JSON. A string_view need not end in
              // a zero byte, hence the copy before strtol.
              return std::strtol(std::string(t).c_str(), nullptr, 10);
            };
            const long busy = number(active), n = busy + number(queue);
            std::lock_guard lk(s->mu);
            s->sum += static_cast<double>(n);
            s->figures.maxInFlight = std::max(s->figures.maxInFlight, n);
            // Counts samples in which at least one thread had nothing to do. With size 2, active 1
            // and queue 0, n is 1 and the sample is idle; with active 2 and queue 3, n is 5 and it
            // is not.
            if (busy < number(size)) ++s->figures.idleSamples;
            ++s->figures.samples;
          }
          // The period is the pause between samples, so their distance is the period plus the time
          // of the request. A stop request does not cut the pause short, and Stop() can take that
          // long to return.
          std::this_thread::sleep_for(period);
        }
      });
}

WritePoolSampler::~WritePoolSampler() { Stop(); }

// May be called again, as the destructor does: the thread is then no longer joinable and the same
// figures come back. Without samples the mean is not computed, which avoids dividing by zero.
WritePoolSampler::Figures WritePoolSampler::Stop() {
  if (state_->thread.joinable()) {
    state_->thread.request_stop();
    state_->thread.join();
  }
  std::lock_guard lk(state_->mu);
  Figures f = state_->figures;
  if (f.samples > 0) f.meanInFlight = state_->sum / static_cast<double>(f.samples);
  return f;
}

// ---- Direct bulk path ---------------------------------------------------------

Spool::Spool(std::string path) : path_(std::move(path)) {
  // Empties a file left by an earlier run; only the owner may read or write it. On failure fd_ is
  // negative, and the destructor then neither closes nor removes anything.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

Spool::~Spool() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

// Bodies lie end to end: one of 100 bytes and then one of 50 give the entries {0, 100} and {100,
// 50}, and bytes_ is 150. If a write fails no entry is added and bytes_ stays, so the next body
// overwrites the partial one.
bool Spool::Append(std::string_view body, std::size_t docs) {
  std::size_t done = 0;
  while (done < body.size()) {
    ssize_t n =
        ::pwrite(fd_, body.data() + done, body.size() - done, static_cast<off_t>(bytes_ + done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  entries_.push_back({bytes_, body.size()});
  bytes_ += body.size();
  docs_ += docs;
  return true;
}

// pread takes the offset as an argument and leaves no shared file position, so the connections of
// SendDirect can read at the same time, each into its own buffer. An index out of range throws
// from at().
bool Spool::Read(std::size_t i, std::string& out) const {
  const Entry& e = entries_.at(i);
  out.resize(e.size);
  std::size_t done = 0;
  while (done < e.size) {
    ssize_t n = ::pread(fd_, out.data() + done, e.size - done, static_cast<off_t>(e.offset + done));
    // 0 means that the file ends before the entry does, so a truncated spool is reported and the
    // loop does not spin.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

TLSFiles TLSFiles::In(const std::string& serviceDir) {
  return {serviceDir + "/certs/rootCAs/SSCert.pem", serviceDir + "/certs/servercert.pem",
          serviceDir + "/certs/serverkey.pem"};
}

namespace {

// libcurl hands over an answer in pieces, so they are appended, and the caller clears the string
// before each request. A return value other than size * n would make curl abort the transfer.
std::size_t Collect(char* p, std::size_t size, std::size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// Items the store refused in a bulk answer; nullopt when it cannot be read.
std::optional<std::size_t> RefusedItems(simdjson::dom::parser& parser, const std::string& body) {
  simdjson::dom::element root;
  if (parser.parse(body).get(root)) return std::nullopt;
  bool errors = false;
  if (root["errors"].get(errors)) return std::nullopt;
  // The store answers a bulk request with status 200 even when single items failed; "errors" tells
  // whether any did. When it is false the items need not be walked through.
  if (!errors) return 0;
  std::size_t refused = 0;
  simdjson::dom::array items;
  if (root["items"].get(items)) return std::nullopt;
  for (auto item : items) {
    simdjson::dom::object o;
    if (item.get(o)) continue;
    // Each item is an object whose one key is the operation, such as "index" or "create". Walking
    // over the fields finds the result without knowing which operation it was.
    for (auto field : o) {
      // error() is zero when the lookup of "error" succeeded, so this counts the items that do
      // carry an error.
      if (!field.value["error"].error()) ++refused;
    }
  }
  return refused;
}

}  // namespace

DirectResult SendDirect(const Spool& spool, const std::string& hostPort, const TLSFiles& tls,
                        std::size_t connections, std::size_t bodies, DirectMode mode,
                        const std::function<void()>& halfway) {
  bodies = std::min(bodies, spool.Bodies());
  DirectResult result;
  std::mutex mu;  // guards result's error, itemErrors, requests, lastAnswer
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  // Connection k goes to host k modulo the number of hosts: a list spreads
  // the connections evenly over the nodes of a cluster.
  std::vector<std::string> hosts;
  // "a,b" gives the hosts a and b, and empty entries between commas are skipped. The last entry
  // ends at the size of the text, after which `from` lies beyond it and the loop ends.
  for (std::size_t from = 0; from <= hostPort.size();) {
    std::size_t comma = std::min(hostPort.find(',', from), hostPort.size());
    if (comma > from) hosts.push_back(hostPort.substr(from, comma - from));
    from = comma + 1;
  }
  if (hosts.empty()) hosts.push_back(hostPort);

  // Keeps the first error only. Setting `failed` makes the other connections stop before their
  // next body; the requests they have under way are finished first.
  auto fail = [&](std::string text) {
    std::lock_guard lk(mu);
    if (result.error.empty()) result.error = std::move(text);
    failed = true;
  };

  // Runs on each connection's thread. It keeps one curl handle, and with it the open connection,
  // for all its bodies, so the TLS handshake is not repeated for each request.
  auto work = [&](const std::string& host) {
    const std::string url =
        "https://" + host + "/_bulk" + (mode.waitFor ? "?refresh=wait_for" : "");
    const std::string refreshURL =
        "https://" + host + "/" + std::string(pipeline::FileInfoIndex) + "/_refresh";
    CURL* h = curl_easy_init();
    if (h == nullptr) return fail("curl_easy_init failed");
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-ndjson");
    // No "Expect: 100-continue" round trip for larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    std::string body, answer;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // Goes straight to the host even if the environment names a proxy, which would add its own
    // time to the measurement.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_CAINFO, tls.ca.c_str());
    curl_easy_setopt(h, CURLOPT_SSLCERT, tls.cert.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEY, tls.key.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 300L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    simdjson::dom::parser parser;
    // Counted locally and added to the result once at the end, so the lock is not needed for them
    // in each round.
    std::size_t requests = 0, refused = 0, refreshes = 0;
    for (;;) {
      if (failed) break;
      // The shared counter gives each body to exactly one connection. A faster connection simply
      // takes more bodies, so which one sends a given body is not fixed.
      std::size_t i = next.fetch_add(1);
      if (i >= bodies) break;
      // Since each index is handed out once, the callback runs at most once, on one of the sending
      // threads, and holds up that connection while it runs. With 10 bodies it comes before body 5
      // is sent; after an early failure it may not come at all.
      if (i == bodies / 2 && halfway) halfway();
      if (!spool.Read(i, body)) {
        fail("reading bulk body " + std::to_string(i) + " from the spool");
        break;
      }
      answer.clear();
      // curl keeps only the pointer, so `body` must stay unchanged until curl_easy_perform
      // returns. The size is set explicitly, so curl does not look for a terminating zero.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      CURLcode rc = curl_easy_perform(h);
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      if (rc != CURLE_OK || status != 200) {
        fail("bulk request " + std::to_string(i) + ": " +
             (rc != CURLE_OK ? curl_easy_strerror(rc)
                             : "status " + std::to_string(status) + " " + answer.substr(0, 300)));
        break;
      }
      auto r = RefusedItems(parser, answer);
      if (!r) {
        fail("bulk request " + std::to_string(i) + ": unreadable answer " + answer.substr(0, 300));
        break;
      }
      // Refused items do not stop the run; they are added up in itemErrors for the caller to
      // judge.
      refused += *r;
      ++requests;
      // Goes by the number of the body over all connections: with refreshEvery 4, the connections
      // that sent bodies 3 and 7 refresh after them. Other connections go on sending meanwhile,
      // and 0 turns this off.
      if (mode.refreshEvery > 0 && (i + 1) % mode.refreshEvery == 0) {
        answer.clear();
        curl_easy_setopt(h, CURLOPT_URL, refreshURL.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        rc = curl_easy_perform(h);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // Put back before the result is checked, so that the next round posts to the bulk address
        // again. The body and its size are set anew in each round anyway.
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        if (rc != CURLE_OK || status != 200) {
          fail("refresh after body " + std::to_string(i) + ": " +
               (rc != CURLE_OK ? curl_easy_strerror(rc) : "status " + std::to_string(status)));
          break;
        }
        ++refreshes;
      }
      // Taken after the refresh if one was due, so lastAnswer includes it. Threads may reach the
      // lock in another order than they took the time, hence the comparison.
      auto now = std::chrono::steady_clock::now();
      std::lock_guard lk(mu);
      if (now > result.lastAnswer) result.lastAnswer = now;
    }
    {
      // Reached after a failure too, since the loop is left by break, so the totals hold what was
      // answered before the error.
      std::lock_guard lk(mu);
      result.requests += requests;
      result.itemErrors += refused;
      result.refreshes += refreshes;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  };

  // Taken before the threads start, so connecting and the TLS handshakes are part of the measured
  // time.
  result.start = std::chrono::steady_clock::now();
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < connections; ++i) threads.emplace_back(work, hosts[i % hosts.size()]);
  // Destroying the jthreads joins them, and `work` takes no stop token, so they run to their end.
  // The join must come before the return: the threads refer to local variables, and `result` is
  // read without the lock afterwards.
  threads.clear();  // joins
  return result;
}

}  // namespace e2ebench
