// Writes the seed inputs of every fuzz target: make_seeds <dir> creates
// <dir>/<target>/<n> files. Records come from the deterministic scan
// generator (the same bytes on every machine) written with the service's
// own JSON writer, plus the edge cases the unit tests pin (letter case,
// nulls, escapes, bytes that are not UTF-8); store answers and ZooKeeper
// packets are written as the real peers write them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "config_store/zk/proto.h"
#include "pipeline/records.h"
#include "scangen/scangen.h"

namespace {

namespace fs = std::filesystem;
using namespace pipeline;

class SeedDir {
 public:
  SeedDir(const fs::path& root, const std::string& target) : dir_(root / target) {
    fs::create_directories(dir_);
  }
  void Add(const std::string& bytes) {
    std::ofstream(dir_ / std::to_string(n_++), std::ios::binary) << bytes;
  }
  void Add(std::initializer_list<std::string> all) {
    for (const auto& s : all) Add(s);
  }

 private:
  fs::path dir_;
  int n_ = 0;
};

// Texts every JSON decoder should see: malformed, odd types, deep nesting.
const std::vector<std::string>& CommonJSON() {
  static const std::vector<std::string> texts = {
      "",
      "null",
      "{}",
      "[]",
      "{",
      "{\"a\":}",
      "{} {}",
      "\"x\"",
      "17",
      R"({"x":{"y":[1,2.5,-3e7,true,false,null,"\u00e9\ud83d\ude00\ud800"]}})",
      std::string(600, '[') + std::string(600, ']'),
      "{\"bad\":\"\xff\xfe\xc3\x28\"}",
  };
  return texts;
}

void RecordSeeds(const fs::path& root) {
  scangen::VolumeModel model(7, scangen::Options{.files = 40});
  const scangen::Run full = model.BeginRun(false);
  fileChunks chunk;
  std::vector<fileChunks> chunks;
  while (model.NextChunk(6, chunk)) chunks.push_back(chunk);
  const scangen::Run incr = model.BeginRun(true, 8);
  while (model.NextChunk(4, chunk)) chunks.push_back(chunk);

  {
    SeedDir d(root, "decode_file_chunks");
    for (const auto& c : chunks) d.Add(ToJSON(c));
    d.Add({R"({"volumeID":"1","chunkNo":2,"files":null})", R"({"files":[]})",
           R"({"FILES":[{"FileId":"x","EFL_ID":[1,2,3,4],"filemode":4294967295}]})",
           R"({"files":[{"fileid":"a\"b\\c\u0000","size":-9223372036854775808}]})"});
    for (const auto& t : CommonJSON()) d.Add(t);
  }
  {
    SeedDir d(root, "decode_file_json");
    for (const auto& c : chunks) {
      for (const auto& f : c.Files) d.Add(ToJSON(f));
    }
    d.Add({R"({"efl_id":[1],"filemode":2147483648,"isDir":true,"action":"Delete"})",
           R"({"efl_id":null,"inode":18446744073709551615,"gid":4294967295})"});
    for (const auto& t : CommonJSON()) d.Add(t);
  }
  {
    SeedDir d(root, "decode_volume_info");
    d.Add(ToJSON(model.Summary(full)));
    d.Add(ToJSON(model.Summary(incr)));
    d.Add({R"({"VOLUMEID":"42","ScannerRunId":7,"IS_INCREMENTAL":true,"volumeID":"a"})",
           R"({"files":18446744073709551615,"lastScannedTime":-9223372036854775808})",
           R"({"volu\u006deID":"42","runid":null})"});
    for (const auto& t : CommonJSON()) d.Add(t);
  }
  {
    SeedDir d(root, "decode_scanner_status");
    for (const char* s : {"running", "queued", "completed", "failed"}) {
      d.Add(ToJSON(model.Status(full, s)));
    }
    for (const auto& t : CommonJSON()) d.Add(t);
  }
  {
    SeedDir d(root, "decode_status_update");
    d.Add(ToJSON(model.StatusUpdate(full, "completed")));
    d.Add(ToJSON(model.StatusUpdate(incr, "failed")));
    d.Add(R"({"agentName":"a","scannerrunid":7,"endTime":1,"status":"fa)"
          "\xff"
          R"(iled","description":"d"})");
    for (const auto& t : CommonJSON()) d.Add(t);
  }
  {
    SeedDir d(root, "status_update_body");
    d.Add(ToJSON(model.StatusUpdate(full, "completed")));
    d.Add(R"({ "agentName" : "agent-1",
 "scannerrunid": 7, "extra": [1, {"x": null}] })");
    d.Add(R"({"scannerrunid":7,"status":"fa)"
          "\xff"
          R"(iled"})");
    d.Add({"{}", "null", R"({"description":"\ud800"})"});
  }
  {
    // The first byte picks the kind: 0 volumeSummary, 1 fileInfo, 2 status,
    // 3 statusUpdate, 4 another kind.
    SeedDir d(root, "claim_of");
    const auto as = [](char kind, const std::string& payload) { return kind + payload; };
    d.Add(as('\0', ToJSON(model.Summary(full))));
    for (const auto& c : chunks) d.Add(as('\1', ToJSON(c)));
    d.Add(as('\2', ToJSON(model.Status(full, "running"))));
    d.Add(as('\3', ToJSON(model.StatusUpdate(incr, "completed"))));
    d.Add(as('\4', R"({"volumeID":"5"})"));
    d.Add(
        {as('\1', R"({"files":[{"ScannerRunID":7}],"VOLUMEID":"12"})"),
         as('\1',
            R"({"volumeid":"x","volumeID":"12","volumeId":"y","files":[{},{"scannerrunid":0}]})"),
         as('\2', R"({"AGENTNAME":"x","agentName":"ag","ScannerRunId":12,"volumeID":null})"),
         as('\3', R"({"agentName":"a\u0000b","scannerrunid":4294967295,"volumeID":"5"})"),
         as('\1', "{\"volumeID\":\"1\",\"files\":[{\"fileName\":\"\xff\",\"scannerrunid\":2}]}")});
  }
  {
    SeedDir d(root, "decode_vol_metadata_update");
    VolMetadataUpdate u{"vol_7", "srv", "name", "pool", 12, 4096, 3, 2};
    d.Add(ToJSON(u));
    for (const auto& t : CommonJSON()) d.Add(t);
  }
  {
    SeedDir d(root, "decode_total");
    d.Add({R"({"value":12,"relation":"eq"})", R"({"value":1.8446744073709552e19,"relation":"gte"})",
           R"({"value":-1})", R"({"value":1e308})"});
    for (const auto& t : CommonJSON()) d.Add(t);
  }
  {
    SeedDir d(root, "decode_latest_full_run");
    const std::string source = ToJSON(model.Summary(full));
    d.Add(R"({"aggregations":{"latest":{"hits":{"total":{"value":1,"relation":"eq"},)"
          R"("hits":[{"_index":"insights_volume_summary","_id":"vol_1_1","_source":)" +
          source + "}]}}}}");
    d.Add(
        R"({"aggregations":{"latest":{"hits":{"total":{"value":0,"relation":"eq"},"hits":[]}}}})");
    d.Add(R"({"aggregations":{"latest":{"hits":{"hits":null}}}})");
    for (const auto& t : CommonJSON()) d.Add(t);
  }
  {
    SeedDir d(root, "decode_stat_response");
    d.Add(
        {R"({"hits":{"total":{"value":40,"relation":"eq"}},"aggregations":{"usedsize":{"value":123456.0}}})",
         R"({"hits":{"total":{"value":1e19}},"aggregations":{"usedsize":{"value":1.8446744073709552e19}}})",
         R"({"hits":{"total":{"value":-5}},"aggregations":{"usedsize":{"value":null}}})"});
    for (const auto& t : CommonJSON()) d.Add(t);
  }
}

void AnswerSeeds(const fs::path& root) {
  {
    SeedDir d(root, "bulk_answer");
    d.Add(R"({"took":3,"errors":true,"items":[
    {"create":{"_index":"i","_id":"1","_version":1,"result":"created","status":201,
               "_shards":{"total":2,"successful":1,"failed":0},"_seq_no":0}},
    {"create":{"_index":"i","_id":"2","status":409,
               "error":{"type":"version_conflict_engine_exception","reason":"[2]: exists",
                        "root_cause":[{"type":"r1","reason":"why"}]}}},
    {"update":{"_index":"i","_id":"3","result":"updated","status":200,
               "get":{"found":true,"_source":{ "a" : [1, "x"] }}}},
    {"index":{"_index":"i","_id":"4","status":201}},
    {"delete":{"_index":"i","_id":"5","status":200}}
  ]})");
    d.Add(
        {R"({"error":{"root_cause":[{"type":"t","reason":"r"}],"type":"t2","reason":"r2"},"status":400})",
         R"({"errors":false,"items":[null,{"create":null},{"update":{"get":null}}]})",
         R"({"items":[{"create":{}}],"items":null})", R"({"items":[1],"items":[2,3]})",
         R"({"errors":"yes"})"});
    for (const auto& t : CommonJSON()) d.Add(t);
  }
  {
    SeedDir d(root, "volume_runs");
    d.Add(
        {R"({"took":2,"timed_out":false,"hits":{"total":{"value":40,"relation":"eq"},"hits":[]},)"
         R"("aggregations":{"runs":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,)"
         R"("buckets":[{"key":3,"doc_count":30,"runid":{"value":3.0}},)"
         R"({"key":4294967295,"doc_count":10,"runid":{"value":null}}]}}})",
         R"({"aggregations":{"runs":{"sum_other_doc_count":12,"buckets":[]}}})",
         R"({"aggregations":{"runs":{"buckets":[{"key":-1},{"key":4294967296},{"key":6,"runid":{"value":1e300}}]}}})",
         R"({"aggregations":{"runs":{"buckets":3}}})",
         R"({"aggregations":{"runs":{"buckets":[{"key":"x"}]}}})"});
    for (const auto& t : CommonJSON()) d.Add(t);
  }
  {
    SeedDir d(root, "write_threads");
    d.Add(
        {R"({"nodes":{"a":{"thread_pool":{"write":{"size":2}}}}})",
         R"({"nodes":{"a":{"thread_pool":{"write":{"size":4}}},"b":{"thread_pool":{"write":{"size":4}}},)"
         R"("c":{"thread_pool":{"write":{"size":8}}}}})",
         R"({"nodes":{"a":{"thread_pool":{"write":{"size":2}}},"b":{}}})",
         R"({"nodes":{"a":{"thread_pool":{"write":{"size":0}}}}})",
         R"({"nodes":{"a":{"thread_pool":{"write":{"size":9223372036854775807}}}}})", "<html>"});
    for (const auto& t : CommonJSON()) d.Add(t);
  }
  {
    SeedDir d(root, "error_answer");
    d.Add(
        {R"({"_index":"i","_id":"1","_version":2,"result":"updated","_shards":{"total":2,"successful":1,"failed":0},"_seq_no":5,"_primary_term":1})",
         R"({"error":{"root_cause":[{"type":"index_not_found_exception","reason":"no such index"}],"type":"index_not_found_exception","reason":"no such index [x]"},"status":404})",
         R"({"took":12,"timed_out":false,"total":3,"updated":3,"failures":[]})",
         R"({"error":"no handler found for uri"})", R"({"_shards":null,"error":null})"});
    for (const auto& t : CommonJSON()) d.Add(t);
  }
}

void ZkSeeds(const fs::path& root) {
  using namespace config_store::zk;
  const Stat stat{1, 2, 1700000000000, 1700000000500, 3, 4, 5, 0x1234, 6, 7, 8};
  const ACL acl{perm::kAll, Id{"digest", "user:hash="}};
  const std::vector<std::pair<int, std::string>> records = {
      {0, Frame(ConnectResponse{0, 30000, 0x0102030405060708, std::string(16, 'p'), false})},
      {1, Frame(ReplyHeader{5, 99, 0})},
      {2, Frame(stat)},
      {3, Frame(PathRecord{"/halvex/vorn/config/osuri"})},
      {4, Frame(GetDataResponse{"host:9200", stat})},
      {5, Frame(GetACLResponse{{acl, ACL{perm::kRead, Id{"world", "anyone"}}}, stat})},
      {6, Frame(GetChildrenResponse{{"a", "bb", ""}})},
      {7, Frame(WatcherEvent{event::kNodeDataChanged, state::kSyncConnected, "/x"})},
  };
  {
    SeedDir d(root, "zk_reply");
    for (const auto& [kind, frame] : records) {
      d.Add(std::string(1, static_cast<char>(kind)) + frame.substr(4));
    }
    // A connect answer of a server before 3.4 (no read-only flag), a null
    // buffer (-1) and a count that cannot fit.
    std::string old = Frame(ConnectResponse{0, 30000, 1, std::string(16, 'p'), false});
    d.Add(std::string(1, '\0') + old.substr(4, old.size() - 5));
    d.Add(std::string("\x03\xff\xff\xff\xff", 5));
    d.Add(std::string("\x06\x7f\xff\xff\xff", 5));
  }
  {
    SeedDir d(root, "zk_frame");
    std::string all;
    for (const auto& [kind, frame] : records) {
      (void)kind;
      all += frame;
    }
    const std::string answer = Frame(ReplyHeader{3, 10, 0}, GetDataResponse{"v", stat});
    const std::string watch =
        Frame(ReplyHeader{xid::kNotification, -1, 0},
              WatcherEvent{event::kNodeDataChanged, state::kSyncConnected, "/p"});
    const std::string ping = Frame(ReplyHeader{xid::kPing, 10, 0});
    d.Add({"\x03" + answer + watch + ping, std::string(1, '\0') + all, "\x3f" + ping + ping,
           std::string("\x01\xff\xff\xff\xff", 5), std::string("\x01\x01\x00\x00\x01", 5)});
  }
}

void ParserSeeds(const fs::path& root) {
  SeedDir policy(root, "tls_policy");
  policy.Add(
      {"# lines: comments, a version line, or a curve name\nmin_version=TLS12\nmax_version=TLS13\n",
       "min_version = TLS13\r\nX25519\nP256\nP384\nP521\n", "max_version=TLS10\nunknown\n\n#x",
       "min_version=\n", ""});
  SeedDir hosts(root, "host_port");
  hosts.Add({"zk1:2181,zk2:2181,zk3", "[::1]:2181,[fe80::1%eth0]", "a,,b", "::1", "host:", ":2181",
             "h:65536", "[::1]x", "[", ""});
  SeedDir listen(root, "listen_address");
  listen.Add(
      {":8087", ":6060", "127.0.0.1:0", "[::1]:8087", "localhost:65535", "x", ":", ":-1", "[]:1"});
  SeedDir level(root, "log_level");
  level.Add(
      {"panic", "FATAL", "Error", "warn", "warning", "info", "DeBuG", "trace", "", "verbose"});
}

// Request heads for the HTTP servers' reader; the first byte is how many
// bytes arrive at a time (0: all at once).
void HttpHeadSeeds(const fs::path& root) {
  SeedDir heads(root, "http_request_head");
  const std::string probe =
      "POST /api/v1/aggregator/isalive HTTP/1.1\r\nHost: 127.0.0.1:8087\r\n"
      "User-Agent: kube-probe/1.29\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  const std::string scrape =
      "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: text/plain;version=0.0.4;q=1,*/*;q=0.1\r\n"
      "Accept-Encoding: gzip\r\nX-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n";
  const std::string symbol =
      "POST /debug/pprof/symbol HTTP/1.0\r\nContent-Length: 21\r\n\r\n0x4005d0+0x4006e1";
  heads.Add({std::string(1, '\0') + probe, std::string(1, '\1') + probe,
             std::string(1, '\7') + scrape, std::string(1, '\0') + symbol,
             std::string(1, '\0') + "GET /ready?x=1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
             std::string(1, '\3') + "GET / HTTP/1.1\r\nX:\t a \t\r\nx-y: 1\r\n\r\nGET / HTTP/1.1",
             std::string(1, '\0') + "GET / HTTP/2.0\r\n\r\n",
             std::string(1, '\0') + "GET / HTTP/1.1\nHost: x\n\n",
             std::string(1, '\0') +
                 "OPTIONS * HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\n",
             std::string(1, '\0') + "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed dir>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  fs::remove_all(root);
  RecordSeeds(root);
  AnswerSeeds(root);
  ZkSeeds(root);
  ParserSeeds(root);
  HttpHeadSeeds(root);
  return 0;
}
