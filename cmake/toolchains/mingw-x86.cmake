# Cross build of a 32-bit Windows console exe with Debian's i686 MinGW-w64
# compiler; its tests run it under Wine. This file only names and finds the
# tools: CMakeLists.txt says what to install when one is missing.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

find_program(PARSE_RECORD_WINE wine)
if(PARSE_RECORD_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PARSE_RECORD_WINE})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
