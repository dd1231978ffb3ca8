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
