/*
 * Sorts a command's arguments into positional arguments, options with values and switches, and
 * stops at the first one it cannot accept. TakeCommonOptions runs first and erases what it takes
 * from the caller's list; ParseArguments would refuse a --trace left there as unknown unless the
 * command names it. A failure comes back as text, in *problem or in Arguments::problem, and the
 * caller has to test for it before using the rest.
 */
#include "arguments.h"

namespace pwk::tool {

bool TakeCommonOptions(std::vector<std::string>* args, std::string* trace, std::string* problem) {
    const std::string option = "--trace";
    bool given = false;
    for (size_t i = 0; i < args->size();) {
        const std::string& arg = (*args)[i];
        if (arg == "--") break;
        std::string value;
        size_t taken = 0;
        if (arg == option) {
            if (i + 1 >= args->size()) {
                *problem = "option --trace needs a value";
                return false;
            }
            value = (*args)[i + 1];
            taken = 2;
        } else if (arg.compare(0, option.size() + 1, option + "=") == 0) {
            value = arg.substr(option.size() + 1);
            taken = 1;
        } else {
            ++i;
            continue;
        }
        if (given) {
            *problem = "option --trace given twice";
            return false;
        }
        if (value.empty()) {
            *problem = "option --trace needs a file name";
            return false;
        }
        given = true;
        *trace = value;
        // The value was copied out above because arg refers into the list being changed here. i
        // stays put: the argument after the erased ones has moved into its place and is looked at
        // next.
        args->erase(args->begin() + static_cast<std::ptrdiff_t>(i),
                    args->begin() + static_cast<std::ptrdiff_t>(i + taken));
    }
    return true;
}

Arguments ParseArguments(const std::vector<std::string>& args, const std::set<std::string>& withValue,
                         const std::set<std::string>& withoutValue) {
    Arguments parsed;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            if (!optionsEnded && arg == "--") {
                optionsEnded = true;
                continue;
            }
            // A lone "-" and negative numbers such as -5 are positional, while -x is refused.
            if (!optionsEnded && arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
                parsed.problem = "unknown option '" + arg + "'";
                return parsed;
            }
            parsed.positional.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2);
        std::string value;
        const size_t equals = name.find('=');
        const bool inline_value = equals != std::string::npos;
        if (inline_value) {
            value = name.substr(equals + 1);
            name.erase(equals);
        }
        if (withValue.count(name) != 0) {
            if (!inline_value) {
                if (i + 1 >= args.size()) {
                    parsed.problem = "option --" + name + " needs a value";
                    return parsed;
                }
                // The next argument is the value whatever it looks like: --key --full gives key
                // the value "--full".
                value = args[++i];
            }
            if (parsed.values.count(name) != 0) {
                parsed.problem = "option --" + name + " given twice";
                return parsed;
            }
            parsed.values[name] = value;
        } else if (withoutValue.count(name) != 0 && !inline_value) {
            // A switch written as --full=1 fails the test above and is refused as unknown; a
            // repeated switch changes nothing.
            parsed.switches.insert(name);
        } else {
            parsed.problem = "unknown option '" + arg + "'";
            return parsed;
        }
    }
    return parsed;
}

}  // namespace pwk::tool
