# The house's walls, checked at every build: the core (common/) includes no
# program's folder, a program includes neither of the others, and the fuzz
# targets reach the code they test, not the tests' helpers. A file that
# breaks a rule fails the build with its name and the include.
#
#   cmake -DSOURCE_DIR=... -P include_rules.cmake
set(rules
  "common:capture|netflow|compressor|tests|fuzz|bench"
  "capture:netflow|compressor|tests|fuzz|bench"
  "netflow:capture|compressor|tests|fuzz|bench"
  "compressor:capture|netflow|tests|fuzz|bench"
  "fuzz:tests|bench")
set(broken "")
foreach(rule ${rules})
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(GET parts 1 forbidden)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${folder}/*.cc" "${SOURCE_DIR}/${folder}/*.h")
  foreach(source ${sources})
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"(${forbidden})/")
    foreach(line ${includes})
      file(RELATIVE_PATH name "${SOURCE_DIR}" "${source}")
      string(STRIP "${line}" line)
      string(APPEND broken "  ${name}: ${line}\n")
    endforeach()
  endforeach()
endforeach()
if(broken)
  message(FATAL_ERROR "includes across the folders' walls:\n${broken}")
endif()
