# parse_record_source_date(<out> <source folder> <git or "">): the time of
# the sources, in seconds since 1970, for the packages' members and the
# manual page's date. It is the packager's SOURCE_DATE_EPOCH where that is
# set and not empty (an empty one counts as unset); else the time of the
# checkout's last commit; else, in sources exported with git archive, the
# commit time that git wrote into cmake/commit_time.txt; else nothing (an
# empty <out>). A SOURCE_DATE_EPOCH that is not a whole number stops the
# build.
function(parse_record_source_date out source_dir git)
    if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
        set(epoch "$ENV{SOURCE_DATE_EPOCH}")
        if(NOT epoch MATCHES "^[0-9]+$")
            message(FATAL_ERROR "parse_record: SOURCE_DATE_EPOCH is \"${epoch}\", which is not "
                "a time in whole seconds since 1970: set it to one (for instance the release's "
                "commit time, git log -1 --format=%ct), or unset it")
        endif()
        set(${out} ${epoch} PARENT_SCOPE)
        return()
    endif()
    set(epoch "")
    if(git)
        execute_process(COMMAND "${git}" -C "${source_dir}" rev-parse --show-toplevel
            OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
            RESULT_VARIABLE failed)
        # The sources' own checkout, not one that happens to hold them.
        if(NOT failed AND top STREQUAL source_dir)
            execute_process(COMMAND "${git}" -C "${source_dir}" log -1 --format=%ct
                OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        endif()
    endif()
    if(epoch STREQUAL "")
        file(STRINGS "${source_dir}/cmake/commit_time.txt" epoch LIMIT_COUNT 1)
    endif()
    if(NOT epoch MATCHES "^[0-9]+$")
        set(epoch "")
    endif()
    set(${out} "${epoch}" PARENT_SCOPE)
endfunction()

# parse_record_utc_date(<out> <epoch>): that time's date, YYYY-MM-DD, in UTC.
function(parse_record_utc_date out epoch)
    # string(TIMESTAMP) tells the time SOURCE_DATE_EPOCH gives, where it is set.
    # The caller's is put back as it was, or unset again where there was
    # none: an empty one would reach every later compile of the configure,
    # and clang 19 stops at an empty SOURCE_DATE_EPOCH.
    set(had_epoch OFF)
    if(DEFINED ENV{SOURCE_DATE_EPOCH})
        set(had_epoch ON)
        set(saved "$ENV{SOURCE_DATE_EPOCH}")
    endif()
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
    string(TIMESTAMP date "%Y-%m-%d" UTC)
    if(had_epoch)
        set(ENV{SOURCE_DATE_EPOCH} "${saved}")
    else()
        unset(ENV{SOURCE_DATE_EPOCH})
    endif()
    set(${out} ${date} PARENT_SCOPE)
endfunction()
