# cmake -DNM=<nm> -DLIBRARY=<libAudioDecV33.so> -P check_exports.cmake
# Fails unless the library defines exactly the four voice codec entries in its
# dynamic symbol table, each as code.
set(expected HI_VOICE_DecReset HI_VOICE_DecodeFrame HI_VOICE_EncReset HI_VOICE_EncodeFrame)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(names)
foreach(line IN LISTS lines)
  # "<address> <type> <name>"
  if(NOT line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^ ]+)$")
    message(FATAL_ERROR "unexpected line from nm: '${line}'")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL "T")
    message(FATAL_ERROR "${CMAKE_MATCH_2} is exported as '${CMAKE_MATCH_1}', not as code")
  endif()
  list(APPEND names ${CMAKE_MATCH_2})
endforeach()
list(SORT names)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported: '${names}', expected: '${expected}'")
endif()
message(STATUS "exports: ${names}")
