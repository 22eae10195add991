/*
 * Turns command-line paths into the list of frames to read, and checks that list for repeats.
 * Arguments keep their order and only the files within one folder are sorted, so the first
 * argument decides which file comes first. The check for repeats belongs after the expansion,
 * since a folder and a file inside it may both be named.
 */
#include "main/inputs.hpp"

#include <algorithm>
#include <cerrno>
#include <array>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/os.hpp"
#include "main/outputs.hpp"

namespace quirn {
namespace fs = std::filesystem;
namespace {

// Lower case and without the dot, as is_raw_file looks them up. The count must match the list: a
// spare entry would be an empty string, which a name ending in a dot would match.
constexpr std::array<std::string_view, 30> kRawExtensions = {
    "3fr", "fff", "iiq", "dng", "arw", "sr2", "srf", "cr2", "cr3", "crw",
    "nef", "nrw", "raf", "rw2", "raw", "rwl", "orf", "ori", "pef", "srw",
    "erf", "mef", "mos", "mrw", "dcr", "kdc", "gpr", "cap", "eip", "x3f"};

// Changes A to Z only, whatever the locale; other bytes, such as those of UTF-8 letters, stay as
// they are.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A folder that cannot be listed for want of memory is memory that ran out, said as
// everywhere else.
Error os_error(const std::error_code& ec) {
    return Error(ec.value() == ENOMEM ? std::string("out of memory") : os_error_text(ec.value()));
}

}  // namespace

bool is_raw_file(const fs::path& path) {
    const std::string name = lossy_utf8(path.filename().string());
    const std::string lower = ascii_lower(name);
    if (lower.empty() || lower[0] == '.') return false;
    // Looked for anywhere in the stem and in the case as written, not in the lowered name.
    if (file_stem(path).find("_quirn") != std::string::npos) return false;
    const size_t dot = lower.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    // What follows the last dot counts: "a.b.DNG" gives "dng".
    const std::string_view ext = std::string_view(lower).substr(dot + 1);
    return std::find(kRawExtensions.begin(), kRawExtensions.end(), ext) != kRawExtensions.end();
}

// Looks at the folder's direct entries only, without going into subfolders.
std::vector<fs::path> list_raw_files(fs::directory_iterator listing) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::begin(listing); it != fs::end(listing); it.increment(ec)) {
        if (ec) break;  // the listing itself failed: no further entries
        const fs::path p = it->path();
        if (is_raw_file(p)) out.push_back(p);
    }
    return out;
}

// Bytes, not numbers, decide: "IMG_10.dng" comes before "IMG_9.dng", as '1' is below '9'.
bool path_bytes_less(const fs::path& a, const fs::path& b) {
    auto ia = a.begin(), ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        // char_traits<char> compares as unsigned bytes.
        const int c = ia->native().compare(ib->native());
        if (c != 0) return c < 0;
    }
    // When one path runs out, the shorter goes first. Equal paths give false both ways, which
    // sorting requires.
    return ia == a.end() && ib != b.end();
}

Result<std::vector<fs::path>> expand_inputs(const std::vector<fs::path>& args) {
    std::vector<fs::path> out;
    for (const fs::path& arg : args) {
        std::error_code ec;
        // A path that cannot be examined is not refused here: it goes on unchanged, as a file
        // would.
        const fs::file_status st = fs::status(arg, ec);  // links followed
        // A link to a folder is a folder here: only the followed type counts.
        if (!ec && fs::is_directory(st)) {
            fs::directory_iterator listing(arg, ec);
            if (ec) return os_error(ec).context(fmt::format("cannot open {}", path_text(arg)));
            std::vector<fs::path> files = list_raw_files(std::move(listing));
            if (files.empty()) return Error(fmt::format("no raw files in {}", path_text(arg)));
            // A directory iterator gives entries in no specified order, so without the sort the
            // reference could differ between systems.
            std::stable_sort(files.begin(), files.end(), path_bytes_less);
            out.insert(out.end(), files.begin(), files.end());
        } else {
            out.push_back(arg);
        }
    }
    return out;
}

Status check_distinct_files(const std::vector<fs::path>& files) {
    std::map<FileIdentity, size_t> seen;
    for (size_t k = 0; k < files.size(); ++k) {
        const auto id = file_identity(files[k]);
        if (!id) continue;
        // emplace leaves an existing entry alone, so at->second is the earlier index: for a, b and
        // a link to a, k = 2 finds 0 and the message names a first.
        const auto [at, fresh] = seen.emplace(*id, k);
        if (!fresh)
            return Error(fmt::format("{} and {} are the same file", path_text(files[at->second]), path_text(files[k])));
    }
    return success();
}

}  // namespace quirn
