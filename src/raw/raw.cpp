/*
 * Decodes a raw file through the reader bridge and builds a frame of Bayer samples with its
 * metadata. The status and the pattern are checked before any sample is copied; the rows are then
 * copied and counted in one pass, and the counts give the white level. The black check and the
 * trusted level both rest on that white, so they follow it.
 */
#include "raw/raw.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/os.hpp"
#include "raw/levels.hpp"
#include "raw/text.hpp"
#include "raw_bridge/raw_bridge.hpp"

namespace quirn {
namespace {

// Lets a unique_ptr free the reader on every return path; the deleter is not called for a null
// handle.
struct ReaderFree {
    void operator()(Reader* r) const { reader_free(r); }
};
using ReaderPtr = std::unique_ptr<Reader, ReaderFree>;

template <size_t N>
std::string field_text(const char (&field)[N]) {
    // The bounded length keeps a field that fills its whole array, with no terminator, from being
    // read past its end.
    return clean_text(std::string_view(field, strnlen(field, N)));
}

// Codes 3 and 6 keep their number and 5 becomes 8; any other value falls back to 1.
uint16_t orientation_of(int32_t flip) {
    switch (flip) {
        case 3: return 3;
        case 5: return 8;
        case 6: return 6;
        default: return 1;
    }
}

}  // namespace

Result<RawFrame> read_raw(const std::filesystem::path& path) {
    const std::string name = path_text(path);
    QUIRN_TRY(FileBytes bytes, read_file(path));

    RawInfo info;
    // Zeroed first, so that fields the reader leaves alone have a defined value when the error
    // messages or the checks below read them.
    std::memset(&info, 0, sizeof info);
    Reader* handle = nullptr;
    const int32_t status = reader_open(bytes.data.get(), bytes.size, &handle, &info);
    // From here on only the Reader holds the decoded data.
    bytes.data.reset();
    // Takes ownership before the status is looked at, so the error returns below free the reader
    // too.
    ReaderPtr reader(handle);
    if (status == 2)
        return Error(fmt::format("{}: the file is too short for the {} x {} photosites it claims, it is damaged", name,
                                 info.width, info.height));
    // Tested ahead of the general decoding error, so that a lack of memory is not reported as a
    // file LibRaw cannot decode.
    if (reader_out_of_memory(status)) return Error("out of memory").context("cannot read " + name);
    if (status != 0 && status != 1)
        return Error(fmt::format("{}: LibRaw cannot decode this file ({})", name,
                                 lossy_utf8(reader_error_text(status))));
    if (status == 1)
        return Error(fmt::format("{}: not a mosaic raw (already demosaiced, or a reduced-size raw)", name));
    if (info.cfa[0] < 0)
        return Error(fmt::format(
            "{}: this sensor does not have a Bayer pattern; only Bayer sensors are supported so far", name));

    RawFrame frame;
    DngMeta& m = frame.meta;
    m.width = static_cast<size_t>(std::max(info.width, 0));
    m.height = static_cast<size_t>(std::max(info.height, 0));
    const size_t count = m.width * m.height;
    frame.samples.reserve(count);
    // Placed between reserve and resize: the memory already has its final address but has not been
    // filled, and the resize stays within the reserved capacity.
    prefer_large_pages(frame.samples.data(), count * sizeof(uint16_t));
    frame.samples.resize(count);
    uint16_t* samples = frame.samples.data();
    // The callback runs on the pool's workers, each copying its own rows into the shared buffer
    // just before they are counted. The samples are complete only when count_samples returns.
    const std::vector<uint32_t> counts = count_samples(samples, m.width, m.height, [&](size_t first, size_t rows) {
        reader_copy_rows(reader.get(), samples, first, rows);
    });

    m.white = white_from_counts(std::span<const uint32_t, 65536>(counts.data(), 65536), info.maximum);
    const float black_min = lowest_black(info.black);
    // Also refuses a frame whose four black levels are all NaN, since the lowest is then +inf.
    // Past this point white lies above black.
    if (black_min >= m.white)
        return Error(fmt::format("{}: implausible black ({}) and white ({}) levels", name,
                                 format_plain(black_min), format_plain(m.white)));

    // Scaled to green: multipliers 2048, 1024 and 1536 become 2, 1 and 1.5. If one of the three is
    // zero, negative or NaN, no balance is applied at all.
    if (info.cam_mul[0] > 0 && info.cam_mul[1] > 0 && info.cam_mul[2] > 0)
        m.wb = {info.cam_mul[0] / info.cam_mul[1], 1.0f, info.cam_mul[2] / info.cam_mul[1]};
    else
        m.wb = {1.0f, 1.0f, 1.0f};

    m.make = field_text(info.make);
    m.unique_model = field_text(info.unique_model);
    m.lens = field_text(info.lens);
    m.serial = field_text(info.serial);
    m.artist = field_text(info.artist);
    m.captured = field_text(info.captured);
    // Comes after make and unique_model because it reads both in their cleaned form.
    m.model = model_name(m.make, m.unique_model, field_text(info.model));
    m.orientation = orientation_of(info.flip);

    m.used_up_to = trusted_level(m.white, black_min, info.linear_max);
    m.description.clear();
    for (int p = 0; p < 4; ++p) {
        m.cfa[p] = static_cast<size_t>(info.cfa[p]);
        m.black[p] = info.black[p];
    }
    // Negative values become 0 before the cast, which would otherwise wrap them to huge sizes.
    m.crop = {static_cast<size_t>(std::max(info.crop_left, 0)), static_cast<size_t>(std::max(info.crop_top, 0)),
              static_cast<size_t>(std::max(info.crop_width, 0)), static_cast<size_t>(std::max(info.crop_height, 0))};
    std::copy(std::begin(info.xyz_to_cam), std::end(info.xyz_to_cam), m.xyz_to_cam.begin());
    m.iso = info.iso;
    m.shutter = info.shutter;
    m.aperture = info.aperture;
    m.focal_length = info.focal_length;
    m.baseline_exposure = info.baseline_exposure;
    m.sensor_code = info.sensor_code;
    m.coating_code = info.coating_code;
    return frame;
}

Result<RawFrame> read_raw_job(const std::filesystem::path& path) {
    try {
        // When an allocation throws, unwinding has already freed the samples and the reader before
        // the handler builds its message.
        return read_raw(path);
    } catch (const std::bad_alloc& e) {
        return out_of_memory_error(e).context("cannot read " + path_text(path));
    }
}

}  // namespace quirn
