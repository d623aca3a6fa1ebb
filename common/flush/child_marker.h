// The marker files of the writer and dump children: where they lie, their
// names, and their removal after a child that died without removing its own.
// A unit of its own so that the writer's handover (writer_handover.h) and
// the children's start and reaping (children.h) both use it without using
// each other.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Directory of the marker files ("/tmp"), one for the process; unit tests
// move it.
const char*& marker_dir();

// The two kinds of child a flush starts.
enum class child_kind { writer, dump };

// "<marker_dir>/<agent name>.<kind>.<pid>" (agent_profile.h), into out.
void marker_path(char* out, size_t size, const char* kind, pid_t pid);

// For a child just reaped: removes the marker it left when it died without
// removing it (killed by a signal, or a writer that found no database), so
// that markers do not pile up in /tmp. Nothing when there is none.
void remove_marker_left(child_kind kind, pid_t pid);
