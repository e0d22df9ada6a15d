# Installation and packaging of the shared library: the header, the CMake
# package (find_package(Velmora) gives Velmora::velmora), the pkg-config file
# and, through CPack, three Debian packages. The programs, the stand-in voice
# codec and the documentation install themselves from their own folders, each
# into one of the install components (VELMORA_*_COMPONENT, one per package).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VELMORA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Velmora)

# A client that links Velmora::velmora (or, inside this build, the alias) gets
# the public header's directory as well.
target_include_directories(velmora INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(velmora PROPERTIES EXPORT_NAME velmora)
add_library(Velmora::velmora ALIAS velmora)

if(WIN32)
  # velmora.dll beside the programs, where Windows looks for it.
  install(TARGETS velmora EXPORT VelmoraTargets
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${VELMORA_RUNTIME_COMPONENT}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${VELMORA_DEV_COMPONENT})
else()
  # libvelmora.so.0 for programs, the libvelmora.so link for building them.
  install(TARGETS velmora EXPORT VelmoraTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${VELMORA_RUNTIME_COMPONENT}
                  NAMELINK_COMPONENT ${VELMORA_DEV_COMPONENT})
endif()
install(FILES include/velmora.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT ${VELMORA_DEV_COMPONENT})
# kvfinfo, where the tools build it, installs here beside kvf2avi.
if(TARGET kvfinfo)
  install(TARGETS kvfinfo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT ${VELMORA_TOOLS_COMPONENT})
endif()

# The CMake package, installed and in the build tree (Velmora_DIR=<build>).
# The library keeps its soname within one major version, and so does the
# package's promise.
install(EXPORT VelmoraTargets NAMESPACE Velmora:: DESTINATION ${VELMORA_CMAKE_DIR}
        COMPONENT ${VELMORA_DEV_COMPONENT})
export(EXPORT VelmoraTargets NAMESPACE Velmora::
       FILE ${PROJECT_BINARY_DIR}/VelmoraTargets.cmake)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VelmoraConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VelmoraConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/VelmoraConfig.cmake
                              INSTALL_DESTINATION ${VELMORA_CMAKE_DIR} NO_SET_AND_CHECK_MACRO)
install(FILES ${PROJECT_BINARY_DIR}/VelmoraConfig.cmake
              ${PROJECT_BINARY_DIR}/VelmoraConfigVersion.cmake
        DESTINATION ${VELMORA_CMAKE_DIR} COMPONENT ${VELMORA_DEV_COMPONENT})

# velmora.pc names the prefix it is installed under, which is known only at
# install time (cmake --install --prefix, or CPack's /usr): everything else is
# filled in now, the prefix when the file is installed.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VELMORA_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(VELMORA_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VELMORA_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(VELMORA_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(VELMORA_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
set(velmora_pc_stage ${PROJECT_BINARY_DIR}/pkgconfig/velmora.pc.in)
set(velmora_pc ${PROJECT_BINARY_DIR}/pkgconfig/velmora.pc)
configure_file(${PROJECT_SOURCE_DIR}/cmake/velmora.pc.in ${velmora_pc_stage} @ONLY)
install(CODE "configure_file(\"${velmora_pc_stage}\" \"${velmora_pc}\" @ONLY)"
        COMPONENT ${VELMORA_DEV_COMPONENT})
install(FILES ${velmora_pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT ${VELMORA_DEV_COMPONENT})

# Every package carries, in its own documentation folder, the machine-readable
# copyright file (the project's licence, LICENSE, and libfaac's) and the
# changelog made from CHANGELOG.md; libvelmora0 the README as well (how the
# vendor's voice codec replaces the stand-in).
set(CPACK_PACKAGE_CONTACT "Velmora maintainers <velmora@example.org>")
if(WIN32)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT ${VELMORA_RUNTIME_COMPONENT})
else()
  include(${PROJECT_SOURCE_DIR}/cmake/DebianChangelog.cmake)
  set(velmora_packaging ${PROJECT_BINARY_DIR}/packaging)
  # The licence text as a field of the copyright file: each line indented,
  # an empty one a ".".
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
  string(STRIP "${license}" license)
  string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
  string(REPLACE "\n" "\n " license "${license}")
  set(VELMORA_LICENSE_TEXT " ${license}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${velmora_packaging}/copyright @ONLY)
  velmora_debian_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${velmora_packaging}/changelog.gz
                           ${PROJECT_NAME} "${CPACK_PACKAGE_CONTACT}")
  foreach(component IN ITEMS RUNTIME DEV TOOLS)
    install(FILES ${velmora_packaging}/copyright ${velmora_packaging}/changelog.gz
            DESTINATION ${VELMORA_${component}_DOCDIR}
            COMPONENT ${VELMORA_${component}_COMPONENT})
  endforeach()
  install(FILES README.md DESTINATION ${VELMORA_RUNTIME_DOCDIR}
          COMPONENT ${VELMORA_RUNTIME_COMPONENT})
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    # What lintian is told about the stand-in (see the file).
    install(FILES packaging/libvelmora0.lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
            RENAME ${VELMORA_RUNTIME_PACKAGE} COMPONENT ${VELMORA_RUNTIME_COMPONENT})
  endif()
endif()

# cpack in the build tree makes the three Debian packages of what installs,
# one per component: libvelmora0_<version>_amd64.deb, libvelmora-dev_... and
# velmora-tools_... Build them with -DCMAKE_INSTALL_PREFIX=/usr, so that the
# library directory is Debian's multiarch one and the RPATHs point there.
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_COMPONENTS_ALL ${VELMORA_RUNTIME_COMPONENT} ${VELMORA_DEV_COMPONENT}
                         ${VELMORA_TOOLS_COMPONENT})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "AVI files from the frame packets and recording files of a digital video recorder")
else()
  set(CPACK_GENERATOR DEB)
  # Debian ships programs and libraries stripped (lintian: an error if not).
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  string(TOUPPER ${VELMORA_RUNTIME_COMPONENT} runtime)
  string(TOUPPER ${VELMORA_DEV_COMPONENT} dev)
  string(TOUPPER ${VELMORA_TOOLS_COMPONENT} tools)
  set(CPACK_DEBIAN_${runtime}_PACKAGE_NAME ${VELMORA_RUNTIME_PACKAGE})
  set(CPACK_DEBIAN_${dev}_PACKAGE_NAME ${VELMORA_DEV_PACKAGE})
  set(CPACK_DEBIAN_${tools}_PACKAGE_NAME ${VELMORA_TOOLS_PACKAGE})
  set(CPACK_DEBIAN_${runtime}_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_${dev}_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_${tools}_PACKAGE_SECTION video)
  set(CPACK_DEBIAN_${runtime}_DESCRIPTION
      "AVI files from the recordings of a digital video recorder\n\
libvelmora turns the live frame packets and the KVF recording files of a\n\
digital video recorder into AVI files with H.264 video and G.711, PCM or\n\
AAC audio, through ten plain C functions.\n\
.\n\
This package holds the shared library and a stand-in for the recorder\n\
vendor's voice codec library (libAudioDecV33.so), which the vendor's own\n\
file replaces.")
  set(CPACK_DEBIAN_${dev}_DESCRIPTION
      "AVI files from the recordings of a digital video recorder (development)\n\
libvelmora turns the live frame packets and the KVF recording files of a\n\
digital video recorder into AVI files with H.264 video and G.711, PCM or\n\
AAC audio, through ten plain C functions.\n\
.\n\
This package holds what building a client needs: the C header, the link to\n\
the shared library, the CMake package and the pkg-config file, the manual\n\
page velmora(3) and the HTML reference of the header.")
  set(CPACK_DEBIAN_${tools}_DESCRIPTION
      "convert, inspect and repair the AVI recordings of a video recorder\n\
The programs of libvelmora, which turns the live frame packets and the KVF\n\
recording files of a digital video recorder into AVI files:\n\
.\n\
 * kvf2avi converts recording files to AVI, one or batches in parallel;\n\
 * kvfinfo tells what recording files hold and what a conversion makes of\n\
   them;\n\
 * avirepair completes a live AVI recording that was cut short.")
  # The development files and the programs go with the library of their very
  # version.
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(CPACK_COMPONENT_${dev}_DEPENDS ${VELMORA_RUNTIME_COMPONENT})
  set(CPACK_COMPONENT_${tools}_DEPENDS ${VELMORA_RUNTIME_COMPONENT})
  find_program(VELMORA_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(VELMORA_DPKG_SHLIBDEPS)
    # dpkg-shlibdeps (package dpkg-dev) names the packages of every library
    # linked: libfaac0 from Debian's non-free component, and the C and C++
    # runtimes, each with its least version.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
  else()
    set(CPACK_DEBIAN_${runtime}_PACKAGE_DEPENDS "libfaac0 (>= 1.28), libstdc++6, libgcc-s1, libc6")
    set(CPACK_DEBIAN_${tools}_PACKAGE_DEPENDS "libfaac0 (>= 1.28), libstdc++6, libgcc-s1, libc6")
  endif()
  # A shlibs file for libvelmora.so.0 (libAudioDecV33.so has no version in its
  # soname on purpose, and CPack says so in a warning), the symbols file with
  # the ten exports and the four entries of the stand-in, each with the
  # version that brought it, and the ldconfig trigger, which does what the
  # ldconfig calls that CPack writes into the maintainer scripts did:
  # cmake/DebianFinish.cmake drops those.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  file(CONFIGURE OUTPUT ${velmora_packaging}/triggers CONTENT "activate-noawait ldconfig\n")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/libvelmora0.symbols ${velmora_packaging}/symbols
                 COPYONLY)
  set(CPACK_DEBIAN_${runtime}_PACKAGE_CONTROL_EXTRA ${velmora_packaging}/symbols
                                                    ${velmora_packaging}/triggers)
  set(CPACK_DEBIAN_${runtime}_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianFinish.cmake)
endif()
include(CPack)
