// The command line: the real program's exit status and output for a table of command
// lines, and the parsed record through the parser in this process.
#include "main/app.hpp"
#include "main/cli.hpp"

#include <gtest/gtest.h>
#include "run_quirn.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>


namespace quirn {
namespace {

namespace fs = std::filesystem;

using quirn::testing::Outcome;

// Runs the quirn binary with these arguments in a fresh empty folder.
Outcome run_quirn(const std::vector<std::string>& args) {
    // The process id keeps test processes that run at the same time apart, and the counter keeps
    // calls within one process apart, so the folders of one process end in 0, 1, 2 and so on.
    static int counter = 0;
    const fs::path dir = fs::temp_directory_path() /
                         ("quirn-cli-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    // The folder has to exist before the binary starts, because it is handed to the runner
    // together with the arguments.
    fs::create_directories(dir);
    Outcome run = quirn::testing::run_quirn(dir, args);
    // The folder goes only after the run has been captured in the returned value, so callers judge
    // status and text and cannot look at files the program left behind.
    fs::remove_all(dir);
    return run;
}

// Builds the label for failure messages, for example "merge --scale 2". Nothing is quoted, so an
// argument such as " 2" shows only as a second space.
std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Paths that do not exist, so that a command line that is accepted ends in its command
// with an error (status 1) however far the commands are built.
const std::string raw1 = "/nonexistent-quirn-test/IMG_1.CR2";
const std::string raw2 = "/nonexistent-quirn-test/IMG_2.CR2";
const std::string dng = "/nonexistent-quirn-test/a_quirn.dng";

// Names the stream on which a row of the table expects its key text; the loop takes the other one
// as the quiet stream.
enum class Stream { Out, Err };

// One row of the table. Several later tests declare a local struct of the same name, which hides
// this one inside those tests.
struct Case {
    std::vector<std::string> args;
    // 0 for help and version, 1 when the command line was accepted and the command then failed, 2
    // for a refusal or for the bare program name.
    int status;
    Stream stream;     // where the text goes; after a refusal, help or version the other
                       // stream stays empty (a command that runs may report on stdout)
    std::string text;  // key text on that stream
};

TEST(QuirnBinary, CommandLineTable) {
    // Common start of the usage lines of the program and of its commands, so one text serves for
    // rows of every command.
    const std::string usage = "Usage: quirn";
    // Refusals start with the same word, so this text alone does not prove acceptance. Status 1
    // and the checks at the end of the loop tell the two apart.
    const std::string accepted = "error: ";  // the command ran and failed on the paths
    // Each row gives the arguments, the status, the stream and a text to find there. A row with
    // status 1 is the proof that the parser let the line through: "--scale 2" gets as far as the
    // missing file, while "--scale 3" stops at status 2 with the option named. The long thread
    // count is 2^64, one more than a 64-bit size can hold.
    const std::vector<Case> cases{
        // Help, version and the bare program name.
        {{}, 2, Stream::Err, "Merge raw frames taken with small shifts into one full-color linear DNG"},
        {{"--version"}, 0, Stream::Out, QUIRN_VERSION},
        {{"-V"}, 0, Stream::Out, QUIRN_VERSION},
        {{"--help"}, 0, Stream::Out, "Show what Quirn reads from raw files"},
        {{"-h"}, 0, Stream::Out, "mergemono"},
        {{"merge", "--help"}, 0, Stream::Out, "2 doubles width and height"},
        {{"mono", "-h"}, 0, Stream::Out, "Darkens reds and skin, lightens sky"},
        {{"help", "mergemono"}, 0, Stream::Out, "Do not keep the color DNG"},
        {{"help"}, 0, Stream::Out, "Turn a merged color DNG into a monochrome one"},
        // Paths missing.
        {{"merge"}, 2, Stream::Err, "Usage: quirn merge"},
        {{"info"}, 2, Stream::Err, "Usage: quirn info"},
        {{"mono"}, 2, Stream::Err, "Usage: quirn mono"},
        {{"mergemono"}, 2, Stream::Err, "Usage: quirn mergemono"},
        {{"mono", dng, dng}, 2, Stream::Err, usage},
        // Scale.
        {{"merge", "--scale", "2", raw1, raw2}, 1, Stream::Err, accepted},
        {{"merge", "-s", "1", raw1, raw2}, 1, Stream::Err, accepted},
        {{"merge", "--scale", "3", raw1}, 2, Stream::Err, "--scale"},
        {{"merge", "--scale", "0", raw1}, 2, Stream::Err, "--scale"},
        {{"merge", "--scale", "two", raw1}, 2, Stream::Err, "--scale"},
        {{"mergemono", "-s", "1.5", raw1}, 2, Stream::Err, "--scale"},
        // Threads.
        {{"merge", "--threads", "0", raw1, raw2}, 1, Stream::Err, accepted},
        {{"merge", "-t", "+4", raw1, raw2}, 1, Stream::Err, accepted},
        {{"merge", "--threads", "-1", raw1}, 2, Stream::Err, "--threads"},
        {{"merge", "--threads", "2.5", raw1}, 2, Stream::Err, "--threads"},
        {{"merge", "--threads", "18446744073709551616", raw1}, 2, Stream::Err, "--threads"},
        {{"mergemono", "-t", " 2", raw1}, 2, Stream::Err, "--threads"},
        // Filters and mixes.
        {{"mono", dng, "--filter", "red,green", "--filter", "red"}, 1, Stream::Err, accepted},
        {{"mono", dng, "--filter", "Red"}, 2, Stream::Err, "Red"},
        {{"mono", dng, "--filter", "red,"}, 2, Stream::Err, "--filter"},
        {{"mono", dng, "--mix", "-0.2,0.6,0.6"}, 1, Stream::Err, accepted},
        {{"mergemono", raw1, "--mix", "-0.2,0.6,0.6"}, 1, Stream::Err, accepted},
        {{"mono", dng, "--mix", "1,-1,0"}, 2, Stream::Err,
         "the three shares must add up to more than zero"},
        {{"mono", dng, "--mix", "0.6,0.4"}, 2, Stream::Err,
         "give three numbers for red, green and blue, such as 0.6,0.4,0"},
        {{"mono", dng, "--sheet", "--filter", "red"}, 2, Stream::Err, "--sheet"},
        {{"mono", dng, "--filter", "red", "--sheet"}, 2, Stream::Err, "--sheet"},
        {{"mono", dng, "--sheet", "--mix", "1,1,0"}, 1, Stream::Err, accepted},
        // Options given twice: only --filter may be.
        {{"merge", "-o", "a.dng", "--out", "b.dng", raw1}, 2, Stream::Err, "--out"},
        {{"mono", dng, "-o", "a.dng", "-o", "a.dng"}, 2, Stream::Err, "--out"},
        {{"merge", "-f", "--force", raw1}, 2, Stream::Err, "--force"},
        {{"mono", dng, "--mix", "1,1,0", "--mix", "1,1,0"}, 2, Stream::Err, "--mix"},
        {{"merge", "--force=yes", raw1}, 2, Stream::Err, "--force"},
        // Mistyped names get a suggestion.
        {{"mrge", raw1}, 2, Stream::Err, "did you mean 'merge'?"},
        {{"mergmono", raw1}, 2, Stream::Err, "did you mean 'mergemono'?"},
        {{"inof", raw1}, 2, Stream::Err, "did you mean 'info'?"},
        {{"help", "mnoo"}, 2, Stream::Err, "did you mean 'mono'?"},
        {{"merge", "--outt", "x.dng", raw1}, 2, Stream::Err, "did you mean '--out'?"},
        {{"merge", "--keep-nosie", raw1}, 2, Stream::Err, "did you mean '--keep-noise'?"},
        {{"mono", dng, "--fliter", "red"}, 2, Stream::Err, "did you mean '--filter'?"},
        {{"mergemono", raw1, "--mono-onyl"}, 2, Stream::Err, "did you mean '--mono-only'?"},
        {{"--verison"}, 2, Stream::Err, "did you mean '--version'?"},
        {{"frobnicate"}, 2, Stream::Err, "frobnicate"},
        {{"merge", "--sheet", raw1}, 2, Stream::Err, "--sheet"},
        // Accepted command lines of every command reach it.
        {{"merge", raw1, raw2}, 1, Stream::Err, accepted},
        {{"info", raw1}, 1, Stream::Err, accepted},
        {{"mono", dng}, 1, Stream::Err, accepted},
        {{"mergemono", raw1, raw2, "--mono-only", "--keep-fringes", "--keep-noise"}, 1,
         Stream::Err, accepted},
    };
    for (const auto& c : cases) {
        // Adds the command line to every failure reported in this pass, since all rows share the
        // same checks.
        SCOPED_TRACE("quirn " + joined(c.args));
        Outcome r = run_quirn(c.args);
        // Both streams are printed on a mismatch, because a wrong status often means the text went
        // to the stream the row did not expect.
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // Both names refer to strings inside r, so r has to stay alive and unchanged for the rest
        // of the pass.
        const std::string& shown = c.stream == Stream::Out ? r.out : r.err;
        const std::string& quiet = c.stream == Stream::Out ? r.err : r.out;
        EXPECT_NE(shown.find(c.text), std::string::npos) << shown;
        if (c.status != 1) {
            EXPECT_EQ(quiet, "");
        }
        // The bare program name also ends with 2, but it prints the general help without an error
        // line, so it is left out here.
        if (c.status == 2 && !c.args.empty()) {
            // Searching backwards from position 0 can only match at position 0, so this tests that
            // the text begins with "error: ".
            EXPECT_EQ(shown.rfind("error: ", 0), 0u) << shown;
            EXPECT_NE(shown.find(usage), std::string::npos) << shown;
        }
        if (c.status == 1) {
            // One error line from the command, no parser output.
            EXPECT_EQ(shown.rfind("error: ", 0), 0u) << shown;
            // A refusal always prints the usage, so its absence shows that the error came from the
            // command and not from the parser.
            EXPECT_EQ(shown.find(usage), std::string::npos) << shown;
            EXPECT_EQ(shown.find("did you mean"), std::string::npos) << shown;
        }
    }
}

// Compares the whole output, where the table only looks for the version somewhere in it. The macro
// has to be a string literal, as it is joined with its neighbours at compile time.
TEST(QuirnBinary, VersionLine) {
    Outcome r = run_quirn({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "quirn " QUIRN_VERSION "\n");
}

// The counterpart of the suggestion rows in the table: an unknown command or option that resembles
// no real name is refused without a guess.
TEST(QuirnBinary, NoSuggestionForFarNames) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"frobnicate"}, {"merge", "--xyz", raw1}}) {
        Outcome r = run_quirn(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.find("did you mean"), std::string::npos) << r.err;
    }
}

// The two runs differ in status and stream but not in text. Comparing the complete strings means a
// heading or line added to only one of them fails.
TEST(QuirnBinary, BareNameShowsTheSameHelpAsHelp) {
    Outcome bare = run_quirn({});
    Outcome help = run_quirn({"--help"});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_EQ(bare.err, help.out);
}

// The help of each command shows every name, value name and text of its arguments.
TEST(QuirnBinary, HelpTexts) {
    // This and the next three texts are shared by the help of more than one command. Each is
    // searched for as one unbroken piece, so help output that wrapped a line inside it would fail.
    const std::string inputs =
        "A folder of raw files, or the files themselves. The first is the reference";
    const std::string keep_noise =
        "Leave the noise as the merge finds it, instead of reducing it where there is no detail";
    const std::string filter =
        "Filter in front of the lens; several, separated by commas, give one file each "
        "[default: neutral]";
    const std::string mix = "Your own mix of red, green and blue, such as 0.6,0.5,-0.1";
    // The spaces are part of the check. Each name is padded to nine characters, "neutral" with two
    // spaces and "red" with six, so a filter with a longer name that moves the column means
    // changing all six.
    const std::vector<std::string> filter_values{
        "neutral  Brightness about as the eye sees it", "yellow   Darkens blue sky a little",
        "orange   Darkens blue sky clearly",            "red      Darkens blue sky and greens strongly",
        "green    Lightens foliage",                    "blue     Darkens reds and skin, lightens sky"};
    // The texts of a row are looked up independently of each other, so their order here proves
    // nothing; HelpOrder covers that.
    struct HelpCase {
        std::vector<std::string> args;
        std::vector<std::string> texts;
    };
    // Not const, because the loop below adds the filter lines to two kinds of row.
    std::vector<HelpCase> cases{
        {{"--help"},
         {"Merge raw frames taken with small shifts into one full-color linear DNG", "-V,--version",
          "merge", "Merge the frames of one scene into a linear DNG", "mono",
          "Turn a merged color DNG into a monochrome one, with a filter of your choice",
          "mergemono", "Merge the frames of one scene and write a color and a monochrome DNG",
          "info", "Show what Quirn reads from raw files, and whether it supports them"}},
        {{"merge", "--help"},
         {"Merge the frames of one scene into a linear DNG", "INPUTS", inputs, "-o,--out OUT",
          "File to write [default: <first frame>_quirn.dng in the current folder]",
          "-s,--scale SCALE", "2 doubles width and height", "[default: 1]", "--keep-noise",
          keep_noise, "-t,--threads THREADS", "Processor threads to use [default: all]",
          "-f,--force", "Replace the output file if it exists"}},
        {{"mono", "--help"},
         {"INPUT", "A color DNG that Quirn merged", "-o,--out OUT",
          "File to write [default: <input>_<filter>.dng in the current folder]", "--filter FILTER",
          filter, "--mix MIX", mix, "--keep-fringes", "Do not line up the colors first", "--sheet",
          "Only write a JPEG that shows the picture under every filter", "-f,--force",
          "Replace output files that exist"}},
        {{"mergemono", "--help"},
         {"Merge the frames of one scene and write a color and a monochrome DNG", "INPUTS", inputs,
          "-o,--out OUT", "Folder to write to [default: the current one]", "--filter FILTER",
          filter, "--mix MIX", mix, "--keep-fringes", "--mono-only", "Do not keep the color DNG",
          "-s,--scale SCALE", "2 doubles width and height", "--keep-noise", keep_noise,
          "-t,--threads THREADS", "Processor threads to use [default: all]", "-f,--force",
          "Replace output files that exist"}},
        {{"info", "--help"},
         {"Show what Quirn reads from raw files, and whether it supports them", "INPUTS"}},
    };
    // The commands that make a monochrome picture must also list every filter value. Reading
    // args[0] relies on every row having at least one argument.
    for (auto& c : cases) {
        if (c.args[0] == "mono" || c.args[0] == "mergemono")
            c.texts.insert(c.texts.end(), filter_values.begin(), filter_values.end());
    }
    for (const auto& c : cases) {
        SCOPED_TRACE("quirn " + joined(c.args));
        Outcome r = run_quirn(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // EXPECT rather than ASSERT, so one run reports every missing text and not just the first.
        for (const auto& t : c.texts) EXPECT_NE(r.out.find(t), std::string::npos) << t;
    }
}

// The help lists the arguments in the order they are added.
TEST(QuirnBinary, HelpOrder) {
    struct OrderCase {
        std::string command;
        std::vector<std::string> names;
    };
    // The names are listed without short forms and value names, and in the order expected on
    // screen. A new option has to be put in at its place here; one that is merely missing from the
    // list is not noticed.
    const std::vector<OrderCase> cases{
        {"merge", {"INPUTS", "--out", "--scale", "--keep-noise", "--threads", "--force"}},
        {"mono", {"INPUT", "--out", "--filter", "--mix", "--keep-fringes", "--sheet", "--force"}},
        {"mergemono",
         {"INPUTS", "--out", "--filter", "--mix", "--keep-fringes", "--mono-only", "--scale",
          "--keep-noise", "--threads", "--force"}},
    };
    for (const auto& c : cases) {
        Outcome r = run_quirn({c.command, "--help"});
        // The search starts at this heading because the usage line above it already names the
        // positionals.
        size_t at = r.out.find("Positionals:");
        ASSERT_NE(at, std::string::npos) << r.out;
        for (const auto& n : c.names) {
            // An option without a short form follows two spaces, while one with a short form
            // follows a comma, as in "-s,--scale". For "--scale" the first search finds nothing
            // and the second one, for ",--scale", hits.
            size_t next = r.out.find("  " + n, at);
            if (next == std::string::npos) next = r.out.find("," + n, at);
            ASSERT_NE(next, std::string::npos) << c.command << " " << n;
            // The next search begins at this hit, so a name that stands earlier in the help than
            // its predecessor is not found and the assertion above fails. The names within a list
            // must differ for this to work.
            at = next;
        }
    }
}

// In-process parsing.

ParseOutcome parse(std::vector<std::string> args) {
    // The parser expects the program name first, as in argv. The list was taken by value, so the
    // caller's copy stays as it was and can be used again for messages.
    args.insert(args.begin(), "quirn");
    return parse_command_line(args);
}

// Parses a line that must be accepted as command T and returns its record. It uses EXPECT because
// the ASSERT macros return without a value and so do not compile in a function that returns one.
// On failure the caller gets a default T and carries on, with the failure already recorded.
template <class T>
T parsed(const std::vector<std::string>& args) {
    ParseOutcome o = parse(args);
    EXPECT_TRUE(o.cli.has_value()) << joined(args) << "\n" << o.err;
    // Without this return the next line would read through an empty optional.
    if (!o.cli) return T{};
    EXPECT_TRUE(std::holds_alternative<T>(o.cli->command)) << joined(args);
    // std::get throws when the variant holds another command, which would end the test with an
    // exception instead of the message above.
    if (!std::holds_alternative<T>(o.cli->command)) return T{};
    return std::get<T>(o.cli->command);
}

// Checks the form shared by all refusals: no record, status 2, usage on the error text and nothing
// on the output text. It does not check the reason, so tests that care about the message parse the
// line again.
void expect_refused(const std::vector<std::string>& args) {
    ParseOutcome o = parse(args);
    EXPECT_FALSE(o.cli.has_value()) << joined(args);
    EXPECT_EQ(o.status, 2) << joined(args);
    EXPECT_NE(o.err.find("Usage: quirn"), std::string::npos) << joined(args);
    EXPECT_EQ(o.out, "");
}

using Paths = std::vector<fs::path>;

TEST(ParseCommandLine, MergeDefaults) {
    auto m = parsed<Merge>({"merge", "b.CR2", "a.CR2"});
    // The order typed is kept and not sorted. It matters because the help declares the first frame
    // to be the reference.
    EXPECT_EQ(m.inputs, (Paths{"b.CR2", "a.CR2"}));
    EXPECT_FALSE(m.out.has_value());
    EXPECT_EQ(m.scale, 1);
    EXPECT_FALSE(m.keep_noise);
    // Left absent and not set to a number, so that a typed 0 can still be told from no option at
    // all.
    EXPECT_FALSE(m.threads.has_value());
    EXPECT_FALSE(m.force);
}

TEST(ParseCommandLine, MergeEveryOption) {
    auto m = parsed<Merge>({"merge", "-o", "x.dng", "dir", "-s", "2", "--keep-noise", "-t", "0",
                            "-f", "c.NEF"});
    // The two paths stand before and after options, and are still collected into one list in
    // order.
    EXPECT_EQ(m.inputs, (Paths{"dir", "c.NEF"}));
    EXPECT_EQ(m.out, fs::path("x.dng"));
    EXPECT_EQ(m.scale, 2);
    EXPECT_TRUE(m.keep_noise);
    // ASSERT, because the next line reads the value and must not run when there is none.
    ASSERT_TRUE(m.threads.has_value());
    EXPECT_EQ(*m.threads, 0u);
    EXPECT_TRUE(m.force);

    // The same options in their long form with an equals sign, where the value is part of the same
    // argument.
    auto l = parsed<Merge>({"merge", "--out=y.dng", "--scale=1", "--threads=12", "--force", "a"});
    EXPECT_EQ(l.out, fs::path("y.dng"));
    EXPECT_EQ(l.scale, 1);
    EXPECT_EQ(l.threads, std::optional<std::size_t>(12));
}

TEST(ParseCommandLine, PathsAreTakenAsTyped) {
    // After "--" everything is a path, so a name that begins with a dash is not read as options.
    auto m = parsed<Merge>({"merge", "--", "-dash.CR2", "white space/ä.CR2", "x"});
    EXPECT_EQ(m.inputs, (Paths{"-dash.CR2", "white space/ä.CR2", "x"}));
    auto o = parsed<Merge>({"merge", "-o", "", "a"});
    EXPECT_EQ(o.out, fs::path(""));  // present, though empty
}

TEST(ParseCommandLine, Threads) {
    struct Case {
        const char* text;
        std::optional<std::size_t> value;  // absent: refused
    };
    // The accepted rows are plain decimal digits with an optional plus sign. 18446744073709551615
    // is 2^64 - 1, the largest 64-bit size; one more must be refused and not wrap round to 0. "-0"
    // is refused for its sign although its value would fit.
    const std::vector<Case> cases{
        {"0", 0},
        {"1", 1},
        {"+8", 8},
        {"007", 7},
        {"18446744073709551615", std::size_t(18446744073709551615ull)},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"2.5", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 2", std::nullopt},
        {"2 ", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"four", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> args{"merge", "--threads", c.text, "a"};
        // Asks whether a value is present, not whether it is nonzero, so the row "0" takes the
        // accepting branch.
        if (c.value) {
            auto m = parsed<Merge>(args);
            EXPECT_EQ(m.threads, c.value);
            // The same text goes through the other command that has this option, so the two cannot
            // drift apart in what they accept.
            auto mm = parsed<Mergemono>({"mergemono", "-t", c.text, "a"});
            EXPECT_EQ(mm.threads, c.value);
        } else {
            expect_refused(args);
            expect_refused({"mergemono", "-t", c.text, "a"});
        }
    }
}

TEST(ParseCommandLine, Scale) {
    struct Case {
        const char* text;
        // 0 can serve as the mark for a refusal because it is not a valid scale itself.
        int value;  // 0: refused
    };
    // 258 is 256 + 2, so it would pass as 2 if the number were cut down to eight bits before the
    // range check.
    const std::vector<Case> cases{{"1", 1}, {"2", 2}, {"+2", 2}, {"0", 0},  {"3", 0},
                                  {"-1", 0}, {"1.0", 0}, {"two", 0}, {"", 0}, {"258", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.value) {
            EXPECT_EQ(parsed<Merge>({"merge", "-s", c.text, "a"}).scale, c.value);
            EXPECT_EQ(parsed<Mergemono>({"mergemono", "--scale", c.text, "a"}).scale, c.value);
        } else {
            expect_refused({"merge", "-s", c.text, "a"});
            expect_refused({"mergemono", "--scale", c.text, "a"});
        }
    }
}

TEST(ParseCommandLine, FiltersCollectInOrder) {
    auto m = parsed<Mono>({"mono", "a.dng", "--filter", "red,green", "--filter", "red"});
    // Red is listed twice on purpose: repeated options add to the list, and duplicates are neither
    // removed nor sorted.
    EXPECT_EQ(m.look.filter, (std::vector<Filter>{Filter::Red, Filter::Green, Filter::Red}));
    auto all = parsed<Mergemono>(
        {"mergemono", "x", "--filter=blue,green,red,orange,yellow,neutral"});
    EXPECT_EQ(all.look.filter, (std::vector<Filter>{Filter::Blue, Filter::Green, Filter::Red,
                                                    Filter::Orange, Filter::Yellow,
                                                    Filter::Neutral}));
    // The help names neutral as the default, but the parser leaves the list empty, so code that
    // uses the record has to handle an empty list.
    EXPECT_TRUE(parsed<Mono>({"mono", "a.dng"}).look.filter.empty());
    // Names are case-sensitive, and an empty part before, between or after commas refuses the
    // whole option instead of being skipped.
    for (const char* bad : {"Red", "RED", "red,", ",red", "red,,green", "", "red green", "mix"})
        expect_refused({"mono", "a.dng", "--filter", bad});
    // One value per occurrence: a second word is a second positional.
    expect_refused({"mono", "a.dng", "--filter", "red", "green"});
}

TEST(ParseCommandLine, Mix) {
    // The value begins with a dash and must still be taken as the value of --mix, not as another
    // option.
    auto m = parsed<Mono>({"mono", "a.dng", "--mix", "-0.2,0.6,0.6"});
    ASSERT_TRUE(m.look.mix.has_value());
    // The label holds each share in percent of the sum. Here the sum is -0.2 + 0.6 + 0.6 = 1,
    // which gives -20, 60 and 60.
    EXPECT_EQ(m.look.mix->label, "mix_-20_60_60");
    EXPECT_NEAR(m.look.mix->weights[0], -0.2f, 1e-6);
    EXPECT_NEAR(m.look.mix->weights[1], 0.6f, 1e-6);
    EXPECT_NEAR(m.look.mix->weights[2], 0.6f, 1e-6);
    auto eq = parsed<Mergemono>({"mergemono", "a", "--mix=3,1,0"});
    ASSERT_TRUE(eq.look.mix.has_value());
    // Shares need not add up to 1: 3, 1 and 0 have the sum 4, so they become 75, 25 and 0 percent.
    EXPECT_EQ(eq.look.mix->label, "mix_75_25_0");
    EXPECT_FALSE(parsed<Mono>({"mono", "a.dng"}).look.mix.has_value());
    // The parser's message carries parse_mix's own.
    ParseOutcome o = parse({"mono", "a.dng", "--mix", "0.6;0.4;0"});
    EXPECT_NE(o.err.find("give three numbers for red, green and blue, such as 0.6,0.4,0"),
              std::string::npos);
    expect_refused({"mono", "a.dng", "--mix"});
}

TEST(ParseCommandLine, MonoFields) {
    auto m = parsed<Mono>({"mono", "in.dng"});
    EXPECT_EQ(m.input, fs::path("in.dng"));
    EXPECT_FALSE(m.out.has_value());
    EXPECT_FALSE(m.sheet);
    EXPECT_FALSE(m.force);
    EXPECT_FALSE(m.look.keep_fringes);

    // --sheet goes together with --mix, whereas --sheet with --filter is refused further down. The
    // input also stands between options here.
    auto s = parsed<Mono>({"mono", "--sheet", "--mix", "1,1,0", "in.dng", "-o", "s.jpg", "-f",
                           "--keep-fringes"});
    EXPECT_EQ(s.input, fs::path("in.dng"));
    EXPECT_EQ(s.out, fs::path("s.jpg"));
    EXPECT_TRUE(s.sheet);
    EXPECT_TRUE(s.force);
    EXPECT_TRUE(s.look.keep_fringes);
    EXPECT_TRUE(s.look.mix.has_value());
    EXPECT_TRUE(s.look.filter.empty());

    expect_refused({"mono", "in.dng", "--sheet", "--filter", "red"});
    // Unlike merge, this command takes exactly one input, so a second path is an error and not a
    // further picture.
    expect_refused({"mono", "in.dng", "other.dng"});
    expect_refused({"mono", "in.dng", "--mono-only"});
}

TEST(ParseCommandLine, MergemonoFields) {
    auto d = parsed<Mergemono>({"mergemono", "a", "b"});
    EXPECT_EQ(d.inputs, (Paths{"a", "b"}));
    EXPECT_FALSE(d.out.has_value());
    EXPECT_TRUE(d.look.filter.empty());
    EXPECT_FALSE(d.look.mix.has_value());
    EXPECT_FALSE(d.look.keep_fringes);
    EXPECT_FALSE(d.mono_only);
    EXPECT_EQ(d.scale, 1);
    EXPECT_FALSE(d.keep_noise);
    EXPECT_FALSE(d.threads.has_value());
    EXPECT_FALSE(d.force);

    // Sets every option at once, with a filter and a mix together, which is allowed. The last path
    // follows a flag and must still join the inputs.
    auto m = parsed<Mergemono>({"mergemono", "a", "-o", "outdir", "--filter", "green", "--mix",
                                "0.6,0.4,0", "--keep-fringes", "--mono-only", "-s", "2",
                                "--keep-noise", "-t", "3", "-f", "b"});
    EXPECT_EQ(m.inputs, (Paths{"a", "b"}));
    EXPECT_EQ(m.out, fs::path("outdir"));
    EXPECT_EQ(m.look.filter, std::vector<Filter>{Filter::Green});
    ASSERT_TRUE(m.look.mix.has_value());
    EXPECT_EQ(m.look.mix->label, "mix_60_40_0");
    EXPECT_TRUE(m.look.keep_fringes);
    EXPECT_TRUE(m.mono_only);
    EXPECT_EQ(m.scale, 2);
    EXPECT_TRUE(m.keep_noise);
    EXPECT_EQ(m.threads, std::optional<std::size_t>(3));
    EXPECT_TRUE(m.force);

    // The sheet belongs to mono alone, as --mono-only belongs to mergemono.
    expect_refused({"mergemono", "a", "--sheet"});
}

TEST(ParseCommandLine, Info) {
    EXPECT_EQ(parsed<Info>({"info", "x.CR2", "dir", "a.NEF"}).inputs,
              (Paths{"x.CR2", "dir", "a.NEF"}));
    // At least one path is required, and the command has no output option.
    expect_refused({"info"});
    expect_refused({"info", "-o", "x", "a"});
}

TEST(ParseCommandLine, OptionsGivenTwice) {
    // Repeating an option is refused even when both values agree, and the short and long forms
    // count as the same option, as in "-s 1 --scale 1".
    const std::vector<std::vector<std::string>> twice{
        {"merge", "-o", "a", "-o", "b", "x"},
        {"merge", "-s", "1", "--scale", "1", "x"},
        {"merge", "-t", "1", "-t", "1", "x"},
        {"merge", "--keep-noise", "--keep-noise", "x"},
        {"merge", "-f", "-f", "x"},
        {"mono", "a", "--out", "a", "--out", "b"},
        {"mono", "a", "--sheet", "--sheet"},
        {"mono", "a", "--keep-fringes", "--keep-fringes"},
        {"mergemono", "a", "--mono-only", "--mono-only"},
        {"mergemono", "a", "--mix", "1,0,0", "--mix", "0,1,0"},
    };
    for (const auto& args : twice) {
        expect_refused(args);
        // Parsed a second time because expect_refused does not hand back its outcome, and the
        // message is needed here.
        ParseOutcome o = parse(args);
        EXPECT_NE(o.err.find("more than once"), std::string::npos) << o.err;
    }
}

TEST(ParseCommandLine, FlagsTakeNoValue) {
    // Even "--force=false" is refused: a flag can only be given or left out, not switched off.
    for (const char* f : {"--force=true", "--keep-noise=1", "--force=false"})
        expect_refused({"merge", f, "a"});
    expect_refused({"mono", "a", "--sheet=no"});
}

TEST(ParseCommandLine, HelpAndVersionEndInTheParser) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    const std::vector<Case> cases{
        {{"--help"}, "Usage: quirn [OPTIONS] SUBCOMMAND"},
        {{"merge", "-h"}, "Usage: quirn merge [OPTIONS] INPUTS"},
        {{"merge", "a", "--help"}, "Usage: quirn merge"},
        {{"mono", "--help"}, "Usage: quirn mono [OPTIONS] INPUT"},
        {{"help", "info"}, "Usage: quirn info"},
        {{"--version"}, "quirn " QUIRN_VERSION "\n"},
    };
    for (const auto& c : cases) {
        ParseOutcome o = parse(c.args);
        // Help and version give no record although the status is 0, so callers must not take a
        // missing record for an error.
        EXPECT_FALSE(o.cli.has_value()) << joined(c.args);
        EXPECT_EQ(o.status, 0);
        EXPECT_NE(o.out.find(c.text), std::string::npos) << o.out;
        EXPECT_EQ(o.err, "");
    }
    ParseOutcome bare = parse({});
    EXPECT_FALSE(bare.cli.has_value());
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_NE(bare.err.find("Usage: quirn"), std::string::npos);
}

TEST(ParseCommandLine, Suggestions) {
    struct Case {
        std::vector<std::string> args;
        std::string suggestion;  // empty: none
    };
    // The misspellings cover swapped, missing, extra and wrong letters. "--thread=2" shows that
    // the part after the equals sign does not spoil the match, and "mon" has to lead to mono, not
    // to mergemono.
    const std::vector<Case> cases{
        {{"mrge", "a"}, "merge"},
        {{"meger", "a"}, "merge"},
        {{"mon", "a"}, "mono"},
        {{"mergemon", "a"}, "mergemono"},
        {{"ifno", "a"}, "info"},
        {{"hlep"}, "help"},
        {{"merge", "--scael", "2", "a"}, "--scale"},
        {{"merge", "--thread=2", "a"}, "--threads"},
        {{"merge", "--forse", "a"}, "--force"},
        {{"mono", "a", "--keep-fringe"}, "--keep-fringes"},
        {{"mono", "a", "--shet"}, "--sheet"},
        {{"mergemono", "a", "--mono_only"}, "--mono-only"},
        {{"--hepl"}, "--help"},
        {{"zzzz", "a"}, ""},
        {{"merge", "--zzzzzz", "a"}, ""},
        {{"merge", "-x", "a"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        expect_refused(c.args);
        ParseOutcome o = parse(c.args);
        // The quotes and question mark in the other branch pin the whole name, so a suggestion of
        // 'mergemono' does not pass for 'merge'.
        if (c.suggestion.empty())
            EXPECT_EQ(o.err.find("did you mean"), std::string::npos) << o.err;
        else
            EXPECT_NE(o.err.find("did you mean '" + c.suggestion + "'?"), std::string::npos)
                << o.err;
    }
}

// Checks the exit status through the entry function in this process. Here the program name has to
// be written out, since the parse helper that adds it is not used.
TEST(RunMain, StatusOfEachEnd) {
    EXPECT_EQ(run_main(std::vector<std::string>{"quirn", "--version"}), 0);
    EXPECT_EQ(run_main(std::vector<std::string>{"quirn", "merge", "--help"}), 0);
    EXPECT_EQ(run_main(std::vector<std::string>{"quirn"}), 2);
    EXPECT_EQ(run_main(std::vector<std::string>{"quirn", "merge", "-s", "3", "a"}), 2);
    // A command that fails on a file that does not exist.
    EXPECT_EQ(run_main(std::vector<std::string>{"quirn", "mono", dng}), 1);
    // Two frames, so that the failure comes from missing files in a command line the parser
    // accepts.
    EXPECT_EQ(run_main(std::vector<std::string>{"quirn", "merge", raw1, raw2}), 1);
}

}  // namespace
}  // namespace quirn
