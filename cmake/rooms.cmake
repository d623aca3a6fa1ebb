# The rooms of the core: common/<room>/, each a static library, and the rooms
# each one uses directly ("room:used,used"). A room may include its own
# headers and those of every room below it on these edges, nothing else; the
# libraries link along the same edges. Read by common/CMakeLists.txt and by
# include_rules.cmake, so the graph is written here alone.
set(TOLLMARK_ROOMS
  "base:"
  "config:base"
  "sys:config"
  "table:config"
  "decode:table"
  "records:table"
  "textlog:records"
  "db:records"
  "writer:textlog,db"
  "flush:writer,sys")

# Sets <out> to the rooms that <room> uses directly.
function(tollmark_room_edges room out)
  set(used "")
  foreach(entry ${TOLLMARK_ROOMS})
    if(entry MATCHES "^${room}:(.*)$")
      string(REPLACE "," ";" used "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${used}" PARENT_SCOPE)
endfunction()

# Sets <out> to <room> and every room below it: the rooms it may include.
function(tollmark_room_reach room out)
  set(reach "${room}")
  set(todo "${room}")
  while(todo)
    list(POP_FRONT todo next)
    tollmark_room_edges(${next} used)
    foreach(u ${used})
      if(NOT u IN_LIST reach)
        list(APPEND reach ${u})
        list(APPEND todo ${u})
      endif()
    endforeach()
  endwhile()
  set(${out} "${reach}" PARENT_SCOPE)
endfunction()
