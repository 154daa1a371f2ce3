// The arguments of a data command: positional arguments and options, each
// option either a switch (--reverse) or one with a value (--key NAME or
// --key=NAME). "--" ends the options.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace pwk::tool {

struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;  // option name without "--" -> value
    std::set<std::string> switches;
    std::string problem;  // set when the arguments cannot be read

    bool Has(const std::string& option) const {
        return switches.count(option) != 0 || values.count(option) != 0;
    }
    std::string Value(const std::string& option, const std::string& otherwise = {}) const {
        auto found = values.find(option);
        return found != values.end() ? found->second : otherwise;
    }
};

// Takes the options every command accepts out of its arguments (before any
// "--"): --trace FILE or --trace=FILE, stored in *trace. False with *problem
// for an option without its value or given twice.
bool TakeCommonOptions(std::vector<std::string>* args, std::string* trace, std::string* problem);

// withValue and withoutValue name the options the command knows.
Arguments ParseArguments(const std::vector<std::string>& args, const std::set<std::string>& withValue,
                         const std::set<std::string>& withoutValue);

}  // namespace pwk::tool
