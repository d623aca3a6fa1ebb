# The house's walls, checked at every build: the core (common/) includes no
# program's folder, a program includes neither of the others, and the fuzz
# targets reach the code they test, not the tests' helpers. Inside the core,
# each room (common/<room>/) includes only the rooms below it in the graph of
# cmake/rooms.cmake. A file that breaks a rule fails the build with its name
# and the include.
#
#   cmake -DSOURCE_DIR=... -P include_rules.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/rooms.cmake)

set(rules
  "common:capture|netflow|compressor|report|tests|fuzz|bench"
  "capture:netflow|compressor|report|tests|fuzz|bench"
  "netflow:capture|compressor|report|tests|fuzz|bench"
  "compressor:capture|netflow|report|tests|fuzz|bench"
  "report:capture|netflow|compressor|tests|fuzz|bench"
  "fuzz:tests|bench")
set(broken "")

# Appends to broken every include of the files under folder that matches pattern.
function(tollmark_check_includes folder pattern)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${folder}/*.cc" "${SOURCE_DIR}/${folder}/*.h"
       "${SOURCE_DIR}/${folder}/*.h.in")
  foreach(source ${sources})
    file(STRINGS "${source}" includes REGEX "${pattern}")
    foreach(line ${includes})
      file(RELATIVE_PATH name "${SOURCE_DIR}" "${source}")
      string(STRIP "${line}" line)
      string(APPEND broken "  ${name}: ${line}\n")
    endforeach()
  endforeach()
  set(broken "${broken}" PARENT_SCOPE)
endfunction()

foreach(rule ${rules})
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(GET parts 1 forbidden)
  tollmark_check_includes(${folder} "^[ \t]*#[ \t]*include[ \t]*\"(${forbidden})/")
endforeach()

# A room's includes of the core name a room it may reach; any other, or a
# header of common/ outside every room, breaks the graph.
set(rooms "")
foreach(entry ${TOLLMARK_ROOMS})
  string(REGEX REPLACE ":.*" "" room "${entry}")
  list(APPEND rooms ${room})
endforeach()
foreach(room ${rooms})
  tollmark_room_reach(${room} reach)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/common/${room}/*.cc" "${SOURCE_DIR}/common/${room}/*.h"
       "${SOURCE_DIR}/common/${room}/*.h.in")
  foreach(source ${sources})
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"common/")
    foreach(line ${includes})
      string(REGEX MATCH "\"common/([^/\"]*)/" used "${line}")
      if(NOT used OR NOT CMAKE_MATCH_1 IN_LIST reach)
        list(JOIN reach ", " may_use)
        file(RELATIVE_PATH name "${SOURCE_DIR}" "${source}")
        string(STRIP "${line}" line)
        string(APPEND broken "  ${name}: ${line} (${room} may use: ${may_use})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(broken)
  message(FATAL_ERROR "includes across the folders' walls:\n${broken}")
endif()
