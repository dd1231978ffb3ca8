#include "scanfeed/scanfeed.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

std::vector<scanfeed::Event> All(const scanfeed::Plan& plan) {
  scanfeed::Feed feed(plan);
  std::vector<scanfeed::Event> out;
  scanfeed::Event e;
  while (feed.Next(e)) out.push_back(e);
  EXPECT_EQ(out.size(), feed.Total());
  return out;
}

TEST(Scanfeed, EveryEventDecodesWithTheServiceRecords) {
  scanfeed::Plan plan;
  plan.volumes = 4;
  plan.files = 300;
  plan.incremental = 2;
  plan.changes = 80;
  plan.chunkSize = 64;
  std::map<std::string, int> kinds;
  std::size_t files = 0;
  std::set<std::string> volumes;
  for (const auto& e : All(plan)) {
    ++kinds[e.key];
    errors::Err err;
    if (e.key == "fileInfo") {
      pipeline::fileChunks c;
      err = pipeline::Decode(e.value, c);
      files += c.Files.size();
      EXPECT_LE(c.Files.size(), plan.chunkSize);
      for (const auto& f : c.Files) EXPECT_FALSE(f.FileID.empty());
      volumes.insert(c.VolumeID);
    } else if (e.key == "volumeSummary") {
      pipeline::volumeInfo v;
      err = pipeline::Decode(e.value, v);
    } else if (e.key == "status") {
      pipeline::ScannerStatus s;
      err = pipeline::Decode(e.value, s);
    } else if (e.key == "statusUpdate") {
      pipeline::VolumeScanStatusUpdate u;
      err = pipeline::Decode(e.value, u);
    } else {
      ADD_FAILURE() << "unknown kind " << e.key;
    }
    EXPECT_EQ(err, nullptr) << e.key << ": " << errors::Text(err);
  }
  // Three runs per volume: a status running and completed, a summary and
  // an update each.
  EXPECT_EQ(kinds["status"], 4 * 3 * 2);
  EXPECT_EQ(kinds["volumeSummary"], 4 * 3);
  EXPECT_EQ(kinds["statusUpdate"], 4 * 3);
  EXPECT_GT(files, 4u * 300u);
  EXPECT_EQ(volumes.size(), 4u);  // distinct volumes
  EXPECT_EQ(scanfeed::Feed(plan).Files(), files);
}

TEST(Scanfeed, SameSeedSameBytesAndInterleaving) {
  scanfeed::Plan plan;
  plan.volumes = 3;
  plan.files = 100;
  plan.chunkSize = 40;
  auto a = All(plan), b = All(plan);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].value, b[i].value);
  plan.interleave = true;
  auto c = All(plan);
  ASSERT_EQ(c.size(), a.size());
  // Round robin: the first events are the first event of each volume.
  EXPECT_EQ(c[0].key, "status");
  EXPECT_EQ(c[1].key, "status");
  EXPECT_NE(c[0].value, c[1].value);
}

}  // namespace

namespace {

// The published vectors of FNV-1a 32, then volume ids with their partitions:
// hashes above 2^31 ("42", "123456789") catch a signed remainder.
TEST(ScanfeedPartition, VolumeIdsHashToFixedPartitions) {
  EXPECT_EQ(scanfeed::Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(scanfeed::Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(scanfeed::Fnv1a32("foobar"), 0xbf9cf968u);
  struct Case {
    const char* volume;
    std::uint32_t hash;
    std::int32_t of3, of6, of12;
  };
  const Case cases[] = {
      {"1", 873244444u, 1, 4, 4},          {"7", 839689206u, 0, 0, 6},
      {"42", 2279835011u, 2, 5, 11},       {"1001", 597150807u, 0, 3, 3},
      {"123456789", 3146166556u, 1, 4, 4}, {"9007199254740993", 2930871505u, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    EXPECT_EQ(scanfeed::Fnv1a32(c.volume), c.hash);
    EXPECT_EQ(scanfeed::VolumePartition(c.volume, 1), 0);
    EXPECT_EQ(scanfeed::VolumePartition(c.volume, 3), c.of3);
    EXPECT_EQ(scanfeed::VolumePartition(c.volume, 6), c.of6);
    EXPECT_EQ(scanfeed::VolumePartition(c.volume, 12), c.of12);
  }
}

// Every event carries the volume it belongs to: the one its payload names,
// and for a statusUpdate (whose payload names none) the volume of its run,
// so that all of a run lands on one partition. The same plan gives the same
// partitions again, interleaved or not.
TEST(ScanfeedPartition, EveryEventFollowsItsVolumeStatusUpdateItsRun) {
  scanfeed::Plan plan;
  plan.volumes = 5;
  plan.files = 120;
  plan.incremental = 1;
  plan.changes = 30;
  plan.chunkSize = 50;
  plan.interleave = true;
  const auto events = All(plan);
  std::map<std::string, std::int32_t> partitionOf;
  std::size_t updates = 0;
  std::map<std::string, std::string> previousKind;  // per volume: its previous event
  for (const auto& e : events) {
    SCOPED_TRACE(e.key + " " + e.value.substr(0, 80));
    ASSERT_FALSE(e.volume.empty());
    std::string named;
    if (e.key == "fileInfo") {
      pipeline::fileChunks c;
      ASSERT_EQ(pipeline::Decode(e.value, c), nullptr);
      named = c.VolumeID;
    } else if (e.key == "volumeSummary") {
      pipeline::volumeInfo v;
      ASSERT_EQ(pipeline::Decode(e.value, v), nullptr);
      named = v.ID;
    } else if (e.key == "status") {
      pipeline::ScannerStatus s;
      ASSERT_EQ(pipeline::Decode(e.value, s), nullptr);
      named = s.VolumeID;
    } else {
      ASSERT_EQ(e.key, "statusUpdate");
      ++updates;
      // between the run's last chunk and its status "completed"
      EXPECT_EQ(previousKind[e.volume], "fileInfo");
    }
    if (!named.empty()) {
      EXPECT_EQ(named, e.volume);
    }
    previousKind[e.volume] = e.key;
    partitionOf.emplace(e.volume, scanfeed::VolumePartition(e.volume, 4));
  }
  EXPECT_EQ(updates, plan.volumes * 2);
  EXPECT_EQ(partitionOf.size(), plan.volumes);

  plan.interleave = false;
  for (const auto& e : All(plan)) {
    EXPECT_EQ(scanfeed::VolumePartition(e.volume, 4), partitionOf.at(e.volume)) << e.key;
  }
}

}  // namespace
