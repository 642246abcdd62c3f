# Makes a release package from a built tree, the same bytes from the same
# commit and toolchain whatever the machine, folder, filesystem, user, umask,
# time zone or locale of the build:
#   <name>.tar.gz: files only (no folder entries) under one top folder
#     <name>/, sorted by name, owner and group 0 (numeric), modes 755 for
#     programs and 644 for the rest, every time SOURCE_DATE_EPOCH; gzip with
#     no name or time;
#   <name>.zip: the files at the top, sorted by name, modes as above, text
#     files with CR LF line ends, every time SOURCE_DATE_EPOCH in UTC, no
#     extra fields (ids, local times);
# and <package>.sha256 beside it, which sha256sum -c reads. What ships is
# stripped (cmake --install --strip). Both are written in OUT_DIR (the build
# folder where it is not given). A warning from a tool that makes it (strip,
# tar, gzip, touch, zip) stops it: a user who unpacks the package would see
# its like.
#
# usage: cmake -D BUILD_DIR=... -D CONFIG=... -D SOURCE_DIR=... -D GIT=...
#              -D NAME=... -D KIND=tar.gz|zip [-D OUT_DIR=...]
#              -P release-package.cmake
# What it needs is in docs/releasing.md; it checks for each below.

foreach(variable IN ITEMS BUILD_DIR SOURCE_DIR NAME KIND)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "release-package.cmake: ${variable} is not set")
    endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/source-date.cmake)

if(NOT DEFINED OUT_DIR)
    set(OUT_DIR "${BUILD_DIR}")
endif()

# Runs a command (or a pipeline) that must succeed and say nothing on
# standard error.
function(run)
    execute_process(${ARGN} RESULT_VARIABLE failed ERROR_VARIABLE said)
    if(failed)
        message(FATAL_ERROR "release-package.cmake: failed (${failed}): ${ARGN}\n${said}")
    endif()
    if(NOT said STREQUAL "")
        message(FATAL_ERROR "release-package.cmake: warned: ${ARGN}\n${said}")
    endif()
endfunction()

# Each tool with its Debian package; tar must be GNU tar, for --sort and
# --mtime.
if(KIND STREQUAL "tar.gz")
    set(tools "tar=tar" "gzip=gzip")
else()
    set(tools "zip=zip" "touch=coreutils")
endif()
foreach(tool IN LISTS tools)
    string(REPLACE "=" ";" tool "${tool}")
    list(GET tool 0 command)
    list(GET tool 1 package)
    find_program(found ${command} NO_CACHE)
    if(NOT found)
        message(FATAL_ERROR "release-package.cmake: ${command} is missing (Debian package ${package})")
    endif()
    unset(found)
endforeach()
if(KIND STREQUAL "tar.gz")
    execute_process(COMMAND tar --version OUTPUT_VARIABLE tar_version ERROR_QUIET)
    if(NOT tar_version MATCHES "GNU tar")
        message(FATAL_ERROR "release-package.cmake: tar is not GNU tar (Debian package tar)")
    endif()
endif()

# The time of every member: SOURCE_DATE_EPOCH, or else the commit's.
parse_record_source_date(epoch "${SOURCE_DIR}" "${GIT}")
if(epoch STREQUAL "")
    message(FATAL_ERROR "release-package.cmake: no time for the package's members: this is "
        "not a git checkout nor a git archive export; set SOURCE_DATE_EPOCH (seconds since "
        "1970), for instance to the release's commit time")
endif()
file(MAKE_DIRECTORY "${OUT_DIR}")
set(package "${OUT_DIR}/${NAME}.${KIND}")
set(staging "${OUT_DIR}/release-staging")
file(REMOVE_RECURSE "${staging}")
file(REMOVE "${package}" "${package}.sha256")
# Settings of the packager's that the tools read from the environment.
set(clean_env ${CMAKE_COMMAND} -E env --unset=TAR_OPTIONS --unset=GZIP --unset=ZIPOPT
    --unset=ZIP LC_ALL=C TZ=UTC0)

if(KIND STREQUAL "tar.gz")
    set(root "${staging}/${NAME}")
else()
    set(root "${staging}")
endif()
set(config "")
if(CONFIG)
    set(config --config "${CONFIG}")
endif()
# The install writes the list of what it installed into the build folder,
# where it names the builder's own install (which the README's removal
# reads): that one is put back as it was.
set(manifest "${BUILD_DIR}/install_manifest.txt")
set(kept_manifest "${OUT_DIR}/install_manifest.kept")
file(REMOVE "${kept_manifest}")
if(EXISTS "${manifest}")
    file(RENAME "${manifest}" "${kept_manifest}")
endif()
run(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" ${config} --prefix "${root}" --strip
    OUTPUT_QUIET)
file(REMOVE "${manifest}")
if(EXISTS "${kept_manifest}")
    file(RENAME "${kept_manifest}" "${manifest}")
endif()

if(KIND STREQUAL "tar.gz")
    # Files only, no folder entries: extracting the tarball over a prefix
    # leaves the mode and owner of every folder that is already there. X:
    # execute for the files that have it already, which install gave the
    # program alone.
    file(GLOB_RECURSE members LIST_DIRECTORIES false RELATIVE "${staging}" "${staging}/*")
    list(SORT members)
    run(COMMAND ${clean_env} tar --create --file=- --directory=${staging} --format=gnu
            --no-recursion --owner=0 --group=0 --numeric-owner --mtime=@${epoch}
            --mode=u=rwX,go=rX -- ${members}
        COMMAND ${clean_env} gzip --no-name --best
        OUTPUT_FILE "${package}")
elseif(KIND STREQUAL "zip")
    file(GLOB_RECURSE members LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
    list(SORT members)
    foreach(member IN LISTS members)
        if(member MATCHES "\\.exe$")
            set(mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                WORLD_READ WORLD_EXECUTE)
        else()
            # Text for Windows: lines end with CR LF, which every Notepad
            # shows as lines (the one before Windows 10 1809 shows LF alone
            # as nothing).
            file(READ "${root}/${member}" text)
            string(REPLACE "\r\n" "\n" text "${text}")
            string(REPLACE "\n" "\r\n" text "${text}")
            file(WRITE "${root}/${member}" "${text}")
            set(mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        endif()
        file(CHMOD "${root}/${member}" PERMISSIONS ${mode})
    endforeach()
    run(COMMAND ${clean_env} touch --no-dereference --date=@${epoch} -- ${members}
        WORKING_DIRECTORY "${root}")
    # -X: no extra fields; -D: no folder entries.
    run(COMMAND ${clean_env} zip -X -D -q -9 "${package}" ${members}
        WORKING_DIRECTORY "${root}")
else()
    message(FATAL_ERROR "release-package.cmake: KIND is tar.gz or zip, not ${KIND}")
endif()

file(SHA256 "${package}" hash)
file(WRITE "${package}.sha256" "${hash}  ${NAME}.${KIND}\n")
file(REMOVE_RECURSE "${staging}")
message(STATUS "Package: ${package}")
