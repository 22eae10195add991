// The quirn command line: its sub-commands, their options, and the record a parsed
// command line is turned into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mono/looks.hpp"

namespace quirn {

// The options that choose the monochrome looks of mono and mergemono.
struct Look {
    std::vector<Filter> filter;  // in command-line order, duplicates kept
    std::optional<Mix> mix;
    bool keep_fringes = false;
};

struct Merge {
    std::vector<std::filesystem::path> inputs;
    std::optional<std::filesystem::path> out;
    std::uint8_t scale = 1;
    bool keep_noise = false;
    std::optional<std::size_t> threads;
    bool force = false;
};

struct Mono {
    std::filesystem::path input;
    std::optional<std::filesystem::path> out;
    Look look;
    bool sheet = false;
    bool force = false;
};

struct Mergemono {
    std::vector<std::filesystem::path> inputs;
    std::optional<std::filesystem::path> out;  // a folder
    Look look;
    bool mono_only = false;
    std::uint8_t scale = 1;
    bool keep_noise = false;
    std::optional<std::size_t> threads;
    bool force = false;
};

struct Info {
    std::vector<std::filesystem::path> inputs;
};

using SubCommand = std::variant<Merge, Mono, Mergemono, Info>;

struct Cli {
    SubCommand command;
};

// What parsing a command line came to: a Cli to run, or an end in the parser itself
// (help, version, or a refused command line) with the texts to print and the status.
struct ParseOutcome {
    std::optional<Cli> cli;
    int status = 0;   // when cli is absent: 0 after help or version, 2 after a refusal
    std::string out;  // for standard output
    std::string err;  // for standard error
};

// Parses the process arguments, the program's own name first.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace quirn
