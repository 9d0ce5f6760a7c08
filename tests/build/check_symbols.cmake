# SPDX-License-Identifier: MIT
# Compares the external symbols that an archive or shared object defines with
# what it may define: the public functions and tables of the public header and,
# in an archive, the library's own routines and tables inside namespace qk2 (a
# user's program may define any other name without a clash). A shared object
# exports the public names and nothing else.
#   cmake -DNM=nm -DLIBRARY=libqk2.a -DHEADER=qklib.h [-DDYNAMIC=ON] -P check_symbols.cmake
cmake_minimum_required(VERSION 3.20)
foreach(var NM LIBRARY HEADER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_symbols.cmake: -D${var}=... is missing")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/../../compression/qk2_public_names.cmake)
qk2_public_names("${HEADER}" public)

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
set(internal_count 0)
foreach(name IN LISTS defined)
  if(name IN_LIST public)
    continue()
  elseif(NOT DYNAMIC AND name MATCHES "^qk2::")
    math(EXPR internal_count "${internal_count} + 1")
  else()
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

list(LENGTH defined defined_count)
if(problems GREATER 0)
  message(FATAL_ERROR "${LIBRARY}: ${problems} problem(s) among ${defined_count} external symbols")
endif()
message("${LIBRARY}: ${defined_count} external symbols, all allowed (${internal_count} inside namespace qk2)")
