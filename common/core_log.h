// Lines of the accounting core that the two agents write to different
// places: tolleth to its debug log at a level, tollflow to the system log at
// LOG_ERR whatever its debug level, sometimes with a slightly different text.
#pragma once

// tolleth: debug line tolleth_fmt at mask; tollflow: LOG_ERR line
// tollflow_fmt (the same text when null). Both take the same arguments.
void agent_line(int mask, const char* tolleth_fmt, const char* tollflow_fmt, ...);
