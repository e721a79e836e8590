# Shared by the two mingw-w64 toolchain files; BRELLUM_MINGW_TRIPLET is set
# by the including file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)

# The posix flavour: std::mutex and threads work in it, which the win32
# flavour of this compiler version lacks.
set(CMAKE_C_COMPILER ${BRELLUM_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRELLUM_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${BRELLUM_MINGW_TRIPLET}-windres)
set(BRELLUM_DLLTOOL ${BRELLUM_MINGW_TRIPLET}-dlltool)
set(BRELLUM_OBJDUMP ${BRELLUM_MINGW_TRIPLET}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${BRELLUM_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ run-times and winpthread go into each binary, so that the
# only DLLs imported are FreeImage.dll and the system's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
