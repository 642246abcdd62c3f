# Checks the toolchain for what the options ask of it, and defines
# parse_record_target_defaults(<target>), the language level, warnings and
# link that the program and its test driver share, and
# parse_record_target_sanitize(<target>), the sanitizers that
# PARSE_RECORD_SANITIZE asks for, for the program and the runtime probe.

if(PARSE_RECORD_SANITIZE AND PARSE_RECORD_STATIC)
    message(FATAL_ERROR "PARSE_RECORD_SANITIZE needs a dynamic link: set PARSE_RECORD_STATIC=OFF")
endif()

# The style of options the compiler takes: clang-cl takes cl's, not GCC's.
# CMake sets the front-end variant only for compilers that have more than
# one; MSVC is also set for clang-cl.
if(CMAKE_CXX_COMPILER_FRONTEND_VARIANT)
    set(PARSE_RECORD_OPTION_STYLE ${CMAKE_CXX_COMPILER_FRONTEND_VARIANT})
elseif(MSVC)
    set(PARSE_RECORD_OPTION_STYLE MSVC)
else()
    set(PARSE_RECORD_OPTION_STYLE GNU)
endif()
if(PARSE_RECORD_SANITIZE AND NOT PARSE_RECORD_OPTION_STYLE STREQUAL "GNU")
    message(FATAL_ERROR "PARSE_RECORD_SANITIZE uses GCC and Clang's -fsanitize options, which "
        "${CMAKE_CXX_COMPILER_ID} with cl-style options does not take: configure with "
        "PARSE_RECORD_SANITIZE=OFF")
endif()

# A self-contained program: a MinGW exe linked the usual way will not start
# without libstdc++-6.dll and libgcc_s_dw2-1.dll, and a fully static, non-PIE
# Linux program starts as fast as an empty one. A static link that was asked
# for and cannot be made stops the configure: a quiet dynamic one would ship
# a program that needs what the user may not have.
set(PARSE_RECORD_LINKS_STATIC OFF)
if(PARSE_RECORD_STATIC AND MSVC)
    set(PARSE_RECORD_LINKS_STATIC ON)
elseif(PARSE_RECORD_STATIC)
    include(CheckCXXSourceCompiles)
    include(CMakePushCheckState)
    cmake_push_check_state(RESET)
    set(CMAKE_REQUIRED_LINK_OPTIONS -static)
    set(CMAKE_REQUIRED_QUIET ON)
    check_cxx_source_compiles([[
        #include <iostream>
        int main() { std::cout << 1 << std::endl; }
    ]] PARSE_RECORD_CAN_LINK_STATIC)
    cmake_pop_check_state()
    if(NOT PARSE_RECORD_CAN_LINK_STATIC)
        unset(PARSE_RECORD_CAN_LINK_STATIC CACHE)
        # The Debian packages that hold the static libraries of this toolchain.
        if(MINGW)
            set(packages "g++-mingw-w64-i686-win32 and mingw-w64-i686-dev")
        elseif(CMAKE_CXX_FLAGS MATCHES "(^| )-m32( |$)")
            set(packages "g++-multilib")
        elseif(CMAKE_CXX_FLAGS MATCHES "-stdlib=libc\\+\\+")
            set(packages "libc6-dev, libc++-dev and libc++abi-dev")
        else()
            set(packages "libc6-dev")
        endif()
        message(FATAL_ERROR "parse_record: PARSE_RECORD_STATIC is ON, and ${CMAKE_CXX_COMPILER} "
            "cannot link a static program: install the static libraries (Debian: ${packages}), "
            "or configure with -DPARSE_RECORD_STATIC=OFF for a dynamic program")
    endif()
    set(PARSE_RECORD_LINKS_STATIC ON)
endif()

# Language level, warnings and link shared by the program and its test
# driver, so that both are built alike by every toolchain.
# Windows 7, as _WIN32_WINNT counts it.
set(PARSE_RECORD_WINDOWS_VERSION 0x0601)
function(parse_record_target_defaults target)
    target_compile_features(${target} PRIVATE cxx_std_17)
    set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
    set(gnu_style $<STREQUAL:${PARSE_RECORD_OPTION_STYLE},GNU>)
    set(msvc_style $<STREQUAL:${PARSE_RECORD_OPTION_STYLE},MSVC>)
    target_compile_options(${target} PRIVATE
        $<${gnu_style}:-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow>
        $<${msvc_style}:/W4 /permissive->)
    # The same bytes from the same sources, wherever and whenever they are
    # built: no build folder in the binary, no time stamp in a PE header.
    target_compile_options(${target} PRIVATE
        $<${gnu_style}:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
            -ffile-prefix-map=${PROJECT_BINARY_DIR}=build>
        $<${msvc_style}:/Brepro>)
    target_link_options(${target} PRIVATE
        $<$<BOOL:${MINGW}>:-Wl,--no-insert-timestamp>
        $<${msvc_style}:/Brepro>)
    if(WIN32)
        # The oldest Windows the exe runs on, Windows 7 (6.1), is written into
        # its header, where Windows checks it before it loads the exe; the
        # headers declare nothing newer that they gate. The tests check its
        # imports against the functions Windows 7 has.
        target_compile_definitions(${target} PRIVATE
            _WIN32_WINNT=${PARSE_RECORD_WINDOWS_VERSION} WINVER=${PARSE_RECORD_WINDOWS_VERSION})
        target_link_options(${target} PRIVATE
            $<$<BOOL:${MINGW}>:-Wl,--major-subsystem-version,6,--minor-subsystem-version,1
                -Wl,--major-os-version,6,--minor-os-version,1>
            $<${msvc_style}:/SUBSYSTEM:CONSOLE,6.01>)
    endif()
    if(PARSE_RECORD_LINKS_STATIC AND MSVC)
        set_target_properties(${target} PROPERTIES
            MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
    elseif(PARSE_RECORD_LINKS_STATIC)
        target_link_options(${target} PRIVATE -static)
    elseif(NOT WIN32)
        set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    endif()
endfunction()

# AddressSanitizer and UndefinedBehaviorSanitizer, where PARSE_RECORD_SANITIZE
# asks for them; any report ends the program.
function(parse_record_target_sanitize target)
    if(PARSE_RECORD_SANITIZE)
        set(flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
        target_compile_options(${target} PRIVATE ${flags})
        target_link_options(${target} PRIVATE ${flags})
    endif()
endfunction()
