#include "main/outputs.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "base/format.hpp"
#include "base/os.hpp"

namespace quirn {
namespace fs = std::filesystem;

namespace {

// The last name of a path, trailing separators and "." ignored; empty for an empty
// path, a root, or one that ends in "..".
std::string last_name(const fs::path& path) {
    fs::path p = path;
    while (p.has_relative_path() && (p.filename().empty() || p.filename() == ".")) p = p.parent_path();
    if (!p.has_relative_path()) return "";
    const std::string name = p.filename().string();
    return name == ".." ? "" : name;
}

Error os_error(const std::error_code& ec) { return Error(os_error_text(ec.value())); }

}  // namespace

std::string file_stem(const fs::path& path) {
    const std::string name = last_name(path);
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    return lossy_utf8(stem);
}

fs::path default_output_name(const fs::path& first_input, std::uint8_t scale) {
    return fs::path(fmt::format("{}_quirn{}.dng", file_stem(first_input), scale == 2 ? "_2x" : ""));
}

fs::path join_path(const fs::path& folder, const fs::path& name) {
    if (folder.empty()) return name;
    return folder / name;
}

Status check_output(const fs::path& path, const std::vector<fs::path>& inputs, bool force) {
    const std::string shown = path_text(path);
    // Only a file can be written: an empty name, one ending in a separator or one naming a
    // folder by "." or ".." would fail only once the work is done.
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return Error("the output needs a file name");
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!ec && fs::exists(st)) {
        // Not even --force puts a file in place of a folder.
        if (fs::is_directory(st)) return Error(os_error_text(EISDIR)).context("cannot write " + shown);
        const fs::path out = fs::canonical(path, ec);
        if (ec) return os_error(ec);
        for (const fs::path& input : inputs) {
            const fs::path in = fs::canonical(input, ec);
            if (ec) return os_error(ec).context(fmt::format("cannot read {}", path_text(input)));
            if (in == out) return Error(fmt::format("{} is one of the frames", shown));
        }
        if (!force) return exists_already(path);
    }
    // The folder must exist, be a folder and take a new file: tried with a file that is
    // made and removed at once.
    QUIRN_CHECK(try_create_beside(path).context("cannot write " + shown));
    return success();
}

}  // namespace quirn
