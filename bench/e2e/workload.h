// The end-to-end benchmark's workload and bookkeeping: which scan is
// published, what the search store must hold once the service has handled
// it, the bulk bodies that send the same file documents straight to the
// store, and the tally of the service's log lines.
//
// Nothing here touches the network; the driver (e2e_bench.cpp) does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanfeed/scanfeed.h"

namespace e2ebench {

// Command-line options of e2e_bench.
struct Options {
  std::size_t volumes = 40;
  std::size_t chunks = 25;          // file chunk events per volume
  std::size_t filesPerChunk = 500;  // files per chunk event (the last may hold fewer)
  std::size_t workers = 5;          // AGGREGATOR_THREADS, and the direct path's connections
  std::uint64_t seed = 1;
  int timeoutSeconds = 3600;  // longest wait for the store to hold everything
  int stallSeconds = 180;     // longest wait without progress
  int pprofSeconds = 0;       // CPU profile of the service while it consumes (0: none)
  std::string outDir;         // service log, profile and spool; default a fresh /tmp folder
  bool skipDirect = false;    // measure the service only
  bool directFirst = false;   // the direct path before the service
  std::size_t repeat = 1;     // runs of both paths, alternating their order
  std::size_t warmup = 100;   // chunks sent straight to the store before measuring
  // Several scanners at once: the volumes' events round-robin on the topic,
  // and each volume gets `incremental` incremental runs of `changes` changes
  // after its full run.
  bool interleave = false;
  std::size_t incremental = 0;
  std::size_t changes = 200;
  // The direct path's bulk requests: "" as the service sends them,
  // "wait_for" with ?refresh=wait_for, or "explicit" followed by a POST
  // <file index>/_refresh after every `refreshEvery` bodies.
  std::string directRefresh;
  std::size_t refreshEvery = 0;
  // A second direct baseline whose file index is searched every so many
  // seconds, as the product's readers keep it searched (0: none).
  int directSearchEvery = 0;
  // Where each side runs: the store's processes (every node and its TLS
  // front) on storeCpus, the broker, ZooKeeper, the service and the direct
  // driver on clientCpus. Empty: wherever the kernel puts them.
  std::vector<int> storeCpus, clientCpus;
};

// "0", "0-3", "0,2,4-5" -> the CPUs, ascending, each once; nullopt when the
// text is no such list or names a CPU above 1023.
std::optional<std::vector<int>> ParseCPUList(std::string_view text);
// The list back as text, ranges joined: {0,1,2,5} -> "0-2,5".
std::string CPUListText(const std::vector<int>& cpus);

// Parses the arguments (argv[1..]); the error text says what is wrong.
// "--help" yields an error whose text is the usage.
struct ParsedOptions {
  std::optional<Options> options;
  std::string error;
};
ParsedOptions ParseOptions(const std::vector<std::string>& args);
std::string Usage();

// The scan of the workload: one full run per volume, each run's tree exactly
// chunks * filesPerChunk entries, volumes one after the other (or
// round-robin with --interleave), then the incremental runs.
scanfeed::Plan PlanOf(const Options& o);

// What the store must hold once the service has handled the whole scan.
struct Expectation {
  std::size_t fileDocs = 0;  // documents of the file index
  // "vol_<volume>" -> the "files" a refresh writes: the volume's documents
  // that are no directory and not deleted.
  std::map<std::string, std::uint64_t> volumeFiles;
  // The summary document ("vol_<volume>_<scanner run>") of each volume's
  // latest run -> "vol_<volume>". Summaries of earlier runs were recounted
  // while the volume still changed, so only the latest must end up equal to
  // the final recount.
  std::map<std::string, std::string> summaries;
  std::size_t runs = 0;  // summary events, one per run

  // The refreshed "files" of a summary document (0 when unknown).
  std::uint64_t SummaryFiles(const std::string& docID) const;

  // "vol_<volume>" -> file id -> whether the stored document is counted.
  std::map<std::string, std::map<std::string, bool>> fileState;
};

// A volume summary event as published by the benchmark: the scanner's own
// "files" and "usedSize" are zeroed, so that only a refresh of the service
// (which counts the file index) can make them right.
struct PreparedSummary {
  std::string value;   // the event's new payload
  std::string docID;   // "vol_<volume>_<scanner run>"
  std::string volume;  // "vol_<volume>"
};
// nullopt when the payload cannot be read.
std::optional<PreparedSummary> PrepareSummary(std::string_view value);

// One chunk's bulk body as the service sends it: "vol_" prefixed volume ids,
// files without an id left out, "create" lines for the action "Create" and
// upserts (doc_as_upsert) for any other action.
struct ChunkBulk {
  std::string body;
  std::size_t docs = 0;  // entries of the body
  // Entries a refresh counts, per prefixed volume id of the file.
  std::map<std::string, std::uint64_t> counted;
  // What each entry of a volume does to the stored document: a "create" of
  // an existing id is refused by the store; an upsert replaces the fields.
  struct Effect {
    std::string volume;  // "vol_<volume>"
    std::string id;
    bool create = false;
    bool counted = false;  // neither a directory nor deleted
  };
  std::vector<Effect> effects;
};
// nullopt when the payload cannot be read.
std::optional<ChunkBulk> BuildChunkBulk(std::string_view value);

// Adds what a chunk and a summary event leave in the store.
void Account(Expectation& e, const ChunkBulk& chunk);
void Account(Expectation& e, const PreparedSummary& summary);

// Summary documents of a search answer (hits.hits[]._id and _source.files)
// that hold their expected "files"; the ids still wrong go to *wrong (at
// most `maxWrong`, with what the store holds).
std::size_t MatchingSummaries(std::string_view searchAnswer, const Expectation& e,
                              std::vector<std::string>* wrong = nullptr, std::size_t maxWrong = 5);

// The service's log lines, counted as they arrive.
struct LogTally {
  std::size_t events = 0;     // lines a handler writes when it takes an event
  std::size_t chunks = 0;     // of which file chunks
  std::size_t refreshes = 0;  // executed refreshes: 2 searches + 1 upsert each
  std::size_t noFullRun = 0;  // refreshes that found no full run: 1 search each
  std::size_t errors = 0;     // error lines other than the missing full run
  std::vector<std::string> firstErrors;

  // Counts the line; true when it is the start of an event's handling
  // (*chunk, when given, tells whether of a file chunk).
  bool Add(std::string_view line, bool* chunk = nullptr);
};

}  // namespace e2ebench
