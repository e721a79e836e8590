# FreeImage for a Windows target, without FreeImage for Windows: Debian's
# header, copied into the build tree (its /usr/include would bring glibc's
# headers onto the cross include path), and an import library that dlltool
# makes from the project's list of the functions the core calls.
set(BRELLUM_FREEIMAGE_HEADER /usr/include/FreeImage.h CACHE FILEPATH
  "FreeImage.h to compile against (Debian's libfreeimage-dev)")
if(NOT EXISTS "${BRELLUM_FREEIMAGE_HEADER}")
  message(FATAL_ERROR "FreeImage.h not found at ${BRELLUM_FREEIMAGE_HEADER}")
endif()
set(_fi_dir ${CMAKE_BINARY_DIR}/freeimage)
configure_file(${BRELLUM_FREEIMAGE_HEADER} ${_fi_dir}/include/FreeImage.h COPYONLY)

if(NOT BRELLUM_DLLTOOL)
  find_program(BRELLUM_DLLTOOL NAMES ${BRELLUM_MINGW_TRIPLET}-dlltool dlltool REQUIRED)
endif()

set(_fi_def ${CMAKE_CURRENT_LIST_DIR}/FreeImage.def)
configure_file(${_fi_def} ${_fi_dir}/FreeImage.def COPYONLY)  # reconfigure on change
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  # 64-bit Windows has one calling convention and no decoration.
  file(READ ${_fi_def} _fi_text)
  string(REGEX REPLACE "@[0-9]+" "" _fi_text "${_fi_text}")
  file(WRITE ${_fi_dir}/FreeImage64.def "${_fi_text}")
  set(_fi_dlltool_args -d ${_fi_dir}/FreeImage64.def -m i386:x86-64)
else()
  set(_fi_dlltool_args -d ${_fi_def} -m i386 --add-stdcall-underscore)
endif()
set(_fi_implib ${_fi_dir}/libFreeImage.dll.a)
add_custom_command(OUTPUT ${_fi_implib}
  COMMAND ${BRELLUM_DLLTOOL} ${_fi_dlltool_args} -D FreeImage.dll -l ${_fi_implib}
  DEPENDS ${_fi_def}
  COMMENT "Import library for FreeImage.dll")
add_custom_target(freeimage_import_library DEPENDS ${_fi_implib})

add_library(brellum_freeimage INTERFACE)
target_include_directories(brellum_freeimage INTERFACE ${_fi_dir}/include)
target_link_libraries(brellum_freeimage INTERFACE ${_fi_implib})
add_dependencies(brellum_freeimage freeimage_import_library)
add_library(FreeImage::FreeImage ALIAS brellum_freeimage)
