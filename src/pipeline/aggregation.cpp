#include "pipeline/aggregation.h"

namespace pipeline {

Aggregation::Aggregation(search_store::Store& store, std::shared_ptr<pool::WorkerPool> pool,
                         Options options)
    : locks_(std::make_shared<IndexLocks>()) {
  RefreshScheduler::Deps refresh;
  // The request times come from the scheduler's clock, the refreshes' from
  // the same one.
  refresh.refresh = [&store, locks = locks_](const VolMetadataUpdate& update,
                                             RefreshScheduler::Clock::time_point latest) {
    return updateVolumeSummary(
        store, *locks, update,
        RecountRequests{latest, [] { return RefreshScheduler::Clock::now(); }});
  };
  refresh.searchable = [&store, locks = locks_](RefreshScheduler::Clock::time_point latest) {
    return MakeSearchable(store, *locks, latest, [] { return RefreshScheduler::Clock::now(); }) ==
           nullptr;
  };
  // Refreshes run on the same workers as the events.
  refresh.submit = PoolSubmitter(pool);
  refresh.settings = options.refresh;
  refresh.backoff = options.refreshBackoff;
  refresh_ = std::make_shared<RefreshScheduler>(std::move(refresh));

  // The handlers may outlive the scheduler in tasks still queued: a request
  // that finds it gone is dropped like one to a stopped scheduler (its chunk
  // stays unfinished and is consumed again).
  std::weak_ptr<RefreshScheduler> scheduler = refresh_;
  auto request = [scheduler](VolMetadataUpdate key, std::function<void()> done, RefreshAsker from) {
    if (auto s = scheduler.lock()) s->Request(std::move(key), std::move(done), std::move(from));
  };
  handlers_ = std::make_shared<EventHandlers>(store, std::move(request), locks_, options.now,
                                              options.bounds);

  Delivery::Deps deps;
  deps.submit = [pool = std::move(pool)](std::shared_ptr<pool::Task> t) {
    return pool->AddTask(std::move(t)) == nullptr;
  };
  if (options.bulkSenders) {
    deps.submitBulk = [senders = std::move(options.bulkSenders)](std::shared_ptr<pool::Task> t) {
      return senders->AddTask(std::move(t)) == nullptr;
    };
  }
  deps.attempt = [handlers = handlers_](Event& ev) { return handlers->Handle(ev); };
  deps.deadLetter = std::move(options.deadLetter);
  deps.maxBytes = options.maxBytes;
  deps.decodedBytes = [bounds = options.bounds](const Event& ev) {
    return DecodedEstimate(ev, bounds);
  };
  deps.maxUnfinished = options.maxUnfinished;
  deps.failingTooLong = options.failingTooLong;
  deps.now = std::move(options.now);
  // A volume's recounts run where its partition is consumed: the requests of
  // a partition's events go with it (the next owner asks again).
  deps.handedOver = [scheduler](const std::vector<std::int32_t>& partitions) {
    if (auto s = scheduler.lock()) s->HandOver(partitions);
  };
  delivery_ = std::make_shared<Delivery>(std::move(deps));
}

Aggregation::~Aggregation() { Stop(); }

void Aggregation::Stop() {
  delivery_->Stop();
  refresh_->Stop();
}

}  // namespace pipeline
