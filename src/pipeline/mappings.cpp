// The index creation bodies of the three indices. The property order is the
// one the indices were first created with; the records' tests check that the
// properties are exactly the records' JSON keys.
#include <initializer_list>
#include <string>
#include <string_view>

#include "pipeline/indices.h"

namespace pipeline {
namespace {

struct Property {
  std::string_view name;
  std::string_view type;
};

// Every date field holds whole seconds since 1970.
std::string BuildMapping(std::initializer_list<Property> properties) {
  std::string out = R"({"mappings":{"properties":{)";
  bool first = true;
  for (const Property& p : properties) {
    if (!first) out.push_back(',');
    first = false;
    out.append("\"").append(p.name).append(R"(":{"type":")").append(p.type).append("\"");
    if (p.type == "date") out.append(R"(,"format":"epoch_second")");
    out.push_back('}');
  }
  out.append("}}}");
  return out;
}

}  // namespace

const std::string& VolumeSummaryMapping() {
  static const std::string mapping = BuildMapping({
      {"fileID", "keyword"},
      {"volumeID", "keyword"},
      {"volumeName", "keyword"},
      {"serverName", "keyword"},
      {"poolName", "keyword"},
      {"files", "long"},
      {"size", "long"},
      {"notInUseSize", "long"},
      {"usedSize", "long"},
      {"lastScannedTime", "long"},
      {"is_incremental", "boolean"},
      {"runid", "long"},
      {"scannerrunid", "long"},
  });
  return mapping;
}

const std::string& FileInfoMapping() {
  static const std::string mapping = BuildMapping({
      {"efl_id", "long"},        {"fileid", "keyword"},    {"parentid", "keyword"},
      {"volid", "keyword"},      {"runid", "long"},        {"fileName", "keyword"},
      {"lastfullrunid", "long"}, {"scannerrunid", "long"}, {"isDir", "boolean"},
      {"dev", "long"},           {"inode", "long"},        {"num_link", "long"},
      {"filemode", "integer"},   {"uid", "keyword"},       {"user_name", "keyword"},
      {"gid", "long"},           {"rdev", "long"},         {"size", "long"},
      {"blksize", "long"},       {"blocks", "long"},       {"fileType", "keyword"},
      {"accessTime", "date"},    {"modifiedTime", "date"}, {"ctime", "date"},
      {"action", "keyword"},
  });
  return mapping;
}

const std::string& FileInfoIndexBody() {
  static const std::string body = [] {
    const std::string& mapping = FileInfoMapping();
    return R"({"settings":{"index":{"refresh_interval":")" +
           std::to_string(kFileIndexRefreshInterval.count()) + R"(s"}},)" + mapping.substr(1);
  }();
  return body;
}

const std::string& StatusSummaryMapping() {
  static const std::string mapping = BuildMapping({
      {"volumeID", "keyword"},
      {"agentName", "keyword"},
      {"volumeName", "keyword"},
      {"lastScannedTime", "long"},
      {"runid", "long"},
      {"scannerrunid", "long"},
      {"startTime", "date"},
      {"endTime", "date"},
      {"status", "keyword"},
      {"description", "keyword"},
  });
  return mapping;
}

}  // namespace pipeline
