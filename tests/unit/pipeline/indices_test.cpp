// Index mappings and the order and failure behaviour of CreateIndices.
#include "pipeline/indices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"

namespace {

TEST(Mappings, ByteForByte) {
  EXPECT_EQ(
      pipeline::VolumeSummaryMapping(),
      R"({"mappings":{"properties":{"fileID":{"type":"keyword"},"volumeID":{"type":"keyword"},)"
      R"("volumeName":{"type":"keyword"},"serverName":{"type":"keyword"},)"
      R"("poolName":{"type":"keyword"},"files":{"type":"long"},"size":{"type":"long"},)"
      R"("notInUseSize":{"type":"long"},"usedSize":{"type":"long"},)"
      R"("lastScannedTime":{"type":"long"},"is_incremental":{"type":"boolean"},)"
      R"("runid":{"type":"long"},"scannerrunid":{"type":"long"}}}})");
  EXPECT_EQ(pipeline::FileInfoMapping(),
            R"({"mappings":{"properties":{"efl_id":{"type":"long"},"fileid":{"type":"keyword"},)"
            R"("parentid":{"type":"keyword"},"volid":{"type":"keyword"},"runid":{"type":"long"},)"
            R"("fileName":{"type":"keyword"},"lastfullrunid":{"type":"long"},)"
            R"("scannerrunid":{"type":"long"},"isDir":{"type":"boolean"},"dev":{"type":"long"},)"
            R"("inode":{"type":"long"},"num_link":{"type":"long"},"filemode":{"type":"integer"},)"
            R"("uid":{"type":"keyword"},"user_name":{"type":"keyword"},"gid":{"type":"long"},)"
            R"("rdev":{"type":"long"},"size":{"type":"long"},"blksize":{"type":"long"},)"
            R"("blocks":{"type":"long"},"fileType":{"type":"keyword"},)"
            R"("accessTime":{"type":"date","format":"epoch_second"},)"
            R"("modifiedTime":{"type":"date","format":"epoch_second"},)"
            R"("ctime":{"type":"date","format":"epoch_second"},"action":{"type":"keyword"}}}})");
  // The file index is created with its own refresh interval beside the
  // same mapping.
  EXPECT_EQ(pipeline::FileInfoIndexBody(), R"({"settings":{"index":{"refresh_interval":"30s"}},)" +
                                               pipeline::FileInfoMapping().substr(1));
  EXPECT_EQ(pipeline::StatusSummaryMapping(),
            R"({"mappings":{"properties":{"volumeID":{"type":"keyword"},)"
            R"("agentName":{"type":"keyword"},"volumeName":{"type":"keyword"},)"
            R"("lastScannedTime":{"type":"long"},"runid":{"type":"long"},)"
            R"("scannerrunid":{"type":"long"},"startTime":{"type":"date","format":"epoch_second"},)"
            R"("endTime":{"type":"date","format":"epoch_second"},"status":{"type":"keyword"},)"
            R"("description":{"type":"keyword"}}}})");
}

TEST(CreateIndices, CreatesInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    int failAt;  // index of the failing call, -1 for none
    std::vector<std::string> wantCalls;
    const char* wantLog;  // message of the failure record, before the error's text
  };
  const Case cases[] = {
      {-1, {"insights_volume_summary", "insights_file_info", "insights_status_summary"}, nullptr},
      {0,
       {"insights_volume_summary"},
       "Error while initializing open search index, failed to create volume_summary : "},
      {1,
       {"insights_volume_summary", "insights_file_info"},
       "Error while initializing open search index, failed to create file_info : "},
      {2,
       {"insights_volume_summary", "insights_file_info", "insights_status_summary"},
       "Error while initializing open search index, failed to status_summary : "},
  };
  for (const Case& c : cases) {
    testsupport::LogCapture log;
    const errors::Err failure = errors::New(errors::ErrOSInitFailed, "store down");
    std::vector<std::string> calls;
    std::vector<std::string> mappings;
    errors::Err err =
        pipeline::CreateIndices([&](std::string_view index, std::string_view mapping) {
          calls.emplace_back(index);
          mappings.emplace_back(mapping);
          return static_cast<int>(calls.size()) - 1 == c.failAt ? failure : errors::Err{};
        });
    EXPECT_EQ(calls, c.wantCalls) << c.failAt;
    const std::vector<std::string> allMappings = {pipeline::VolumeSummaryMapping(),
                                                  pipeline::FileInfoIndexBody(),
                                                  pipeline::StatusSummaryMapping()};
    for (std::size_t i = 0; i < mappings.size(); ++i) EXPECT_EQ(mappings[i], allMappings[i]);
    const std::string text = log.Text();
    if (c.failAt < 0) {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(text, "");
    } else {
      EXPECT_EQ(err, failure) << "the same error value comes back";
      EXPECT_NE(text.find("level=\"error\""), std::string::npos) << text;
      const std::string msg = std::string("msg=\"") + c.wantLog + errors::Text(failure) + "\"";
      EXPECT_NE(text.find(msg), std::string::npos) << text;
    }
  }
}

}  // namespace
