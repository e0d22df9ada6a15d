# Run by CPack once it has made the Debian packages (CPACK_POST_BUILD_SCRIPTS).
# CPack writes postinst and postrm scripts that call ldconfig into a package
# with a shared library in /usr/lib; Debian has the ldconfig trigger for that,
# which libvelmora0 activates, and lintian warns about the calls. Each package
# that has such scripts is made again without them, as dpkg-deb makes it.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/finish)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  set(dropped FALSE)
  foreach(script IN ITEMS postinst postrm)
    set(path ${tree}/DEBIAN/${script})
    if(EXISTS ${path})
      file(READ ${path} text)
      # Only CPack's own script, which does nothing but call ldconfig.
      string(REGEX REPLACE "#![^\n]*\n" "" rest "${text}")
      string(REGEX REPLACE
             "[ \t]*(set -e|ldconfig|fi|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then)[ \t]*\n" ""
             rest "${rest}")
      string(STRIP "${rest}" rest)
      if(rest STREQUAL "" AND text MATCHES "ldconfig")
        file(REMOVE ${path})
        set(dropped TRUE)
      endif()
    endif()
  endforeach()
  if(dropped)
    execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${deb}
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
