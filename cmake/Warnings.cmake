# Warnings are part of the build contract: every target of the project gets them.
add_library(brellum_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(brellum_warnings INTERFACE -Wall -Wextra -Wpedantic)
  option(BRELLUM_WERROR "Treat warnings as errors" OFF)
  if(BRELLUM_WERROR)
    target_compile_options(brellum_warnings INTERFACE -Werror)
  endif()
endif()
