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

# A Windows C runtime takes the user's locale, which Wine sets from LC_ALL or
# LANG: there the driver finds whether it has a decimal comma. A statically
# linked libstdc++ too prints a comma-decimal locale's numbers once the
# program has called setlocale(LC_ALL, ""), so the locale cases run on the
# static builds as well.
set(locale_skip "")
