# SPDX-License-Identifier: MIT
# Compares the external symbols that an archive or shared object defines with
# what it may define: the public functions and tables of the public header,
# and the library-internal routines and tables in the allow-list (names the
# library's design gives them, and leftovers marked "leftover", each of which
# must still be defined so that the list only shrinks). A shared object gets no
# allow-list: it exports the public names and nothing else.
#   cmake -DNM=nm -DLIBRARY=libqk2.a -DHEADER=qklib.h [-DALLOWED=list.txt] [-DDYNAMIC=ON] -P check_symbols.cmake
cmake_minimum_required(VERSION 3.20)
foreach(var NM LIBRARY HEADER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_symbols.cmake: -D${var}=... is missing")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/../../compression/qk2_public_names.cmake)
qk2_public_names("${HEADER}" public)

set(internal "")
set(leftover "")
set(allowed_lines "")
if(DEFINED ALLOWED)
  file(STRINGS "${ALLOWED}" allowed_lines)
endif()
foreach(line IN LISTS allowed_lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  elseif(line MATCHES "^leftover[ \t]+([^ \t]+)$")
    list(APPEND leftover "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^[^ \t]+$")
    list(APPEND internal "${line}")
  else()
    message(FATAL_ERROR "${ALLOWED}: cannot read the line \"${line}\"")
  endif()
endforeach()

set(nm_table "")
if(DYNAMIC)
  set(nm_table -D)
endif()
execute_process(COMMAND "${NM}" ${nm_table} -g -C --defined-only "${LIBRARY}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE nm_errors RESULT_VARIABLE nm_status)
if(NOT nm_status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${nm_errors}")
endif()
string(REPLACE "\n" ";" listing "${listing}")
set(defined "")
foreach(line IN LISTS listing)
  # "address type name"; member headers ("file.o:") and blank lines fall through.
  if(NOT line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
    continue()
  endif()
  # A function's bare name, without its parameter list.
  string(REGEX REPLACE "\\(.*$" "" name "${CMAKE_MATCH_1}")
  # The standard library's instantiations and the sanitizers' own symbols.
  if(name MATCHES "^(std::|__gnu_cxx::|__odr_asan|__asan|__ubsan|__sancov|__sanitizer)" OR name MATCHES " for std::")
    continue()
  endif()
  list(APPEND defined "${name}")
endforeach()
list(REMOVE_DUPLICATES defined)

set(problems 0)
foreach(name IN LISTS defined)
  if(NOT name IN_LIST public AND NOT name IN_LIST internal AND NOT name IN_LIST leftover)
    message("stray symbol: ${name}")
    math(EXPR problems "${problems} + 1")
  endif()
endforeach()
foreach(name IN LISTS public)
  if(NOT name IN_LIST defined)
    message("public name not defined: ${name}")
    math(EXPR problems "${problems} + 1")
  endif()
endforeach()
foreach(name IN LISTS leftover)
  if(NOT name IN_LIST defined)
    message("leftover no longer defined, drop it from the list: ${name}")
    math(EXPR problems "${problems} + 1")
  endif()
endforeach()

list(LENGTH defined defined_count)
list(LENGTH leftover leftover_count)
if(problems GREATER 0)
  message(FATAL_ERROR "${LIBRARY}: ${problems} problem(s) among ${defined_count} external symbols")
endif()
message("${LIBRARY}: ${defined_count} external symbols, all allowed (${leftover_count} known leftovers)")
