// The search-store client: OpenSearch and OSInstance(), the request kinds,
// bulk batches and answer records. The query builders are in query/, order/
// and script/.
#pragma once

#include "analytics/bulk.h"
#include "analytics/opensearch.h"
#include "analytics/requests.h"
#include "analytics/types.h"
