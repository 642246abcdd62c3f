// runtime_probe: a program built as parse_record is that only reads a whole
// number and a real number from a string stream and writes them to
// std::cout: what it opens, looks up or runs, its C and C++ runtimes do by
// themselves.

#include <iostream>
#include <sstream>
#include <string>

int main()
{
    std::istringstream fields{std::string{"1 2.5"}, std::ios_base::in};
    int whole{};
    double real{};
    fields >> whole >> real;
    std::cout << whole << real << std::endl;
    return 0;
}
