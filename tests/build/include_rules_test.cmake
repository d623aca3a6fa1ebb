# The include rules on a copy of the core: the copy as it stands passes, and
# each include planted against the graph of the rooms (or across the top
# folders' walls) fails the check with the file and the include.
#
#   cmake -DSOURCE_DIR=<checkout> -P include_rules_test.cmake
cmake_minimum_required(VERSION 3.25)

if(DEFINED ENV{TMPDIR} AND NOT "$ENV{TMPDIR}" STREQUAL "")
  set(tmp "$ENV{TMPDIR}")
else()
  set(tmp /tmp)
endif()
string(RANDOM LENGTH 8 tag)
set(tree "${tmp}/tollmark-include-rules.${tag}")

set(failures "")

# Runs the rules on the copy; sets passed and output.
function(check_copy)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${SOURCE_DIR}/cmake/include_rules.cmake
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status EQUAL 0)
    set(passed TRUE PARENT_SCOPE)
  else()
    set(passed FALSE PARENT_SCOPE)
  endif()
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

function(fresh_copy)
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  file(COPY "${SOURCE_DIR}/common" DESTINATION "${tree}")
endfunction()

fresh_copy()
check_copy()
if(NOT passed)
  string(APPEND failures "the core as it stands fails the rules:\n${output}\n")
endif()

# file in the copy | include planted at its end
set(cases
  "common/base/debug_log.cc|common/config/config.h"
  "common/config/config.h|common/table/traffic_table.h"
  "common/table/rules.cc|common/flush/flush.h"
  "common/textlog/log_progress.cc|common/db/database.h"
  "common/db/db_output.cc|common/textlog/text_log_writer.h"
  "common/sys/event_loop.cc|common/table/traffic_table.h"
  "common/records/record_line.h|common/writer/spool.h"
  "common/writer/writer.cc|common/flush/children.h"
  "common/table/chain_walk.h|common/config.h"
  "common/flush/flush.cc|capture/capture.h")
foreach(c ${cases})
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 file)
  list(GET parts 1 include)
  fresh_copy()
  file(APPEND "${tree}/${file}" "#include \"${include}\"\n")
  check_copy()
  if(passed)
    string(APPEND failures "${file} including ${include} passed the rules\n")
  elseif(NOT output MATCHES "includes across the folders' walls")
    string(APPEND failures "${file} including ${include} failed without the rules' message:\n${output}\n")
  else()
    string(FIND "${output}" "${file}: #include \"${include}\"" at)
    if(at EQUAL -1)
      string(APPEND failures "${file} including ${include}: the message names neither:\n${output}\n")
    endif()
  endif()
endforeach()

file(REMOVE_RECURSE "${tree}")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
