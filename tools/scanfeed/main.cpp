// scanfeed: publishes a simulated scan (volume summaries, file chunks,
// scanner states) to a Kafka topic, as scanner agents would.
//
//   scanfeed [--brokers H:P] [--topic T] [--volumes N] [--files F]
//            [--incremental K] [--changes C] [--chunk-size S] [--rate R]
//            [--seed X] [--interleave] [--partition-by volume --partitions N]
//            [--dry-run] [-X key=value ...]
//
// Events go to partition 0, unless --partition-by volume --partitions N:
// then each volume's events (its runs' statusUpdate events too, which name
// no volume) go to partition FNV-1a-32(volume id as decimal text) mod N (see
// scanfeed::VolumePartition); the key stays the event kind.
// --rate R: events per second (0, the default: as fast as the broker takes
// them). --dry-run: print "key<TAB>value" lines instead of producing
// ("partition<TAB>key<TAB>value" with --partition-by volume).
// -X passes a librdkafka setting (e.g. -X security.protocol=ssl).
#include <librdkafka/rdkafka.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "scanfeed/scanfeed.h"

namespace {

struct Args {
  std::string brokers;
  std::string topic = "InsightsEvents";
  scanfeed::Plan plan;
  double rate = 0;
  bool dryRun = false;
  std::int32_t partitions = 0;  // > 0: partition by volume over that many
  std::vector<std::pair<std::string, std::string>> settings;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "scanfeed: %s\n"
               "usage: scanfeed [--brokers H:P] [--topic T] [--volumes N] [--files F]\n"
               "                [--incremental K] [--changes C] [--chunk-size S] [--rate R]\n"
               "                [--seed X] [--first-volume V] [--interleave]\n"
               "                [--partition-by volume --partitions N] [--dry-run]\n"
               "                [-X key=value ...]\n",
               why);
  std::exit(2);
}

std::uint64_t Number(const char* flag, const char* v) {
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (end == v || *end != '\0') Usage((std::string("not a number for ") + flag).c_str());
  return n;
}

Args Parse(int argc, char** argv) {
  Args a;
  bool byVolume = false;
  std::uint64_t partitions = 0;
  if (const char* b = std::getenv("KAFKA_PLAIN_URI")) a.brokers = b;
  for (int i = 1; i < argc; ++i) {
    std::string f = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(("missing value for " + f).c_str());
      return argv[++i];
    };
    if (f == "--brokers")
      a.brokers = value();
    else if (f == "--topic")
      a.topic = value();
    else if (f == "--volumes")
      a.plan.volumes = Number("--volumes", value());
    else if (f == "--files")
      a.plan.files = Number("--files", value());
    else if (f == "--incremental")
      a.plan.incremental = Number("--incremental", value());
    else if (f == "--changes")
      a.plan.changes = Number("--changes", value());
    else if (f == "--chunk-size")
      a.plan.chunkSize = Number("--chunk-size", value());
    else if (f == "--seed")
      a.plan.seed = Number("--seed", value());
    else if (f == "--first-volume")
      a.plan.firstVolume = Number("--first-volume", value());
    else if (f == "--rate")
      a.rate = std::strtod(value(), nullptr);
    else if (f == "--partition-by") {
      if (std::string(value()) != "volume") Usage("--partition-by takes only volume");
      byVolume = true;
    } else if (f == "--partitions")
      partitions = Number("--partitions", value());
    else if (f == "--interleave")
      a.plan.interleave = true;
    else if (f == "--dry-run")
      a.dryRun = true;
    else if (f == "-X") {
      std::string kv = value();
      auto eq = kv.find('=');
      if (eq == std::string::npos) Usage("-X takes key=value");
      a.settings.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    } else if (f == "-h" || f == "--help") {
      Usage("help");
    } else {
      Usage(("unknown option " + f).c_str());
    }
  }
  if (a.plan.chunkSize == 0) Usage("--chunk-size must be at least 1");
  if (byVolume != (partitions > 0)) Usage("--partition-by volume and --partitions N go together");
  if (partitions > 100000) Usage("--partitions: at most 100000");
  a.partitions = static_cast<std::int32_t>(partitions);
  if (!a.dryRun && a.brokers.empty()) Usage("no brokers (--brokers or KAFKA_PLAIN_URI)");
  return a;
}

class Progress {
 public:
  explicit Progress(std::size_t total) : total_(total), tty_(::isatty(2) != 0) {}
  void Tick(std::size_t done, bool last = false) {
    auto now = std::chrono::steady_clock::now();
    if (!last && now - shown_ < std::chrono::milliseconds(200)) return;
    shown_ = now;
    double secs = std::chrono::duration<double>(now - start_).count();
    double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
    if (tty_) {
      constexpr int kWidth = 30;
      int filled = total_ ? static_cast<int>(kWidth * done / total_) : kWidth;
      std::string bar(static_cast<std::size_t>(filled), '#');
      bar.resize(kWidth, '.');
      std::fprintf(stderr, "\r[%s] %zu/%zu events  %.0f events/s ", bar.c_str(), done, total_,
                   rate);
      if (last) std::fputc('\n', stderr);
    } else if (last) {
      std::fprintf(stderr, "%zu events in %.2f s (%.0f events/s)\n", done, secs, rate);
    }
  }

 private:
  std::size_t total_;
  bool tty_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point shown_{};
};

int failures = 0;
void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  if (m->err && failures++ < 5) {
    std::fprintf(stderr, "scanfeed: delivery failed: %s\n", rd_kafka_err2str(m->err));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args args = Parse(argc, argv);
  scanfeed::Feed feed(args.plan);
  scanfeed::Event ev;

  if (args.dryRun) {
    while (feed.Next(ev)) {
      if (args.partitions > 0) {
        std::printf("%d\t", scanfeed::VolumePartition(ev.volume, args.partitions));
      }
      std::printf("%s\t%s\n", ev.key.c_str(), ev.value.c_str());
    }
    return 0;
  }

  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  auto set = [&](const std::string& k, const std::string& v) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
      std::fprintf(stderr, "scanfeed: %s\n", err);
      std::exit(2);
    }
  };
  set("bootstrap.servers", args.brokers);
  set("linger.ms", "5");
  set("compression.type", "lz4");
  set("message.max.bytes", "10000000");
  for (auto& [k, v] : args.settings) set(k, v);
  rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk == nullptr) {
    std::fprintf(stderr, "scanfeed: %s\n", err);
    return 1;
  }

  Progress progress(feed.Total());
  std::size_t sent = 0;
  auto start = std::chrono::steady_clock::now();
  while (feed.Next(ev)) {
    const std::int32_t partition =
        args.partitions > 0 ? scanfeed::VolumePartition(ev.volume, args.partitions) : 0;
    if (args.rate > 0) {
      auto due = start + std::chrono::duration<double>(static_cast<double>(sent) / args.rate);
      std::this_thread::sleep_until(
          std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due));
    }
    for (;;) {
      rd_kafka_resp_err_t e = rd_kafka_producev(
          rk, RD_KAFKA_V_TOPIC(args.topic.c_str()), RD_KAFKA_V_PARTITION(partition),
          RD_KAFKA_V_KEY(ev.key.data(), ev.key.size()),
          RD_KAFKA_V_VALUE(ev.value.data(), ev.value.size()),
          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
      if (e == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
        rd_kafka_poll(rk, 50);
        continue;
      }
      if (e) {
        std::fprintf(stderr, "\nscanfeed: produce failed: %s\n", rd_kafka_err2str(e));
        rd_kafka_destroy(rk);
        return 1;
      }
      break;
    }
    rd_kafka_poll(rk, 0);
    progress.Tick(++sent);
  }
  rd_kafka_flush(rk, 60000);
  progress.Tick(sent, true);
  rd_kafka_destroy(rk);
  if (failures > 0) {
    std::fprintf(stderr, "scanfeed: %d events were not delivered\n", failures);
    return 1;
  }
  std::fprintf(stderr, "scanfeed: %zu events, %zu files to %s\n", sent, feed.Files(),
               args.topic.c_str());
  return 0;
}
