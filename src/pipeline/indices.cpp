#include "pipeline/indices.h"

#include <array>
#include <string>

#include "logging/logging.h"
#include "search_store/opensearch.h"

namespace pipeline {

errors::Err CreateIndices(const CheckAndCreateIndexFunc& checkAndCreate) {
  struct Step {
    std::string_view index;
    const std::string& mapping;
    std::string_view failure;
  };
  const std::array<Step, 3> steps = {{
      {VolumeSummaryIndex, VolumeSummaryMapping(),
       "Error while initializing open search index, failed to create volume_summary : %v"},
      {FileInfoIndex, FileInfoIndexBody(),
       "Error while initializing open search index, failed to create file_info : %v"},
      {StatusSummaryIndex, StatusSummaryMapping(),
       "Error while initializing open search index, failed to status_summary : %v"},
  }};
  for (const Step& step : steps) {
    if (errors::Err err = checkAndCreate(step.index, step.mapping)) {
      logging::LogFields{logging::mod::ELASTICSEARCH, logging::op::INIT}.Errorf(step.failure, err);
      return err;
    }
  }
  return nullptr;
}

errors::Err CreateIndices(search_store::OpenSearch& os) {
  return CreateIndices([&os](std::string_view index, std::string_view mapping) {
    return os.CheckAndCreateIndex(index, mapping);
  });
}

}  // namespace pipeline
