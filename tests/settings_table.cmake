# The README's table of build-time settings against the build's own:
#   cmake -DTQ_SOURCE_DIR=<source> -P tests/settings_table.cmake
# The table is the one whose header row is "| setting | default |...". Its
# rows read "| `NAME` | `default`..." ("| `NAME` | empty..." for an empty
# default): every limit of TQ_LIMITS in
# net/net.h and every other setting of the CMake cache declared as
# set(NAME "default" CACHE STRING ...) in CMakeLists.txt or app/CMakeLists.txt
# has exactly one row, with the same default, and no row names anything else.
# Fails with the list of differences.
cmake_minimum_required(VERSION 3.20)
if(NOT TQ_SOURCE_DIR)
  message(FATAL_ERROR "settings_table: -DTQ_SOURCE_DIR=<source directory>")
endif()
include(${TQ_SOURCE_DIR}/cmake/limits.cmake)

# The build's settings: NAME -> default in want_<NAME>.
tq_read_limits(${TQ_SOURCE_DIR}/net/net.h)
set(names "")
foreach(setting ${TQ_LIMIT_SETTINGS})
  list(APPEND names DEVICE_${setting})
  set(want_DEVICE_${setting} "${TQ_LIMIT_${setting}_DEFAULT}")
endforeach()
foreach(file CMakeLists.txt app/CMakeLists.txt)
  file(READ ${TQ_SOURCE_DIR}/${file} text)
  string(REGEX MATCHALL "set\\([A-Z][A-Z_0-9]* \"[^\"]*\" CACHE STRING" sets "${text}")
  foreach(s ${sets})
    string(REGEX MATCH "set\\(([A-Z_0-9]+) \"([^\"]*)\"" _ "${s}")
    list(APPEND names ${CMAKE_MATCH_1})
    set(want_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endforeach()
endforeach()

# The table: its header row and every row right after it. ';', '[' and ']'
# would cut a CMake list where they stand: none is in a name or a default.
file(READ ${TQ_SOURCE_DIR}/README.md text)
string(REGEX MATCH "\n\\| *[Ss]etting *\\| *[Dd]efault *\\|[^\n]*(\n\\|[^\n]*)*" table "${text}")
if(table STREQUAL "")
  message(FATAL_ERROR "README.md: no table with the header \"| setting | default |\"")
endif()
string(REGEX REPLACE "[][;]" " " table "${table}")
string(REPLACE "\n" ";" rows "${table}")
list(REMOVE_AT rows 0 1)  # the blank before the header, and the header

set(errors "")
set(seen "")
foreach(row IN LISTS rows)
  if(row MATCHES "^\\|[ :|-]*$")
    continue()  # the header's separator
  endif()
  if(row MATCHES "^\\| *`([A-Z][A-Z_0-9]*)` *\\| *empty")
    set(value "")  # an empty default is written as the word
  elseif(row MATCHES "^\\| *`([A-Z][A-Z_0-9]*)` *\\| *`([^`]*)`")
    set(value "${CMAKE_MATCH_2}")
  else()
    list(APPEND errors "a row that does not read \"| `NAME` | `default`...\": ${row}")
    continue()
  endif()
  set(name ${CMAKE_MATCH_1})
  if(name IN_LIST seen)
    list(APPEND errors "${name}: two rows")
  elseif(NOT name IN_LIST names)
    list(APPEND errors "${name}: a row, but the build has no such setting")
  elseif(NOT value STREQUAL "${want_${name}}")
    list(APPEND errors "${name}: the README says `${value}`, the build `${want_${name}}`")
  endif()
  list(APPEND seen ${name})
endforeach()
foreach(name ${names})
  if(NOT name IN_LIST seen)
    list(APPEND errors "${name}: no row (default `${want_${name}}`)")
  endif()
endforeach()

if(errors)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "README.md's settings table differs from the build:\n  ${text}")
endif()
list(LENGTH seen n)
message(STATUS "README.md's settings table matches the build's ${n} settings")
