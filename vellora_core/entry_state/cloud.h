// The cloud side of the pipeline: the gates of the four cloud steps and the
// calls into the cloud client, the content blocks and the uploader, which
// later parts of the system provide. Until they are there each call answers
// an error saying so; the gates keep the steps from calling at all while the
// library may not use the cloud.
#pragma once

#include "vellora_core/context/context.h"
#include "vellora_core/db/model.h"

namespace vellora::core::entry_state {

bool fetch_thumbnail_applies(const Context& ctx, const db::Entry& e);
bool fetch_file_applies(const Context& ctx, const db::Entry& e);
bool upload_file_applies(const Context& ctx, const db::Entry& e);
bool upload_thumbnail_applies(const Context& ctx, const db::Entry& e);

}  // namespace vellora::core::entry_state
