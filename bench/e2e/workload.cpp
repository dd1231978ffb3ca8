/*
 * Turns the command line into options and a scan plan, and works out from the scan's events what
 * the search store must hold at the end. Event payloads go through PrepareSummary or
 * BuildChunkBulk, and Account folds the results into an Expectation that MatchingSummaries holds
 * against a search answer. Events must reach Account in publishing order, because what a file
 * entry does depends on the documents written before it. LogTally stands apart and classifies log
 * lines by fixed phrases.
 */
#include "workload.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <functional>

#include "pipeline/handlers.h"
#include "pipeline/records.h"
#include "search_store/bulk.h"

namespace e2ebench {
namespace {

// Takes a text only if all of it is decimal digits that fit 64 bits. from_chars accepts no sign or
// leading blank here, and the end check refuses a tail. On "12x" out is already 12 when false
// comes back, so callers must look at out only after true.
bool ParseCount(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool Contains(std::string_view line, std::string_view what) {
  return line.find(what) != std::string_view::npos;
}

}  // namespace

std::string Usage() {
  return "usage: e2e_bench [--volumes N] [--chunks C] [--files-per-chunk F] [--workers W]\n"
         "                 [--seed S] [--timeout SECONDS] [--stall SECONDS]\n"
         "                 [--pprof SECONDS] [--out DIR] [--repeat N] [--warmup CHUNKS]\n"
         "                 [--skip-direct | --direct-first]\n"
         "                 [--interleave] [--incremental N] [--changes N]\n"
         "                 [--direct-refresh wait_for|explicit:BODIES]\n"
         "                 [--direct-search-every SECONDS]\n"
         "                 [--store-cpus LIST --client-cpus LIST]\n"
         "  Publishes N volumes x C chunks x F files to \"InsightsEvents\" (topic, group\n"
         "  \"aggregator\" and the insight indices are reset first), runs the aggregator\n"
         "  with W workers until the store holds every file and refreshed summary, then\n"
         "  sends the same documents straight to _bulk over W connections. --repeat\n"
         "  runs both N times, alternating which goes first, and adds the medians.\n"
         "  The store is warmed up first with the first CHUNKS chunks (default 100).\n"
         "  --interleave publishes the volumes' events round-robin, as scanners running\n"
         "  together do; --incremental adds N incremental runs of --changes changes\n"
         "  (default 200) per volume. --direct-refresh makes the direct path's bulk\n"
         "  requests wait for the store's refresh, or refresh the file index after\n"
         "  every BODIES bodies (what a recount before each refresh costs).\n"
         "  --direct-search-every adds a second direct baseline whose file index is\n"
         "  searched every SECONDS seconds, as readers of the product keep it searched.\n"
         "  --store-cpus/--client-cpus (lists such as 0 or 1-3) pin the store's\n"
         "  processes to the first and the broker, ZooKeeper, the service and the\n"
         "  direct driver to the second, for every path.\n"
         "  Defaults: 40 x 25 x 500, W 5, seed 1, timeout 3600, stall 180.\n";
}

// Stops at the first argument it cannot use, so the error names one problem at a time. A numeric
// flag given twice keeps its last value.
ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  Options o;
  struct Numeric {
    std::string_view flag;
    std::uint64_t min;
    std::uint64_t max;
    std::function<void(std::uint64_t)> set;
  };
  // Both bounds are inclusive. The setters write into o by reference, and the casts to int cannot
  // overflow because those rows stop at 86,400 or 3,600.
  const Numeric numeric[] = {
      {"--volumes", 1, 10'000, [&](std::uint64_t v) { o.volumes = v; }},
      {"--chunks", 1, 1'000'000, [&](std::uint64_t v) { o.chunks = v; }},
      {"--files-per-chunk", 1, 100'000, [&](std::uint64_t v) { o.filesPerChunk = v; }},
      {"--workers", 1, 1024, [&](std::uint64_t v) { o.workers = v; }},
      {"--seed", 0, UINT64_MAX, [&](std::uint64_t v) { o.seed = v; }},
      {"--timeout", 1, 86'400, [&](std::uint64_t v) { o.timeoutSeconds = static_cast<int>(v); }},
      {"--stall", 1, 86'400, [&](std::uint64_t v) { o.stallSeconds = static_cast<int>(v); }},
      {"--repeat", 1, 20, [&](std::uint64_t v) { o.repeat = v; }},
      {"--warmup", 0, 1'000'000, [&](std::uint64_t v) { o.warmup = v; }},
      {"--pprof", 0, 3'600, [&](std::uint64_t v) { o.pprofSeconds = static_cast<int>(v); }},
      {"--incremental", 0, 100, [&](std::uint64_t v) { o.incremental = v; }},
      {"--changes", 1, 1'000'000, [&](std::uint64_t v) { o.changes = v; }},
      {"--direct-search-every", 0, 3'600,
       [&](std::uint64_t v) { o.directSearchEvery = static_cast<int>(v); }},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") return {std::nullopt, Usage()};
    if (arg == "--skip-direct" || arg == "--direct-first") {
      (arg == "--skip-direct" ? o.skipDirect : o.directFirst) = true;
      continue;
    }
    if (arg == "--interleave") {
      o.interleave = true;
      continue;
    }
    // --flag VALUE or --flag=VALUE
    std::string_view flag = arg, value;
    // Tells "--flag=" with an empty value from "--flag" with none. Without it the first form would
    // swallow the next argument as its value.
    bool inline_ = false;
    // Splits at the first '=' only, so "--out=a=b" names the folder "a=b".
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      flag = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inline_ = true;
    }
    // Moves the loop's own index past the value it takes. The next argument is taken whatever it
    // looks like: "--volumes --chunks" fails because "--chunks" is no number.
    auto takeValue = [&]() -> bool {
      if (inline_) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    if (flag == "--direct-refresh") {
      if (!takeValue()) return {std::nullopt, "--direct-refresh needs a value"};
      // For "explicit:21" the nine characters of the prefix are cut off and "21" is parsed. Zero
      // is refused, since a refresh after every 0 bodies has no meaning.
      std::uint64_t every = 0;
      if (value == "wait_for") {
        o.directRefresh = "wait_for";
      } else if (value.starts_with("explicit:") && ParseCount(value.substr(9), every) &&
                 every >= 1) {
        o.directRefresh = "explicit";
        o.refreshEvery = every;
      } else {
        return {std::nullopt,
                "--direct-refresh: wait_for or explicit:BODIES, not " + std::string(value)};
      }
      continue;
    }
    if (flag == "--store-cpus" || flag == "--client-cpus") {
      if (!takeValue()) return {std::nullopt, std::string(flag) + " needs a CPU list"};
      auto cpus = ParseCPUList(value);
      if (!cpus) {
        return {std::nullopt,
                std::string(flag) + ": not a CPU list such as 0 or 1-3: " + std::string(value)};
      }
      (flag == "--store-cpus" ? o.storeCpus : o.clientCpus) = std::move(*cpus);
      continue;
    }
    if (flag == "--out") {
      if (!takeValue() || value.empty()) return {std::nullopt, "--out needs a folder"};
      o.outDir = std::string(value);
      continue;
    }
    const Numeric* n = nullptr;
    for (const auto& c : numeric) {
      if (c.flag == flag) n = &c;
    }
    if (n == nullptr) return {std::nullopt, "unknown argument " + std::string(arg)};
    if (!takeValue()) return {std::nullopt, std::string(flag) + " needs a value"};
    std::uint64_t v = 0;
    // The order matters: v is compared with the bounds only once ParseCount has succeeded.
    if (!ParseCount(value, v) || v < n->min || v > n->max) {
      return {std::nullopt, std::string(flag) + ": not a number from " + std::to_string(n->min) +
                                " to " + std::to_string(n->max) + ": " + std::string(value)};
    }
    n->set(v);
  }
  // ParseCPUList never returns an empty list, so an empty one here means the flag was not given.
  // The check waits until all arguments are read because the two flags may come in either order.
  if (o.storeCpus.empty() != o.clientCpus.empty()) {
    return {std::nullopt, "--store-cpus and --client-cpus go together"};
  }
  // storeCpus is sorted, so the error names the lowest shared CPU: "0-1" against "1" reports CPU
  // 1.
  for (int c : o.storeCpus) {
    if (std::find(o.clientCpus.begin(), o.clientCpus.end(), c) != o.clientCpus.end()) {
      return {std::nullopt, "--store-cpus and --client-cpus share CPU " + std::to_string(c)};
    }
  }
  return {o, ""};
}

// Expands every item into single CPUs and tidies up at the end, so items may overlap or come in
// any order: "5,0-1,1" becomes 5,0,1,1 and then 0,1,5.
std::optional<std::vector<int>> ParseCPUList(std::string_view text) {
  constexpr std::uint64_t kMaxCPU = 1023;
  std::vector<int> out;
  if (text.empty()) return std::nullopt;
  // The condition is <= so that a trailing comma still yields one last, empty item. For "1," from
  // reaches 2, the text's size, and ParseCount refuses the empty item.
  for (std::size_t from = 0; from <= text.size();) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    const std::string_view item = text.substr(from, comma - from);
    from = comma + 1;
    // Only the first dash splits. "1--2" gives "1" and "-2", and "-1" gives an empty start;
    // ParseCount refuses both.
    const std::size_t dash = item.find('-');
    std::uint64_t lo = 0, hi = 0;
    if (dash == std::string_view::npos) {
      if (!ParseCount(item, lo)) return std::nullopt;
      hi = lo;
    } else if (!ParseCount(item.substr(0, dash), lo) || !ParseCount(item.substr(dash + 1), hi) ||
               hi < lo) {
      return std::nullopt;
    }
    // Must come before the loop below, or a range such as 0-4000000000 would fill memory first.
    // Testing hi is enough, as lo is never above it.
    if (hi > kMaxCPU) return std::nullopt;
    for (std::uint64_t c = lo; c <= hi; ++c) out.push_back(static_cast<int>(c));
    if (comma == text.size()) break;
  }
  // unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Expects the CPUs ascending and without duplicates, as ParseCPUList returns them. j runs to the
// end of each unbroken range, so even a pair is joined: {7,8} becomes "7-8".
std::string CPUListText(const std::vector<int>& cpus) {
  std::string out;
  for (std::size_t i = 0; i < cpus.size();) {
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(cpus[i]);
    if (j > i) out += "-" + std::to_string(cpus[j]);
    i = j + 1;
  }
  return out;
}

scanfeed::Plan PlanOf(const Options& o) {
  scanfeed::Plan p;
  p.seed = o.seed;
  p.volumes = o.volumes;
  // Entries per volume, not for the whole scan: the defaults give 25 * 500 = 12,500. The largest
  // values the parser accepts give 10^11, which fits 64 bits.
  p.files = o.chunks * o.filesPerChunk;
  p.chunkSize = o.filesPerChunk;
  p.incremental = o.incremental;
  p.changes = o.changes;
  p.interleave = o.interleave;
  return p;
}

// Looks up the document's volume, then that volume's count. 0 therefore also stands for a known
// volume in which no entry has been counted yet.
std::uint64_t Expectation::SummaryFiles(const std::string& docID) const {
  auto s = summaries.find(docID);
  if (s == summaries.end()) return 0;
  auto v = volumeFiles.find(s->second);
  return v == volumeFiles.end() ? 0 : v->second;
}

std::optional<PreparedSummary> PrepareSummary(std::string_view value) {
  pipeline::volumeInfo v;
  // Decode returns an error, so a true result means failure.
  if (pipeline::Decode(value, v)) return std::nullopt;
  v.Files = 0;
  v.UsedSize = 0;
  PreparedSummary out;
  pipeline::AppendJSON(out.value, v);
  // Volume 42 with scanner run 9 gives "vol_42" and "vol_42_9". MatchingSummaries later finds the
  // stored document by this id.
  out.volume = "vol_" + v.ID;
  out.docID = out.volume + "_" + std::to_string(v.ScannerRunID);
  return out;
}

std::optional<ChunkBulk> BuildChunkBulk(std::string_view value) {
  pipeline::fileChunks chunk;
  if (pipeline::Decode(value, chunk)) return std::nullopt;
  // The handler's own document loop, so that both paths send the same lines.
  search_store::OSBulkRequest bulk;
  // The body carries an action line for each document besides the document itself, so more than
  // the payload's size is reserved: 1,000 bytes reserve 1,628.
  bulk.Reserve(value.size() + value.size() / 2 + 128);
  std::string doc;
  // Has to run before the loop below, which relies on the volume ids this call has prefixed.
  pipeline::AddFilesToBulk(chunk.Files, bulk, doc);
  ChunkBulk out;
  out.docs = bulk.Pending();
  out.body = bulk.Body();
  for (const auto& f : chunk.Files) {
    // The refresh counts the volume's documents that are no directory and
    // not deleted (every file of the workload belongs to the volume's only,
    // full, run). Volume ids carry their prefix by now.
    if (f.FileID.empty() || f.VolumeID.empty()) continue;
    // The match is exact, so "delete" would still count. A deleted file keeps its document in the
    // index and only drops out of the count.
    const bool counted = !f.IsDir && f.Action != "Delete";
    if (counted) ++out.counted[f.VolumeID];
    out.effects.push_back({f.VolumeID, f.FileID, f.Action == "Create", counted});
  }
  return out;
}

// Replays the entries against the state left by earlier chunks. Creating file a gives one document
// and a count of 1; a later "Delete" keeps the document but lowers the count to 0; another
// "Create" changes nothing.
void Account(Expectation& e, const ChunkBulk& chunk) {
  for (const auto& f : chunk.effects) {
    auto& files = e.fileState[f.volume];
    // try_emplace leaves an existing value alone, so after a repeat the iterator still shows the
    // state before this entry.
    auto [it, added] = files.try_emplace(f.id, f.counted);
    if (added) {
      ++e.fileDocs;
      if (f.counted) ++e.volumeFiles[f.volume];
      continue;
    }
    if (f.create || it->second == f.counted) continue;  // refused, or nothing changes
    it->second = f.counted;
    // The count cannot drop below zero: it is lowered only for a document that was counted, and
    // that document had raised it before.
    auto& n = e.volumeFiles[f.volume];
    n = f.counted ? n + 1 : n - 1;
  }
  // Documents without a volume (written under their id, counted nowhere).
  std::size_t withVolume = chunk.effects.size();
  // The comparison keeps the unsigned subtraction from wrapping. With 6 documents and 5 effects,
  // one document is added here.
  if (chunk.docs > withVolume) e.fileDocs += chunk.docs - withVolume;
}

void Account(Expectation& e, const PreparedSummary& summary) {
  ++e.runs;
  // Each run has its own document id, so assigning alone would leave the earlier run's summary
  // beside the new one. After "vol_42_8", "vol_42_9" must be the volume's only entry.
  std::erase_if(e.summaries, [&](const auto& s) { return s.second == summary.volume; });
  e.summaries[summary.docID] = summary.volume;
}

// An answer that cannot be parsed, or has no hits, leaves held empty, so every expected summary
// counts as missing. Hits with an unexpected id are ignored.
std::size_t MatchingSummaries(std::string_view searchAnswer, const Expectation& e,
                              std::vector<std::string>* wrong, std::size_t maxWrong) {
  simdjson::dom::parser parser;
  simdjson::padded_string text(searchAnswer);
  simdjson::dom::element root;
  // Separates two cases for the report: an id that is absent was not in the answer, while an empty
  // value means the document has no readable "files".
  std::map<std::string, std::optional<std::uint64_t>> held;
  // simdjson returns an error code that is zero on success, hence the negated tests here and
  // below.
  if (!parser.parse(text).get(root)) {
    simdjson::dom::array hits;
    if (!root.at_pointer("/hits/hits").get(hits)) {
      for (auto hit : hits) {
        std::string_view id;
        if (hit["_id"].get(id)) continue;
        std::uint64_t files = 0;
        std::optional<std::uint64_t> value;
        if (!hit.at_pointer("/_source/files").get(files)) value = files;
        held[std::string(id)] = value;
      }
    }
  }
  std::size_t matching = 0;
  for (const auto& [id, volume] : e.summaries) {
    const std::uint64_t want = e.SummaryFiles(id);
    auto h = held.find(id);
    if (h != held.end() && h->second && *h->second == want) {
      ++matching;
      continue;
    }
    // The cap limits only the list; counting goes on through all summaries.
    if (wrong != nullptr && wrong->size() < maxWrong) {
      std::string has = h == held.end() ? "missing"
                        : !h->second    ? "no files"
                                        : "files " + std::to_string(*h->second);
      wrong->push_back(id + ": " + has + ", want " + std::to_string(want));
    }
  }
  return matching;
}

bool LogTally::Add(std::string_view line, bool* chunk) {
  // What a handler writes (level info) when it takes an event of each kind.
  static constexpr std::string_view kEventLines[] = {
      "Sending status summary of ",
      "Processing Volume Summary for Volume: ",
      "Processing the file chunk : ",
      "Updating status summary of scannerrunid ",
  };
  // A flag instead of a direct increment, so that a line holding two of the phrases still counts
  // as one event.
  bool event = false;
  for (auto text : kEventLines) {
    if (Contains(line, text)) event = true;
  }
  if (event) ++events;
  const bool isChunk = Contains(line, "Processing the file chunk : ");
  if (isChunk) ++chunks;
  // Written on every call, before the early return below, so the caller never reads the value of
  // an earlier line.
  if (chunk != nullptr) *chunk = isChunk;
  if (Contains(line, "Updating Volume Summary for Volume with ID")) ++refreshes;
  // Returns before the level check, because this line is itself logged at error level and would
  // otherwise land in errors too.
  if (Contains(line, "Could not find any full run")) {
    ++noFullRun;
    return event;
  }
  // The level counts only at the very start of the line, so an info message that quotes
  // "level=error" is no error.
  for (std::string_view level : {"level=\"error\"", "level=error", "level=\"fatal\"", "level=fatal",
                                 "level=\"panic\"", "level=panic"}) {
    if (line.starts_with(level)) {
      ++errors;
      if (firstErrors.size() < 5) firstErrors.emplace_back(line);
      break;
    }
  }
  return event;
}

}  // namespace e2ebench
