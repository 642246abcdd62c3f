// runtime_probe: a program that uses the parts of the standard library that
// parse_record uses, and does nothing of its own: what it opens, looks up or
// runs, its C and C++ runtimes do by themselves.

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
