# Cross build of a 32-bit Windows console exe with Debian's i686 MinGW-w64
# compiler; its tests run it under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

find_program(PARSE_RECORD_MINGW_CXX i686-w64-mingw32-g++)
if(NOT PARSE_RECORD_MINGW_CXX)
    message(FATAL_ERROR "i686-w64-mingw32-g++ not found: install the package g++-mingw-w64-i686")
endif()
set(CMAKE_CXX_COMPILER ${PARSE_RECORD_MINGW_CXX})

find_program(PARSE_RECORD_WINE wine)
if(NOT PARSE_RECORD_WINE)
    message(FATAL_ERROR "wine not found, and the tests run the exe under it: install the packages "
        "wine and wine32:i386 (after: dpkg --add-architecture i386 && apt-get update)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${PARSE_RECORD_WINE})

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
