// Reading photographs (PNG through libpng, JPEG through TurboJPEG) and the ground-truth
// files (16-bit PPM).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <png.h>
#include <turbojpeg.h>

#include "base/os.hpp"
#include "burst.hpp"
#include "burst_io.hpp"

namespace quirn::burst {
namespace {

// Turns photographs into linear-light scenes and stores ground truth as 16-bit PPM. photo_scene()
// loads the whole file with read_file(), picks a decoder by the leading bytes and maps the packed
// 8-bit samples through a table to the floats of a PhotoScene. write_truth() builds header and
// samples in memory and hands them to write_file_atomically(), while read_truth() parses such a
// file back. Errors are returned, not thrown, and gain the path on their way up. No state is kept
// between calls.
Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error(os_error_text(errno)).context(fmt::format("cannot read {}", path_text(path)));
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Error(fmt::format("cannot read {}", path_text(path)));
    return bytes;
}

// Packed rows of three bytes per pixel without padding, so rgb holds width * height * 3 bytes.
struct Rgb8 {
    size_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

Result<Rgb8> decode_png(const std::vector<uint8_t>& bytes) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    // libpng's simplified reader wants a zeroed struct with the version set before the first call.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return Error(image.message);
    // Must be set before PNG_IMAGE_SIZE, which computes the buffer size from it. It also makes
    // libpng convert grey, palette and 16-bit pictures to 8-bit RGB.
    image.format = PNG_FORMAT_RGB;
    Rgb8 out;
    out.width = image.width;
    out.height = image.height;
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    // Stride 0 means packed rows. With no background given, transparent pixels are blended onto
    // the buffer, which resize() filled with zeros, so they come out over black.
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        return Error(message);
    }
    return out;
}

Result<Rgb8> decode_jpeg(const std::vector<uint8_t>& bytes) {
    tjhandle tj = tjInitDecompress();
    if (!tj) return Error("cannot start the JPEG decoder");
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    auto* data = const_cast<unsigned char*>(bytes.data());
    const auto size = static_cast<unsigned long>(bytes.size());
    if (tjDecompressHeader3(tj, data, size, &width, &height, &subsampling, &colorspace) != 0) {
        // The text belongs to the decoder handle, so it is fetched before tjDestroy().
        Error e(tjGetErrorStr2(tj));
        tjDestroy(tj);
        return e;
    }
    Rgb8 out;
    out.width = static_cast<size_t>(width);
    out.height = static_cast<size_t>(height);
    out.rgb.resize(out.width * out.height * 3);
    // The accurate transform, so the decoded photo does not depend on a fast approximation.
    const int status = tjDecompress2(tj, data, size, out.rgb.data(), width, 0, height, TJPF_RGB,
                                     TJFLAG_ACCURATEDCT);
    // A non-zero status may be a mere warning, such as data that ends early; the picture decoded
    // so far is then kept. Only a fatal error refuses the file.
    if (status != 0 && tjGetErrorCode(tj) == TJERR_FATAL) {
        Error e(tjGetErrorStr2(tj));
        tjDestroy(tj);
        return e;
    }
    tjDestroy(tj);
    return out;
}

}  // namespace

Result<std::unique_ptr<PhotoScene>> photo_scene(const std::filesystem::path& path, std::string name,
                                                double level) {
    const std::string what = fmt::format("cannot read {}", path_text(path));
    QUIRN_TRY(auto bytes, read_file(path));
    // The content decides, not the file's extension. The size tests come first so that short files
    // are not read past their end.
    const bool png = bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0;
    const bool jpeg = bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff;
    if (!png && !jpeg) return Error("not a PNG or JPEG file").context(what);
    auto decoded = png ? decode_png(bytes) : decode_jpeg(bytes);
    if (!decoded) return std::move(decoded).error().context(what);
    const Rgb8& img = decoded.value();
    if (img.width == 0 || img.height == 0) return Error("the picture is empty").context(what);
    // A byte has 256 values, so the power function runs 256 times instead of once per sample. With
    // level 0.8, code 255 becomes 0.8, code 128 about 0.173 and code 0 stays 0.
    std::array<float, 256> table{};
    for (size_t i = 0; i < 256; ++i)
        table[i] = static_cast<float>(srgb_to_linear(static_cast<double>(i) / 255) * level);
    std::vector<float> rgb(img.rgb.size());
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = table[img.rgb[i]];
    return std::make_unique<PhotoScene>(std::move(name), img.width, img.height, std::move(rgb));
}

Status write_file_atomically(const std::filesystem::path& path, const void* data, size_t size) {
    // The temporary name lies in the same folder, so the rename stays within one file system. Two
    // writers of the same path would share this name.
    std::filesystem::path part = path;
    part += ".part";
    std::FILE* f = std::fopen(part.c_str(), "wb");
    if (!f) return Error(os_error_text(errno)).context(fmt::format("cannot create {}", path_text(part)));
    // fwrite is skipped for size 0, where data may be null.
    const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
    // Closed even after a failed write. The result counts because buffered bytes may reach the
    // disk only here, and a full disk may show only now.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        std::error_code ignored;
        // The error code overload does not throw, so a failed clean-up cannot hide the write
        // error.
        std::filesystem::remove(part, ignored);
        return Error(fmt::format("cannot write {}", path_text(part)));
    }
    std::error_code ec;
    std::filesystem::rename(part, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
        return Error(ec.message()).context(fmt::format("cannot rename {}", path_text(part)));
    }
    return success();
}

Status write_truth(const std::filesystem::path& path, const Truth& truth) {
    QUIRN_ASSERT(truth.rgb.size() == truth.width * truth.height * 3, "truth size does not match");
    // The scale is recorded only in the comment line, which read_truth() skips.
    std::string header = fmt::format(
        "P6\n# quirn ground truth, scale {}: linear RGB, light = code / 65535 (0 black, 1 white)\n"
        "{} {}\n65535\n",
        truth.scale, truth.width, truth.height);
    std::vector<uint8_t> bytes(header.begin(), header.end());
    bytes.reserve(bytes.size() + truth.rgb.size() * 2);
    for (float v : truth.rgb) {
        // Rounds to the nearest code after clamping, so the cast cannot overflow: 0.5 gives
        // floor(32768.0) = 32768, stored as 0x80 0x00. PPM puts the high byte first.
        const double code = std::floor(std::clamp(static_cast<double>(v), 0.0, 1.0) * 65535 + 0.5);
        const auto c = static_cast<uint16_t>(code);
        bytes.push_back(static_cast<uint8_t>(c >> 8));
        bytes.push_back(static_cast<uint8_t>(c & 0xff));
    }
    return write_file_atomically(path, bytes.data(), bytes.size());
}

Result<Truth> read_truth(const std::filesystem::path& path) {
    const std::string what = fmt::format("cannot read {}", path_text(path));
    QUIRN_TRY(auto bytes, read_file(path));
    size_t at = 0;
    // The next header number, passing white space and comment lines.
    auto number = [&](uint64_t& out) -> bool {
        while (at < bytes.size()) {
            if (bytes[at] == '#') {
                while (at < bytes.size() && bytes[at] != '\n') ++at;
            } else if (std::isspace(bytes[at])) {
                ++at;
            } else {
                break;
            }
        }
        if (at >= bytes.size() || !std::isdigit(bytes[at])) return false;
        out = 0;
        while (at < bytes.size() && std::isdigit(bytes[at])) {
            out = out * 10 + (bytes[at++] - '0');
            // Checked after each digit, so out cannot overflow however long the number is. The cap
            // also keeps width * height * 6 below 2^63.
            if (out > (1u << 30)) return false;
        }
        return true;
    };
    uint64_t width = 0, height = 0, max = 0;
    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6') return Error("not a binary PPM").context(what);
    at = 2;
    if (!number(width) || !number(height) || !number(max) || width == 0 || height == 0)
        return Error("the PPM header is damaged").context(what);
    if (max != 65535) return Error("not a 16-bit PPM").context(what);
    // number() stops at the first non-digit, so at stands on that character. Skipping more white
    // space would eat samples whose bytes happen to look like it.
    ++at;  // the single white-space character before the samples
    const size_t count = width * height * 3;
    // Tested before the resize below, so a header claiming a huge picture fails here and not in
    // the allocation. Bytes after the samples are ignored.
    if (bytes.size() < at + count * 2) return Error("the file ends too early").context(what);
    Truth t;
    t.width = width;
    t.height = height;
    // Zero marks the scale as unknown, since the header comment is not parsed.
    t.scale = 0;
    t.rgb.resize(count);
    for (size_t i = 0; i < count; ++i)
        t.rgb[i] = static_cast<float>((bytes[at + 2 * i] << 8 | bytes[at + 2 * i + 1]) / 65535.0);
    return t;
}

}  // namespace quirn::burst
