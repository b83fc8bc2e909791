// The aggregates decoder compiled with AVX2 enabled (see polygon_aggregates_decode.h); the
// build adds the flags to this file alone.
#define QV_AGGS_VARIANT aggs_avx2
#define QV_AGGS_DEFINE
#include "fetchers/kinds/polygon_aggregates_decode.h"
