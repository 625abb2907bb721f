// The query a listing or search of the library's face takes (collection,
// sections, filters, sort, paging) and the page it returns.
#pragma once

#include "vellora_core/query/model.h"
