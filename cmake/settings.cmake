# The check of the build's settings when it is configured: a value the
# service cannot work with stops the configuration with one line that names
# the setting, instead of a device that fails at start or misbehaves later.
#
# tq_setting_error(OUT NAME VALUE): OUT is "" when NAME may be VALUE, else
# the one-line refusal. The rules, by name:
#   *_LISTEN_URL                 http://HOST:PORT, PORT 1 to 65535
#   DEVICE_LOG_LEVEL             0 to 4
#   DEVICE_DIR, DEVICE_WIFI_CONNECT, DEVICE_LOG_SYSLOG_PATH
#                                an absolute path, without " or \ (it is a
#                                C string of config.h)
#   DEVICE_MDNS_NAME             empty, or a host name's label: lower-case
#                                letters, digits and inner hyphens, at most 52 bytes
#                                (room for a suffix "-N" after a conflict)
#   DEVICE_<row of ranges.cmake> a decimal number in the row's range
# Other names are not checked.
#
# tq_check_settings(NAME...): stops the configuration at the first of the
# named variables whose value is refused.
#
# Only the cache's values are checked, the production build's: the test
# variants of app/CMakeLists.txt listen on port 0 (an ephemeral port) with
# device paths relative to their working folder, and give short limits.
include(${CMAKE_CURRENT_LIST_DIR}/ranges.cmake)

function(tq_setting_error out name value)
  set(error "")
  if(name MATCHES "_LISTEN_URL$")
    tq_url_error(error "${value}")
  elseif(name STREQUAL "DEVICE_LOG_LEVEL")
    if(NOT value MATCHES "^[0-4]$")
      set(error "is not a level from 0 (errors only) to 4")
    endif()
  elseif(name STREQUAL "DEVICE_DIR" OR name STREQUAL "DEVICE_WIFI_CONNECT" OR
         name STREQUAL "DEVICE_LOG_SYSLOG_PATH")
    if(NOT value MATCHES "^/")
      set(error "is not an absolute path")
    elseif(value MATCHES "[\"\\\\]")
      set(error "holds a \" or a \\")
    endif()
  elseif(name STREQUAL "DEVICE_MDNS_NAME")
    string(LENGTH "${value}" n)
    if(n GREATER 52 OR NOT value MATCHES "^([a-z0-9]([a-z0-9-]*[a-z0-9])?)?$")
      set(error "is not a label of lower-case letters, digits and inner hyphens of at most 52 bytes")
    endif()
  else()
    string(REGEX REPLACE "^DEVICE_" "" setting "${name}")
    if(name MATCHES "^DEVICE_" AND DEFINED TQ_RANGE_${setting})
      tq_number_error(error "${value}" ${TQ_RANGE_${setting}})
    endif()
  endif()
  if(NOT error STREQUAL "")
    set(error "${name} \"${value}\" ${error}")
  endif()
  set(${out} "${error}" PARENT_SCOPE)
endfunction()

# The listener takes http://HOST:PORT; a URL without a port, or port 0 (the
# kernel's choice, which no browser could find), serves nobody.
function(tq_url_error out url)
  set(error "")
  if(NOT url MATCHES "^http://[^/:@ ]+:([0-9]+)$")
    set(error "is not http://HOST:PORT")
  else()
    set(port ${CMAKE_MATCH_1})
    if(NOT port MATCHES "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?$" OR port GREATER 65535)
      set(error "has a port outside 1 to 65535")
    endif()
  endif()
  set(${out} "${error}" PARENT_SCOPE)
endfunction()

# A decimal without leading zeros (config.h writes it as a C literal, where
# 010 is eight), and at most 15 digits, which CMake compares exactly.
function(tq_number_error out value min max off_at_zero)
  set(why "${ARGV5}")
  set(error "")
  if(off_at_zero AND value STREQUAL "0")
  elseif(NOT value MATCHES "^(0|[1-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?)$")
    set(error "is not a decimal number of at most 15 digits")
  elseif(value LESS min OR value GREATER max)
    set(error "is outside ${min} to ${max}")
    if(off_at_zero)
      set(error "${error} (or 0, off)")
    endif()
  endif()
  if(NOT error STREQUAL "" AND NOT why STREQUAL "")
    set(error "${error}: ${why}")
  endif()
  set(${out} "${error}" PARENT_SCOPE)
endfunction()

function(tq_check_settings)
  foreach(name ${ARGN})
    tq_setting_error(error ${name} "${${name}}")
    if(NOT error STREQUAL "")
      message(FATAL_ERROR "${error}")
    endif()
  endforeach()
endfunction()
