# The check of the settings when the build is configured (cmake/settings.cmake):
#   cmake -DTQ_SOURCE_DIR=<source> -DTQ_WORK_DIR=<scratch folder> [-DTQ_GENERATOR=Ninja]
#         -P tests/settings_check.cmake
# Every refused value gets its one-line refusal naming the setting; the
# build's defaults and the edges of the ranges are accepted; every limit of
# net/net.h and every access setting has a range; and a configuration with
# a refused value stops with its refusal.
cmake_minimum_required(VERSION 3.20)
if(NOT TQ_SOURCE_DIR OR NOT TQ_WORK_DIR)
  message(FATAL_ERROR "settings_check: -DTQ_SOURCE_DIR=<source> -DTQ_WORK_DIR=<scratch>")
endif()
if(NOT TQ_GENERATOR)
  set(TQ_GENERATOR "Unix Makefiles")
endif()
include(${TQ_SOURCE_DIR}/cmake/limits.cmake)
include(${TQ_SOURCE_DIR}/cmake/settings.cmake)
set(errors "")

# Refused: setting, value, the refusal's beginning (a range's reason follows).
set(refused
  "DEVICE_LISTEN_URL|http://0.0.0.0:99999|has a port outside 1 to 65535"
  "DEVICE_LISTEN_URL|http://0.0.0.0:0|has a port outside 1 to 65535"
  "DEVICE_LISTEN_URL|http://0.0.0.0:65536|has a port outside 1 to 65535"
  "DEVICE_LISTEN_URL|http://0.0.0.0|is not http://HOST:PORT"
  "DEVICE_LISTEN_URL|http://0.0.0.0:|is not http://HOST:PORT"
  "DEVICE_LISTEN_URL|http://0.0.0.0:81/|is not http://HOST:PORT"
  "DEVICE_LISTEN_URL|0.0.0.0:81|is not http://HOST:PORT"
  "DEVICE_LISTEN_URL|https://0.0.0.0:443|is not http://HOST:PORT"
  "SIM_LISTEN_URL|http://0.0.0.0:99999|has a port outside 1 to 65535"
  "DEVICE_LOG_LEVEL|info|is not a level from 0 (errors only) to 4"
  "DEVICE_LOG_LEVEL|5|is not a level from 0 (errors only) to 4"
  "DEVICE_LOG_LEVEL|-1|is not a level from 0 (errors only) to 4"
  "DEVICE_LOG_LEVEL||is not a level from 0 (errors only) to 4"
  "DEVICE_DIR|mnt/UDISK|is not an absolute path"
  "DEVICE_DIR|./device|is not an absolute path"
  "DEVICE_DIR||is not an absolute path"
  "DEVICE_DIR|/mnt/\"x|holds a \" or a \\"
  "DEVICE_WIFI_CONNECT|wifi_connect_ap_test|is not an absolute path"
  "DEVICE_POLL_MS|0|is outside 1 to 1000"
  "DEVICE_HEAD_TIMEOUT_MS|0|is outside 1000 to 3600000"
  "DEVICE_FIRST_BYTE_TIMEOUT_MS|999|is outside 1000 to 3600000"
  "DEVICE_MAX_CONNS_PER_ADDR|2000|is outside 1 to 1024 (or 0, off)"
  "DEVICE_FD_RESERVE|4|is outside 8 to 512"
  "DEVICE_BUFFER_BUDGET|1e6|is not a decimal number"
  "DEVICE_MAX_HEAD_SIZE|-1|is not a decimal number"
  "DEVICE_SESSION_MAX_AGE|010|is not a decimal number"
  "DEVICE_KNOWN_ADDR_MS|1000000000000000000|is not a decimal number"
  "DEVICE_PASSWORD_ITERATIONS|100|is outside 1000 to 1440000"
  "DEVICE_REQUIRE_PASSWORD|2|is outside 0 to 1"
  "DEVICE_MAX_KEYS|0|is outside 1 to 256"
  "DEVICE_MDNS|2|is outside 0 to 1"
  "DEVICE_MDNS_NAME|my device|is not a label"
  "DEVICE_MDNS_NAME|-velmor|is not a label"
  "DEVICE_MDNS_NAME|velmor.local|is not a label"
  "DEVICE_MDNS_NAME|Velmor|is not a label"
  "DEVICE_MDNS_NAME|abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabc|is not a label"
)
foreach(row IN LISTS refused)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 name)
  list(GET row 1 value)
  list(GET row 2 want)
  tq_setting_error(got ${name} "${value}")
  string(FIND "${got}" "${name} \"${value}\" ${want}" at)
  if(NOT at EQUAL 0 OR got MATCHES "\n")
    list(APPEND errors "${name}=${value}: refusal \"${got}\", expected \"${want}\"")
  endif()
endforeach()

# Accepted: the build's defaults, read as tests/settings_table.cmake reads
# them, and the edges of the rules.
tq_read_limits(${TQ_SOURCE_DIR}/net/net.h)
set(accepted "")
foreach(setting ${TQ_LIMIT_SETTINGS})
  list(APPEND accepted "DEVICE_${setting}|${TQ_LIMIT_${setting}_DEFAULT}")
endforeach()
foreach(file CMakeLists.txt app/CMakeLists.txt)
  file(READ ${TQ_SOURCE_DIR}/${file} text)
  string(REGEX MATCHALL "set\\([A-Z][A-Z_0-9]* \"[^\"]*\" CACHE STRING" sets "${text}")
  foreach(s ${sets})
    string(REGEX MATCH "set\\(([A-Z_0-9]+) \"([^\"]*)\"" _ "${s}")
    list(APPEND accepted "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}")
  endforeach()
endforeach()
list(APPEND accepted
  "DEVICE_LISTEN_URL|http://0.0.0.0:65535" "DEVICE_LISTEN_URL|http://192.168.1.5:1"
  "SIM_LISTEN_URL|http://127.0.0.1:8081" "DEVICE_LOG_LEVEL|0" "DEVICE_LOG_LEVEL|4"
  "DEVICE_DIR|/" "DEVICE_MAX_CONNS_PER_ADDR|0" "DEVICE_MAX_CONNS_PER_ADDR|1024"
  "DEVICE_UPLOAD_MIN_RATE|0" "DEVICE_FD_RESERVE|8" "DEVICE_EVENT_LOG_LEVEL|0"
  "DEVICE_KNOWN_ADDR_MS|0" "DEVICE_KNOWN_ADDR_MS|31536000000" "DEVICE_CHECKS_QUEUED|0"
  "DEVICE_MDNS_NAME|velmor-2b" "DEVICE_MDNS_NAME|abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijab")
foreach(row IN LISTS accepted)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 name)
  list(LENGTH row n)
  set(value "")
  if(n GREATER 1)
    list(GET row 1 value)
  endif()
  tq_setting_error(got ${name} "${value}")
  if(NOT got STREQUAL "")
    list(APPEND errors "${name}=${value} refused: ${got}")
  endif()
endforeach()

# Every limit, every access, event and mDNS setting has its range.
file(READ ${TQ_SOURCE_DIR}/CMakeLists.txt text)
set(app_settings "")
foreach(list TQ_ACCESS_SETTINGS TQ_EVENT_SETTINGS TQ_MDNS_SETTINGS)
  string(REGEX MATCH "set\\(${list}[^)]*\\)" found "${text}")
  string(REGEX REPLACE "^set\\(${list}|\\)$" "" found "${found}")
  string(REGEX MATCHALL "[A-Z_0-9]+" found "${found}")
  if(found STREQUAL "")
    list(APPEND errors "CMakeLists.txt: no set(${list} ...)")
  endif()
  list(APPEND app_settings ${found})
endforeach()
foreach(setting ${TQ_LIMIT_SETTINGS} ${app_settings})
  if(NOT DEFINED TQ_RANGE_${setting})
    list(APPEND errors "DEVICE_${setting}: no tq_range() row in cmake/ranges.cmake")
  endif()
endforeach()

# The build refuses them when it is configured: one setting of the top
# level and the simulated device's, each in a throw-away build folder.
foreach(row "DEVICE_LOG_LEVEL|info" "SIM_LISTEN_URL|http://0.0.0.0")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 name)
  list(GET row 1 value)
  set(bin ${TQ_WORK_DIR}/${name})
  file(REMOVE_RECURSE ${bin})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${TQ_SOURCE_DIR} -B ${bin} -G ${TQ_GENERATOR}
                          -DTQ_BUILD_TESTS=OFF "-D${name}=${value}"
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
  tq_setting_error(want ${name} "${value}")
  string(REGEX REPLACE "[ \n]+" " " err "${err}")  # CMake wraps the message
  string(FIND "${err}" "${want}" at)
  if(status EQUAL 0 OR at EQUAL -1)
    list(APPEND errors "-D${name}=${value}: configured (status ${status}) without \"${want}\": ${err}")
  endif()
  file(REMOVE_RECURSE ${bin})
endforeach()

if(errors)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "the settings' check:\n  ${text}")
endif()
