// Writes one of the core's lines the way the agent's profile routes it
// (agent_profile.h).
#pragma once

#include "common/base/agent_profile.h"

// fmt is the core's text (null: the core writes no line of its own), mask
// its debug level. Every text of the route takes the same arguments.
// Leaves errno as it was.
void core_log(const line_route& route, int mask, const char* fmt, ...);
