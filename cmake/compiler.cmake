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

# A compiler that is there may still lack what its toolchain's flags link
# with: the 32-bit C library (-m32) or libc++ (-stdlib=libc++). CMake's own
# check would stop with "is not able to compile a simple test program"
# (cannot find Scrt1.o, -lc++): say what to install instead.
set(parse_record_needs "")
if(CMAKE_CXX_FLAGS_INIT MATCHES "(^| )-m32( |$)")
    set(parse_record_needs "the 32-bit C and C++ libraries: install the Debian package g++-multilib")
elseif(CMAKE_CXX_FLAGS_INIT MATCHES "-stdlib=libc\\+\\+")
    set(parse_record_needs "libc++: install the Debian packages libc++-dev and libc++abi-dev")
endif()
# Once it has built one, it is not tried again.
if(parse_record_needs AND NOT PARSE_RECORD_TOOLCHAIN_COMPLETE)
    if(IS_ABSOLUTE "${CMAKE_CXX_COMPILER}")
        set(parse_record_cxx "${CMAKE_CXX_COMPILER}")
    endif()
    set(probe ${CMAKE_BINARY_DIR}/CMakeFiles/parse_record-toolchain-probe)
    file(WRITE ${probe}/probe.cpp "#include <iostream>\nint main() { std::cout << 1 << std::endl; }\n")
    separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS_INIT}")
    execute_process(COMMAND "${parse_record_cxx}" ${flags} probe.cpp -o probe
        WORKING_DIRECTORY ${probe} RESULT_VARIABLE failed OUTPUT_VARIABLE log ERROR_VARIABLE log)
    file(REMOVE_RECURSE ${probe})
    if(failed)
        string(STRIP "${log}" log)
        message(FATAL_ERROR "parse_record: ${CMAKE_CXX_COMPILER} ${CMAKE_CXX_FLAGS_INIT} cannot "
            "build a program, so this toolchain lacks ${parse_record_needs}\n(the compiler "
            "said: ${log})")
    endif()
    set(PARSE_RECORD_TOOLCHAIN_COMPLETE ON CACHE INTERNAL "the toolchain's flags build a program")
endif()
enable_language(CXX)

if(WIN32)
    # For the exe's version resource: windres with MinGW, rc with MSVC.
    enable_language(RC)
endif()
