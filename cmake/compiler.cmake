# Enables the compilers, once it is known that the one named exists: a
# missing compiler is reported with what to install, not with CMake's generic
# advice, which does not work with a preset.

# A preset or toolchain file names the compiler; say which package has it.
if(CMAKE_CXX_COMPILER AND NOT IS_ABSOLUTE "${CMAKE_CXX_COMPILER}")
    find_program(parse_record_cxx NAMES "${CMAKE_CXX_COMPILER}" NO_CACHE)
    if(NOT parse_record_cxx)
        set(packages g++=g++ clang++=clang i686-w64-mingw32-g++=g++-mingw-w64-i686
            i686-w64-mingw32-g++-win32=g++-mingw-w64-i686-win32
            i686-w64-mingw32-g++-posix=g++-mingw-w64-i686-posix)
        set(package "")
        foreach(pair IN LISTS packages)
            if(pair MATCHES "^([^=]+)=(.+)$" AND CMAKE_MATCH_1 STREQUAL CMAKE_CXX_COMPILER)
                set(package "install the Debian package ${CMAKE_MATCH_2}, or ")
            endif()
        endforeach()
        message(FATAL_ERROR "parse_record: the compiler ${CMAKE_CXX_COMPILER} is not found: "
            "${package}name one with -DCMAKE_CXX_COMPILER=/path/to/compiler")
    endif()
endif()
enable_language(CXX)

# clang++ -stdlib=libc++ without libc++'s headers fails only at build time,
# with "'cstdint' file not found": say so now, and what to install.
if(CMAKE_CXX_FLAGS MATCHES "-stdlib=libc\\+\\+")
    include(CheckIncludeFileCXX)
    check_include_file_cxx(cstdint PARSE_RECORD_HAS_LIBCXX_HEADERS)
    if(NOT PARSE_RECORD_HAS_LIBCXX_HEADERS)
        # Checked again on the next configure, once they are installed.
        unset(PARSE_RECORD_HAS_LIBCXX_HEADERS CACHE)
        message(FATAL_ERROR "parse_record: libc++'s headers are not found: install the Debian "
            "packages libc++-dev and libc++abi-dev")
    endif()
endif()

if(WIN32)
    # For the exe's version resource: windres with MinGW, rc with MSVC.
    enable_language(RC)
endif()
