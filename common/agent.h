// Which agent this process is: the accounting core logs a few lines
// differently in tolleth and tollflow, and names its marker files after it.
#pragma once

enum class agent_kind { tolleth, tollflow };

extern agent_kind this_agent;

inline const char* agent_name() { return this_agent == agent_kind::tolleth ? "tolleth" : "tollflow"; }
