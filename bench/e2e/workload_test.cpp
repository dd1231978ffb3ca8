/*
 * Checks the option parser, the CPU lists, the event bookkeeping and the log tally without a
 * broker or a store. The two Workload tests run a generated scan through PrepareSummary,
 * BuildChunkBulk and Account, then compare the Expectation with counts obtained another way: a
 * second replay of the files, or the scanner's own totals. The remaining tests feed hand-written
 * input to one function at a time, refused input included.
 */
#include "workload.h"

#include <gtest/gtest.h>

#include "pipeline/records.h"

namespace e2ebench {
namespace {

// The four figures of a row are compared only when parsing should succeed; in the failing rows
// they are fillers. The first row, without arguments, pins the defaults.
TEST(ParseOptions, Cases) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::size_t volumes, chunks, files, workers;
    std::string errorPart;
  };
  const Case cases[] = {
      {{}, true, 40, 25, 500, 5, ""},
      {{"--volumes", "200", "--chunks", "50", "--files-per-chunk", "500", "--workers", "8"},
       true,
       200,
       50,
       500,
       8,
       ""},
      {{"--volumes=3", "--chunks=2"}, true, 3, 2, 500, 5, ""},
      {{"--volumes"}, false, 0, 0, 0, 0, "--volumes needs a value"},
      {{"--volumes", "0"}, false, 0, 0, 0, 0, "--volumes: not a number"},
      {{"--chunks", "12x"}, false, 0, 0, 0, 0, "--chunks: not a number"},
      {{"--workers", "-1"}, false, 0, 0, 0, 0, "--workers: not a number"},
      {{"--files-per-chunk="}, false, 0, 0, 0, 0, "--files-per-chunk: not a number"},
      {{"--bogus"}, false, 0, 0, 0, 0, "unknown argument --bogus"},
      {{"--out"}, false, 0, 0, 0, 0, "--out needs a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto p = ParseOptions(c.args);
    // Has to be an assertion that ends the test, because the lines below read p.options without
    // looking again.
    ASSERT_EQ(p.options.has_value(), c.ok) << p.error;
    if (!c.ok) {
      // Looks for a part of the message only, so the allowed range at its end can change without
      // breaking the rows.
      EXPECT_NE(p.error.find(c.errorPart), std::string::npos) << p.error;
      continue;
    }
    EXPECT_EQ(p.options->volumes, c.volumes);
    EXPECT_EQ(p.options->chunks, c.chunks);
    EXPECT_EQ(p.options->filesPerChunk, c.files);
    EXPECT_EQ(p.options->workers, c.workers);
  }
  auto p = ParseOptions(
      {"--skip-direct", "--direct-first", "--out", "/tmp/x", "--pprof", "10", "--warmup", "0"});
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_TRUE(p.options->skipDirect);
  EXPECT_TRUE(p.options->directFirst);
  EXPECT_EQ(p.options->outDir, "/tmp/x");
  EXPECT_EQ(p.options->pprofSeconds, 10);
  // 0 is allowed here, unlike for --volumes. It also differs from the default of 100, so the check
  // shows that the value was really taken.
  EXPECT_EQ(p.options->warmup, 0u);

  // Mixes "--flag VALUE" with "--flag=VALUE" in one call, which shows that an inline value does
  // not consume the argument after it.
  p = ParseOptions(
      {"--interleave", "--incremental", "1", "--changes=300", "--direct-refresh", "explicit:21"});
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_TRUE(p.options->interleave);
  EXPECT_EQ(p.options->incremental, 1u);
  EXPECT_EQ(p.options->changes, 300u);
  EXPECT_EQ(p.options->directRefresh, "explicit");
  EXPECT_EQ(p.options->refreshEvery, 21u);
  p = ParseOptions({"--direct-refresh=wait_for"});
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_EQ(p.options->directRefresh, "wait_for");
  // Each text fails for its own reason: 0 bodies is below the minimum, nothing follows the colon,
  // and "now" is neither of the two forms.
  for (std::string bad : {"explicit:0", "explicit:", "now"}) {
    EXPECT_FALSE(ParseOptions({"--direct-refresh", bad}).options) << bad;
  }
}

// Where each side of the benchmark runs: the CPU lists taskset takes, and
// the two sides kept apart.
TEST(ParseOptions, CPUPinning) {
  struct Case {
    std::string text;
    std::optional<std::vector<int>> cpus;
  };
  // 1023 and 1024 sit on either side of the highest CPU number. "5,0-1,1" is both unordered and
  // overlapping, so it needs the sort and the removal of duplicates.
  const Case cases[] = {
      {"0", std::vector<int>{0}},
      {"1-3", std::vector<int>{1, 2, 3}},
      {"5,0-1,1", std::vector<int>{0, 1, 5}},
      {"1023", std::vector<int>{1023}},
      {"", std::nullopt},
      {"1024", std::nullopt},
      {"3-1", std::nullopt},
      {"1,", std::nullopt},
      {",1", std::nullopt},
      {"a", std::nullopt},
      {"1--2", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares the optionals whole: a refused text must give nullopt, and an empty list would not
    // pass for it.
    EXPECT_EQ(ParseCPUList(c.text), c.cpus);
  }
  EXPECT_EQ(CPUListText({0, 1, 2, 5, 7, 8}), "0-2,5,7-8");
  EXPECT_EQ(CPUListText({}), "");

  auto p = ParseOptions({"--store-cpus", "0", "--client-cpus=1-2", "--direct-search-every", "2"});
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_EQ(p.options->storeCpus, std::vector<int>{0});
  EXPECT_EQ(p.options->clientCpus, (std::vector<int>{1, 2}));
  EXPECT_EQ(p.options->directSearchEvery, 2);
  // The first two rows hold valid lists and fail only in the checks after the loop. The third has
  // both flags but stops at "x", before those checks are reached.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"--store-cpus", "0"}, "go together"},
      {{"--store-cpus", "0-1", "--client-cpus", "1"}, "share CPU 1"},
      {{"--client-cpus", "x", "--store-cpus", "0"}, "not a CPU list"},
      {{"--store-cpus"}, "needs a CPU list"},
  };
  for (const auto& [args, part] : bad) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto q = ParseOptions(args);
    // Ends the test if the arguments were accepted, since the error would then be empty and the
    // search below would only hide the real cause.
    ASSERT_FALSE(q.options);
    EXPECT_NE(q.error.find(part), std::string::npos) << q.error;
  }
}

// Interleaved volumes with an incremental run each: the events of one volume
// keep their order, the volumes take turns, and the expectation follows what
// the store holds after updates, deletions and refused creates: only the
// latest run's summary of each volume is expected to end up equal to it.
TEST(Workload, InterleavedWithIncrementalRuns) {
  // Each volume gets 4 * 50 = 200 entries in its full run, followed by one incremental run of 60
  // changes.
  Options o;
  o.volumes = 3;
  o.chunks = 4;
  o.filesPerChunk = 50;
  o.interleave = true;
  o.incremental = 1;
  o.changes = 60;
  scanfeed::Feed feed(PlanOf(o));
  scanfeed::Event ev;
  Expectation expect;
  std::map<std::string, std::vector<std::string>> perVolume;  // vol -> keys in order
  std::vector<std::string> volumeOrder;
  // A second bookkeeping, built from the decoded files and not from the effects of BuildChunkBulk,
  // so that a mistake in either one shows up as a difference at the end.
  std::map<std::string, std::map<std::string, bool>> state;  // vol -> id -> counted
  std::size_t fileDocs = 0;
  while (feed.Next(ev)) {
    std::string vol;
    if (ev.key == "volumeSummary") {
      auto s = PrepareSummary(ev.value);
      ASSERT_TRUE(s);
      vol = s->volume;
      Account(expect, *s);
    } else if (ev.key == "fileInfo") {
      pipeline::fileChunks chunk;
      ASSERT_EQ(pipeline::Decode(ev.value, chunk), nullptr);
      // This separately decoded chunk still has the bare volume id, so the prefix is added by hand
      // to match the keys of the expectation.
      vol = "vol_" + chunk.VolumeID;
      // The store's own rules, file by file.
      for (const auto& f : chunk.Files) {
        const bool counted = !f.IsDir && f.Action != "Delete";
        // An id seen for the first time is a new document whatever its action is, so even a
        // "Delete" adds one; it is just not counted.
        auto [it, added] = state[vol].try_emplace(f.FileID, counted);
        if (added) {
          ++fileDocs;
        } else if (f.Action != "Create") {
          // Reached only for a known id with an action other than "Create". A repeated create
          // falls through both branches and leaves the stored state as it was.
          it->second = counted;
        }
      }
      auto c = BuildChunkBulk(ev.value);
      ASSERT_TRUE(c);
      Account(expect, *c);
    } else if (ev.key == "status") {
      pipeline::ScannerStatus st;
      ASSERT_EQ(pipeline::Decode(ev.value, st), nullptr);
      vol = "vol_" + st.VolumeID;
    } else {
      // Events with other keys, such as "statusUpdate", are left out of the order recorded below.
      continue;
    }
    perVolume[vol].push_back(ev.key);
    volumeOrder.push_back(vol);
  }
  // Also protects the indexing that follows: three volumes seen means volumeOrder has at least
  // three elements.
  ASSERT_EQ(perVolume.size(), o.volumes);
  // The volumes take turns from the first event on.
  EXPECT_NE(volumeOrder[0], volumeOrder[1]);
  EXPECT_NE(volumeOrder[1], volumeOrder[2]);
  // 3 volumes with 2 runs each give 6 summary events, yet only 3 summaries may remain below, as a
  // later run replaces the earlier one of its volume.
  EXPECT_EQ(expect.runs, o.volumes * (1 + o.incremental));
  EXPECT_EQ(expect.fileDocs, fileDocs);
  ASSERT_EQ(expect.summaries.size(), o.volumes);
  for (const auto& [vol, ids] : state) {
    std::uint64_t counted = 0;
    // Each flag adds 0 or 1, so the sum is the number of counted files.
    for (const auto& [id, c] : ids) counted += c;
    // The index operator inserts 0 for an unknown volume, which makes a volume without any counted
    // file compare equal to a sum of 0.
    EXPECT_EQ(expect.volumeFiles[vol], counted) << vol;
  }
  // The incremental run changed the counts.
  bool changed = false;
  for (const auto& [vol, n] : expect.volumeFiles) changed |= n != o.chunks * o.filesPerChunk;
  EXPECT_TRUE(changed);
}

// The published scan: per volume one full run with exactly `chunks` chunks of
// `filesPerChunk` files, volumes one after the other; and the expectation
// built from it agrees with the scanner's own file counts.
TEST(Workload, ShapeAndExpectation) {
  // The defaults leave interleaving off and incremental runs at 0, so the feed holds full runs
  // only: 3 * 4 * 50 = 600 file documents.
  Options o;
  o.volumes = 3;
  o.chunks = 4;
  o.filesPerChunk = 50;
  scanfeed::Feed feed(PlanOf(o));
  scanfeed::Event ev;
  std::vector<std::string> keys;
  Expectation expect;
  std::map<std::string, std::uint64_t> scannerFiles;  // vol_<id> -> the scanner's count
  std::size_t docs = 0;
  while (feed.Next(ev)) {
    keys.push_back(ev.key);
    if (ev.key == "volumeSummary") {
      // The untouched event is decoded as well, because PrepareSummary zeroes the very count that
      // serves as the yardstick here.
      pipeline::volumeInfo original;
      ASSERT_EQ(pipeline::Decode(ev.value, original), nullptr);
      auto s = PrepareSummary(ev.value);
      ASSERT_TRUE(s);
      scannerFiles[s->volume] = original.Files;
      Account(expect, *s);
    } else if (ev.key == "fileInfo") {
      auto c = BuildChunkBulk(ev.value);
      ASSERT_TRUE(c);
      // A file without an id would be left out of the body and make this less than 50.
      EXPECT_EQ(c->docs, o.filesPerChunk);
      docs += c->docs;
      Account(expect, *c);
    }
  }
  // Spells out the whole sequence: each volume has 2 events before its 4 chunks and 2 after them,
  // so 8 per volume and 24 in total. Comparing complete lists also catches volumes that overlap.
  std::vector<std::string> want;
  for (std::size_t v = 0; v < o.volumes; ++v) {
    want.insert(want.end(), {"status", "volumeSummary"});
    want.insert(want.end(), o.chunks, "fileInfo");
    want.insert(want.end(), {"statusUpdate", "status"});
  }
  EXPECT_EQ(keys, want);
  EXPECT_EQ(docs, o.volumes * o.chunks * o.filesPerChunk);
  // Holds only while no file id repeats within a volume: a repeat would still raise docs, but
  // Account would not add a second document for it.
  EXPECT_EQ(expect.fileDocs, docs);
  ASSERT_EQ(expect.summaries.size(), o.volumes);
  // Compares the maps whole, so a missing or additional volume fails just like a wrong count.
  EXPECT_EQ(expect.volumeFiles, scannerFiles);
  for (const auto& [id, volume] : expect.summaries) {
    EXPECT_TRUE(id.starts_with(volume + "_")) << id;
    // SummaryFiles returns 0 for anything it cannot find, so a positive count proves that both
    // lookups worked.
    EXPECT_GT(expect.SummaryFiles(id), 0u) << id;
  }
}

TEST(PrepareSummary, ZeroesTheScannersCounts) {
  // The numbers are non-zero and differ from each other, so a field that gets lost or swapped on
  // the way through JSON is noticed.
  pipeline::volumeInfo v;
  v.ID = "42";
  v.Name = "data";
  v.Files = 17;
  v.Size = 1000;
  v.UsedSize = 300;
  v.NotInUseSize = 700;
  v.ScannerRunID = 9;
  v.RunID = 2;
  auto s = PrepareSummary(pipeline::ToJSON(v));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->docID, "vol_42_9");
  EXPECT_EQ(s->volume, "vol_42");
  pipeline::volumeInfo back;
  ASSERT_EQ(pipeline::Decode(s->value, back), nullptr);
  // Starts from the full original and clears just the two counts. Comparing whole records then
  // proves that every other field compared came through unchanged.
  pipeline::volumeInfo want = v;
  want.Files = 0;
  want.UsedSize = 0;
  EXPECT_EQ(back, want);

  // The text breaks off after the colon, so it cannot be decoded.
  EXPECT_FALSE(PrepareSummary("{\"volumeID\":"));
}

TEST(BuildChunkBulk, LinesAndCounts) {
  auto file = [](std::string id, std::string vol, bool dir, std::string action) {
    pipeline::FileJSON f;
    f.FileID = std::move(id);
    f.VolumeID = std::move(vol);
    f.IsDir = dir;
    f.Action = std::move(action);
    f.Size = 5;
    return f;
  };
  pipeline::fileChunks chunk;
  chunk.VolumeID = "7";
  chunk.ChunkNo = 1;
  chunk.Files = {
      file("a", "7", false, "Create"),  // created, counted
      file("b", "7", true, "Create"),   // a directory: not counted
      file("c", "7", false, "Update"),  // upserted, counted
      file("d", "7", false, "Delete"),  // upserted, not counted
      file("e", "7", false, "create"),  // only "Create" creates
      file("", "7", false, "Create"),   // no id: left out
      file("g", "", false, "Create"),   // no volume: written unprefixed, counted nowhere
  };
  auto c = BuildChunkBulk(pipeline::ToJSON(chunk));
  ASSERT_TRUE(c);
  // Seven files go in and the one without an id is dropped, which leaves 6. Of these only a, c and
  // e count for the volume: b is a directory, d is deleted and g has no volume.
  EXPECT_EQ(c->docs, 6u);
  EXPECT_EQ(c->counted, (std::map<std::string, std::uint64_t>{{"vol_7", 3}}));

  struct Line {
    std::string action, id, volid;
  };
  // The rows stand in the order of the files, because the entries of the body must keep that
  // order.
  const Line want[] = {{"create", "a", "vol_7"}, {"create", "b", "vol_7"}, {"update", "c", "vol_7"},
                       {"update", "d", "vol_7"}, {"update", "e", "vol_7"}, {"create", "g", ""}};
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < c->body.size();) {
    auto nl = c->body.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "body must end with a newline";
    lines.push_back(c->body.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 2 * std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(lines[2 * i], "{\"" + want[i].action +
                                "\":{\"_index\":\"insights_file_info\",\"_id\":\"" + want[i].id +
                                "\"}}");
    std::string doc = lines[2 * i + 1];
    // An upsert wraps the document, while a create carries it bare. The wrapper is checked and cut
    // off so that both can be decoded the same way below.
    if (want[i].action == "update") {
      const std::string head = "{\"doc\" : ", tail = ",\"doc_as_upsert\" : true}";
      ASSERT_TRUE(doc.starts_with(head) && doc.ends_with(tail)) << doc;
      doc = doc.substr(head.size(), doc.size() - head.size() - tail.size());
    }
    pipeline::FileJSON f;
    ASSERT_EQ(pipeline::Decode(doc, f), nullptr) << doc;
    EXPECT_EQ(f.FileID, want[i].id);
    // For g the id must stay empty: a bare "vol_" would name a volume that does not exist.
    EXPECT_EQ(f.VolumeID, want[i].volid);
  }

  // This is well-formed JSON, but a text stands where the size must be a number, so the wrong type
  // alone has to make the payload unreadable.
  EXPECT_FALSE(BuildChunkBulk("{\"files\":[{\"size\":\"big\"}]}"));
}

TEST(MatchingSummaries, ComparesEachDocument) {
  // One volume for each outcome: 1 matches, 2 holds another count, 3 has no "files" and 4 is
  // absent. The hit vol_9_5 holds the 40 that volume 4 wants and must not match, as documents are
  // paired by id.
  Expectation e;
  e.volumeFiles = {{"vol_1", 10}, {"vol_2", 20}, {"vol_3", 30}, {"vol_4", 40}};
  e.summaries = {
      {"vol_1_5", "vol_1"}, {"vol_2_5", "vol_2"}, {"vol_3_5", "vol_3"}, {"vol_4_5", "vol_4"}};
  const std::string answer =
      R"({"hits":{"hits":[{"_id":"vol_1_5","_source":{"files":10}},)"
      R"({"_id":"vol_2_5","_source":{"files":0}},{"_id":"vol_3_5","_source":{}},)"
      R"({"_id":"vol_9_5","_source":{"files":40}}]}})";
  std::vector<std::string> wrong;
  EXPECT_EQ(MatchingSummaries(answer, e, &wrong), 1u);
  EXPECT_EQ(wrong,
            (std::vector<std::string>{"vol_2_5: files 0, want 20", "vol_3_5: no files, want 30",
                                      "vol_4_5: missing, want 40"}));

  // The function appends, and its limit looks at the size of the vector. The three old entries
  // would already exceed the limit of 2 and keep out all new ones.
  wrong.clear();
  EXPECT_EQ(MatchingSummaries("{}", e, &wrong, 2), 0u);  // an empty index answers without hits
  EXPECT_EQ(wrong.size(), 2u);
  // Called without a list, which must be accepted; the broken text makes all four summaries count
  // as missing.
  EXPECT_EQ(MatchingSummaries("not json", e), 0u);
}

TEST(LogTally, CountsLines) {
  struct Case {
    std::string line;
    bool event;
    std::size_t refreshes, noFullRun, errors;
  };
  // The refresh line is no event although it resembles one, and the missing full run is an error
  // line that must not raise errors. The info line that mentions an error shows that the level
  // decides, not the word.
  const Case cases[] = {
      {R"(level="info" msg="Sending status summary of vol_1_5 to open search")", true, 0, 0, 0},
      {R"(level="info" msg="Processing Volume Summary for Volume: v, from pool: p")", true, 0, 0,
       0},
      {R"(level="info" msg="Processing the file chunk : 3 in volume : vol_1")", true, 0, 0, 0},
      {R"(level="info" msg="Updating status summary of scannerrunid 5 to open search")", true, 0, 0,
       0},
      {R"(level="info" msg="Updating Volume Summary for Volume with ID: vol_1")", false, 1, 0, 0},
      {R"(level="error" msg="Could not find any full run for vol_1 from Volume Summary")", false, 0,
       1, 0},
      {R"(level="error" msg="Error upserting volume summary JSON")", false, 0, 0, 1},
      {R"(level="fatal" msg="cannot start")", false, 0, 0, 1},
      {R"(level="info" msg="an error was mentioned")", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh tally for every row, so the figures are those of this one line.
    LogTally t;
    EXPECT_EQ(t.Add(c.line), c.event);
    EXPECT_EQ(t.events, c.event ? 1u : 0u);
    EXPECT_EQ(t.refreshes, c.refreshes);
    EXPECT_EQ(t.noFullRun, c.noFullRun);
    EXPECT_EQ(t.errors, c.errors);
    // One line adds at most one error, so the limit on kept lines is never reached here and both
    // numbers must agree.
    EXPECT_EQ(t.firstErrors.size(), c.errors);
  }
}

}  // namespace
}  // namespace e2ebench
