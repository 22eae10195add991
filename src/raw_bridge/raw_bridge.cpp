#include "raw_bridge/raw_bridge.hpp"

#include "base/os.hpp"

#include "base/pool.hpp"
#include "raw_bridge/rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>

#include <libraw/libraw.h>

namespace quirn {

namespace {
// The library's own handlers print a line naming no file ("unknown file: Unexpected end of
// file") before the raw reader's message for that file; the status code says it all.
void quiet_data_error(void*, const char*, const int) {}
void quiet_memory_error(void*, const char*, const char*) {}
}  // namespace

class Reader : public LibRaw {
public:
    Reader() : LibRaw(LIBRAW_OPTIONS_NONE) {
        set_dataerror_handler(quiet_data_error, nullptr);
        set_memerror_handler(quiet_memory_error, nullptr);
    }
    // The library keeps this test to itself; the Phase One corrections need it.
    bool phase_one_compressed() { return is_phaseone_compressed() != 0; }
};

namespace {

// Copies a text of at most src_size bytes, up to its first zero, into a field of
// dst_size bytes whose last byte stays zero.
void copy_text(char* dst, size_t dst_size, const char* src, size_t src_size) {
    size_t n = 0;
    const size_t limit = dst_size - 1 < src_size ? dst_size - 1 : src_size;
    while (n < limit && src[n] != 0) ++n;
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

template <size_t D, size_t S>
void copy_text(char (&dst)[D], const char (&src)[S]) {
    copy_text(dst, D, src, S);
}

void fill_matrix(const Reader& r, RawInfo& info) {
    const auto& c = r.imgdata.color;
    bool any = false;
    for (int i = 0; i < 9; ++i) {
        info.xyz_to_cam[i] = c.cam_xyz[i / 3][i % 3];
        any = any || info.xyz_to_cam[i] != 0;
    }
    if (any) return;
    // This library leaves cam_xyz empty for a camera it does not know, also when a DNG
    // carries its own matrix; take the file's, the D65 one when there are two.
    int pick = -1;
    for (int k = 0; k < 2; ++k) {
        bool set = false;
        for (int i = 0; i < 9; ++i) set = set || c.dng_color[k].colormatrix[i / 3][i % 3] != 0;
        if (set && (pick < 0 || c.dng_color[k].illuminant == 21)) pick = k;
    }
    if (pick < 0) return;
    for (int i = 0; i < 9; ++i) info.xyz_to_cam[i] = c.dng_color[pick].colormatrix[i / 3][i % 3];
}

}  // namespace

int32_t reader_open(const uint8_t* data, size_t size, Reader** handle, RawInfo* info) {
    *handle = nullptr;
    if (bridge::breaks_library({data, size})) return LIBRAW_DATA_ERROR;
    Reader* r = new (std::nothrow) Reader();
    if (!r) return LIBRAW_UNSUFFICIENT_MEMORY;
    // The library only reads the buffer; its interface is not const.
    int rc = r->open_buffer(const_cast<uint8_t*>(data), size);
    if (rc == 0 && bridge::too_short_for_picture(size, r->imgdata.sizes.raw_width, r->imgdata.sizes.raw_height)) {
        *info = RawInfo{};
        info->width = r->imgdata.sizes.raw_width;
        info->height = r->imgdata.sizes.raw_height;
        delete r;
        return 2;
    }
    if (rc == 0) rc = r->unpack();
    if (rc == 0 && r->phase_one_compressed() && r->imgdata.rawdata.raw_alloc &&
        r->imgdata.rawdata.raw_image) {
        ushort* img = r->imgdata.rawdata.raw_image;
        rc = r->phase_one_subtract_black(img, img);
        if (rc == 0) rc = r->phase_one_correct();
    }
    if (rc != 0) {
        delete r;
        return rc;
    }
    // Everything is decoded: drop the stream so the caller's bytes are never read again.
    r->recycle_datastream();
    *handle = r;
    std::memset(info, 0, sizeof *info);

    const auto& d = r->imgdata;
    info->width = d.sizes.width;
    info->height = d.sizes.height;
    info->flip = d.sizes.flip;
    copy_text(info->make, d.idata.make);
    copy_text(info->model, d.idata.model);
    if (!d.rawdata.raw_image) return 1;

    bridge::CfaSource cfa;
    cfa.filters = d.idata.filters;
    cfa.fuji_width = d.rawdata.ioparams.fuji_width;
    char letters[sizeof d.idata.cdesc + 1] = {};
    std::memcpy(letters, d.idata.cdesc, sizeof d.idata.cdesc);
    cfa.cdesc = letters;
    cfa.color = [r](int row, int col) { return r->COLOR(row, col); };
    cfa.black = d.color.black;
    cfa.cblack = std::span<const unsigned>(d.color.cblack, LIBRAW_CBLACK_SIZE);
    bridge::fill_cfa_and_black(cfa, *info);

    info->maximum = d.color.maximum;
    const int64_t lin[4] = {d.color.linear_max[0], d.color.linear_max[1], d.color.linear_max[2],
                            d.color.linear_max[3]};
    info->linear_max = bridge::linear_maximum(lin);

    for (int c = 0; c < 4; ++c) info->cam_mul[c] = d.color.cam_mul[c];
    fill_matrix(*r, *info);
    // This library has one inset crop where later ones keep a list.
    const auto& ic = d.sizes.raw_inset_crop;
    bridge::fill_crop({ic.cleft, ic.ctop, ic.cwidth, ic.cheight}, d.sizes.left_margin,
                      d.sizes.top_margin, *info);

    info->iso = d.other.iso_speed;
    info->shutter = d.other.shutter;
    info->aperture = d.other.aperture;
    info->focal_length = d.other.focal_len;
    info->baseline_exposure = bridge::baseline_exposure(d.color.dng_levels.baseline_exposure);

    info->sensor_code = d.makernotes.hasselblad.SensorCode;
    info->coating_code = d.makernotes.hasselblad.CoatingCode;
    copy_text(info->unique_model, d.color.UniqueCameraModel);
    copy_text(info->lens, d.lens.Lens);
    copy_text(info->serial, d.shootinginfo.BodySerial);
    copy_text(info->artist, d.other.artist);

    std::tm tm{};
    if (d.other.timestamp > 0 && to_local_time(d.other.timestamp, &tm))
        if (std::strftime(info->captured, sizeof info->captured, "%Y:%m:%d %H:%M:%S", &tm) == 0)
            info->captured[0] = 0;
    return 0;
}

void reader_copy_rows(const Reader* reader, uint16_t* dest, size_t first, size_t count) {
    const auto& s = reader->imgdata.sizes;
    const size_t width = s.width, height = s.height;
    const size_t pitch = s.raw_pitch / 2;
    const uint16_t* raw = reader->imgdata.rawdata.raw_image;
    const size_t end = first < height ? first + std::min(count, height - first) : first;
    for (size_t i = first; i < end; ++i)
        std::memcpy(dest + i * width, raw + (s.top_margin + i) * pitch + s.left_margin, width * sizeof(uint16_t));
}

void reader_copy_rows(const Reader* reader, uint16_t* dest) {
    const size_t height = reader->imgdata.sizes.height;
    // Rows in stretches on the pool: a large frame copies at memory speed.
    constexpr size_t kRows = 64;
    parallel_for((height + kRows - 1) / kRows, [&](size_t i) { reader_copy_rows(reader, dest, i * kRows, kRows); });
}

void reader_free(Reader* reader) { delete reader; }

const char* reader_error_text(int32_t status) { return libraw_strerror(status); }

bool reader_out_of_memory(int32_t status) { return status == LIBRAW_UNSUFFICIENT_MEMORY; }

const char* reader_version() { return LibRaw::version(); }

}  // namespace quirn
