# The Windows SDK: a ZIP made by CPack (target velmora_sdk, in the x64 build)
# with what a Windows developer needs to use the library and ship it, for
# both architectures:
#
#   README.md, LICENSE, THIRD-PARTY-NOTICES.txt (packaging/windows)
#   include/velmora.h
#   doc/html             the HTML reference of velmora.h (when Doxygen is found)
#   x64/bin, x86/bin     velmora.dll, kvf2avi.exe, kvfinfo.exe, avirepair.exe
#   x64/standin, x86/... AudioDecV33.dll, the stand-in voice codec, in a folder
#                        of its own: copying bin/ over an installation never
#                        replaces the real codec
#   x64/debug, x86/debug the debug information of each of those, as NAME.debug
#                        (the binaries are stripped and name it by a debug link)
#   x64/lib, x86/lib     velmora.lib (Visual C++), libvelmora.dll.a (MinGW),
#                        velmora.def
#
# The x86 files come from the build tree named by VELMORA_SDK_X86_DIR (a
# build with cmake/mingw-w64-i686.cmake). velmora.lib is made from the module
# definition with llvm-dlltool: on x86 with the decorated __stdcall names
# (_RZ_AVIPutData@12) that Visual C++ callers reference, resolving to the
# plain exports of velmora.dll.
if(NOT WIN32 OR NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  return()
endif()

set(VELMORA_SDK_X86_DIR "" CACHE PATH "The x86 build tree whose files the Windows SDK holds")
find_program(VELMORA_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14
             DOC "llvm-dlltool, which makes the Visual C++ import libraries")
if(NOT VELMORA_LLVM_DLLTOOL OR NOT VELMORA_SDK_X86_DIR)
  message(STATUS "Windows SDK: off (needs llvm-dlltool and VELMORA_SDK_X86_DIR)")
  return()
endif()
message(STATUS "Windows SDK: x86 files from ${VELMORA_SDK_X86_DIR}")

# The definitions of both architectures: x86's decorated, x64's plain (x64
# has one calling convention and no decoration).
set(sdk_dir ${CMAKE_BINARY_DIR}/sdk)
set(def_x86 ${PROJECT_SOURCE_DIR}/api/velmora.def)
file(READ ${def_x86} def_text)
string(REGEX REPLACE "@[0-9]+" "" def_text "${def_text}")
string(REPLACE "for 32-bit Windows" "for 64-bit Windows" def_text "${def_text}")
file(WRITE ${sdk_dir}/x64/velmora.def "${def_text}")
set(def_x64 ${sdk_dir}/x64/velmora.def)

add_custom_command(
  OUTPUT ${sdk_dir}/x64/velmora.lib ${sdk_dir}/x86/velmora.lib
  COMMAND ${CMAKE_COMMAND} -E make_directory ${sdk_dir}/x86
  COMMAND ${VELMORA_LLVM_DLLTOOL} -m i386:x86-64 -d ${def_x64} -D velmora.dll
          -l ${sdk_dir}/x64/velmora.lib
  COMMAND ${VELMORA_LLVM_DLLTOOL} -m i386 -k -d ${def_x86} -D velmora.dll
          -l ${sdk_dir}/x86/velmora.lib
  DEPENDS ${def_x86} ${def_x64}
  COMMENT "Visual C++ import libraries of velmora.dll")
add_custom_target(velmora_import_libs DEPENDS ${sdk_dir}/x64/velmora.lib ${sdk_dir}/x86/velmora.lib)

# Installed only as the SDK's component, never by a plain install.
set(sdk_component velmora_sdk)
set(sdk_programs velmora.dll kvf2avi.exe kvfinfo.exe avirepair.exe)
set(sdk_standin AudioDecV33.dll)
set(sdk_docs ${PROJECT_SOURCE_DIR}/packaging/windows/README.md ${PROJECT_SOURCE_DIR}/LICENSE
             ${PROJECT_SOURCE_DIR}/packaging/windows/THIRD-PARTY-NOTICES.txt)
install(FILES include/velmora.h DESTINATION include COMPONENT ${sdk_component} EXCLUDE_FROM_ALL)
install(FILES ${sdk_docs} DESTINATION . COMPONENT ${sdk_component} EXCLUDE_FROM_ALL)
if(TARGET docs)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/doc/reference/html DESTINATION doc
          COMPONENT ${sdk_component} EXCLUDE_FROM_ALL)
endif()
# Each binary is shipped stripped, its debug information beside it in the
# SDK's debug folder, which the debug link in the binary names.
set(sdk_stripped)
foreach(arch x64 x86)
  if(arch STREQUAL x64)
    set(tree ${CMAKE_BINARY_DIR})
    set(def ${def_x64})
    set(objcopy ${CMAKE_OBJCOPY})
  else()
    set(tree ${VELMORA_SDK_X86_DIR})
    set(def ${def_x86})
    string(REPLACE x86_64-w64-mingw32 i686-w64-mingw32 objcopy ${CMAKE_OBJCOPY})
  endif()
  foreach(program IN LISTS sdk_programs sdk_standin)
    if(program IN_LIST sdk_standin)
      set(folder standin)
    else()
      set(folder bin)
    endif()
    set(stripped ${sdk_dir}/${arch}/${folder}/${program})
    set(debug ${sdk_dir}/${arch}/debug/${program}.debug)
    add_custom_command(
      OUTPUT ${stripped} ${debug}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${sdk_dir}/${arch}/${folder} ${sdk_dir}/${arch}/debug
      COMMAND ${objcopy} --only-keep-debug ${tree}/bin/${program} ${debug}
      COMMAND ${objcopy} --strip-all --add-gnu-debuglink=${program}.debug ${tree}/bin/${program}
              ${stripped}
      WORKING_DIRECTORY ${sdk_dir}/${arch}/debug
      DEPENDS ${tree}/bin/${program}
      COMMENT "Windows SDK: ${arch}/${folder}/${program}, stripped, and its debug information")
    list(APPEND sdk_stripped ${stripped} ${debug})
    install(PROGRAMS ${stripped} DESTINATION ${arch}/${folder} COMPONENT ${sdk_component}
            EXCLUDE_FROM_ALL)
    install(FILES ${debug} DESTINATION ${arch}/debug COMPONENT ${sdk_component} EXCLUDE_FROM_ALL)
  endforeach()
  install(FILES ${sdk_dir}/${arch}/velmora.lib ${tree}/lib/libvelmora.dll.a ${def}
          DESTINATION ${arch}/lib COMPONENT ${sdk_component} EXCLUDE_FROM_ALL)
endforeach()
add_custom_target(velmora_sdk_binaries DEPENDS ${sdk_stripped})

# CPack with a configuration of its own, so that the SDK holds this
# component alone, under a folder of its name.
set(sdk_name velmora-sdk-${PROJECT_VERSION}-windows)
set(sdk_config ${CMAKE_BINARY_DIR}/CPackSdkConfig.cmake)
file(WRITE ${sdk_config} "\
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME velmora-sdk)
set(CPACK_PACKAGE_VENDOR Velmora)
set(CPACK_PACKAGE_DESCRIPTION \"Velmora for Windows developers: velmora.dll and its tools for x64 and x86, the header and the import libraries for Visual C++ and MinGW\")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${sdk_name})
set(CPACK_PACKAGE_DIRECTORY \"${CMAKE_BINARY_DIR}\")
set(CPACK_INSTALL_CMAKE_PROJECTS \"${CMAKE_BINARY_DIR};velmora;${sdk_component};/\")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_CMAKE_GENERATOR \"${CMAKE_GENERATOR}\")
set(CPACK_STRIP_FILES OFF)
")
add_custom_target(velmora_sdk
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${sdk_config}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Windows SDK: ${sdk_name}.zip"
  VERBATIM)
add_dependencies(velmora_sdk_binaries velmora velmora_voice_standin kvf2avi kvfinfo avirepair)
add_dependencies(velmora_sdk velmora_sdk_binaries velmora_import_libs)
if(TARGET docs)
  add_dependencies(velmora_sdk docs)
endif()
