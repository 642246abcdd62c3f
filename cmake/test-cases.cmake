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

# Under Wine every Wine process, the fixture's and each case's driver, starts
# from one fixed environment, so that nothing of the caller's (WINEARCH,
# WINESERVER, TMPDIR, DISPLAY, its locale) changes what Wine does: a HOME in
# the build tree, to which Wine links the prefix's shell folders; a UTF-8
# locale, in which Wine reads its arguments and the file system's names
# whatever language they are in; and no TMPDIR, with which Debian 13's Wine
# crashes. wine_env is that environment, as a command's start (env -i);
# wine, the command that runs a Windows program in it.
set(wine_fixture "")
set(wine "")
if(CMAKE_CROSSCOMPILING_EMULATOR MATCHES "wine")
    find_program(PARSE_RECORD_WINESERVER wineserver REQUIRED)
    set(wine_home ${CMAKE_BINARY_DIR}/wine-home)
    set(wine_fixture_folder ${CMAKE_BINARY_DIR}/wine-fixture)
    file(MAKE_DIRECTORY ${wine_home} ${wine_fixture_folder})
    set(wine_env env -i
        PATH=/usr/bin:/bin
        HOME=${wine_home}
        LC_ALL=C.UTF-8
        WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
        WINEDEBUG=-all
        # No prompt to install Mono or Gecko, which the program does not use,
        # and no menu entries or file associations written into HOME.
        WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=)
    # The server must be this one, persistent: one that Wine starts for its
    # first process (Debian's with -p0) ends soon after the last Wine process
    # does, and a case's driver that connects as it ends can fail with
    # "recvmsg: Connection reset by peer". The prefix is made afresh on every
    # run, so that what a program left in its registry or on its drive C: in
    # one run is seen again in the next; what an earlier run left running is
    # ended first.
    # Debian's Wine keeps the server's socket in a folder that the prefix's
    # file "wineserver" names, relative to /tmp (or, where it is set, to
    # TMPDIR): named so, that folder lies in the build tree. Where
    # /run/user/<uid> exists, or the Wine is not Debian's, Wine keeps it there
    # or in /tmp/.wine-<uid>, and ignores the file.
    # What Wine says when it fails is shown: its output goes to a log.
    # wine_fixture.sh says how one run at a time holds the prefix, how a
    # repeat of the fixture by the same ctest reuses it, and how no Wine
    # process outlives the run. wine_stop is a cleanup, which ctest runs
    # after failures too.
    # wine_start starts with a soft limit of open files as low as a caller's
    # may be, which it raises for the server: wine_server_files sees that it
    # did. wine_fixture_repeated runs the fixture again from this ctest, as
    # ctest --repeat does, and wine_fixture_second_run as another run would.
    # wine_stopped, a cleanup after wine_stop, finds no process of the prefix.
    set(wine_fixture_script ${CMAKE_CURRENT_SOURCE_DIR}/wine_fixture.sh)
    add_test(NAME wine_start
        COMMAND prlimit --nofile=256: ${wine_env} sh ${wine_fixture_script} start
            ${PARSE_RECORD_WINESERVER} ${CMAKE_CROSSCOMPILING_EMULATOR} ${wine_fixture_folder})
    add_test(NAME wine_stop
        COMMAND ${wine_env} sh ${wine_fixture_script} stop
            ${PARSE_RECORD_WINESERVER} ${wine_fixture_folder})
    add_test(NAME wine_server_files COMMAND ${wine_env} sh ${wine_fixture_script} server-files)
    add_test(NAME wine_fixture_repeated
        COMMAND ${wine_env} sh ${wine_fixture_script} start
            ${PARSE_RECORD_WINESERVER} ${CMAKE_CROSSCOMPILING_EMULATOR} ${wine_fixture_folder})
    add_test(NAME wine_fixture_second_run
        COMMAND ${wine_env} sh -c [[out=$(sh "$@" 2>&1) && status=0 || status=$?
                                    expected="wine_start: another run of the suite in this build (ctest's process $PPID) uses its Wine prefix: one run at a time in a build"
                                    [ "$status" = 1 ] && [ "$out" = "$expected" ] && exit 0
                                    echo "a second run did not refuse to start as expected (exit status $status); it said:"
                                    echo "$out"
                                    exit 1]]
            wine_fixture_second_run ${wine_fixture_script} start
            ${PARSE_RECORD_WINESERVER} ${CMAKE_CROSSCOMPILING_EMULATOR} ${wine_fixture_folder})
    # wine_fixture_settles: the fixture's wait for Wine's set-up of the
    # prefix holds while a process of the prefix other than Wine's services
    # runs (a sleep named as Wine's installer, rundll32.exe), longer than
    # the wait's quiet time, and past its bound fails naming it. Alone, so
    # that no case's Wine process holds it.
    add_test(NAME wine_fixture_settles
        COMMAND ${wine_env} sh -c [=[script=$1 work=$2
                                    ended() { case $(sed -n 's/^State:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null) in "" | Z*) ;; *) return 1 ;; esac; }
                                    rm -rf "$work" && mkdir -p "$work" && cp "$(command -v sleep)" "$work/rundll32.exe" || exit 1
                                    "$work/rundll32.exe" 6 </dev/null >/dev/null 2>&1 &
                                    held=$!
                                    out=$(env -u WINEPREFIX sh "$script" settle "$WINEPREFIX" 60 2>&1) && status=0 || status=$?
                                    if ! ended "$held"; then
                                        kill "$held"
                                        wait "$held"
                                        rm -rf "$work"
                                        echo "the wait ended (exit status $status) while process $held (rundll32.exe) of the prefix ran; it said: $out"
                                        exit 1
                                    fi
                                    wait "$held"
                                    if [ "$status" != 0 ]; then
                                        rm -rf "$work"
                                        echo "the wait failed (exit status $status) after process $held of the prefix had ended; it said: $out"
                                        exit 1
                                    fi
                                    "$work/rundll32.exe" 30 </dev/null >/dev/null 2>&1 &
                                    held=$!
                                    out=$(env -u WINEPREFIX sh "$script" settle "$WINEPREFIX" 2 2>&1) && status=0 || status=$?
                                    kill "$held"
                                    wait "$held"
                                    rm -rf "$work"
                                    case $out in *"still running: "*"$held rundll32.exe ("*) [ "$status" = 1 ] && exit 0 ;; esac
                                    echo "past its bound, the wait did not fail naming process $held (rundll32.exe) of the prefix (exit status $status); it said: $out"
                                    exit 1]=]
            wine_fixture_settles ${wine_fixture_script} ${CMAKE_CURRENT_BINARY_DIR}/work/wine_fixture_settles)
    set_tests_properties(wine_fixture_settles PROPERTIES
        TIMEOUT 90 RUN_SERIAL TRUE FIXTURES_REQUIRED wine)
    set_tests_properties(wine_start wine_stop PROPERTIES TIMEOUT 120)
    set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine)
    set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)
    set_tests_properties(wine_server_files wine_fixture_repeated wine_fixture_second_run
        PROPERTIES TIMEOUT 90 FIXTURES_REQUIRED wine)
    # A program that Wine could not start is named so by the case's driver,
    # not compared as the program's outcome.
    add_executable(not_started ${CMAKE_CURRENT_SOURCE_DIR}/not_started.cpp)
    parse_record_target_defaults(not_started)
    add_test(NAME wine_program_not_started
        COMMAND ${wine_env} sh -c [[out=$("$@" 2>&1) && status=0 || status=$?
                                    last=$(printf '%s\n' "$out" | tr -d '\r' | tail -n 1)
                                    expected="run_case: Wine could not start the program: it ended with status 3221225759 (too many open files; under Wine, its server's ulimit -n)"
                                    [ "$status" = 1 ] && [ "$last" = "$expected" ] && exit 0
                                    echo "the driver (exit status $status) did not name Wine's failure; it said:"
                                    echo "$out"
                                    exit 1]]
            wine_program_not_started ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:run_case>
            --work ${CMAKE_CURRENT_BINARY_DIR}/work/wine_program_not_started
            --expect ${CMAKE_CURRENT_SOURCE_DIR}/expected/report -- $<TARGET_FILE:not_started>)
    set_tests_properties(wine_program_not_started PROPERTIES TIMEOUT 30 FIXTURES_REQUIRED wine)
    # After wine_stop, no process of the prefix is left.
    add_test(NAME wine_stopped
        COMMAND env -u WINEPREFIX sh ${wine_fixture_script} stopped ${CMAKE_BINARY_DIR}/wineprefix
            ${wine_fixture_folder})
    set_tests_properties(wine_stopped PROPERTIES
        TIMEOUT 30 SKIP_RETURN_CODE 77 FIXTURES_CLEANUP wine DEPENDS wine_stop)
    set(wine_fixture wine)
    set(wine ${wine_env} ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()

# The driver's own command. Under Wine, a case that gives the program a
# console runs it on a terminal, the only way Wine has one.
set(driver run_case)
set(on_terminal "")
if(CMAKE_CROSSCOMPILING_EMULATOR MATCHES "wine")
    set(driver ${wine} $<TARGET_FILE:run_case>)
    set(on_terminal bash ${CMAKE_CURRENT_SOURCE_DIR}/on_terminal.sh)
endif()

# parse_record_case(<name> <outcome> [CONSOLE] [OPTIONS <driver option>...]
#                   [ENV <name=value>...] [ARGS <program argument>...])
# The program starts from the driver's fixed environment, with ENV on top.
function(parse_record_case name outcome)
    cmake_parse_arguments(PARSE_ARGV 2 case "CONSOLE" "" "OPTIONS;ENV;ARGS")
    # Under Wine a program takes its user locale from the Unix environment
    # Wine started with, not from its own: the driver of a locale case
    # starts with the case's variables, for the program to take them. A
    # Wine process that starts in another locale than the last one writes
    # it into the prefix's registry, which every case shares and watches:
    # such a case runs alone.
    set(case_driver ${driver})
    set(run_serial FALSE)
    if(wine AND "--locale" IN_LIST case_OPTIONS)
        set(case_driver ${wine_env} ${case_ENV} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:run_case>)
        set(run_serial TRUE)
        # Wine reads the paths it is given in its locale's character set: a
        # build's path beyond ASCII needs UTF-8, which LC_ALL=C, or a locale
        # that the C library does not have, does not give. The driver then
        # starts as every other case's does, to say so.
        if(NOT CMAKE_BINARY_DIR MATCHES "^[ -~]*$")
            execute_process(COMMAND env -i ${case_ENV} locale charmap
                OUTPUT_VARIABLE charmap OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
            if(NOT charmap STREQUAL "UTF-8")
                set(case_driver ${driver})
                list(APPEND case_OPTIONS --skip "under Wine in this case's locale (${case_ENV}: character set ${charmap}) Wine cannot read this build's path, which is not ASCII")
            endif()
        endif()
    endif()
    set(command ${case_driver})
    if(case_CONSOLE AND on_terminal)
        # Wine's console is the terminal's size: the one the case asks for.
        set(size "")
        list(FIND case_OPTIONS --terminal-size at)
        if(at GREATER_EQUAL 0)
            math(EXPR at "${at} + 1")
            list(GET case_OPTIONS ${at} columns_by_rows)
            set(size --size ${columns_by_rows})
        endif()
        set(command ${on_terminal} ${size} ${CMAKE_CURRENT_BINARY_DIR}/work/${name}.terminal ${case_driver})
    endif()
    # A case that runs a tool too waits for it within the tool's own time
    # limit (run_case's tools-linux.cpp: localedef's 60 s, 20 s for another),
    # beside the program's 10 s a run.
    set(timeout 30)
    foreach(tool_option --locale --strace --fail-write --opens-as)
        if(tool_option IN_LIST case_OPTIONS)
            set(timeout 150)
        endif()
    endforeach()
    set(env_options "")
    foreach(variable IN LISTS case_ENV)
        list(APPEND env_options --env ${variable})
    endforeach()
    add_test(NAME ${name}
        COMMAND ${command}
            --work ${CMAKE_CURRENT_BINARY_DIR}/work/${name}
            --expect ${expected_source}/${outcome}
            ${case_OPTIONS} ${env_options}
            -- $<TARGET_FILE:parse_record> ${case_ARGS})
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${timeout}
        SKIP_RETURN_CODE 77
        ENVIRONMENT "${runner_env}"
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
