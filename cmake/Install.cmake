# Installs the program, the library with its header, pkg-config file and CMake
# package, the man page and the Python module, and packages them for Debian.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS splitlayers RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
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

configure_file(man/splitlayers.1.in ${CMAKE_CURRENT_BINARY_DIR}/splitlayers.1 @ONLY)
# Installed compressed, as Debian's man pages are; -n keeps the bytes reproducible.
find_program(GZIP_PROGRAM gzip)
if(GZIP_PROGRAM)
  add_custom_command(OUTPUT splitlayers.1.gz
    COMMAND ${GZIP_PROGRAM} -9 -n -k -f splitlayers.1
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/splitlayers.1)
  add_custom_target(manpage ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/splitlayers.1.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/splitlayers.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/splitlayers.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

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
endif()

set(CPACK_PACKAGE_NAME brellum)
set(CPACK_PACKAGE_VENDOR brellum)
set(CPACK_PACKAGE_CONTACT "brellum maintainers <brellum@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "split scanned TIFF pages into a text layer and a picture layer")
set(CPACK_PACKAGE_DESCRIPTION
  "The program splitlayers and the shared library libbrellum write the text layer (1 bit, CCITT Group 4) and the picture layer (the page with its text pixels white) of an 8- or 24-bit TIFF page. Includes the C header, pkg-config and CMake files and the Python module brellum.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The extension is built for one Python version; dpkg-shlibdeps cannot tell
# which, since an extension does not link libpython.
if(BRELLUM_PYTHON)
  math(EXPR brellum_python_next "${Python3_VERSION_MINOR} + 1")
  set(brellum_python_this ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR})
  set(brellum_python_next ${Python3_VERSION_MAJOR}.${brellum_python_next})
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3 (>= ${brellum_python_this}~), python3 (<< ${brellum_python_next})")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-distributed")
endif()
include(CPack)
