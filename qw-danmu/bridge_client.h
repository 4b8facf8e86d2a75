// The comment bridge client's handle: what the live-control state holds while it follows the sibling
// program's capture (its status, its stop flag and its thread). The client itself comes with the bridge;
// until then the handle has no parts and the live-control state never holds one.
#pragma once

namespace qw::danmu {

struct BridgeHandle {};

}  // namespace qw::danmu
