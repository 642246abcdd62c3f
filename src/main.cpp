// parse_record: splits a fixed sample record into a word, a whole number,
// a second word and a real number, and prints a labelled report of the
// first word and the two numbers.

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

int main()
{
    // Standard output fully buffered, also on a terminal: std::endl flushes
    // each line anyway. On a terminal's line buffering, glibc reports a
    // failed write inside fwrite as success, and libc++'s std::cout, which
    // writes through it, would lose that line unseen and go on.
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);

    const std::string record{"AAA 123 SSSSS 3.141592654"};
    std::istringstream fields{record, std::ios_base::in};
    std::string first_word{};
    std::string second_word{};
    std::int32_t whole_number{};
    double real_number{};

    // The second word is read only to step over it. The stream's state is
    // not checked: the record is a constant that always parses. Once an
    // extraction fails, every later one leaves its value as initialised.
    fields >> first_word >> whole_number >> second_word >> real_number;

    // std::endl, not '\n': a reader at the other end of a pipe gets each
    // line as soon as it is written, not when the program exits.
    std::cout << "Individual parsed variables:" << std::endl;
    std::cout << "First string : " << first_word << std::endl;
    std::cout << "First integer: " << whole_number << std::endl;
    std::cout << "Value of PI  : " << real_number << std::endl;

    // A report that never arrived (full disk, closed output, a pipe whose
    // reader has gone) must not pass for a good run. Each std::endl has
    // flushed its line, so a failed write shows in the stream's state here;
    // lines ended with '\n' alone would still be in the buffer, and their
    // failure would come at exit, unseen.
    if (!std::cout) {
        std::cerr << "parse_record: cannot write to standard output\n";
        return 1;
    }
    return 0;
}
