// Named points where a test can have a writer or dump child die, as the
// out-of-memory killer or a crash would end it there: with
// TOLLMARK_FAULT_DIR set in the agent's environment, a process that reaches
// point NAME while the file "$TOLLMARK_FAULT_DIR/NAME" exists removes that
// file and kills itself with SIGKILL. So each file made is one death. Without
// the variable a point costs one look at the environment.
#pragma once

void fault_point(const char* name);

// The same in two steps, for a point that first leaves something half done:
// true (the file removed) when the point is due; fault_die then kills.
bool fault_due(const char* name);
[[noreturn]] void fault_die();
