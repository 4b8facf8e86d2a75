// The session recorder: one open live session as the live-control state holds it. The recorder's work
// comes with live session control; until then it has no parts and no session is ever open.
#pragma once

namespace qw::app {

struct SessionRecorder {};

}  // namespace qw::app
