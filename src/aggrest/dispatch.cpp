/*
 * Carries a consumed message from construction through its handler to its offset mark.
 * ConstructAggTask wraps the delivering consumer in a callback and stores it in a task with the
 * key and payload. When a worker calls Execute, a table lookup picks the handler, and the
 * handler's result decides whether the callback runs. A failure returns early and leaves the
 * offset unmarked.
 */
#include "aggrest/dispatch.h"

#include "aggrest/handlers.h"
#include "clog/clog.h"
#include "mq/mq.h"

namespace aggrest {

WorkerTask::WorkerTask(std::string kind, std::string payload, OffsetMarker commit, std::int64_t off)
    : eventType(std::move(kind)), consumer(std::move(commit)), offset(off) {
  // Room behind the text lets the JSON reader work on it in place.
  data.reserve(payload.size() + kJSONPadding);
  // Appending after the reserve keeps the spare capacity; moving payload into data could swap the
  // buffer and lose it.
  data.append(payload);
}

std::string WorkerTask::String() const {
  return clog::Sprintf("{eventType: %s, data: %s}", eventType, data);
}

void WorkerTask::Execute() {
  struct Route {
    std::string_view kind;
    std::string_view message;
    std::string_view operation;
    errors::Err (*handler)(const std::string&);
  };
  static constexpr Route kRoutes[] = {
      {kVolumeSummary, "Processing Volume Summary request", clog::op::PROCESSVOLSUM,
       processVolumeSummary},
      {kFileInfo, "Processing File info request", clog::op::PROCESSFILEINFO, processFileInfo},
      {kStatus, "Processing scanner status info request", clog::op::PROCESSFILEINFO,
       processStatusInfo},
      {kStatusUpdate, "Processing update scanner status request", clog::op::PROCESSFILEINFO,
       updateStatusInfo},
  };
  for (const auto& r : kRoutes) {
    if (eventType != r.kind) continue;
    clog::LogFields{clog::mod::AGGREST, r.operation}.Debug(r.message);
    if (auto err = r.handler(data)) {
      clog::LogFields{clog::mod::AGGREST, r.operation, err}.Error(err);
      return;  // not marked: the event is delivered again from an earlier commit
    }
    break;
  }
  clog::LogFields{clog::mod::AGGREST, clog::op::PROCESSFILEINFO}.Debugf(
      "Processed %s request successfully, commiting offset %d", eventType, offset);
  // Calling an empty std::function throws, so a task built without a consumer skips the mark.
  if (consumer) consumer(offset);
}

std::shared_ptr<pool::Task> ConstructAggTask(std::string eventType, std::string data,
                                             std::shared_ptr<mq::Consumer> consumer,
                                             std::int64_t offset) {
  WorkerTask::OffsetMarker commit;
  if (consumer) {
    // The lambda shares ownership of the consumer, which keeps it alive for as long as the task
    // holds the callback.
    commit = [c = std::move(consumer)](std::int64_t off) { c->CommitOffset(off); };
  }
  return std::make_shared<WorkerTask>(std::move(eventType), std::move(data), std::move(commit),
                                      offset);
}

}  // namespace aggrest
