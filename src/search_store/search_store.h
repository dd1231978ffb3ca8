// The search-store client: OpenSearch, the request kinds,
// bulk batches and answer records. The query builders are in query/, order/
// and script/.
#pragma once

#include "search_store/bulk.h"
#include "search_store/opensearch.h"
#include "search_store/requests.h"
#include "search_store/types.h"
