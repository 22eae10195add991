#include "base/os.hpp"

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <vector>
#include <fmt/format.h>

#include "base/format.hpp"
#include "base/pool.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <io.h>
#include <process.h>
#define QUIRN_SYNC(f) _commit(_fileno(f))
#define QUIRN_SEEK(f, p) _fseeki64(f, static_cast<long long>(p), SEEK_SET)
#define QUIRN_ISATTY _isatty
#define QUIRN_FILENO _fileno
#define QUIRN_GETPID _getpid
#define QUIRN_UNLINK _unlink
#define QUIRN_WRITE(fd, p, n) _write(fd, p, static_cast<unsigned>(n))
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#define QUIRN_SYNC(f) fsync(fileno(f))
#define QUIRN_SEEK(f, p) fseeko(f, static_cast<off_t>(p), SEEK_SET)
#define QUIRN_ISATTY isatty
#define QUIRN_FILENO fileno
#define QUIRN_GETPID getpid
#define QUIRN_UNLINK unlink
#define QUIRN_WRITE(fd, p, n) write(fd, p, n)
#endif

namespace quirn {

bool stderr_is_terminal() { return QUIRN_ISATTY(QUIRN_FILENO(stderr)) != 0; }

bool has_avx2() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

unsigned long process_id() { return static_cast<unsigned long>(QUIRN_GETPID()); }

Result<std::filesystem::path> absolute_path(const std::filesystem::path& p) {
    if (p.empty()) return Error(os_error_text(ENOENT));
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    if (ec) return Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
    return abs.lexically_normal();
}

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.string()); }

#if !defined(_WIN32)
namespace {

// From this size on a file is read in stretches on the pool: the copies from the system's
// cache, and the first writes of the buffer's pages, then run side by side.
constexpr size_t kStretchedRead = size_t{16} << 20;
constexpr size_t kReadStretch = size_t{4} << 20;

template <class Fail>
Result<FileBytes> read_in_stretches(const std::filesystem::path& path, size_t size, const Fail& fail) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(errno);
    FileBytes bytes;
    bytes.data.reset(new uint8_t[size]);
    prefer_large_pages(bytes.data.get(), size);
    const size_t parts = (size + kReadStretch - 1) / kReadStretch;
    std::vector<size_t> got(parts, 0);
    std::atomic<int> error{0};
    parallel_for(parts, [&](size_t i) {
        const size_t begin = i * kReadStretch, want = std::min(kReadStretch, size - begin);
        size_t done = 0;
        while (done < want && error.load(std::memory_order_relaxed) == 0) {
            const ssize_t r = ::pread(fd, bytes.data.get() + begin + done, want - done,
                                      static_cast<off_t>(begin + done));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                int expected = 0;
                error.compare_exchange_strong(expected, errno ? errno : EIO);
            }
            if (r <= 0) break;
            done += static_cast<size_t>(r);
        }
        got[i] = done;
    });
    ::close(fd);
    if (const int err = error.load()) return fail(err);
    // A file that shrank while it was read ends with its first short stretch.
    bytes.size = 0;
    for (size_t i = 0; i < parts; ++i) {
        bytes.size += got[i];
        if (got[i] < std::min(kReadStretch, size - i * kReadStretch)) break;
    }
    return bytes;
}

}  // namespace
#endif

Result<FileBytes> read_file(const std::filesystem::path& path) {
    auto fail = [&](int err) {
        return Error(os_error_text(err ? err : EIO)).context(fmt::format("cannot read {}", path_text(path)));
    };
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return fail(ec.value());
#if !defined(_WIN32)
    if (size >= kStretchedRead) return read_in_stretches(path, size, fail);
#endif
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

void prefer_large_pages(void* data, size_t bytes) {
#if defined(MADV_HUGEPAGE)
    // Only whole large pages inside the buffer: the hint must not reach memory of others.
    constexpr uintptr_t kLarge = uintptr_t{1} << 21;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kLarge - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

std::FILE* open_for_writing(const std::filesystem::path& p) {
#if defined(_WIN32)
    return _wfopen(p.c_str(), L"wb");
#else
    return std::fopen(p.c_str(), "wb");
#endif
}

std::filesystem::path temporary_path_for(const std::filesystem::path& final_path) {
    // Random as well as the process id: ids repeat (in containers every run may have the
    // same one), and a run's own names must not meet those of another run.
    static std::atomic<uint32_t> counter{0};
    thread_local std::mt19937 random{std::random_device{}() ^ static_cast<uint32_t>(process_id())};
    const uint32_t r = random() ^ (counter.fetch_add(1) * 0x9e3779b9u);
    std::filesystem::path p = final_path;
    p.replace_filename(final_path.filename().native() +
                       std::filesystem::path(fmt::format(".{}.{:08x}.part", process_id(), r)).native());
    return p;
}

namespace {

// Creates the file only when no file of that name exists; null with errno set otherwise.
std::FILE* create_exclusively(const std::filesystem::path& p) {
#if defined(_WIN32)
    return _wfopen(p.c_str(), L"wbx");
#else
    int fd;
    do {
        fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        const int err = errno;
        ::close(fd);
        QUIRN_UNLINK(p.c_str());
        errno = err;
    }
    return f;
#endif
}

}  // namespace

Result<TemporaryFile> create_temporary(const std::filesystem::path& final_path, std::filesystem::path* tried) {
    // A name taken already can only be a stranger's file that happens to match: another
    // random name is tried.
    for (int attempt = 0;; ++attempt) {
        TemporaryFile t;
        t.path = temporary_path_for(final_path);
        if (tried) *tried = t.path;
        t.file = create_exclusively(t.path);
        if (!t.file) {
            if (errno == EEXIST && attempt < 8) continue;
            return Error(os_error_text(errno ? errno : EIO));
        }
        // Registered once it is ours: the stop handlers never remove a file this run did
        // not create.
        t.cleanup_slot = register_temporary(t.path);
        return t;
    }
}

void discard_temporary(TemporaryFile& t) {
    if (t.file) std::fclose(t.file);
    t.file = nullptr;
    if (t.path.empty()) return;
    unregister_temporary(t.cleanup_slot);
    t.cleanup_slot = -1;
    std::error_code ec;
    std::filesystem::remove(t.path, ec);  // nothing more can be done about a failure
    t.path.clear();
}

Status try_create_beside(const std::filesystem::path& final_path) {
    auto t = create_temporary(final_path, nullptr);
    if (!t) return std::move(t).error();
    discard_temporary(*t);
    return {};
}

Error exists_already(const std::filesystem::path& p) {
    return Error(fmt::format("{} exists already; use --force to replace it", path_text(p)));
}

Status move_into_place(const std::filesystem::path& temporary, const std::filesystem::path& final_path,
                       bool replace) {
    auto fail = [&](int err) { return Error(os_error_text(err)).context("cannot write " + path_text(final_path)); };
#if defined(_WIN32)
    if (MoveFileExW(temporary.c_str(), final_path.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) return {};
    const DWORD e = GetLastError();
    if (!replace && (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS)) return exists_already(final_path);
    return fail(EIO);
#else
    if (replace) {
        if (::rename(temporary.c_str(), final_path.c_str()) == 0) return {};
        return fail(errno);
    }
#if defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) return exists_already(final_path);
    // Only a file system (or kernel) without the no-replace move goes on below.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(errno);
#endif
    // A second name for the file, which the system refuses when the final name is taken;
    // then the temporary name goes.
    if (::link(temporary.c_str(), final_path.c_str()) == 0) {
        QUIRN_UNLINK(temporary.c_str());
        return {};
    }
    if (errno == EEXIST) return exists_already(final_path);
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return fail(errno);
    // A file system without hard links: the best left is to look first, which a file
    // that appears in the instant between can still slip past.
    struct stat st;
    if (::lstat(final_path.c_str(), &st) == 0) return exists_already(final_path);
    if (::rename(temporary.c_str(), final_path.c_str()) == 0) return {};
    return fail(errno);
#endif
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& p) {
#if defined(_WIN32)
    (void)p;
    return std::nullopt;
#else
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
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

namespace {

// Slots of registered temporary files. A slot is 0 free, 1 being filled or emptied, 2
// holding a path the stop handler may remove; the handler touches only slots at 2 and
// calls nothing but what is safe in a signal handler.
struct TemporarySlot {
    std::atomic<int> state{0};
    char path[4096];
};
TemporarySlot g_temporaries[16];
std::atomic<bool> g_stop_newline{false};

extern "C" void on_stop_signal(int sig) {
    remove_temporaries();
    const char* text = sig == SIGINT ? "error: interrupted\n" : "error: terminated\n";
    // A progress line on a terminal is closed first.
    if (g_stop_newline.load()) (void)!QUIRN_WRITE(2, "\n", 1);
    (void)!QUIRN_WRITE(2, text, std::strlen(text));
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

void remove_temporaries() {
    for (auto& slot : g_temporaries)
        if (slot.state.load() == 2) QUIRN_UNLINK(slot.path);
}

void install_stop_handlers() {
    g_stop_newline.store(stderr_is_terminal());
#if defined(_WIN32)
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
#else
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    // One stop at a time: a second signal waits until the first has cleaned up.
    sigemptyset(&stop.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop.sa_mask, sig);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    // A run started to outlive its terminal (nohup) keeps ignoring the hang-up.
    struct sigaction hup {};
    if (sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN) sigaction(SIGHUP, &stop, nullptr);
    // Past the file-size limit a write fails with EFBIG instead of the process being
    // killed, so its temporary files are removed and the failure is reported.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

int register_temporary(const std::filesystem::path& p) {
    const std::string text = p.string();
    if (text.size() + 1 > sizeof g_temporaries[0].path) return -1;
    for (int k = 0; k < static_cast<int>(std::size(g_temporaries)); ++k) {
        int expected = 0;
        if (!g_temporaries[k].state.compare_exchange_strong(expected, 1)) continue;
        std::memcpy(g_temporaries[k].path, text.c_str(), text.size() + 1);
        g_temporaries[k].state.store(2);
        return k;
    }
    return -1;
}

void unregister_temporary(int slot) {
    if (slot < 0 || slot >= static_cast<int>(std::size(g_temporaries))) return;
    g_temporaries[slot].state.store(0);
}

#if defined(_WIN32)
void* open_library(const std::filesystem::path& p) {
    return reinterpret_cast<void*>(LoadLibraryW(p.c_str()));
}
void* library_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
std::filesystem::path executable_path() {
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    return n == 0 || n >= 32768 ? std::filesystem::path() : std::filesystem::path(std::wstring(buf, n));
}
#else
void* open_library(const std::filesystem::path& p) { return dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL); }
void* library_symbol(void* library, const char* name) { return dlsym(library, name); }
std::filesystem::path executable_path() {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}
#endif

#if defined(_WIN32)
Result<std::optional<int>> run_in_child(int (*)(), std::chrono::nanoseconds) {
    return Error("no child process can be made here");
}
#else
Result<std::optional<int>> run_in_child(int (*f)(), std::chrono::nanoseconds limit) {
    // The stop signals wait until the child has put the stop handlers away: they would
    // remove this process's files.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    const pid_t pid = fork();
    if (pid == 0) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction now {};
            if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) std::signal(sig, SIG_DFL);
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        // Without unwinding or exit handlers: they are this process's.
        _exit(f() & 0xff);
    }
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) return Error(os_error_text(fork_error));
    const auto until = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::microseconds(500);
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return std::optional<int>();
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return std::optional<int>();
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
    if (!WIFEXITED(status)) return std::optional<int>();
    return std::optional<int>(WEXITSTATUS(status));
}
#endif

bool environment_has(const char* name) {
#if defined(_WIN32)
    return GetEnvironmentVariableA(name, nullptr, 0) != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
#else
    return std::getenv(name) != nullptr;
#endif
}

std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

}  // namespace quirn
