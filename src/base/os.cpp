#include "base/os.hpp"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <fmt/format.h>

#include "base/format.hpp"

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#define QUIRN_SYNC(f) _commit(_fileno(f))
#define QUIRN_SEEK(f, p) _fseeki64(f, static_cast<long long>(p), SEEK_SET)
#define QUIRN_ISATTY _isatty
#define QUIRN_FILENO _fileno
#define QUIRN_GETPID _getpid
#else
#include <unistd.h>
#define QUIRN_SYNC(f) fsync(fileno(f))
#define QUIRN_SEEK(f, p) fseeko(f, static_cast<off_t>(p), SEEK_SET)
#define QUIRN_ISATTY isatty
#define QUIRN_FILENO fileno
#define QUIRN_GETPID getpid
#endif

namespace quirn {

bool stderr_is_terminal() { return QUIRN_ISATTY(QUIRN_FILENO(stderr)) != 0; }

unsigned long process_id() { return static_cast<unsigned long>(QUIRN_GETPID()); }

Result<std::filesystem::path> absolute_path(const std::filesystem::path& p) {
    if (p.empty()) return Error(os_error_text(ENOENT));
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    if (ec) return Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
    return abs.lexically_normal();
}

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.string()); }

Result<FileBytes> read_file(const std::filesystem::path& path) {
    auto fail = [&](int err) {
        return Error(os_error_text(err ? err : EIO)).context(fmt::format("cannot read {}", path_text(path)));
    };
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return fail(ec.value());
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(errno);
    FileBytes bytes;
    bytes.data.reset(new uint8_t[std::max<size_t>(size, 1)]);
    if (size > 0) in.read(reinterpret_cast<char*>(bytes.data.get()), static_cast<std::streamsize>(size));
    if (in.bad()) return fail(errno);
    bytes.size = static_cast<size_t>(in.gcount());
    return bytes;
}

std::FILE* open_for_writing(const std::filesystem::path& p) {
#if defined(_WIN32)
    return _wfopen(p.c_str(), L"wb");
#else
    return std::fopen(p.c_str(), "wb");
#endif
}

bool sync_to_disk(std::FILE* f) { return QUIRN_SYNC(f) == 0; }

bool seek_file(std::FILE* f, uint64_t position) { return QUIRN_SEEK(f, position) == 0; }

bool to_local_time(std::time_t t, std::tm* out) {
#if defined(_WIN32)
    return localtime_s(out, &t) == 0;
#else
    return localtime_r(&t, out) != nullptr;
#endif
}

Status write_all(std::FILE* f, const uint8_t* data, size_t size) {
    while (size > 0) {
        errno = 0;
        size_t n = std::fwrite(data, 1, size, f);
        data += n;
        size -= n;
        if (size == 0) break;
        int err = errno;
        if (err == EINTR) {
            std::clearerr(f);
            continue;
        }
        if (n == 0 && err == 0) return Error("failed to write whole buffer");
        if (err == 0) continue;
        return Error(os_error_text(err));
    }
    return {};
}

std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

}  // namespace quirn
