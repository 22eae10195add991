// make-burst: writes a synthetic burst of CFA DNG frames with its ground truth.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/os.hpp"
#include "burst.hpp"

namespace {

using namespace quirn;
using namespace quirn::burst;

// Turns a command line into a BurstSpec and has it written as a burst. main() binds the options to
// an Options value and lets CLI11 check simple ranges; run() then checks what depends on several
// options together. It settles the scene and frame size first, because the motions need the width,
// then builds the frame list, and only then applies the options that address frames by index.
// Nothing in the output folder is touched until the whole command has been accepted.
Result<std::vector<double>> parse_numbers(const std::string& text, const char* what) {
    std::vector<double> out;
    size_t at = 0;
    // The test is <= so that an empty item after a last comma is still seen: "2,5" gives 2 and 5
    // and ends with at = 4, while "2," reaches an empty item, which stod refuses. Empty text fails
    // the same way.
    while (at <= text.size()) {
        const size_t end = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, end - at);
        try {
            size_t used = 0;
            out.push_back(std::stod(item, &used));
            // stod stops at the first character it cannot use, so "2x" would pass as 2 without
            // this. The throw joins the handler for stod's own errors.
            if (used != item.size()) throw std::invalid_argument(item);
        } catch (const std::exception&) {
            return Error(fmt::format("{} must be numbers separated by commas, not {}", what, text));
        }
        at = end + 1;
    }
    return out;
}

// The raw option values, with the defaults shown in the help. Empty strings mean "not given".
// Sensor defaults are taken from Sensor itself, so the two cannot drift apart.
struct Options {
    std::string out = "burst";
    std::string scene = "chart";
    std::string size;
    std::string motion = "handheld";
    size_t frames = 8;
    bool other = false;
    uint64_t seed = 1;
    double shot = Sensor{}.shot;
    double read = Sensor{}.read;
    bool clean = false;
    unsigned black = Sensor{}.black;
    unsigned white = Sensor{}.white;
    std::string cfa = "RGGB";
    std::string gains;
    std::string gradient;
    size_t subsamples = Sensor{}.subsamples;
    double level = 0.8;
    std::string truth;
    std::string moving;
    std::string moving_frames = "2,5";
    std::string fringe;
    bool force = false;
};

// The two flags tell whether the user typed the option, which the values alone cannot show:
// --frames 8 equals the default but still clashes with --motion pixel-shift.
Status run(const Options& o, bool size_given, bool frames_given) {
    BurstSpec spec;
    // An alias: whatever is set through s lands in the spec.
    Sensor& s = spec.sensor;
    spec.seed = o.seed;

    // The scene and, with it, the frame size.
    std::unique_ptr<Scene> scene;
    std::string photo_path;
    for (const KnownPhoto& p : known_photos())
        if (o.scene == p.name) photo_path = std::string(p.path);
    // A name that is neither a known photo nor a built-in scene is taken as a path, so a mistyped
    // scene name ends as a file that cannot be read.
    const bool is_file = photo_path.empty() && o.scene != "chart" && o.scene != "other";
    if (is_file) photo_path = o.scene;
    if (!photo_path.empty()) {
        if (size_given) return Error("a photo is rendered at its own size: leave out --size");
        const std::string name = is_file ? std::filesystem::path(photo_path).stem().string() : o.scene;
        QUIRN_TRY(auto photo, photo_scene(photo_path, name, o.level));
        s.width = photo->width();
        s.height = photo->height();
        // Photos have truth at scale 1 only; --truth further down may replace this list but
        // refuses 2 for them.
        spec.truth_scales = {1};
        scene = std::move(photo);
    } else {
        unsigned long w = 2048, h = 1536;
        if (size_given) {
            char x = 0;
            int used = 0;
            // %n is not counted in the 3 results. It stores how many characters were used, which
            // exposes trailing text: "640x480px" converts three items but uses 7 of 9 characters.
            if (std::sscanf(o.size.c_str(), "%lu%c%lu%n", &w, &x, &h, &used) != 3 || x != 'x' ||
                static_cast<size_t>(used) != o.size.size())
                return Error(fmt::format("--size must be WIDTHxHEIGHT, not {}", o.size));
        }
        s.width = w;
        s.height = h;
        scene = o.scene == "chart" ? chart_scene(w, h) : other_scene(o.seed + 1);
    }

    QUIRN_TRY(s.cfa, parse_cfa(o.cfa));
    // Checked while still unsigned, since the casts below would wrap: 65536 would become 0.
    if (o.black > 65535 || o.white > 65535) return Error("levels must fit in 16 bits");
    s.black = static_cast<uint16_t>(o.black);
    s.white = static_cast<uint16_t>(o.white);
    s.shot = o.shot;
    s.read = o.read;
    s.noise = !o.clean;
    s.subsamples = o.subsamples;

    // Motions.
    std::vector<Motion> motions;
    if (o.motion == "pixel-shift" || o.motion == "half-step") {
        // These patterns have a fixed length, so a frame count is refused rather than ignored.
        if (frames_given) return Error(fmt::format("--motion {} has 4 frames: leave out --frames", o.motion));
        motions = o.motion == "pixel-shift" ? pixel_shift_motions() : half_step_motions();
    } else if (o.motion == "handheld") {
        // Depends on s.width, so the scene block above has to run first.
        motions = handheld_motions(o.frames, o.seed, s.width);
    } else if (o.motion == "still") {
        motions.assign(o.frames, Motion{});
    } else {
        return Error(fmt::format("unknown motion {} (pixel-shift, half-step, handheld, still)", o.motion));
    }
    if (motions.empty()) return Error("a burst needs at least one frame");
    // Frame 0 is the reference; the index based options below rely on this order.
    for (const Motion& m : motions) spec.frames.push_back(FrameSpec{m});
    std::unique_ptr<Scene> unrelated;
    if (o.other) {
        // The offset differs from the + 1 used for --scene other, so the extra frame does not get
        // the same texture as the main scene.
        unrelated = other_scene(o.seed + 1000);
        FrameSpec f{translation(0.5, -0.5)};
        f.other_scene = true;
        // Added last, so the indices of the real frames stay unchanged. It counts as a frame for
        // --gains and --gradient.
        spec.frames.push_back(f);
    }

    if (!o.gains.empty()) {
        QUIRN_TRY(auto gains, parse_numbers(o.gains, "--gains"));
        // Fewer gains than frames are fine; the remaining frames keep their default.
        if (gains.size() > spec.frames.size())
            return Error(fmt::format("{} gains for {} frames", gains.size(), spec.frames.size()));
        for (size_t k = 0; k < gains.size(); ++k) {
            // Written as a negated comparison so that NaN, which stod accepts, is refused too.
            if (!(gains[k] > 0)) return Error("gains must be above 0");
            spec.frames[k].gain = gains[k];
        }
    }
    if (!o.gradient.empty()) {
        QUIRN_TRY(auto g, parse_numbers(o.gradient, "--gradient"));
        if (g.size() != 2) return Error("--gradient takes two numbers: GX,GY");
        // Starts at 1: the reference keeps its even light.
        for (size_t k = 1; k < spec.frames.size(); ++k) {
            spec.frames[k].gradient_x = g[0];
            spec.frames[k].gradient_y = g[1];
        }
    }

    if (!o.moving.empty()) {
        QUIRN_TRY(auto v, parse_numbers(o.moving, "--moving"));
        if (v.size() != 6) return Error("--moving takes six numbers: X,Y,WIDTH,HEIGHT,DX,DY");
        if (!(v[2] > 0) || !(v[3] > 0)) return Error("the moving object needs a width and a height above 0");
        spec.object = MovingObject{v[0], v[1], v[2], v[3], v[4], v[5]};
        // Read only together with --moving. The default "2,5" needs at least six frames, so a
        // four-frame motion such as pixel-shift has to name its own frames, for example 1,3.
        QUIRN_TRY(auto which, parse_numbers(o.moving_frames, "--moving-frames"));
        for (double k : which) {
            // The order matters: the index is used only after k is known to be whole and in range.
            // NaN fails the first test and infinity the range test. The unrelated frame has no
            // patch to move and is refused.
            if (k != std::floor(k) || k < 1 || k >= static_cast<double>(spec.frames.size()) ||
                spec.frames[static_cast<size_t>(k)].other_scene)
                return Error(fmt::format("--moving-frames: there is no frame {} to move the object in (1 to {})", k,
                                         motions.size() - 1));
            spec.frames[static_cast<size_t>(k)].moves_object = true;
        }
    }
    if (!o.fringe.empty()) {
        QUIRN_TRY(auto f, parse_numbers(o.fringe, "--fringe"));
        if (f.size() != 2) return Error("--fringe takes two numbers: RED,BLUE");
        // The limits themselves are excluded, and the negation refuses NaN.
        if (!(f[0] > 0.9 && f[0] < 1.1) || !(f[1] > 0.9 && f[1] < 1.1))
            return Error("fringe factors must lie between 0.9 and 1.1");
        spec.fringe_red = f[0];
        spec.fringe_blue = f[1];
    }

    if (!o.truth.empty()) {
        // A given --truth replaces the scales chosen so far; "none" leaves the list empty.
        spec.truth_scales.clear();
        if (o.truth != "none") {
            QUIRN_TRY(auto scales, parse_numbers(o.truth, "--truth"));
            for (double t : scales) {
                if (t != 1 && t != 2) return Error(fmt::format("no ground truth at scale {}", t));
                if (t == 2 && !photo_path.empty())
                    return Error("a photo has its ground truth at scale 1 only; the chart has both");
                spec.truth_scales.push_back(static_cast<size_t>(t));
            }
        }
    }

    // Comes after every check above, so a refused command leaves the old burst in place.
    if (o.force) QUIRN_CHECK(clear_burst(o.out));
    // The last argument is null without --other. Both scenes are owned here and outlive the call.
    QUIRN_CHECK(write_burst(o.out, spec, *scene, unrelated.get()));
    QUIRN_TRY(auto where, absolute_path(o.out));
    fmt::print("{} frames of {} x {} ({}, {}) in {}\n", spec.frames.size(), s.width, s.height,
               scene->name(), o.motion, path_text(where));
    return success();
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Writes a synthetic burst: CFA DNG frames of a known scene seen through known "
                 "motions with known noise, the ground truth of the reference's photosites "
                 "(truth_1x.ppm, truth_2x.ppm) and burst.txt, the record of every frame."};
    app.name("make-burst");
    // The options below bind to these fields by reference, so o has to outlive the parse, and
    // capture_default_str() shows the values it holds at that moment.
    Options o;
    app.add_option("--out", o.out, "Folder of the burst (made when missing, else empty)")
        ->capture_default_str();
    std::string photos;
    // The help takes its list from the table that run() searches, so a new photo appears in both.
    for (const KnownPhoto& p : known_photos()) photos += fmt::format(", {}", p.name);
    app.add_option("--scene", o.scene,
                   fmt::format("chart, other{}, or a PNG or JPEG file", photos))
        ->capture_default_str();
    auto* size = app.add_option("--size", o.size, "WIDTHxHEIGHT of the chart's frames (default 2048x1536)");
    app.add_option("--motion", o.motion, "pixel-shift, half-step, handheld or still")
        ->capture_default_str();
    // The returned handles are kept so that count() can later tell a typed option from a default.
    auto* frames = app.add_option("--frames", o.frames, "Frames of handheld or still motion")
                       ->capture_default_str()
                       ->check(CLI::Range(size_t{1}, size_t{1000}));
    app.add_flag("--other", o.other, "Add a last frame of an unrelated scene");
    app.add_option("--seed", o.seed, "Seed of the random motions and the noise")->capture_default_str();
    app.add_option("--shot", o.shot, "Shot noise: variance per unit of light")->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--read", o.read, "Read noise: deviation, light units")->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--clean", o.clean, "No noise (quantisation only)");
    app.add_option("--black", o.black, "Black level")->capture_default_str();
    app.add_option("--white", o.white, "White level")->capture_default_str();
    app.add_option("--cfa", o.cfa, "RGGB, BGGR, GRBG or GBRG")->capture_default_str();
    app.add_option("--gains", o.gains, "Exposure gain of each frame, G0,G1,... (missing: 1)");
    app.add_option("--gradient", o.gradient, "Light gradient GX,GY of every frame but the reference");
    app.add_option("--subsamples", o.subsamples, "Subsamples per photosite side")->capture_default_str()
        ->check(CLI::Range(size_t{1}, size_t{16}));
    app.add_option("--level", o.level, "Light of a photo's white")->capture_default_str()
        ->check(CLI::Range(0.01, 1.0));
    app.add_option("--truth", o.truth,
                   "Scales of the ground truth: 1,2 (the chart's default), 1 (a photo's) or none");
    app.add_option("--moving", o.moving,
                   "A patch X,Y,WIDTH,HEIGHT of the reference that frames of --moving-frames see moved by DX,DY");
    app.add_option("--moving-frames", o.moving_frames, "Frames that move the patch of --moving (1 is the first after "
                   "the reference)")->capture_default_str();
    app.add_option("--fringe", o.fringe,
                   "Lateral colour RED,BLUE: red and blue magnified by these factors about the centre (e.g. "
                   "1.0012,0.9988); the ground truth has none");
    app.add_flag("--force", o.force, "Replace a burst already in the folder");
    try {
        // CLI11 reports help as an exception too; app.exit() prints the text and returns the
        // status.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help ends with 0; a refused command line with 2, as quirn's own.
        return app.exit(e) == 0 ? 0 : 2;
    }

    // Failures past the parser end with 1, which sets them apart from a refused command line.
    Status st = run(o, size->count() > 0, frames->count() > 0);
    if (!st) {
        std::fprintf(stderr, "error: %s\n", st.error().full().c_str());
        return 1;
    }
    return 0;
}
