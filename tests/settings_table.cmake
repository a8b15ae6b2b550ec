# The README's tables of build-time settings against the build's own:
#   cmake -DTQ_SOURCE_DIR=<source> -P tests/settings_table.cmake
# Two tables, whose header rows are "| device setting | default |..." and
# "| policy setting | default |...". Their rows read "| `NAME` | `default`..."
# ("| `NAME` | empty..." for an empty default). The device table has exactly
# one row for every setting of TQ_DEVICE_SETTINGS in CMakeLists.txt; the
# policy table one for every POLICY row of TQ_LIMITS in net/net.h and every
# other setting of the CMake cache declared as set(NAME "default" CACHE
# STRING ...) in CMakeLists.txt or app/CMakeLists.txt; each with the same
# default. No row names anything else, an INTERNAL row of TQ_LIMITS
# included: those are numbers of the code, not settings.
# Fails with the list of differences.
cmake_minimum_required(VERSION 3.20)
if(NOT TQ_SOURCE_DIR)
  message(FATAL_ERROR "settings_table: -DTQ_SOURCE_DIR=<source directory>")
endif()
include(${TQ_SOURCE_DIR}/cmake/limits.cmake)

# The build's settings: NAME -> default in want_<NAME>, kind in kind_<NAME>.
tq_read_limits(${TQ_SOURCE_DIR}/net/net.h)
set(names "")
foreach(setting ${TQ_LIMIT_SETTINGS})
  list(APPEND names DEVICE_${setting})
  set(want_DEVICE_${setting} "${TQ_LIMIT_${setting}_DEFAULT}")
endforeach()
file(READ ${TQ_SOURCE_DIR}/CMakeLists.txt text)
string(REGEX MATCH "set\\(TQ_DEVICE_SETTINGS([^)]*)\\)" _ "${text}")
string(REGEX MATCHALL "[A-Z][A-Z_0-9]*" device "${CMAKE_MATCH_1}")
if(device STREQUAL "")
  message(FATAL_ERROR "CMakeLists.txt: no set(TQ_DEVICE_SETTINGS ...)")
endif()
foreach(file CMakeLists.txt app/CMakeLists.txt)
  file(READ ${TQ_SOURCE_DIR}/${file} text)
  string(REGEX MATCHALL "set\\([A-Z][A-Z_0-9]* \"[^\"]*\" CACHE STRING" sets "${text}")
  foreach(s ${sets})
    string(REGEX MATCH "set\\(([A-Z_0-9]+) \"([^\"]*)\"" _ "${s}")
    list(APPEND names ${CMAKE_MATCH_1})
    set(want_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endforeach()
endforeach()
foreach(name ${names})
  set(kind_${name} policy)
endforeach()
set(errors "")
foreach(name ${device})
  if(NOT name IN_LIST names)
    list(APPEND errors "${name}: in TQ_DEVICE_SETTINGS, but the build has no such setting")
  endif()
  set(kind_${name} device)
endforeach()
foreach(name ${TQ_LIMIT_INTERNAL})
  set(kind_DEVICE_${name} internal)
endforeach()

set(seen "")
file(READ ${TQ_SOURCE_DIR}/README.md readme)
foreach(kind device policy)
  # The table: its header row and every row right after it. ';', '[' and
  # ']' would cut a CMake list where they stand: none is in a name or a
  # default.
  string(REGEX MATCH "\n\\| *${kind} setting *\\| *[Dd]efault *\\|[^\n]*(\n\\|[^\n]*)*" table "${readme}")
  if(table STREQUAL "")
    list(APPEND errors "README.md: no table with the header \"| ${kind} setting | default |\"")
    continue()
  endif()
  string(REGEX REPLACE "[][;]" " " table "${table}")
  string(REPLACE "\n" ";" rows "${table}")
  list(REMOVE_AT rows 0 1)  # the blank before the header, and the header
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
    elseif("${kind_${name}}" STREQUAL "internal")
      list(APPEND errors "${name}: a row, but it is an INTERNAL number of net/net.h, not a setting")
    elseif(NOT name IN_LIST names)
      list(APPEND errors "${name}: a row, but the build has no such setting")
    elseif(NOT kind STREQUAL "${kind_${name}}")
      list(APPEND errors "${name}: in the ${kind} table, but it is a ${kind_${name}} setting")
    elseif(NOT value STREQUAL "${want_${name}}")
      list(APPEND errors "${name}: the README says `${value}`, the build `${want_${name}}`")
    endif()
    list(APPEND seen ${name})
  endforeach()
endforeach()
foreach(name ${names})
  if(NOT name IN_LIST seen)
    list(APPEND errors "${name}: no row in the ${kind_${name}} table (default `${want_${name}}`)")
  endif()
endforeach()

if(errors)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "README.md's settings tables differ from the build:\n  ${text}")
endif()
list(LENGTH seen n)
message(STATUS "README.md's settings tables match the build's ${n} settings")
