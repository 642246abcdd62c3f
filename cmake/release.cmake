# The release package, a zip for Windows and a tarball elsewhere, with a
# .sha256 file beside it: cmake --build ... --target release_package.
if(WIN32)
    set(package_platform win32)
    set(package_kind zip)
else()
    string(TOLOWER "${CMAKE_SYSTEM_NAME}" package_os)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
        set(package_platform ${package_os}-i386)
    else()
        set(package_platform ${package_os}-${CMAKE_SYSTEM_PROCESSOR})
    endif()
    set(package_kind tar.gz)
endif()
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
    COMMAND ${CMAKE_COMMAND}
        -D BUILD_DIR=${PROJECT_BINARY_DIR}
        -D CONFIG=$<CONFIG>
        -D SOURCE_DIR=${PROJECT_SOURCE_DIR}
        -D GIT=${GIT_EXECUTABLE}
        -D NAME=${PROJECT_NAME}-${PROJECT_VERSION}-${package_platform}
        -D KIND=${package_kind}
        -P ${PROJECT_SOURCE_DIR}/cmake/release-package.cmake
    VERBATIM)
add_dependencies(release_package parse_record)
