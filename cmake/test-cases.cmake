# The tests' helpers, for tests/CMakeLists.txt, which is their table:
#   parse_record_driver_parts(<target> <part>...)  adds each part's platform
#       file, driver/<part>-linux.cpp or driver/<part>-win32.cpp;
#   parse_record_case(...)   a case that the driver runs;
#   parse_record_check(...)  a check of the built binary;
# and, under Wine, the fixture that starts and stops the prefix's server.

# The driver's parts by concept, each a header and a file per platform. The
# POSIX code is Linux's own (/proc, OFD locks, mount namespaces).
function(parse_record_driver_parts target)
    if(WIN32)
        set(platform win32)
    else()
        set(platform linux)
    endif()
    foreach(part IN LISTS ARGN)
        target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/driver/${part}-${platform}.cpp)
    endforeach()
endfunction()

# Variables that every case gets; the driver keeps them in an empty
# environment too. A sanitizer that stops the program exits 86, which no
# outcome expects, so such a run fails every case.
set(runner_env "")
if(PARSE_RECORD_SANITIZE)
    list(APPEND runner_env
        ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:exitcode=86
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=86)
endif()

# Under Wine one fixture makes the prefix and starts a persistent wineserver
# with all its streams on /dev/null, so that no helper process holds a case's
# pipes, and another stops it after the last case. Wine's server keeps its
# socket under TMPDIR, which lies in the build tree like the prefix.
set(wine_fixture "")
if(CMAKE_CROSSCOMPILING_EMULATOR MATCHES "wine")
    find_program(PARSE_RECORD_WINESERVER wineserver REQUIRED)
    set(wine_tmp ${CMAKE_BINARY_DIR}/wine-tmp)
    file(MAKE_DIRECTORY ${wine_tmp})
    list(APPEND runner_env
        WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
        TMPDIR=${wine_tmp}
        WINEDEBUG=-all
        # No prompt to install Mono or Gecko, which the program does not use,
        # and no menu entries or file associations written into HOME.
        WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=)
    # The server must be this one, persistent: one that Wine starts for its
    # first process (Debian's with -p0) ends soon after the last Wine process
    # does, and a case's driver that connects as it ends can fail with
    # "recvmsg: Connection reset by peer". wineserver -p fails where the
    # prefix's folder is missing (a fresh build), so the folder comes first;
    # and it fails where a server runs already, so any left for this prefix
    # (a run that was stopped, a program run by hand) is ended first. Then
    # Wine makes the prefix, served by this server, which holds the lock.
    add_test(NAME wine_start
        COMMAND sh -c [[set -e
                        "$1" -k 2>/dev/null || true
                        "$1" -w
                        mkdir -p "$WINEPREFIX"
                        "$1" -p </dev/null >/dev/null 2>&1 ||
                            { echo "wine_start: wineserver -p did not start a server"; exit 1; }
                        "$2" cmd /c exit </dev/null >/dev/null 2>&1]]
            wine_start ${PARSE_RECORD_WINESERVER} ${CMAKE_CROSSCOMPILING_EMULATOR})
    # wineserver -k fails where no server runs, which is what it is for; -w
    # then waits until none does.
    add_test(NAME wine_stop
        COMMAND sh -c [["$1" -k 2>/dev/null; "$1" -w]] wine_stop ${PARSE_RECORD_WINESERVER})
    set_tests_properties(wine_start wine_stop PROPERTIES TIMEOUT 120 ENVIRONMENT "${runner_env}")
    set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine)
    set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)
    set(wine_fixture wine)
endif()

# The driver's own command. Under Wine, a case that gives the program a
# console runs it on a terminal, the only way Wine has one.
set(driver run_case)
set(on_terminal "")
if(CMAKE_CROSSCOMPILING_EMULATOR MATCHES "wine")
    set(driver ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:run_case>)
    set(on_terminal bash ${CMAKE_CURRENT_SOURCE_DIR}/on_terminal.sh)
endif()

# parse_record_case(<name> <outcome> [CONSOLE] [OPTIONS <driver option>...]
#                   [ENV <name=value>...] [ARGS <program argument>...])
# The program starts from the driver's fixed environment, with ENV on top.
function(parse_record_case name outcome)
    cmake_parse_arguments(PARSE_ARGV 2 case "CONSOLE" "" "OPTIONS;ENV;ARGS")
    set(command ${driver})
    if(case_CONSOLE AND on_terminal)
        set(command ${on_terminal} ${CMAKE_CURRENT_BINARY_DIR}/work/${name}.terminal ${driver})
    endif()
    set(env_options "")
    foreach(variable IN LISTS case_ENV)
        list(APPEND env_options --env ${variable})
    endforeach()
    add_test(NAME ${name}
        COMMAND ${command}
            --work ${CMAKE_CURRENT_BINARY_DIR}/work/${name}
            --expect ${expected_build}/${outcome}
            ${case_OPTIONS} ${env_options}
            -- $<TARGET_FILE:parse_record> ${case_ARGS})
    # Under Wine a program takes its user locale from the Unix environment
    # Wine started with, not from its own: the driver of a locale case
    # starts with the case's variables, for the program to take them. A
    # Wine process that starts in another locale than the last one writes
    # it into the prefix's registry, which every case shares and watches:
    # such a case runs alone.
    set(case_runner_env ${runner_env})
    set(run_serial FALSE)
    if(CMAKE_CROSSCOMPILING_EMULATOR MATCHES "wine" AND "--locale" IN_LIST case_OPTIONS)
        list(APPEND case_runner_env ${case_ENV})
        set(run_serial TRUE)
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT 30
        SKIP_RETURN_CODE 77
        ENVIRONMENT "${case_runner_env}"
        RUN_SERIAL ${run_serial}
        FIXTURES_REQUIRED "${wine_fixture}")
endfunction()

# parse_record_check(<name> <skip reason or ""> <command>...): a check of the
# built binary; with a reason it skips, and configure says so. A check that
# finds its tool missing skips with exit status 77.
function(parse_record_check name skip)
    if(skip)
        message(STATUS "parse_record: the test ${name} will skip: ${skip}")
        add_test(NAME ${name} COMMAND sh -c [[echo "skipped: $1"; exit 77]] ${name} "${skip}")
    else()
        add_test(NAME ${name} COMMAND ${ARGN})
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT 30 SKIP_RETURN_CODE 77)
endfunction()
