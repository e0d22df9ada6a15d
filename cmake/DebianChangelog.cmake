# velmora_debian_changelog(CHANGELOG OUTPUT SOURCE MAINTAINER): writes the
# Debian changelog of the packages to OUTPUT (compressed as Debian wants it,
# gzip -9n) from CHANGELOG, the project's CHANGELOG.md:
#
#   ## 0.1.0 - 2026-12-26            velmora (0.1.0) unstable; urgency=medium
#                              ->
#   - A change that goes on            * A change that goes on
#     on the next line.                  on the next line.
#
#                                     -- MAINTAINER  Sat, 26 Dec 2026 00:00:00 +0000
#
# The newest entry must carry PROJECT_VERSION: the packages and --version
# take that one, and the changelog must not tell of another.
function(velmora_debian_changelog changelog output source maintainer)
  file(READ ${changelog} text)
  # One list element per line: semicolons in the text must not split it.
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(sakamoto 0 3 2 5 0 3 5 1 4 6 2 4)
  set(days Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  set(out "")
  set(trailer "")
  set(newest "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ([0-9][^ ]*) - ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
      set(version ${CMAKE_MATCH_1})
      set(year ${CMAKE_MATCH_2})
      math(EXPR month "${CMAKE_MATCH_3}")
      math(EXPR day "${CMAKE_MATCH_4}")
      if(newest STREQUAL "")
        set(newest ${version})
      endif()
      # The day of the week (Sakamoto's method), 0 for a Sunday.
      set(y ${year})
      if(month LESS 3)
        math(EXPR y "${y} - 1")
      endif()
      math(EXPR index "${month} - 1")
      list(GET sakamoto ${index} t)
      math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${t} + ${day}) % 7")
      list(GET days ${weekday} weekday_name)
      list(GET months ${index} month_name)
      string(APPEND out "${trailer}${source} (${version}) unstable; urgency=medium\n\n")
      set(trailer "\n -- ${maintainer}  ${weekday_name}, ${CMAKE_MATCH_4} ${month_name} ${year} 00:00:00 +0000\n\n")
    elseif(newest STREQUAL "")
      # The preamble ahead of the first entry.
    elseif(line MATCHES "^- (.*)$")
      string(APPEND out "  * ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^  (.*)$")
      string(APPEND out "    ${CMAKE_MATCH_1}\n")
    elseif(NOT line STREQUAL "")
      message(FATAL_ERROR "${changelog}: a line neither a heading nor an item: ${line}")
    endif()
  endforeach()
  if(NOT newest STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${changelog}: the newest entry is '${newest}', the project's version "
                        "${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}")
  endif()
  string(APPEND out "${trailer}")
  string(REGEX REPLACE "\n\n$" "\n" out "${out}")
  string(REPLACE "<semicolon>" ";" out "${out}")
  get_filename_component(plain ${output} NAME_WLE)
  set(plain ${CMAKE_CURRENT_BINARY_DIR}/${plain})
  file(WRITE ${plain} "${out}")
  execute_process(COMMAND gzip -9n -c ${plain} OUTPUT_FILE ${output} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip failed on ${plain}")
  endif()
endfunction()
