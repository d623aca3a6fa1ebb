// What tollflow tells the accounting core about itself (agent_profile.h):
// its names, and that the steps of its flushes and of the reaping of their
// children go to the system log at LOG_ERR whatever the debug level, a few
// in texts of their own; the tick and the split line are left out, and the
// error delay is told in the system log only.
#pragma once

#include "common/base/agent_profile.h"

extern const agent_profile tollflow_profile;
