# Cross build of a 32-bit Windows console exe with Debian's i686 MinGW-w64
# compiler; its tests run it under Wine. This file only names and finds the
# tools: cmake/compiler.cmake says what to install when one is missing.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's i686-w64-mingw32-g++ is an alternative between two compilers, with
# the win32 and the posix thread model; the posix one links winpthreads in,
# which imports functions that need Windows Vista. The win32 one is taken by
# its own name, so the exe is the same whichever the machine's alternative
# names. A compiler named with -DCMAKE_CXX_COMPILER is used instead.
if(NOT CMAKE_CXX_COMPILER)
    find_program(parse_record_mingw_cxx i686-w64-mingw32-g++-win32 NO_CACHE)
    if(parse_record_mingw_cxx)
        set(CMAKE_CXX_COMPILER ${parse_record_mingw_cxx})
    else()
        set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
    endif()
endif()
if(NOT CMAKE_RC_COMPILER)
    set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
endif()

find_program(PARSE_RECORD_WINE wine)
if(PARSE_RECORD_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PARSE_RECORD_WINE})
endif()
