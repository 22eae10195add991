// The merge as one call: what its sink is told, in order, and the picture merged into
// memory from the aligned frames (the benchmarks' path) against the DNG the whole merge
// writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "burst.hpp"
#include "dng/dng.hpp"
#include "main/merge_pipeline.hpp"
#include "raw/raw.hpp"
#include "run_quirn.hpp"

namespace fs = std::filesystem;
using namespace quirn;

namespace {

// Writes one three-frame burst, merges it to a file at two settings, and repeats each merge in
// memory to compare every colour code. The recording sink joins the two halves: the metadata and
// motions it collects during the file merge are the input of plan_merge, so the file merge has to
// run first. Burst and output lie under one temporary folder, which a function-local static
// creates on the first call and the registered environment deletes after the tests.
fs::path work_dir() {
    static const fs::path d = quirn::testing::fresh_work_dir("quirn_merge_pipeline_");
    return d;
}

struct CleanUp : ::testing::Environment {
    void TearDown() override { fs::remove_all(work_dir()); }
};
// The initializer runs before main, so the environment is registered before any test starts.
// GoogleTest takes ownership of the object, hence the new without a delete.
const auto* const kCleanUp = ::testing::AddGlobalTestEnvironment(new CleanUp);

// Everything the sink is told, in order.
struct Told {
    std::vector<std::string> events;
    DngMeta meta;
    std::vector<Alignment> alignments;  // every frame's but the reference's
};

// The lambdas keep a reference to told, so it must outlive the returned sink. Events are plain
// strings, which lets a test check the whole sequence with one comparison.
MergeSink recording_sink(Told& told) {
    MergeSink sink;
    sink.device = [&](const std::string&) { told.events.push_back("device"); };
    sink.frames = [&](size_t n, const DngMeta& meta, const fs::path& reference) {
        told.events.push_back("frames " + std::to_string(n) + " " + reference.filename().string());
        told.meta = meta;
    };
    sink.aligned = [&](const fs::path& frame, const Alignment& a) {
        told.events.push_back("aligned " + frame.filename().string());
        told.alignments.push_back(a);
    };
    sink.coverage = [&](const Coverage&) { told.events.push_back("coverage"); };
    sink.merged = [&](const std::string& name, size_t w, size_t h, float) {
        told.events.push_back(name + " " + std::to_string(w) + " x " + std::to_string(h));
    };
    return sink;
}

}  // namespace

// The frames' motions and levels as the whole merge found them, merged into memory
// (at both scales, with noise reduction and without), give the very codes of the DNG.
TEST(MergePipeline, TheSinkIsToldInOrderAndTheMergeInMemoryIsTheDngsPicture) {
    using namespace quirn::burst;
    const fs::path dir = work_dir() / "burst";
    BurstSpec spec;
    spec.sensor.width = 1030;
    spec.sensor.height = 1024;
    spec.truth_scales = {};
    for (const Motion& m : handheld_motions(3, 3, spec.sensor.width)) spec.frames.push_back(FrameSpec{m});
    const auto scene = chart_scene(spec.sensor.width, spec.sensor.height);
    ASSERT_TRUE(write_burst(dir, spec, *scene).ok());
    std::vector<fs::path> files;
    for (size_t k = 0; k < 3; ++k) files.push_back(dir / frame_name(k, 3));

    struct Case {
        std::uint8_t scale;
        bool keep_noise;
    };
    for (const Case c : {Case{1, false}, Case{2, true}}) {
        SCOPED_TRACE(::testing::Message() << "scale " << int(c.scale) << (c.keep_noise ? ", keep noise" : ""));
        const fs::path out = work_dir() / "merged.dng";
        Told told;
        MergeSink sink = recording_sink(told);
        sink.device = nullptr;  // the device line depends on the machine
        // force is needed because both rounds write the same merged.dng: the second finds the
        // first one's file in place.
        ASSERT_TRUE(merge_files({.inputs = {dir}, .out = out, .scale = c.scale, .keep_noise = c.keep_noise, .threads = std::nullopt,
                                 .force = true, .report_path = false},
                                sink)
                        .ok());
        const size_t w = 1030u * c.scale, h = 1024u * c.scale;
        // Two aligned lines for three frames, because the reference gets none. The size is that of
        // the output: 1030 x 1024 at scale 1, 2060 x 2048 at scale 2.
        const std::vector<std::string> expected = {"frames 3 " + frame_name(0, 3), "aligned " + frame_name(1, 3),
                                                   "aligned " + frame_name(2, 3), "coverage",
                                                   "merged " + std::to_string(w) + " x " + std::to_string(h)};
        EXPECT_EQ(told.events, expected);
        ASSERT_EQ(told.alignments.size(), 2u);

        std::vector<std::vector<uint16_t>> samples;
        // The reference comes first with a default Motion and has no entry in told.alignments, so
        // frame k takes entry k - 1: frame 1 uses alignments[0], frame 2 uses alignments[1].
        std::vector<Motion> motions = {Motion{}};
        for (size_t k = 0; k < files.size(); ++k) {
            auto frame = read_raw(files[k]);
            ASSERT_TRUE(frame.ok()) << frame.error().full();
            if (k > 0) {
                ASSERT_TRUE(told.alignments[k - 1].aligned) << k;
                motions.push_back(told.alignments[k - 1].motion);
            }
            samples.push_back(std::move(frame->samples));
        }
        const MergePlan plan = plan_merge(samples, motions, told.meta, c.scale, c.keep_noise);
        // The plan must hold a merged noise exactly when noise is reduced: present for Case{1,
        // false}, absent for Case{2, true}.
        EXPECT_EQ(plan.settings.merged_noise.has_value(), !c.keep_noise);
        const ColorImage picture = merge_to_memory(plan);

        auto dng = read_merged_dng(out);
        ASSERT_TRUE(dng.ok()) << dng.error().full();
        ASSERT_EQ(dng->width, w);
        ASSERT_EQ(dng->height, h);
        // Mismatches are counted rather than asserted one by one, so a wrong merge gives one
        // failure with a total. Codes are interleaved by pixel: at w = 1030, channel 1 of pixel
        // (2, 1) is entry (1030 + 2) * 3 + 1 = 3097.
        size_t differ = 0;
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x)
                for (size_t ch = 0; ch < 3; ++ch)
                    differ += code_of(picture[ch].at(x, y)) != dng->codes[(y * w + x) * 3 + ch];
        EXPECT_EQ(differ, 0u);
    }
}
