if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsFreeImage.cmake)
  return()
endif()

# FreeImage ships neither a CMake package nor a pkg-config file on Debian.
find_path(FREEIMAGE_INCLUDE_DIR FreeImage.h REQUIRED)
find_library(FREEIMAGE_LIBRARY NAMES freeimage FreeImage REQUIRED)
add_library(FreeImage::FreeImage UNKNOWN IMPORTED)
set_target_properties(FreeImage::FreeImage PROPERTIES
  IMPORTED_LOCATION "${FREEIMAGE_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${FREEIMAGE_INCLUDE_DIR}")

# The decoder's message handlers are reached through libtiff itself, the same
# shared copy FreeImage is linked against.
find_package(TIFF REQUIRED)
