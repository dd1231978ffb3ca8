// Dispatch of consumed events: every message becomes one WorkerTask that the
// aggregator pool runs; Execute routes it by kind to its handler and marks the
// message's offset once the handler has succeeded (or the kind is unknown).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pool/pool.h"

namespace mq {
class Consumer;
}  // namespace mq

namespace aggrest {

// Event kinds (message keys), compared byte for byte.
inline constexpr std::string_view kVolumeSummary = "volumeSummary";
inline constexpr std::string_view kFileInfo = "fileInfo";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kStatusUpdate = "statusUpdate";

class WorkerTask final : public pool::Task {
 public:
  // Marks an offset as handled on the consumer that delivered the message.
  using OffsetMarker = std::function<void(std::int64_t)>;

  WorkerTask(std::string eventType, std::string data, OffsetMarker commit, std::int64_t offset);

  void Execute() override;
  // "{eventType: <key>, data: <value>}"
  std::string String() const override;

 private:
  std::string data;       // the payload, kept padded for the JSON reader
  std::string eventType;  // the message key
  OffsetMarker consumer;  // CommitOffset of the delivering consumer
  std::int64_t offset;
};

// Builds the task of one consumed message. The consumer may be absent (the
// offset is then marked nowhere).
std::shared_ptr<pool::Task> ConstructAggTask(std::string eventType, std::string data,
                                             std::shared_ptr<mq::Consumer> consumer,
                                             std::int64_t offset);

}  // namespace aggrest
