# The limits of the networking core are declared once, as the rows of the
# X-macro TQ_LIMITS in net/net.h: X(kind, field, type, default, name,
# reason), kind POLICY (a build-time setting DEVICE_<name>) or INTERNAL (a
# number of the code, no setting).
#
# tq_read_limits(HEADER) reads that list into the caller's scope:
#   TQ_LIMIT_SETTINGS            the name of every POLICY row, in the list's order
#   TQ_LIMIT_INTERNAL            the name of every INTERNAL row
#   TQ_LIMIT_<name>_KIND         POLICY or INTERNAL
#   TQ_LIMIT_<setting>_FIELD     its field of tq_limits
#   TQ_LIMIT_<setting>_TYPE      the field's type
#   TQ_LIMIT_<setting>_DEFAULT   the device's value (a decimal literal)
#   TQ_LIMIT_<setting>_REASON    the one-line reason
# A row it cannot read, or a setting given twice, stops the configuration.
function(tq_read_limits header)
  file(READ "${header}" text)
  # The macro's body: its #define line and every line continued from it (a
  # line is the bytes up to a newline, a backslash only before another byte).
  set(line "([^\n\\\\]|\\\\[^\n])*")
  string(REGEX MATCH "#define TQ_LIMITS\\(X\\)${line}(\\\\\n${line})*" body "${text}")
  if(body STREQUAL "")
    message(FATAL_ERROR "${header}: no #define TQ_LIMITS(X)")
  endif()
  # One line without the comments above the rows.
  string(REPLACE "\\\n" " " body "${body}")
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " body "${body}")
  if(body MATCHES ";")
    message(FATAL_ERROR "${header}: a ';' in TQ_LIMITS")
  endif()
  string(REGEX MATCHALL "X\\(" starts "${body}")
  string(REGEX MATCHALL "X\\([^\"]*\"[^\"]*\"[ \t]*\\)" rows "${body}")
  list(LENGTH starts n_starts)
  list(LENGTH rows n_rows)
  set(id "[a-z_][a-z_0-9]*")
  set(sep "[ \t]*,[ \t]*")
  set(row_re "^X\\([ \t]*(POLICY|INTERNAL)${sep}(${id})${sep}(${id})${sep}([0-9]+)${sep}([A-Z][A-Z_0-9]*)${sep}\"([^\"]*)\"[ \t]*\\)$")
  set(settings "")
  set(internal "")
  foreach(row IN LISTS rows)
    if(NOT row MATCHES "${row_re}")
      message(FATAL_ERROR "${header}: a row of TQ_LIMITS is not X(POLICY or "
              "INTERNAL, field, type, decimal default, NAME, \"reason\"): ${row}")
    endif()
    set(setting ${CMAKE_MATCH_5})
    if(setting IN_LIST settings OR setting IN_LIST internal)
      message(FATAL_ERROR "${header}: ${setting} twice in TQ_LIMITS")
    endif()
    if(CMAKE_MATCH_1 STREQUAL "POLICY")
      list(APPEND settings ${setting})
    else()
      list(APPEND internal ${setting})
    endif()
    set(TQ_LIMIT_${setting}_KIND "${CMAKE_MATCH_1}" PARENT_SCOPE)
    set(TQ_LIMIT_${setting}_FIELD "${CMAKE_MATCH_2}" PARENT_SCOPE)
    set(TQ_LIMIT_${setting}_TYPE "${CMAKE_MATCH_3}" PARENT_SCOPE)
    set(TQ_LIMIT_${setting}_DEFAULT "${CMAKE_MATCH_4}" PARENT_SCOPE)
    set(TQ_LIMIT_${setting}_REASON "${CMAKE_MATCH_6}" PARENT_SCOPE)
  endforeach()
  if(NOT n_starts EQUAL n_rows OR n_rows EQUAL 0)
    message(FATAL_ERROR "${header}: ${n_rows} of the ${n_starts} rows of "
            "TQ_LIMITS read as X(kind, field, type, default, NAME, \"reason\")")
  endif()
  set(TQ_LIMIT_SETTINGS ${settings} PARENT_SCOPE)
  set(TQ_LIMIT_INTERNAL ${internal} PARENT_SCOPE)
endfunction()
