#pragma once
// Start-up of the native side, shared by the application and the test harness.
#include "main/app/state.h"

namespace quorvel {

// Runs once when the event loop is ready; failures inside are recorded, never fatal.
void setup_app(Context& ctx);

}  // namespace quorvel
