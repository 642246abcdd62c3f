// run_case: reads the case from the driver's options, each listed with what
// it does at the top of run_case.cpp.

#include "case_options.hpp"

#include <array>
#include <cstddef>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace run_case {

namespace {

// The mode that `name` selects for `option`, from its table.
template <typename Mode, std::size_t size>
Mode mode_named(const std::string &option, const std::string &name,
                const std::array<ModeName<Mode>, size> &modes)
{
    for (const ModeName<Mode> &entry : modes) {
        if (entry.name == name) {
            return entry.mode;
        }
    }
    std::string known;
    for (const ModeName<Mode> &entry : modes) {
        known += " " + std::string{entry.name};
    }
    throw Usage{option + " takes one of" + known + ", not " + name};
}

// The value of --env.
std::string assignment(const std::string &text)
{
    if (text.find('=', 1) == std::string::npos) {
        throw Usage{"--env takes NAME=VALUE, not " + text};
    }
    return text;
}

// A whole number from 1 up, as `option` takes it: digits alone.
int count_from_one(const std::string &option, const std::string &text)
{
    constexpr int most = 1000;
    const bool digits = !text.empty() && text.size() <= 4 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    const int number = digits ? std::stoi(text) : 0;
    if (number < 1 || number > most) {
        throw Usage{option + " takes a whole number from 1 to " + std::to_string(most) + ", not " +
                    text};
    }
    return number;
}

// A terminal's size as --terminal-size takes it: COLUMNSxROWS, each digits
// alone, as 20x24 or 0x0.
TerminalSize terminal_size(const std::string &text)
{
    constexpr std::size_t longest = 4;
    const std::size_t x = text.find('x');
    const auto digits = [](const std::string &part) {
        return !part.empty() && part.size() <= longest &&
               part.find_first_not_of("0123456789") == std::string::npos;
    };
    if (x == std::string::npos || !digits(text.substr(0, x)) || !digits(text.substr(x + 1))) {
        throw Usage{"--terminal-size takes COLUMNSxROWS, not " + text};
    }
    return {static_cast<unsigned short>(std::stoi(text.substr(0, x))),
            static_cast<unsigned short>(std::stoi(text.substr(x + 1)))};
}

// The options that take no value, and what each sets.
void set_flag(Options &options, const std::string &option)
{
    Setup &setup = options.setup;
    if (option == "--ignore-sigpipe") {
        setup.ignore_sigpipe = true;
    } else if (option == "--shared-group") {
        setup.shared_group = true;
    } else if (option == "--empty-env") {
        setup.empty_env = true;
    } else if (option == "--background") {
        setup.background = true;
    } else if (option == "--own-terminal-state") {
        setup.own_terminal_state = true;
    } else if (option == "--new-console") {
        setup.new_console = true;
    } else if (option == "--few-descriptors") {
        setup.few_descriptors = true;
    } else if (option == "--read-only-folder") {
        options.read_only_folder = true;
    } else {
        throw Usage{"unknown option " + option};
    }
}

// The options that take a value, and what each sets from it; false for an
// option that takes none.
bool set_valued(Options &options, const std::string &option, const std::string *value)
{
    static const std::map<std::string_view, void (*)(Options &, const std::string &)> setters{
        {"--expect", [](Options &o, const std::string &v) { o.expect = fs::u8path(v); }},
        {"--work", [](Options &o, const std::string &v) { o.setup.work = fs::u8path(v); }},
        {"--stdin",
         [](Options &o, const std::string &v) {
             o.setup.in = mode_named("--stdin", v, stdin_modes);
         }},
        {"--stdout",
         [](Options &o, const std::string &v) {
             o.setup.out = mode_named("--stdout", v, stdout_modes);
         }},
        {"--stderr",
         [](Options &o, const std::string &v) {
             o.setup.err = mode_named("--stderr", v, stderr_modes);
         }},
        {"--env", [](Options &o, const std::string &v) { o.setup.env.push_back(assignment(v)); }},
        {"--locale", [](Options &o, const std::string &v) { o.locale = v; }},
        {"--strace", [](Options &o, const std::string &v) { o.strace_expect = fs::u8path(v); }},
        {"--opens-as", [](Options &o, const std::string &v) { o.opens_as = fs::u8path(v); }},
        {"--names-unlike",
         [](Options &o, const std::string &v) { o.names_unlike = fs::u8path(v); }},
        {"--started-as",
         [](Options &o, const std::string &v) {
             o.started_as = mode_named("--started-as", v, started_as_modes);
         }},
        {"--fail-write",
         [](Options &o, const std::string &v) {
             o.fail_write = count_from_one("--fail-write", v);
         }},
        {"--terminal-size",
         [](Options &o, const std::string &v) { o.setup.terminal_size = terminal_size(v); }},
        {"--copies",
         [](Options &o, const std::string &v) { o.copies = count_from_one("--copies", v); }},
        {"--skip", [](Options & /*o*/, const std::string &v) { throw Skip{v}; }},
    };
    const auto setter = setters.find(option);
    if (setter == setters.end()) {
        return false;
    }
    if (value == nullptr) {
        throw Usage{option + " needs a value"};
    }
    setter->second(options, *value);
    return true;
}

} // namespace

Options read_case(const std::vector<std::string> &args)
{
    Options options;
    auto arg = args.begin();
    for (; arg != args.end() && *arg != "--"; ++arg) {
        const auto next = std::next(arg);
        if (set_valued(options, *arg, next == args.end() ? nullptr : &*next)) {
            arg = next;
        } else {
            set_flag(options, *arg);
        }
    }
    Setup &setup = options.setup;
    if (arg != args.end()) {
        setup.command.assign(std::next(arg), args.end());
    }
    if (options.expect.empty() || setup.work.empty() || setup.command.empty()) {
        throw Usage{"needs --expect, --work and a program after --"};
    }
    return options;
}

} // namespace run_case
