#include "base/log.h"
#include "vellora_core/entry_state/cloud.h"
#include "vellora_core/entry_state/steps.h"

namespace vellora::core::entry_state {

StepResult fetch_file_thumbnail(Context& ctx, const db::Entry& entry) {
    log::Span span("fetch_file_thumbnail");
    if (!fetch_thumbnail_applies(ctx, entry)) return StepResult::unchanged();
    return StepResult::failed(Error::user("The cloud thumbnail fetch is not built"));
}

StepResult fetch_file(Context& ctx, const db::Entry& entry) {
    log::Span span("fetch_file");
    if (!fetch_file_applies(ctx, entry)) return StepResult::unchanged();
    return StepResult::failed(Error::user("The content fetch is not built"));
}

StepResult upload_file(Context& ctx, const db::Entry& entry) {
    log::Span span("upload_file");
    if (!upload_file_applies(ctx, entry)) return StepResult::unchanged();
    return StepResult::failed(Error::user("The content upload is not built"));
}

StepResult upload_file_thumbnail(Context& ctx, const db::Entry& entry) {
    log::Span span("upload_file_thumbnail");
    if (!upload_thumbnail_applies(ctx, entry)) return StepResult::unchanged();
    return StepResult::failed(Error::user("The thumbnail upload is not built"));
}

}  // namespace vellora::core::entry_state
