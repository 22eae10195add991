/*
 * Checks the fixed filter looks and the free red, green and blue mixes by comparing results with
 * tables of expected values. A filter is checked through its place in the list, its name and its
 * label, and the label is turned back into the filter. A mix starts as text, which parsing either
 * refuses with one of two messages or turns into weights that add up to one and a label in whole
 * percent. Another function then prints a mix's label together with its weights to two decimals.
 */
#include "mono/looks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quirn {
namespace {

// Shared by malformed text and by well-formed numbers out of range, such as 101 or 1e39.
constexpr const char* three_numbers =
    "give three numbers for red, green and blue, such as 0.6,0.4,0";
// Used once three numbers have been read but their sum is zero, negative or very small beside
// their sizes.
constexpr const char* above_zero = "the three shares must add up to more than zero";

TEST(Filters, NamesLabelsAndOrder) {
    struct Case {
        Filter filter;
        const char* name;
        const char* label;
    };
    const std::vector<Case> cases{{Filter::Neutral, "Neutral", "neutral"},
                                  {Filter::Yellow, "Yellow", "yellow"},
                                  {Filter::Orange, "Orange", "orange"},
                                  {Filter::Red, "Red", "red"},
                                  {Filter::Green, "Green", "green"},
                                  {Filter::Blue, "Blue", "blue"}};
    // Stops the test on a mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(all_filters.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(all_filters[i], cases[i].filter);
        // The enum's numeric value doubles as the index into the list, so reordering one without
        // the other fails here.
        EXPECT_EQ(static_cast<size_t>(cases[i].filter), i);
        EXPECT_EQ(filter_name(cases[i].filter), cases[i].name);
        EXPECT_EQ(filter_label(cases[i].filter), cases[i].label);
        EXPECT_EQ(filter_from_label(cases[i].label), cases[i].filter);
    }
}

TEST(Filters, LabelsAreExactWords) {
    // Matching ignores neither case nor surrounding spaces, unlike parse_mix, which accepts white
    // space around its numbers.
    for (const char* text : {"Red", "RED", "red ", " red", "", "reds", "mix", "neutral,red"})
        EXPECT_FALSE(filter_from_label(text).has_value()) << text;
}

struct Accepted {
    const char* text;
    std::vector<float> weights;  // expected to within 1e-6
    const char* label;
};

TEST(ParseMix, AcceptedTexts) {
    // Each weight is the number divided by the sum of the three: 3,1,0 has the sum 4 and gives
    // 0.75, 0.25, 0. With a negative share the others can pass one: 0.5,-0.4,0 has the sum 0.1 and
    // gives 5, -4, 0. The limits of -100 and 100 are themselves accepted, and 1e-50, too small for
    // a float, counts as zero.
    const std::vector<Accepted> cases{
        {"0.6,0.4,0", {0.6f, 0.4f, 0.0f}, "mix_60_40_0"},
        {"3,1,0", {0.75f, 0.25f, 0.0f}, "mix_75_25_0"},
        {"0.6,0.5,-0.1", {0.6f, 0.5f, -0.1f}, "mix_60_50_-10"},
        {"0.6 , 0.4 , 0", {0.6f, 0.4f, 0.0f}, "mix_60_40_0"},
        {"+1,1e0,-0.5", {2.0f / 3, 2.0f / 3, -1.0f / 3}, "mix_67_67_-33"},
        // 12.5 and 87.5 are ties and go to the even neighbours.
        {"1,7,0", {0.125f, 0.875f, 0.0f}, "mix_12_88_0"},
        {"0.5,-0.4,0", {5.0f, -4.0f, 0.0f}, "mix_500_-400_0"},
        // A negative share keeps its sign when it rounds to zero.
        {"1,0,-0.001", {1.0f / 0.999f, 0.0f, -0.001f / 0.999f}, "mix_100_0_-0"},
        {"100,0,0", {1.0f, 0.0f, 0.0f}, "mix_100_0_0"},
        {"-100,100,100", {-1.0f, 1.0f, 1.0f}, "mix_-100_100_100"},
        {"1.,.5,0", {2.0f / 3, 1.0f / 3, 0.0f}, "mix_67_33_0"},
        {"1E0,2e+0,1e-0", {0.25f, 0.5f, 0.25f}, "mix_25_50_25"},
        {"\t1\n,\r1 ,\v2\f", {0.25f, 0.25f, 0.5f}, "mix_25_25_50"},
        // Unicode white space: no-break space, ideographic space, em space.
        {"\u00a01,\u30001,2\u2003", {0.25f, 0.25f, 0.5f}, "mix_25_25_50"},
        {"1e-50,1,1", {0.0f, 0.5f, 0.5f}, "mix_0_50_50"},
    };
    for (const auto& c : cases) {
        auto mix = parse_mix(c.text);
        // The message is streamed only when the check fails, so error() is not called on a parsed
        // mix.
        ASSERT_TRUE(mix.ok()) << c.text << ": " << mix.error().full();
        EXPECT_EQ(mix->label, c.label) << c.text;
        for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(mix->weights[i], c.weights[i], 1e-6) << c.text;
        EXPECT_NEAR(mix->weights[0] + mix->weights[1] + mix->weights[2], 1.0f, 1e-6) << c.text;
    }
}

TEST(ParseMix, ExactTiesAreExactWeights) {
    auto mix = parse_mix("1,7,0");
    ASSERT_TRUE(mix.ok());
    // Eighths are exact in binary, so equality holds without a tolerance. The label's tie at 12.5
    // percent depends on this, as a slightly larger weight would round to 13.
    EXPECT_EQ(mix->weights[0], 0.125f);
    EXPECT_EQ(mix->weights[1], 0.875f);
    EXPECT_EQ(mix->weights[2], 0.0f);
}

TEST(ParseMix, RefusedTexts) {
    struct Refused {
        const char* text;
        const char* message;
    };
    // The range applies to the numbers as typed: 101,0,0 is refused although dividing by the sum
    // would give 1,0,0. The sum is compared with the sum of the absolute values, here 0.98 for 0.5
    // and -0.48.
    const std::vector<Refused> cases{
        {"0.6,0.4", three_numbers},
        {"0.6,0.4,0,0", three_numbers},
        {"0.6,,0.4", three_numbers},
        {"0.6;0.4;0", three_numbers},
        {"x,0.6,0.4,0", three_numbers},
        {"inf,0,0", three_numbers},
        {"-Infinity,0,1", three_numbers},
        {"NaN,0,1", three_numbers},
        {"101,0,0", three_numbers},
        {"-100.5,0,1", three_numbers},
        {"1e39,0,0", three_numbers},  // past the float's range
        {"", three_numbers},
        {",,", three_numbers},
        {"1,2,3,", three_numbers},
        {",1,2", three_numbers},
        {"1e,0,1", three_numbers},
        {"e1,0,1", three_numbers},
        {".,1,1", three_numbers},
        {"0x1,0,0", three_numbers},
        {"1 1,0,0", three_numbers},
        {"++1,0,0", three_numbers},
        {"1_0,0,0", three_numbers},
        {"1,-1,0", above_zero},
        {"0.5,-0.48,0", above_zero},  // sum 0.02 is not above 0.05 * 0.98
        {"0,0,0", above_zero},
        {"-1,-1,-1", above_zero},
    };
    for (const auto& c : cases) {
        auto mix = parse_mix(c.text);
        ASSERT_FALSE(mix.ok()) << c.text;
        EXPECT_EQ(mix.error().full(), c.message) << c.text;
    }
}

TEST(MixLabel, Descriptions) {
    struct Case {
        Mix mix;
        const char* description;
    };
    // The label is printed as given, and the weights are neither rescaled nor stripped of a minus
    // sign on zero.
    const std::vector<Case> cases{
        {{"red", {1, 0, 0}}, "red (red 1.00, green 0.00, blue 0.00)"},
        {{"neutral", {0.25f, 0.7f, 0.05f}}, "neutral (red 0.25, green 0.70, blue 0.05)"},
        // Ties on the exact binary value go to the even digit.
        {{"mix_12_88_0", {0.125f, 0.875f, 0}}, "mix_12_88_0 (red 0.12, green 0.88, blue 0.00)"},
        {{"m", {0.375f, 0.625f, 0}}, "m (red 0.38, green 0.62, blue 0.00)"},
        // 0.005f and 0.015f lie a little below their decimals, 0.025f a little above.
        {{"m", {0.005f, 0.015f, 0.025f}}, "m (red 0.00, green 0.01, blue 0.03)"},
        {{"m", {-0.0f, 5.0f, -4.0f}}, "m (red -0.00, green 5.00, blue -4.00)"},
    };
    for (const auto& c : cases) EXPECT_EQ(mix_label(c.mix), c.description);
}

TEST(MixLabel, OfParsedMix) {
    // The sum is 1.5, so the weights are 2/3, 2/3 and -1/3. Each percentage is rounded by itself,
    // so the label's 67, 67 and -33 add up to 101.
    auto mix = parse_mix("+1,1e0,-0.5");
    ASSERT_TRUE(mix.ok());
    EXPECT_EQ(mix_label(*mix), "mix_67_67_-33 (red 0.67, green 0.67, blue -0.33)");
}

}  // namespace
}  // namespace quirn
