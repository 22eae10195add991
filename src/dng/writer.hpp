// Writing a tiled lossless-JPEG linear DNG: create a temporary ".part" file, append 512 x 512
// tiles from any thread in any order, then finish with the preview, the three IFDs and
// the header and move the file to its final name. An unfinished output deletes its file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "dng/tags.hpp"
#include "preview/preview.hpp"
#include "raw/raw.hpp"

namespace quirn {

inline constexpr size_t kDngTile = 512;
// Offsets are 32-bit; the last 16 MiB below 4 GiB stay free for the trailing block.
inline constexpr uint64_t kDngSizeLimit = 4278190080ull;

struct DngTile {
    uint32_t offset = 0;
    uint32_t bytes = 0;  // without the pad byte of an odd length
};

// A DNG being written. Shared by reference with the threads that append tiles.
struct DngOutput {
    std::filesystem::path final_path;
    std::filesystem::path temp_path;  // "<final name>.<pid>.<random>.part", same folder
    size_t width = 0;                 // pixels of the raw image
    size_t height = 0;
    size_t samples = 0;               // 3 for colour, 1 for monochrome
    bool replace = false;             // whether the move may replace a file under the final name

    size_t tiles_across() const { return (width + kDngTile - 1) / kDngTile; }
    size_t tiles_down() const { return (height + kDngTile - 1) / kDngTile; }

    // What the lock guards.
    struct File {
        std::mutex lock;
        std::FILE* file = nullptr;
        uint64_t position = 8;  // where the next byte lands
        std::vector<DngTile> tiles;
        std::optional<Error> failed;  // a write that failed leaves the file unusable
        int cleanup_slot = -1;  // the stop handlers remove the file (base/os.hpp)
    };
    std::unique_ptr<File> state;
    bool finished = false;

    DngOutput() = default;
    DngOutput(DngOutput&&) = default;
    DngOutput& operator=(DngOutput&&) = delete;
    // Closes the file and, unless finished, deletes the temporary file.
    ~DngOutput();
};

// Creates a new temporary file beside `path` (base/os.hpp) and reserves the header.
// `replace`: whether the finished file may replace one that stands under `path` then;
// without it, finishing fails with the exists-already error and leaves that file alone.
Result<DngOutput> create_dng_file(const std::filesystem::path& path, size_t width, size_t height,
                                  size_t samples, bool replace = true);

// Encodes one tile (exactly 512 x 512 x samples codes, the samples of a pixel together)
// and appends it. Tile row and column must lie inside the grid.
Status append_tile(DngOutput& output, size_t tile_row, size_t tile_column, std::span<const uint16_t> codes);

// A tile's lossless-JPEG stream, made but not yet in the file.
struct EncodedTile {
    size_t row = 0;
    size_t column = 0;
    std::vector<uint8_t> bytes;
};

// The two halves of append_tile, for a caller that holds encoded tiles back to append
// them in an order of its own: encoding, from any thread, touches nothing shared.
EncodedTile encode_dng_tile(const DngOutput& output, size_t tile_row, size_t tile_column,
                            std::span<const uint16_t> codes);
Status append_encoded_tile(DngOutput& output, const EncodedTile& tile);

// Writes the preview, the IFDs and the header, flushes and moves the file into place.
// `scale` multiplies the crop of `meta`.
Status finish_dng(DngOutput output, const DngMeta& meta, size_t scale, const PreviewImage& preview);

// The stored code of a linear value: x * 64511 + 1024, rounded, within 0..65535; NaN 0.
inline uint16_t code_of(float x) {
    if (x != x) return 0;
    float c = x * float(kDngWhite - kDngBlack) + float(kDngBlack) + 0.5f;
    if (c <= 0.0f) return 0;
    if (c >= float(kDngWhite)) return kDngWhite;
    return static_cast<uint16_t>(c);
}

// The make and the model as one camera name ("Maker M10"; the model alone when it
// already begins with the make's first word).
std::string camera_text(const DngMeta& meta);

// The UniqueCameraModel text of a DNG with that many samples per pixel (may be empty).
std::string unique_camera_text(const DngMeta& meta, size_t samples);

namespace test_seam {
// Moves the end of the file to `position`, leaving a hole, so that the size limit can be
// reached without writing gigabytes.
Status move_end_for_test(DngOutput& output, uint64_t position);
}  // namespace test_seam

}  // namespace quirn
