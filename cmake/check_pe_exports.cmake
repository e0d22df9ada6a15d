# cmake -DOBJDUMP=<objdump> -DBINARY=<file.dll|file.exe> -DEXPORTS=<list file or "">
#       -DIMPORTS=<DLL;DLL;...> [-DFORBIDDEN=<function;function;...>]
#       -P check_pe_exports.cmake
#
# Reads a PE file's tables with objdump -p and fails unless
# - it exports exactly the names listed in EXPORTS (one per line; an empty
#   EXPORTS means no list is checked),
# - every DLL that it imports is one of IMPORTS (case does not count), and
# - it imports none of the functions in FORBIDDEN, from any DLL.
cmake_minimum_required(VERSION 3.25)

foreach(var OBJDUMP BINARY IMPORTS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_pe_exports.cmake needs -D${var}=...")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${BINARY}
                OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${BINARY}")
endif()
string(REPLACE ";" "\\;" dump "${dump}")
string(REPLACE "\n" ";" lines "${dump}")

# The names follow the line "[Ordinal/Name Pointer] Table" up to a blank line,
# each as "\t[   n] NAME".
set(exported)
set(imported)
set(in_names FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_names TRUE)
  elseif(in_names AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
    list(APPEND exported "${CMAKE_MATCH_1}")
  elseif(in_names)
    set(in_names FALSE)
  endif()
  if(line MATCHES "^[ \t]*DLL Name: (.+)$")
    string(TOLOWER "${CMAKE_MATCH_1}" dll)
    list(APPEND imported "${dll}")
  elseif(line MATCHES "^\t[0-9a-f]+\t +[0-9]+ +([A-Za-z0-9_@?$]+)$")
    # "\t<address>\t <hint> <name>", one line per function imported.
    list(APPEND imported_functions "${CMAKE_MATCH_1}")
  endif()
endforeach()

if(EXPORTS)
  file(STRINGS ${EXPORTS} expected)
  list(SORT expected)
  list(SORT exported)
  if(NOT exported STREQUAL expected)
    message(FATAL_ERROR "${BINARY} exports '${exported}', expected '${expected}'")
  endif()
  list(LENGTH exported count)
  message(STATUS "exports: ${count} names, as listed")
endif()

string(TOLOWER "${IMPORTS}" allowed)
foreach(dll IN LISTS imported)
  if(NOT dll IN_LIST allowed)
    message(FATAL_ERROR "${BINARY} imports ${dll}, which is not one of '${IMPORTS}'")
  endif()
endforeach()
message(STATUS "imports: ${imported}")

foreach(function IN LISTS FORBIDDEN)
  if(function IN_LIST imported_functions)
    message(FATAL_ERROR "${BINARY} imports ${function}")
  endif()
endforeach()
if(FORBIDDEN)
  list(LENGTH imported_functions count)
  message(STATUS "${count} functions imported, none of '${FORBIDDEN}'")
endif()
