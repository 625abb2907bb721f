/*
 * Holds the out-of-line special members of the move-only `Message`.
 */
#include "vellora_protocol/message.h"

namespace vellora::protocol {

VL_SPECIAL_MEMBERS_MOVE_ONLY_DEFAULT(Message);

}  // namespace vellora::protocol
