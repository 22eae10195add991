// Command lines of any words (the input split at zero bytes): the parser gives a command
// to run, or help, version or a refusal with its status and texts; never a crash, and
// nothing is run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"quirn"};
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) args.push_back(word);
    if (args.size() > 64) return 0;
    const quirn::ParseOutcome outcome = quirn::parse_command_line(args);
    if (outcome.cli) {
        if (outcome.status != 0) std::abort();
    } else if (outcome.status == 2) {
        if (outcome.err.empty()) std::abort();
    } else if (outcome.status != 0 || outcome.out.empty()) {
        std::abort();
    }
    return 0;
}
