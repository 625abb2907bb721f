// Shared set-up of the settings tests: a temporary root with the known folders
// under it, and scoped environment variables.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/fakes/fake_known_folders.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vellora::settings::testing {

// The known folders' root of a test.
using TempRoot = test_support::TempDir;
using test_support::ScopedEnv;

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace vellora::settings::testing
