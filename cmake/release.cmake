# The release package, a zip for Windows and a tarball elsewhere, with a
# .sha256 file beside it: cmake --build ... --target release_package. Its
# name says the platform and the bits of the program it holds:
# parse_record-<version>-linux-x86_64, -linux-i386 or -windows-x86.
if(WIN32)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        set(package_platform windows-x86)
    else()
        set(package_platform windows-x64)
    endif()
    set(PARSE_RECORD_PACKAGE_KIND zip)
else()
    string(TOLOWER "${CMAKE_SYSTEM_NAME}" package_os)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
        set(package_platform ${package_os}-i386)
    else()
        set(package_platform ${package_os}-${CMAKE_SYSTEM_PROCESSOR})
    endif()
    set(PARSE_RECORD_PACKAGE_KIND tar.gz)
endif()
set(PARSE_RECORD_PACKAGE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${package_platform})
# The command that makes the package, with -D OUT_DIR=<folder> to add before
# its -P: the target's, and the package test's, which makes its own copy.
set(PARSE_RECORD_PACKAGE_COMMAND ${CMAKE_COMMAND}
    -D BUILD_DIR=${PROJECT_BINARY_DIR}
    -D CONFIG=$<CONFIG>
    -D SOURCE_DIR=${PROJECT_SOURCE_DIR}
    -D GIT=${GIT_EXECUTABLE}
    -D NAME=${PARSE_RECORD_PACKAGE_NAME}
    -D KIND=${PARSE_RECORD_PACKAGE_KIND})
set(PARSE_RECORD_PACKAGE_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/release-package.cmake)
# A package says that its program needs no library: none is made of a
# program linked dynamically.
if(NOT PARSE_RECORD_LINKS_STATIC)
    add_custom_target(release_package
        COMMAND ${CMAKE_COMMAND} -E echo "parse_record: no release package from this build: its program is linked dynamically, and a package's program needs no library; configure with -DPARSE_RECORD_STATIC=ON and PARSE_RECORD_SANITIZE=OFF"
        COMMAND ${CMAKE_COMMAND} -E false
        VERBATIM)
    return()
endif()
add_custom_target(release_package
    COMMAND ${PARSE_RECORD_PACKAGE_COMMAND} -D OUT_DIR=${PROJECT_BINARY_DIR}
        -P ${PARSE_RECORD_PACKAGE_SCRIPT}
    VERBATIM)
add_dependencies(release_package parse_record)
