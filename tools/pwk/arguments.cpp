#include "arguments.h"

namespace pwk::tool {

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
                value = args[++i];
            }
            if (parsed.values.count(name) != 0) {
                parsed.problem = "option --" + name + " given twice";
                return parsed;
            }
            parsed.values[name] = value;
        } else if (withoutValue.count(name) != 0 && !inline_value) {
            parsed.switches.insert(name);
        } else {
            parsed.problem = "unknown option '" + arg + "'";
            return parsed;
        }
    }
    return parsed;
}

}  // namespace pwk::tool
