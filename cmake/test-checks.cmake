# What the tests need to know of the toolchain, found once at configure time:
#   PARSE_RECORD_OBJDUMP  GNU objdump, whose report the binary checks read
#                         (Clang's toolchain finds llvm-objdump).

set(PARSE_RECORD_OBJDUMP ${CMAKE_OBJDUMP})
if(NOT PARSE_RECORD_OBJDUMP OR PARSE_RECORD_OBJDUMP MATCHES "llvm-objdump")
    find_program(PARSE_RECORD_GNU_OBJDUMP objdump)
    set(PARSE_RECORD_OBJDUMP ${PARSE_RECORD_GNU_OBJDUMP})
endif()
