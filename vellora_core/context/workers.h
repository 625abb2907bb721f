// Workers: the part of a library's context that hands work to the library's
// workers: the task runner, the search index and the entry-state processor.
#pragma once

#include <memory>

#include "vellora_core/context/entry_state_services.h"
#include "vellora_core/context/search_services.h"
#include "vellora_core/context/task_services.h"

namespace vellora::core {

struct Workers {
    std::shared_ptr<SearchIndex> search;
    std::shared_ptr<TaskScheduler> scheduler;
    std::shared_ptr<EntryStateProcessor> entry_state;
};

}  // namespace vellora::core
