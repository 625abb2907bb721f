// Shared pieces of the operation tests: a temporary folder and the watcher's
// real ignore rules.
#pragma once

#include <string>
#include <vector>

#include "libs/fs_watch/ignore.h"
#include "tests/support/temp_dir.h"

namespace vellora::core::api::testing {

using test_support::TempDir;

inline fs_watch::IgnoreRules ignore_rules(const std::vector<std::string>& globs = {}) {
    auto r = globs.empty() ? fs_watch::IgnoreRules::make_empty() : fs_watch::IgnoreRules::parse_globs(globs);
    return std::move(r).value();
}

}  // namespace vellora::core::api::testing
