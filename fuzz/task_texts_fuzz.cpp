// Arbitrary bytes into the readers of tasks.db texts (a job's data, a list of
// follow-up runs) and of the hosts document. A job or list that reads must
// write back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/codec/codec.h"
#include "vellora_core/config/hosts.h"
#include "vellora_core/jobs/model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vellora::core;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto job = task::jobs::read_job(text); job.ok()) {
        auto again = task::jobs::read_job(task::jobs::job_data_text(*job));
        if (!again.ok() || !(*again == *job)) std::abort();
    }
    if (auto runs = task::jobs::read_runs(text); runs.ok()) {
        auto again = task::jobs::read_runs(task::jobs::runs_text(*runs));
        if (!again.ok()) std::abort();
    }
    (void)vellora::codec::read_text<config::Hosts>(text);
    return 0;
}
