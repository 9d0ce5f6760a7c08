# SPDX-License-Identifier: MIT
# qk2_public_names(HEADER OUT): the names of the functions and tables that a
# public header declares with the QK2_ prefix, in their order. The shared
# library's export list and the symbol checks both take them from here, so the
# header is the one list of the library's interface. Macros and comment lines
# (which may show a call such as QK2_COMPRESS_BOUND(n)) are passed over.
function(qk2_public_names header out)
  file(STRINGS "${header}" lines REGEX "QK2_[A-Za-z0-9_]+[ \t]*[[(]")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*(#|\\*|/\\*)")
      continue()
    endif()
    string(REGEX MATCHALL "QK2_[A-Za-z0-9_]+[ \t]*[[(]" found "${line}")
    foreach(item IN LISTS found)
      string(REGEX REPLACE "[ \t]*[[(]$" "" item "${item}")
      list(APPEND names "${item}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  if(NOT names)
    message(FATAL_ERROR "no QK2_ function or table found in ${header}")
  endif()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()
