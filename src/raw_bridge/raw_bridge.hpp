// The thin layer over LibRaw, the only code that includes it.
//
// A raw file held in memory is opened and unpacked into an opaque Reader, what the program
// needs of it is copied into the fixed record RawInfo, and the visible mosaic is copied out
// row by row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quirn {

// Opaque: one opened and unpacked file with the library's decoded data.
class Reader;

// Fixed layout, shared with the raw reader; reader_open zeroes it before filling it.
struct RawInfo {
    int32_t width;    // visible photosites
    int32_t height;
    int32_t flip;     // the library's orientation code: 0, 3, 5 or 6
    int32_t crop_left;    // default crop in visible-image coordinates
    int32_t crop_top;
    int32_t crop_width;
    int32_t crop_height;
    int32_t cfa[4];   // colour of the 2 x 2 positions, 0 red 1 green 2 blue; cfa[0] -1: no Bayer pattern
    float black[4];   // black level of each position
    uint32_t maximum;     // the library's white level
    uint32_t linear_max;  // level up to which the sensor is linear, 0 when unknown
    float cam_mul[4];     // as-shot white-balance multipliers
    float xyz_to_cam[9];  // row by row
    float iso;
    float shutter;        // seconds
    float aperture;       // f-number
    float focal_length;   // millimetres
    float baseline_exposure;  // stops, 0 when the file has none
    int32_t sensor_code;  // Hasselblad
    int32_t coating_code;
    // Zero-terminated texts; a text that fills its field is cut one byte short.
    char make[64];
    char model[64];
    char unique_model[128];
    char lens[128];
    char serial[64];
    char artist[64];
    char captured[20];  // "%Y:%m:%d %H:%M:%S" in local time, or empty
};
static_assert(std::is_standard_layout_v<RawInfo> && std::is_trivially_copyable_v<RawInfo>);
static_assert(sizeof(RawInfo) == 4 * 37 + 64 * 4 + 128 * 2 + 20);

// Opens a whole raw file held in memory. Returns 0 on success; 1 when the file was
// decoded but holds no one-channel mosaic (only size, orientation, make and model are
// filled); 2 when the file is far too short for the raw picture its header claims (only
// width and height are filled, with that raw picture's size); a negative LibRaw code on
// failure. With 0 or 1 *handle is set and the caller owns the Reader; otherwise it is
// null. The bytes are not read again after the call.
int32_t reader_open(const uint8_t* data, size_t size, Reader** handle, RawInfo* info);

// Copies the visible mosaic, width x height values row by row, into dest.
void reader_copy_rows(const Reader* reader, uint16_t* dest);
// The same for the visible rows [first, first + count) only, each to where the whole
// copy puts it (row i at dest + i x width); rows past the last are not copied.
void reader_copy_rows(const Reader* reader, uint16_t* dest, size_t first, size_t count);

// Destroys a Reader; null is ignored.
void reader_free(Reader* reader);

// The library's static text for a status code.
const char* reader_error_text(int32_t status);

// Whether a status code of reader_open says that memory ran out.
bool reader_out_of_memory(int32_t status);

// The library's static version text.
const char* reader_version();

}  // namespace quirn
