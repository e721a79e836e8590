# Installs the program, its walled helper, its folder tool and its PDF writer,
# the library with its header, pkg-config file and CMake package, the man
# pages and the Python module.
# debian/ packages what this installs.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS splitlayers RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET splitlayers-pdf)
  install(TARGETS splitlayers-pdf RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The walled helper the program (and the Python module) start for each page:
# out of the PATH, where the program looks for it relative to itself.
if(TARGET splitlayers-walled)
  install(TARGETS splitlayers-walled RUNTIME DESTINATION ${WALLS_HELPER_DIR})
endif()
if(NOT WIN32)
  install(PROGRAMS cli/splitlayers-folder DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# Only the shared library is exported: the static core is linked into it
# privately and is nothing a consumer links against.
# The header is named from lib/; installed from here it needs its full path.
set_target_properties(brellum PROPERTIES PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/lib/brellum.h)
install(TARGETS brellum EXPORT brellumTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(BRELLUM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/brellum)
install(EXPORT brellumTargets NAMESPACE brellum:: DESTINATION ${BRELLUM_CMAKE_DIR})
configure_package_config_file(cmake/brellumConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/brellumConfig.cmake INSTALL_DESTINATION ${BRELLUM_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/brellumConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/brellumConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/brellumConfigVersion.cmake DESTINATION ${BRELLUM_CMAKE_DIR})

configure_file(cmake/brellum.pc.in ${CMAKE_CURRENT_BINARY_DIR}/brellum.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/brellum.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Installed compressed, as Debian's man pages are; -n keeps the bytes reproducible.
find_program(GZIP_PROGRAM gzip)
set(brellum_pages splitlayers.1 splitlayers-folder.1 layer.3)
if(TARGET splitlayers-pdf)
  list(APPEND brellum_pages splitlayers-pdf.1)
endif()
foreach(page ${brellum_pages})
  configure_file(man/${page}.in ${CMAKE_CURRENT_BINARY_DIR}/${page} @ONLY)
  string(REGEX MATCH "[0-9]$" section ${page})
  if(GZIP_PROGRAM)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${GZIP_PROGRAM} -9 -n -k -f ${page}
      DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${page})
    list(APPEND brellum_man_pages ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  else()
    list(APPEND brellum_man_pages ${CMAKE_CURRENT_BINARY_DIR}/${page})
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
endforeach()
add_custom_target(manpages ALL DEPENDS ${brellum_man_pages})

# Debian's /usr/bin/python3 reads /usr/lib/python3/dist-packages, and
# /usr/local/lib/python3.N/dist-packages for local installs.
if(BRELLUM_PYTHON)
  if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
    set(brellum_python_default lib/python3/dist-packages)
  else()
    set(brellum_python_default
      lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/dist-packages)
  endif()
  set(BRELLUM_PYTHON_DIR ${brellum_python_default} CACHE STRING
    "Where the Python package goes, relative to the prefix")
  install(DIRECTORY python/brellum DESTINATION ${BRELLUM_PYTHON_DIR}
    FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
  install(TARGETS brellum_python LIBRARY DESTINATION ${BRELLUM_PYTHON_DIR}/brellum)
  if(TARGET splitlayers-walled)
    # The extension finds the helper of its own install, whatever the prefix.
    get_filename_component(package_dir ${BRELLUM_PYTHON_DIR}/brellum ABSOLUTE
      BASE_DIR ${CMAKE_INSTALL_PREFIX})
    get_filename_component(helper_dir ${WALLS_HELPER_DIR} ABSOLUTE BASE_DIR ${CMAKE_INSTALL_PREFIX})
    file(RELATIVE_PATH helper_from_package ${package_dir} ${helper_dir})
    target_compile_definitions(brellum_python PRIVATE
      BRELLUM_HELPER_FROM_PACKAGE="${helper_from_package}")
  endif()
endif()

# `cmake --build BUILD --target uninstall` undoes `cmake --install BUILD`.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
    -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/Uninstall.cmake
  COMMENT "Removing what cmake --install put in place"
  VERBATIM)
