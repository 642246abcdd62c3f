# What the tests need to know of the toolchain, found once at configure time:
#   PARSE_RECORD_USES_LIBCXX  whether the build uses libc++;
#   PARSE_RECORD_OBJDUMP      GNU objdump, whose report the binary checks
#                             read (Clang's toolchain finds llvm-objdump);
#   locale_skip               why the locale cases cannot fail here, or "".

include(CheckCXXSourceCompiles)
include(CMakePushCheckState)
cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles([[
    #include <ciso646>
    #ifndef _LIBCPP_VERSION
    #error libstdc++
    #endif
    int main() {}
]] PARSE_RECORD_USES_LIBCXX)
cmake_pop_check_state()

set(PARSE_RECORD_OBJDUMP ${CMAKE_OBJDUMP})
if(NOT PARSE_RECORD_OBJDUMP OR PARSE_RECORD_OBJDUMP MATCHES "llvm-objdump")
    find_program(PARSE_RECORD_GNU_OBJDUMP objdump)
    set(PARSE_RECORD_OBJDUMP ${PARSE_RECORD_GNU_OBJDUMP})
endif()

# A statically linked libstdc++ ignores a named locale's numeric facets (it
# prints 3.14159 under a comma-decimal locale even when told to use it), so
# there a program that took its numbers from the locale could not be told
# from one that does not; libstdc++ linked dynamically, and libc++ either
# way, honour them. A Windows C runtime takes the user's locale, which Wine
# sets from LC_ALL or LANG: there the driver finds whether it has a decimal
# comma.
set(locale_skip "")
if(PARSE_RECORD_LINKS_STATIC AND NOT PARSE_RECORD_USES_LIBCXX AND NOT WIN32)
    set(locale_skip "a statically linked libstdc++ ignores a named locale's numbers, so a program that used them would print the same report: these cases run on the dynamic builds (sanitize) and with libc++")
endif()
