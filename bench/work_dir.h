// A benchmark's working folder: made fresh under $TMPDIR (/tmp when unset)
// with a unique name, and removed with all it holds when the object goes.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace vellora::bench {

class WorkDir {
public:
    explicit WorkDir(const std::string& prefix) {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
        if (!::mkdtemp(tmpl.data())) {
            std::perror(("mkdtemp " + tmpl).c_str());
            std::exit(1);
        }
        path_ = tmpl;
    }
    ~WorkDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace vellora::bench
