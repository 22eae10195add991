// Alignment of the burst maker's frames of a photograph against their known motions:
// the displacement at the four corners must come out within 0.05 photosites for clean
// frames. What is left of the error comes from the photo's colour detail, which the
// mosaic aliases: the same photo with one colour in all three channels, shifted by
// whole photosites (copies of the photo, free of any interpolation), must align almost
// exactly, so that a sign or half-photosite slip between the maker and the alignment
// cannot hide behind the tolerance.
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "align/frames.hpp"
#include "burst.hpp"
#include "synthetic.hpp"

using namespace quirn;
using namespace quirn::burst;

namespace {

// The photo with its green in all three colours.
std::unique_ptr<PhotoScene> grey_of(const PhotoScene& photo) {
    const size_t w = photo.width(), h = photo.height();
    std::vector<float> rgb(w * h * 3);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            for (size_t c = 0; c < 3; ++c) rgb[(y * w + x) * 3 + c] = photo.pixel(x, y, 1);
    return std::make_unique<PhotoScene>(photo.name(), w, h, std::move(rgb));
}

// The levels of the maker's frames as the raw reader gives them.
DngMeta burst_meta(const Sensor& s) {
    DngMeta m;
    m.make = "Quirn";
    m.model = "Synthetic Burst";
    m.width = s.width;
    m.height = s.height;
    m.cfa = s.cfa;
    const auto black = static_cast<float>(s.black);
    m.black = {black, black, black, black};
    m.white = s.white;
    m.used_up_to = s.white;
    return m;
}

struct MotionSet {
    const char* name;
    std::vector<Motion> motions;  // the reference's first
};

// The largest corner error of every frame but the reference, each frame aligned.
std::vector<double> corner_errors(const PhotoScene& scene, const std::vector<Motion>& motions) {
    Sensor s;
    s.width = scene.width();
    s.height = scene.height();
    s.noise = false;
    const auto w = static_cast<double>(s.width), h = static_cast<double>(s.height);
    std::vector<std::vector<uint16_t>> frames;
    for (size_t k = 0; k < motions.size(); ++k) frames.push_back(render_frame(scene, s, FrameSpec{motions[k]}, 1, k));
    const std::vector<std::span<const uint16_t>> views(frames.begin(), frames.end());
    const auto result = align_frames(views, burst_meta(s), nullptr);
    std::vector<double> errors;
    for (size_t k = 1; k < motions.size(); ++k) {
        EXPECT_TRUE(result[k].aligned) << k;
        errors.push_back(synthetic::corner_error(result[k].motion, motions[k], w, h));
    }
    return errors;
}

class PhotoBurst : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const KnownPhoto& flower = known_photos()[3];
        auto photo = photo_scene(std::string(flower.path), std::string(flower.name));
        ASSERT_TRUE(photo.ok()) << photo.error().full() << " (package " << flower.package << ")";
        grey_ = grey_of(**photo).release();
        colour_ = photo->release();
    }
    static void TearDownTestSuite() {
        delete colour_;
        delete grey_;
    }
    static PhotoScene* colour_;
    static PhotoScene* grey_;
};

PhotoScene* PhotoBurst::colour_ = nullptr;
PhotoScene* PhotoBurst::grey_ = nullptr;

}  // namespace

TEST_F(PhotoBurst, CleanFramesAlignWithinFiveHundredthsOfAPhotosite) {
    ASSERT_NE(colour_, nullptr);
    const MotionSet sets[] = {{"pixel-shift", pixel_shift_motions()},
                              {"half-step", half_step_motions()},
                              {"handheld", handheld_motions(3, 1, colour_->width())}};
    for (const MotionSet& set : sets) {
        const auto errors = corner_errors(*colour_, set.motions);
        for (size_t k = 0; k < errors.size(); ++k) EXPECT_LT(errors[k], 0.05) << set.name << " frame " << k + 1;
    }
}

TEST_F(PhotoBurst, WithoutColourDetailWholePhotositeShiftsComeOutAlmostExactly) {
    ASSERT_NE(grey_, nullptr);
    const auto errors = corner_errors(*grey_, pixel_shift_motions());
    for (size_t k = 0; k < errors.size(); ++k) EXPECT_LT(errors[k], 1e-3) << "frame " << k + 1;
}

TEST(DarkPhotoBurst, FaintNoisyPatchesStillServeTheFit) {
    // An evening sky at 1 % of white with strong noise: most patches are faint, their
    // residuals near their own spread. They still carry the motion, weakly; without them
    // the corners would be extrapolated from the few bright places (an error of 3.4
    // photosites here, against 0.34 with them).
    const KnownPhoto& glow = known_photos()[0];
    auto photo = photo_scene(std::string(glow.path), std::string(glow.name), 0.01);
    ASSERT_TRUE(photo.ok()) << photo.error().full() << " (package " << glow.package << ")";
    const PhotoScene& scene = **photo;
    Sensor s;
    s.width = scene.width();
    s.height = scene.height();
    s.shot = 4e-4;
    s.read = 2e-3;
    // The reference and the fourth frame of the maker's handheld burst.
    const Motion motion = handheld_motions(4, 1, s.width)[3];
    const std::vector<std::vector<uint16_t>> frames = {render_frame(scene, s, FrameSpec{}, 1, 0),
                                                       render_frame(scene, s, FrameSpec{motion}, 1, 3)};
    const std::vector<std::span<const uint16_t>> views(frames.begin(), frames.end());
    const auto result = align_frames(views, burst_meta(s), nullptr);
    EXPECT_TRUE(result[1].aligned);
    EXPECT_LT(synthetic::corner_error(result[1].motion, motion, static_cast<double>(s.width),
                                      static_cast<double>(s.height)),
              0.4);
}

TEST(ChartBurst, CleanHandheldFramesAlignWithinFiveHundredthsOfAPhotosite) {
    // The test chart, each photosite the mean of 4 x 4 points: wide areas of it are exactly
    // flat in noise-free frames. Two of the maker's handheld frames (seed 1); the chart's
    // detail past the mosaic's resolution leaves errors near 0.015.
    Sensor s;
    s.width = 1536;
    s.height = 1024;
    s.noise = false;
    const auto chart = chart_scene(s.width, s.height);
    const auto all = handheld_motions(6, 1, s.width);
    const std::vector<Motion> motions = {all[0], all[4], all[5]};
    std::vector<std::vector<uint16_t>> frames;
    for (const Motion& m : motions) frames.push_back(render_frame(*chart, s, FrameSpec{m}, 1, frames.size()));
    const std::vector<std::span<const uint16_t>> views(frames.begin(), frames.end());
    const auto result = align_frames(views, burst_meta(s), nullptr);
    for (size_t k = 1; k < motions.size(); ++k) {
        EXPECT_TRUE(result[k].aligned) << k;
        EXPECT_LT(synthetic::corner_error(result[k].motion, motions[k], static_cast<double>(s.width),
                                          static_cast<double>(s.height)),
                  0.05)
            << k;
    }
}
