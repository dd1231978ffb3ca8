#include "logging/logging.h"
#include "search_store/bulk.h"

namespace search_store {

std::size_t OSBulkRequest::Add(const BulkRequest& req) {
  locking::MutexLock lk(reqMu);
  req.AppendBulk(requests_);
  return ++count_;
}

std::string OSBulkRequest::Body() {
  std::string out;
  locking::MutexLock lk(reqMu);
  out.swap(requests_);
  count_ = 0;
  return out;
}

void OSBulkRequest::SetURIPath(URI& uri) const {
  uri.Path = "_bulk";
  uri.RawQuery.clear();
}

std::size_t OSBulkRequest::Pending() const {
  locking::MutexLock lk(reqMu);
  return count_;
}

void OSBulkRequest::Reserve(std::size_t bytes) {
  locking::MutexLock lk(reqMu);
  requests_.reserve(bytes);
}

errors::Err OSBulkRequest::FlushToES(OpenSearch& os) {
  const logging::LogFields log{logging::mod::REPORT_AGGREGATOR, logging::op::ESHANDLER};
  auto res = os.Exec(*this);
  if (res.err) {
    log.Errorf("***Reporting-Aggregator***: Error reading response from open search : %s ",
               res.err);
    return res.err;
  }
  log.Debugf("***Reporting-Aggregator-Upsert-Response***: %s", logging::Excerpt{res.body});

  OSBulkResponse answer;
  if (auto err = DecodeBulkResponse(res.body, answer)) {
    log.Errorf("***Reporting-Aggregator***: Error unmarshalling response from open search : %s ",
               err);
    return err;
  }
  if (answer.Error) {
    log.Errorf("***Reporting-Aggregator***: ES Bulk Send Failed  : %+v ", *answer.Error);
    return errors::Plain(
        logging::Sprintf("***Reporting-Aggregator***: ES Send Failed  : %+v ", *answer.Error));
  }
  if (ResponseProcessor) {
    errors::Err err = ResponseProcessor(answer);
    if (err && !err->Error().empty()) {
      log.Errorf("***Reporting-Aggregator***: Error processing bulk response : %s ", err);
      return err;
    }
  }
  log.Debugf("***Reporting-Aggregator***: Bulk Upserted %d items succsfully", answer.Items.size());
  return nullptr;
}

}  // namespace search_store
