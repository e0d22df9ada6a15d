# Installation and packaging of the shared library: the header, the CMake
# package (find_package(Velmora) gives Velmora::velmora), the pkg-config file
# and, through CPack, a Debian package. The programs and the stand-in voice
# codec install themselves from their own folders.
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
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
else()
  install(TARGETS velmora EXPORT VelmoraTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(FILES include/velmora.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# kvfinfo, where the tools build it, installs here beside kvf2avi.
if(TARGET kvfinfo)
  install(TARGETS kvfinfo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The CMake package, installed and in the build tree (Velmora_DIR=<build>).
# The library keeps its soname within one major version, and so does the
# package's promise.
install(EXPORT VelmoraTargets NAMESPACE Velmora:: DESTINATION ${VELMORA_CMAKE_DIR})
export(EXPORT VelmoraTargets NAMESPACE Velmora::
       FILE ${PROJECT_BINARY_DIR}/VelmoraTargets.cmake)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VelmoraConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VelmoraConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/VelmoraConfig.cmake
                              INSTALL_DESTINATION ${VELMORA_CMAKE_DIR} NO_SET_AND_CHECK_MACRO)
install(FILES ${PROJECT_BINARY_DIR}/VelmoraConfig.cmake
              ${PROJECT_BINARY_DIR}/VelmoraConfigVersion.cmake
        DESTINATION ${VELMORA_CMAKE_DIR})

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
install(CODE "configure_file(\"${velmora_pc_stage}\" \"${velmora_pc}\" @ONLY)")
install(FILES ${velmora_pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The README (how the vendor's voice codec replaces the stand-in) goes along.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# cpack in the build tree makes velmora_<version>_amd64.deb of everything that
# installs. Build it with -DCMAKE_INSTALL_PREFIX=/usr, so that the library
# directory is Debian's multiarch one and kvf2avi's RPATH points there.
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "Velmora maintainers <velmora@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "AVI files from the frame packets and recording files of a digital video recorder")
set(CPACK_PACKAGE_DESCRIPTION
    "libvelmora turns live frame packets and KVF recording files into AVI 1.0 files with\n\
H.264 video and G.711, PCM or AAC audio. The package holds the shared library,\n\
its C header, CMake and pkg-config files, the kvf2avi converter and a stand-in for\n\
the vendor's voice codec library (libAudioDecV33.so).")
set(CPACK_STRIP_FILES OFF)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION video)
  find_program(VELMORA_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(VELMORA_DPKG_SHLIBDEPS)
    # dpkg-shlibdeps (package dpkg-dev) names the packages of every library
    # linked: libfaac0 from Debian's non-free component, and the C and C++
    # runtimes, each with its least version.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libfaac0 (>= 1.28), libstdc++6, libgcc-s1, libc6")
  endif()
  # A shlibs file for libvelmora.so.0. libAudioDecV33.so has no soname on
  # purpose (it is opened by that file name), and CPack says so in a warning.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
endif()
include(CPack)
