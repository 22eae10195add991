/*
 * Turns the program's arguments into a ParseOutcome that holds either a command to run or the text
 * to print instead. A Parser declares the sub-commands and keeps their values as text; validators
 * check that text while the library parses, and to_cli then converts it again without checks,
 * relying on them. On a refusal, the message is reworded where needed, joined by suggestions for
 * mistyped names and the usage line, and returned with status 2. Nothing is printed here and no
 * driver is called: the caller writes out and err and runs the command.
 */
#include "main/cli.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace quirn {

namespace {

constexpr const char* version_text = QUIRN_VERSION;

// Indexed by the numeric value of Filter, so the order must follow the enumerators.
// filter_description() reads it through at(), which throws for a value of 6 or more.
constexpr std::array<std::string_view, 6> filter_help{
    "Brightness about as the eye sees it", "Darkens blue sky a little",
    "Darkens blue sky clearly",            "Darkens blue sky and greens strongly",
    "Lightens foliage",                    "Darkens reds and skin, lightens sky"};

constexpr const char* inputs_help =
    "A folder of raw files, or the files themselves. The first is the reference";
constexpr const char* threads_help = "Processor threads to use [default: all]";
constexpr const char* keep_noise_help =
    "Leave the noise as the merge finds it, instead of reducing it where there is no detail";
constexpr const char* scale_help = "2 doubles width and height [default: 1]";

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits with an optional leading "+", as an unsigned 64-bit number.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    // Just one sign is dropped: "+8" reads as 8, while "++8" and a lone "+" fail the digit test.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (!all_digits(s)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so that value * 10 + digit cannot wrap round. With the maximum
        // 18446744073709551615 and value at 1844674407370955161, a next digit of 5 gives the limit
        // 1844674407370955161 and passes; a 6 gives 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Judges the number and not its spelling, so "+2" and "02" are also taken as 2.
std::optional<std::uint8_t> parse_scale(std::string_view s) {
    auto v = parse_unsigned(s);
    if (!v || *v < 1 || *v > 2) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
}

// As with the other validators here, an empty return accepts the value and any other text becomes
// the parser's error. The text itself is left unchanged, since to_cli() parses it again.
CLI::Validator scale_validator() {
    return CLI::Validator(
        [](std::string& s) -> std::string {
            if (parse_scale(s)) return {};
            return fmt::format("invalid value '{}': give 1 or 2", s);
        },
        "");
}

CLI::Validator threads_validator() {
    return CLI::Validator(
        [](std::string& s) -> std::string {
            auto v = parse_unsigned(s);
            // Keeps the cast in optional_threads() lossless where size_t is narrower than 64 bits.
            // Only form and range are checked, so 0 passes.
            if (v && *v <= std::numeric_limits<std::size_t>::max()) return {};
            return fmt::format("invalid value '{}': give a whole number of threads, such as 8",
                               s);
        },
        "");
}

// The pieces of one --filter text, split at every comma (empty pieces kept).
std::vector<std::string> filter_pieces(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        // Without a further comma the rest of the text is the last piece, so there is always at
        // least one: "a,,b" gives "a", "" and "b", and "a," gives "a" and "".
        pieces.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) return pieces;
        start = comma + 1;
    }
}

CLI::Validator filter_validator() {
    return CLI::Validator(
        [](std::string& s) -> std::string {
            // Stops at the first piece that is no filter and names that piece alone, not the whole
            // list.
            for (const auto& piece : filter_pieces(s)) {
                if (filter_from_label(piece)) continue;
                std::string values;
                for (Filter f : all_filters) {
                    if (!values.empty()) values += ", ";
                    values += filter_label(f);
                }
                return fmt::format("invalid value '{}': possible values are {}", piece, values);
            }
            return {};
        },
        "");
}

CLI::Validator mix_validator() {
    return CLI::Validator(
        [](std::string& s) -> std::string {
            auto mix = parse_mix(s);
            if (mix) return {};
            return fmt::format("invalid value '{}': {}", s, mix.error().message());
        },
        "");
}

std::string filter_description() {
    std::string text =
        "Filter in front of the lens; several, separated by commas, give one file each "
        "[default: neutral]\nPossible values:";
    // Labels are padded to 8 characters so that the descriptions line up in a column.
    for (Filter f : all_filters)
        text += fmt::format("\n  {:<8} {}", filter_label(f), filter_help.at(static_cast<size_t>(f)));
    return text;
}

// Every option but --filter may be given once; flags take no value.
CLI::Option* once(CLI::Option* o) {
    return o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Option* flag(CLI::App* app, const std::string& name, bool& target, const std::string& help) {
    auto* o = app->add_flag(name, target, help);
    // Makes the parser refuse a value that contradicts the flag. One that reads as true still gets
    // through and is caught by flag_with_value().
    o->disable_flag_override();
    return once(o);
}

// Storage of the parsed values, one set per sub-command.
struct LookArgs {
    // One entry per --filter given, each possibly a comma-separated list; to_look() flattens them.
    std::vector<std::string> filter;
    std::string mix;
    bool keep_fringes = false;
    // The option pointers are owned by the CLI::App. They are kept for count(), which tells an
    // option left out from one given, and filter_opt also for the exclusion with --sheet.
    CLI::Option* filter_opt = nullptr;
    CLI::Option* mix_opt = nullptr;
};

struct MergeArgs {
    std::vector<std::string> inputs;
    // Scale starts as valid text, so it can be parsed whether or not the option was given. Threads
    // has no such default, so its option's count must be looked at first.
    std::string out, scale = "1", threads;
    bool keep_noise = false, force = false;
    CLI::Option *out_opt = nullptr, *threads_opt = nullptr;
};

struct MonoArgs {
    std::string input, out;
    LookArgs look;
    bool sheet = false, force = false;
    CLI::Option* out_opt = nullptr;
};

struct MergemonoArgs {
    std::vector<std::string> inputs;
    // Here out names a folder, not a file as in the other commands.
    std::string out, scale = "1", threads;
    LookArgs look;
    bool mono_only = false, keep_noise = false, force = false;
    CLI::Option *out_opt = nullptr, *threads_opt = nullptr;
};

struct InfoArgs {
    std::vector<std::string> inputs;
};

// The declared options write straight into the argument fields, so a Parser must stay at one
// address from construction until its values have been read.
struct Parser {
    CLI::App app{"Merge raw frames taken with small shifts into one full-color linear DNG",
                 "quirn"};
    CLI::App *merge = nullptr, *mono = nullptr, *mergemono = nullptr, *info = nullptr,
             *help = nullptr;
    MergeArgs merge_args;
    MonoArgs mono_args;
    MergemonoArgs mergemono_args;
    InfoArgs info_args;
    std::string help_topic;
    std::shared_ptr<CLI::Formatter> formatter = std::make_shared<CLI::Formatter>();

    Parser() {
        // Must come before any sub-command is added, because each one takes over its parent's
        // formatter when it is created.
        app.formatter(formatter);
        app.set_version_flag("-V,--version", fmt::format("quirn {}", version_text),
                             "Print version");
        // Exactly one sub-command. The upper limit also makes "quirn help merge" work: once help
        // is chosen, merge is no longer matched as a sub-command and falls to help's COMMAND.
        app.require_subcommand(1);
        build_merge();
        build_mono();
        build_mergemono();
        build_info();
        help = app.add_subcommand("help", "Print this message or the help of the given sub-command");
        // Not required, so that a plain "quirn help" parses and shows the general help.
        help->add_option("COMMAND", help_topic, "The sub-command to show the help of")
            ->type_name("");
    }

    void add_inputs(CLI::App* cmd, std::vector<std::string>& target, const std::string& help) {
        cmd->add_option("INPUTS", target, help)->required()->type_name("");
    }

    void add_look(CLI::App* cmd, LookArgs& look) {
        // Each --filter takes exactly one value and repeats add up. Without these limits an option
        // bound to a vector would swallow the words after it, so in "mergemono --filter X a b" the
        // files a and b would not reach INPUTS.
        look.filter_opt = cmd->add_option("--filter", look.filter, filter_description())
                              ->type_name("FILTER")
                              ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                              ->expected(1)
                              ->allow_extra_args(false)
                              ->check(filter_validator());
        look.mix_opt = once(cmd->add_option("--mix", look.mix,
                                            "Your own mix of red, green and blue, such as "
                                            "0.6,0.5,-0.1")
                                ->type_name("MIX")
                                ->check(mix_validator()));
        flag(cmd, "--keep-fringes", look.keep_fringes, "Do not line up the colors first");
    }

    // The settings of a merge, which merge and mergemono take alike.
    template <class Args>
    void add_merge_settings(CLI::App* cmd, Args& a) {
        // Scale and threads are bound as text rather than numbers, so that parse_unsigned() alone
        // decides what counts as a number and the validators word the error.
        once(cmd->add_option("-s,--scale", a.scale, scale_help)->type_name("SCALE")->check(scale_validator()));
        flag(cmd, "--keep-noise", a.keep_noise, keep_noise_help);
        a.threads_opt = once(
            cmd->add_option("-t,--threads", a.threads, threads_help)->type_name("THREADS")->check(threads_validator()));
    }

    void build_merge() {
        auto& a = merge_args;
        merge = app.add_subcommand("merge", "Merge the frames of one scene into a linear DNG");
        add_inputs(merge, a.inputs, inputs_help);
        a.out_opt = once(merge->add_option("-o,--out", a.out,
                                           "File to write [default: <first frame>_quirn.dng in "
                                           "the current folder]")
                             ->type_name("OUT"));
        add_merge_settings(merge, a);
        flag(merge, "-f,--force", a.force, "Replace the output file if it exists");
    }

    void build_mono() {
        auto& a = mono_args;
        mono = app.add_subcommand(
            "mono", "Turn a merged color DNG into a monochrome one, with a filter of your choice");
        mono->add_option("INPUT", a.input, "A color DNG that Quirn merged")
            ->required()
            ->type_name("");
        a.out_opt = once(mono->add_option("-o,--out", a.out,
                                          "File to write [default: <input>_<filter>.dng in the "
                                          "current folder]")
                             ->type_name("OUT"));
        // Has to run before --sheet is declared, as the exclusion there needs the filter_opt set
        // by this call.
        add_look(mono, a.look);
        flag(mono, "--sheet", a.sheet, "Only write a JPEG that shows the picture under every filter")
            ->excludes(a.look.filter_opt);
        flag(mono, "-f,--force", a.force, "Replace output files that exist");
    }

    void build_mergemono() {
        auto& a = mergemono_args;
        mergemono = app.add_subcommand(
            "mergemono", "Merge the frames of one scene and write a color and a monochrome DNG");
        add_inputs(mergemono, a.inputs, inputs_help);
        a.out_opt = once(mergemono->add_option("-o,--out", a.out,
                                               "Folder to write to [default: the current one]")
                             ->type_name("OUT"));
        add_look(mergemono, a.look);
        flag(mergemono, "--mono-only", a.mono_only, "Do not keep the color DNG");
        add_merge_settings(mergemono, a);
        flag(mergemono, "-f,--force", a.force, "Replace output files that exist");
    }

    void build_info() {
        info = app.add_subcommand(
            "info", "Show what Quirn reads from raw files, and whether it supports them");
        add_inputs(info, info_args.inputs, "");
    }

    // In the order they were added. The list serves both the help lookup and the guesses for
    // mistyped commands, so a new sub-command belongs here too.
    std::vector<CLI::App*> commands() const { return {merge, mono, mergemono, info, help}; }

    // The sub-command the parser went into, or null.
    CLI::App* selected() const {
        // Without arguments this call lists the sub-commands met while parsing, not all that were
        // declared. It also works after a parse that failed inside a sub-command.
        auto chosen = app.get_subcommands();
        return chosen.empty() ? nullptr : chosen.front();
    }
};

// Keeps the order given, which matters because the first input is the reference.
std::vector<std::filesystem::path> paths(const std::vector<std::string>& texts) {
    return {texts.begin(), texts.end()};
}

std::optional<std::filesystem::path> optional_path(const CLI::Option* opt,
                                                   const std::string& text) {
    // The count decides, not the text, so that the driver can tell "use the default" from a path
    // that was given.
    if (opt->count() == 0) return std::nullopt;
    return std::filesystem::path(text);
}

std::optional<std::size_t> optional_threads(const CLI::Option* opt, const std::string& text) {
    if (opt->count() == 0) return std::nullopt;
    // Dereferenced without a check: threads_validator() has already accepted this text.
    return static_cast<std::size_t>(*parse_unsigned(text));
}

Look to_look(const LookArgs& a) {
    Look look;
    // The order of the command line is kept and duplicates stay: "--filter a,b --filter c" yields
    // a, b, c. The dereference relies on filter_validator() having passed every piece.
    for (const auto& text : a.filter)
        for (const auto& piece : filter_pieces(text))
            look.filter.push_back(*filter_from_label(piece));
    if (a.mix_opt->count() > 0) look.mix = parse_mix(a.mix).value();
    look.keep_fringes = a.keep_fringes;
    return look;
}

// Call only after a successful parse and after help has been dealt with: whatever is not merge,
// mono or mergemono ends up as Info. Values are matched to the command's fields by position, so a
// change of field order there must be repeated here.
Cli to_cli(const Parser& p) {
    const CLI::App* chosen = p.selected();
    if (chosen == p.merge) {
        const auto& a = p.merge_args;
        return Cli{Merge{paths(a.inputs), optional_path(a.out_opt, a.out), *parse_scale(a.scale),
                         a.keep_noise, optional_threads(a.threads_opt, a.threads), a.force}};
    }
    if (chosen == p.mono) {
        const auto& a = p.mono_args;
        return Cli{Mono{a.input, optional_path(a.out_opt, a.out), to_look(a.look), a.sheet,
                        a.force}};
    }
    if (chosen == p.mergemono) {
        const auto& a = p.mergemono_args;
        return Cli{Mergemono{paths(a.inputs), optional_path(a.out_opt, a.out), to_look(a.look),
                             a.mono_only, *parse_scale(a.scale), a.keep_noise,
                             optional_threads(a.threads_opt, a.threads), a.force}};
    }
    return Cli{Info{paths(p.info_args.inputs)}};
}

// Edit distance with adjacent transpositions counted as one edit.
size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] is the number of edits that turn the first i letters of a into the first j of b. The
    // extra row and column stand for the empty prefix.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two swapped neighbours cost one edit on top of the prefixes before them. For "mnoo"
            // against "mono", at i = j = 3, that is d[1][1] + 1 = 1, where two substitutions would
            // cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// Leading dashes are left out of the comparison so that they do not lengthen a name and loosen the
// limit in closest().
std::string_view without_dashes(std::string_view s) {
    while (!s.empty() && s.front() == '-') s.remove_prefix(1);
    return s;
}

// The known name closest to a mistyped one, when it is close enough to be meant: about
// one edit in three letters.
std::optional<std::string> closest(std::string_view typed, const std::vector<std::string>& known) {
    std::optional<std::string> best;
    size_t best_distance = std::numeric_limits<size_t>::max();
    for (const auto& name : known) {
        std::string_view bare = without_dashes(name);
        size_t d = edit_distance(without_dashes(typed), bare);
        // Scales with the known name's length, never below 1: "info" allows (4 + 1) / 3 = 1 edit,
        // "merge" 2 and "mergemono" 3.
        size_t allowed = std::max<size_t>(1, (bare.size() + 1) / 3);
        // The strict comparison keeps the earlier of two names that are equally close.
        if (d <= allowed && d < best_distance) {
            best = name;
            best_distance = d;
        }
    }
    return best;
}

std::vector<std::string> command_names(const Parser& p) {
    std::vector<std::string> names;
    for (const auto* c : p.commands()) names.push_back(c->get_name());
    return names;
}

std::vector<std::string> long_names(const CLI::App* app) {
    std::vector<std::string> names;
    for (const auto* o : app->get_options()) {
        // The library stores long names without dashes, so they are put back for display.
        // Positionals and options with only a short name add nothing.
        for (const auto& l : o->get_lnames()) names.push_back("--" + l);
    }
    return names;
}

// What the parser was left with that it did not know, with a suggestion for each
// mistyped name.
std::string suggestions(const Parser& p) {
    std::string text;
    const CLI::App* chosen = p.selected();
    // The argument true includes what the chosen sub-command left over, not just the root.
    for (const std::string& arg : p.app.remaining(true)) {
        std::optional<std::string> guess;
        if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
            // Cuts off an attached value, so "--scal=2" is compared as "--scal" and leads to
            // "--scale".
            std::string name = arg.substr(0, arg.find('='));
            guess = closest(name, long_names(chosen ? chosen : &p.app));
        } else if (!chosen && arg.rfind("-", 0) != 0) {
            // A bare word is taken for a mistyped command only when none was chosen; after that it
            // could be anything.
            guess = closest(arg, command_names(p));
        }
        if (guess) text += fmt::format("  did you mean '{}'?\n", *guess);
    }
    return text;
}

std::string usage(const Parser& p, const CLI::App* cmd) {
    std::string name = "quirn";
    if (cmd && cmd != &p.app) name += " " + cmd->get_name();
    return p.formatter->make_usage(cmd ? cmd : &p.app, name);
}

ParseOutcome refused(const Parser& p, const std::string& message, const CLI::App* cmd) {
    ParseOutcome outcome;
    outcome.status = 2;
    // suggestions() is either empty or ends in a newline, so a blank line precedes the usage in
    // both cases.
    outcome.err = fmt::format("error: {}\n{}\n{}\nFor more information, try '--help'.\n",
                              message, suggestions(p), usage(p, cmd));
    return outcome;
}

// "--force=yes": a flag given a value, which the parser lets through when the value
// reads as true.
std::optional<std::string> flag_with_value(const CLI::App* cmd,
                                           const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        // What follows a bare "--" is positional, even if it looks like an option.
        if (arg == "--") break;
        size_t eq = arg.find('=');
        if (arg.rfind("--", 0) != 0 || eq == std::string::npos) continue;
        const CLI::Option* o = cmd->get_option_no_throw(arg.substr(0, eq));
        // An option that expects no items is a flag. "--force=yes" is reported, while "--scale=2"
        // and unknown names are passed over.
        if (o && o->get_items_expected_max() == 0)
            return fmt::format("{} takes no value", arg.substr(0, eq));
    }
    return std::nullopt;
}

// The parser's message, put plainly where its own words would mislead.
std::string refusal_message(const Parser& p, const std::vector<std::string>& args,
                            std::string message) {
    const CLI::App* chosen = p.selected();
    // Checks run from the most specific cause to the least, and the parser's own message is the
    // last resort.
    if (!chosen) {
        // The root takes no values: a word there is a sub-command that does not exist.
        auto left = p.app.remaining(true);
        for (const auto& arg : left)
            if (arg.rfind("-", 0) != 0) return fmt::format("unrecognized sub-command '{}'", arg);
        // Only unknown options are left over, so the message lists them.
        if (!left.empty()) return CLI::ExtrasError(left).what();
        return message;
    }
    for (const CLI::Option* o : chosen->get_options()) {
        // Positionals are skipped because INPUTS counts one per file, and two files would
        // otherwise be reported as a repeat. --filter is passed over by its TakeAll policy.
        if (o->nonpositional() && o->get_multi_option_policy() == CLI::MultiOptionPolicy::Throw &&
            o->count() > 1)
            return fmt::format("{} cannot be given more than once", o->get_name());
    }
    if (auto flag = flag_with_value(chosen, args)) return *flag;
    return message;
}

// `quirn help [COMMAND]`.
ParseOutcome run_help(const Parser& p) {
    ParseOutcome outcome;
    if (p.help_topic.empty()) {
        outcome.out = p.formatter->make_help(&p.app, "quirn", CLI::AppFormatMode::Normal);
        return outcome;
    }
    // The list contains help itself, so "quirn help help" finds its page.
    for (const auto* c : p.commands()) {
        if (c->get_name() == p.help_topic) {
            outcome.out = p.formatter->make_help(c, "quirn " + c->get_name(),
                                                          CLI::AppFormatMode::Normal);
            return outcome;
        }
    }
    outcome.status = 2;
    std::string tip;
    // The guess is made here and not by suggestions(), because the parser accepted the word as
    // COMMAND and did not leave it over.
    if (auto guess = closest(p.help_topic, command_names(p)))
        tip = fmt::format("  did you mean '{}'?\n", *guess);
    outcome.err = fmt::format("error: unrecognized sub-command '{}'\n{}\n{}\nFor more "
                              "information, try '--help'.\n",
                              p.help_topic, tip, usage(p, &p.app));
    return outcome;
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
    auto parser = std::make_unique<Parser>();
    Parser& p = *parser;
    // Running without arguments counts as a usage error: the help goes to err with status 2. The
    // test also covers an empty list, for which rend() - 1 below would be invalid.
    if (args.size() <= 1) {
        ParseOutcome outcome;
        outcome.status = 2;
        outcome.err = p.app.help();
        return outcome;
    }
    // This overload of parse() takes its words from the back, so they are reversed and the program
    // name dropped: {"quirn", "info", "a.dng"} becomes {"a.dng", "info"}.
    std::vector<std::string> rest(args.rbegin(), args.rend() - 1);
    // Requests for help and version arrive as exceptions derived from ParseError, so their
    // handlers must stand before the general one or they would be reported as errors.
    try {
        p.app.parse(rest);
    } catch (const CLI::CallForHelp&) {
        ParseOutcome outcome;
        // The root passes this on to the chosen sub-command, so "quirn mono --help" shows the help
        // of mono.
        outcome.out = p.app.help();
        return outcome;
    } catch (const CLI::CallForAllHelp&) {
        ParseOutcome outcome;
        outcome.out = p.app.help("", CLI::AppFormatMode::All);
        return outcome;
    } catch (const CLI::CallForVersion& e) {
        ParseOutcome outcome;
        outcome.out = std::string(e.what()) + "\n";
        return outcome;
    } catch (const CLI::ParseError& e) {
        // Uses the untouched args, since parse() consumes rest and flag_with_value() needs the
        // words in their original order.
        return refused(p, refusal_message(p, args, e.what()), p.selected());
    }
    if (p.selected() == p.help) return run_help(p);
    // A flag given a true-like value parses without an error, so the check is repeated on success.
    // A sub-command is certain to be selected by now, as exactly one is required.
    if (auto flag = flag_with_value(p.selected(), args)) return refused(p, *flag, p.selected());
    ParseOutcome outcome;
    outcome.cli = to_cli(p);
    return outcome;
}

}  // namespace quirn
