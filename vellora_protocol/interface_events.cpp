/*
 * Holds the out-of-line half of the special members that the six event unions declare in their
 * header.
 */
#include "vellora_protocol/interface_events.h"

namespace vellora::protocol {

VL_SPECIAL_MEMBERS_DEFAULT(RouterEvent);
VL_SPECIAL_MEMBERS_DEFAULT(ClientEvent);
VL_SPECIAL_MEMBERS_DEFAULT(WindowEvent);
VL_SPECIAL_MEMBERS_DEFAULT(ViewEvent);
VL_SPECIAL_MEMBERS_DEFAULT(PageEvent);
VL_SPECIAL_MEMBERS_DEFAULT(AppEvent);

}  // namespace vellora::protocol
