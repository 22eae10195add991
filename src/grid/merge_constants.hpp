// The numbers that the merge on the processor and the merge shader share, and the layout
// of the settings a shader pass reads. This header is their one home: the build writes the
// shader's constant preamble and its PassSettings struct from the tables at the end (see
// src/gpu/preamble/), so the two dialects cannot drift apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace quirn {

// The cubic B-spline prefilter: the pole z = sqrt(3) - 2 and the anticausal start factor
// z / (z^2 - 1), as 32-bit floats.
inline constexpr float kSplinePole = -0.2679492f;
inline constexpr float kSplineGain = 0.28867513f;

inline constexpr float kSplatSteps = 2048.0f;  // sub-steps per output pixel of the weights

inline constexpr size_t kCellSide = 8;          // photosites per side of a shadow cell
inline constexpr float kFlatShare = 0.03f;      // level share of the flatness scale
inline constexpr float kSoftSigma = 0.8f;       // Gaussian width of the soft merge
inline constexpr float kSoftThreshold = 0.05f;  // weight the soft merge needs to replace the start
// The cell trust ramp: a cell is trusted from this flat share of its samples on, fully
// from kTrustFrom + kTrustSpan.
inline constexpr float kTrustFrom = 0.1f;
inline constexpr float kTrustSpan = 0.3f;
// What a cell's counts get before they divide: kCellAllPrior more samples in all (a cell
// of few samples reads as less flat), kCellCountPrior more weight at each position (an
// empty position's mean error is 0, not a division by 0).
inline constexpr float kCellAllPrior = 2.0f;
inline constexpr float kCellCountPrior = 0.5f;
// The position agreement ramp: a cell's correction is dropped where the four positions'
// mean errors agree (|sum| / sum of sizes) at most kAgreeFrom, kept fully from
// kAgreeFrom + kAgreeSpan.
inline constexpr float kAgreeFrom = 0.25f;
inline constexpr float kAgreeSpan = 0.5f;

// The largest error accepted at a level: kRobustSpread deviations of the noise plus
// kRobustShare of the level.
inline constexpr float kRobustSpread = 8.0f;
inline constexpr float kRobustShare = 0.15f;
// Width, as a share of the limit, of the band around it over which an error's weight
// fades out: full up to 0.9 of the limit, none from 1.1 of it on.
inline constexpr float kRobustFade = 0.2f;
inline constexpr float kRobustEnd = 1.1f;  // 1 + kRobustFade / 2

// The shader's mark of a sample that takes no part (a missing one, or an error dropped).
inline constexpr float kSkip = -1e30f;

// The shader's workgroup sides: the passes over a tile's pixels run in squares of
// kGroupPixels, the spline passes over rows and columns in lines of kGroupLine, the
// passes over cells in squares of kGroupCells.
inline constexpr size_t kGroupPixels = 16;
inline constexpr size_t kGroupLine = 64;
inline constexpr size_t kGroupCells = 8;

// Cells across (or down) of a source of this many photosites: a cell of spare on each side.
constexpr size_t cells_across(size_t photosites) { return photosites / kCellSide + 2; }

// Footprint half-size for a Gaussian of width sigma: 1 (3 x 3) up to sigma^2 = 0.37.
constexpr size_t splat_reach(float sigma) { return sigma * sigma <= 0.37f ? 1 : 2; }
// -0.5 / sigma^2.
constexpr float splat_fall(float sigma) { return -0.5f / (sigma * sigma); }

// What one pass of the shader reads (binding 0), word by word as the shader's struct.
struct PassSettings {
    uint32_t tile_width = 0;  // the pass's tile, output pixels
    uint32_t tile_height = 0;
    uint32_t frames = 0;
    uint32_t step = 0;        // 0 for the shadow iterations
    uint32_t robust = 0;      // 1: errors fade out around the robust limit
    uint32_t with_noise = 0;  // 1: the noise image follows the picture
    uint32_t reach = 0;       // footprint half-size
    uint32_t x0 = 0;          // window corner, reference photosites
    uint32_t y0 = 0;
    uint32_t cfa[4] = {};     // colour of the 2x2 positions
    float zoom = 1;           // output pixels per photosite
    float noise_shot = 0;     // the reference's noise model
    float noise_read = 0;
    float fall = 0;           // splat_fall of the pass's sigma
    float floor = 0;          // weight at which a pixel is fully trusted
    float half_width = 0;     // half the reference's W and H
    float half_height = 0;
    uint32_t soft = 0;        // 1: the soft merge of the shadow iterations
    float light_cells = 0;    // blur of the light corrections, in cells
};

// The shader's view of the tables below.
enum class ShaderType { U32, F32 };

struct ShaderConstant {
    std::string_view name;
    ShaderType type;
    float f = 0;
    uint32_t u = 0;
};

constexpr ShaderConstant shader_f32(std::string_view name, float v) { return {name, ShaderType::F32, v, 0}; }
constexpr ShaderConstant shader_u32(std::string_view name, size_t v) {
    return {name, ShaderType::U32, 0, static_cast<uint32_t>(v)};
}

inline constexpr std::array kShaderConstants = {
    shader_f32("SKIP", kSkip),
    shader_f32("Z", kSplinePole),
    shader_f32("GAIN", kSplineGain),
    shader_f32("STEPS", kSplatSteps),
    shader_u32("FINE", kCellSide),
    shader_f32("FLAT", kFlatShare),
    shader_f32("SOFT_THRESHOLD", kSoftThreshold),
    shader_f32("TRUST_FROM", kTrustFrom),
    shader_f32("TRUST_SPAN", kTrustSpan),
    shader_f32("CELL_ALL_PRIOR", kCellAllPrior),
    shader_f32("CELL_COUNT_PRIOR", kCellCountPrior),
    shader_f32("AGREE_FROM", kAgreeFrom),
    shader_f32("AGREE_SPAN", kAgreeSpan),
    shader_f32("ROBUST_SPREAD", kRobustSpread),
    shader_f32("ROBUST_SHARE", kRobustShare),
    shader_f32("ROBUST_FADE", kRobustFade),
    shader_f32("ROBUST_END", kRobustEnd),
    shader_u32("GROUP_PIXELS", kGroupPixels),
    shader_u32("GROUP_LINE", kGroupLine),
    shader_u32("GROUP_CELLS", kGroupCells),
};

// A member of PassSettings: its name (the same in the shader), type, count (above 1: an
// array) and place.
struct ShaderField {
    std::string_view name;
    ShaderType type;
    size_t count;
    size_t offset;
    size_t size;
};

template <class T>
constexpr ShaderField shader_field(std::string_view name, size_t offset) {
    using E = std::remove_all_extents_t<T>;
    static_assert(std::is_same_v<E, uint32_t> || std::is_same_v<E, float>, "a shader word is a u32 or an f32");
    return {name, std::is_same_v<E, float> ? ShaderType::F32 : ShaderType::U32,
            std::is_array_v<T> ? std::extent_v<T> : 1, offset, sizeof(T)};
}

#define QUIRN_PASS_FIELD(m) shader_field<decltype(PassSettings::m)>(#m, offsetof(PassSettings, m))
inline constexpr std::array kPassSettingsFields = {
    QUIRN_PASS_FIELD(tile_width), QUIRN_PASS_FIELD(tile_height), QUIRN_PASS_FIELD(frames),
    QUIRN_PASS_FIELD(step),       QUIRN_PASS_FIELD(robust),      QUIRN_PASS_FIELD(with_noise),
    QUIRN_PASS_FIELD(reach),      QUIRN_PASS_FIELD(x0),          QUIRN_PASS_FIELD(y0),
    QUIRN_PASS_FIELD(cfa),        QUIRN_PASS_FIELD(zoom),        QUIRN_PASS_FIELD(noise_shot),
    QUIRN_PASS_FIELD(noise_read), QUIRN_PASS_FIELD(fall),        QUIRN_PASS_FIELD(floor),
    QUIRN_PASS_FIELD(half_width), QUIRN_PASS_FIELD(half_height), QUIRN_PASS_FIELD(soft),
    QUIRN_PASS_FIELD(light_cells),
};
#undef QUIRN_PASS_FIELD

// The table holds every member in order, each a whole number of 4-byte words right after
// the one before, so that the shader's struct (whose u32, f32 and array<u32, N> members
// in storage take 4-byte steps) lays the words out as the C++ struct does.
constexpr bool fields_tile_the_struct() {
    size_t at = 0;
    for (const ShaderField& f : kPassSettingsFields) {
        if (f.offset != at || f.size != 4 * f.count) return false;
        at += f.size;
    }
    return at == sizeof(PassSettings);
}
static_assert(fields_tile_the_struct(), "the shader's fields must cover PassSettings word by word");
static_assert(sizeof(PassSettings) == 88 && alignof(PassSettings) == 4);
static_assert(offsetof(PassSettings, cfa) == 36 && offsetof(PassSettings, zoom) == 52 &&
              offsetof(PassSettings, soft) == 80 && offsetof(PassSettings, light_cells) == 84);
static_assert(std::is_trivially_copyable_v<PassSettings> && std::is_standard_layout_v<PassSettings>);

}  // namespace quirn
