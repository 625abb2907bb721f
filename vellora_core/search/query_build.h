// Turns a library query into one engine query over the library index. The
// builder never fails: a filter that cannot become a query is dropped, in a
// way that never widens the result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumidex/lumidex.h"
#include "vellora_core/query/model.h"

namespace vellora::core::search {

// '?' becomes '.', '*' '.*', and '.', '+', '{', '}' are escaped; every
// other character passes unchanged.
std::string translate_wildcards(std::string_view text);

// With a facet root, the filters of the root's kind are left out, so the
// counts of one kind show what the other filters allow.
lumidex::BoxedQuery build_query(const lumidex::Schema& schema, const query::Query& q,
                                std::optional<std::string_view> facet_root);

}  // namespace vellora::core::search
