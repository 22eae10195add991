// The few operating-system facts the program needs, in one place.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace quirn {

bool stderr_is_terminal();
// Whether the processor runs 256-bit AVX2 instructions (false off x86).
bool has_avx2();
unsigned long process_id();

// The path joined to the current folder and normalised, links not resolved.
// An empty path fails with the system's error.
Result<std::filesystem::path> absolute_path(const std::filesystem::path& p);

// A path as text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// The whole content of a file, in a buffer that is not cleared first (it is filled at once).
struct FileBytes {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
};

// Reads a whole file; failure gives "cannot read <path>" with the system's error as cause.
Result<FileBytes> read_file(const std::filesystem::path& path);

// Asks the system to back the pages of a large buffer not yet written with large pages
// where it can, so that writing it first takes a few hundred page faults rather than
// tens of thousands. A hint: nothing changes where there are none.
void prefer_large_pages(void* data, size_t bytes);

// Opens a file for writing in binary, replacing its content; null with errno set on failure.
std::FILE* open_for_writing(const std::filesystem::path& p);

// Output files are written under a temporary name beside the final one and moved into
// place when complete. The name, "<final name>.<process id>.<random>.part", is one that no
// other run uses, and its ending shows that the file is unfinished.
std::filesystem::path temporary_path_for(const std::filesystem::path& final_path);

// A temporary file created exclusively (never one that existed) beside its final name,
// open for writing in binary and registered with the stop handlers.
struct TemporaryFile {
    std::FILE* file = nullptr;
    std::filesystem::path path;
    int cleanup_slot = -1;
};
// Fails with the system's error, the temporary name it tried in `tried`.
Result<TemporaryFile> create_temporary(const std::filesystem::path& final_path, std::filesystem::path* tried);
// Closes the file (if still open), forgets it in the stop handlers and removes it.
void discard_temporary(TemporaryFile& t);

// Whether a new file can be made beside `final_path`: a temporary one is created and
// removed at once. The system's error otherwise (the folder is missing, is not a folder,
// cannot be written).
Status try_create_beside(const std::filesystem::path& final_path);

// "<path> exists already; use --force to replace it".
Error exists_already(const std::filesystem::path& p);

// Moves a complete temporary file to its final name. Without `replace`, a file that
// stands under the final name (also one that appeared after the names were tested) is
// left alone and the move fails with the exists-already error; other failures are
// "cannot write <final>" with the system's error. The temporary file stays on failure.
Status move_into_place(const std::filesystem::path& temporary, const std::filesystem::path& final_path,
                       bool replace);

// A file's identity (device and file number), links followed; none when it cannot be
// examined.
struct FileIdentity {
    uint64_t device = 0, inode = 0;
    auto operator<=>(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& p);

// Writes the whole buffer, retrying after an interruption; the system's error on failure.
Status write_all(std::FILE* f, const uint8_t* data, size_t size);

// Pushes a file's written data to the disk (after fflush); false with errno set on failure.
bool sync_to_disk(std::FILE* f);

// Moves a file's position to a 64-bit offset; false with errno set on failure.
bool seek_file(std::FILE* f, uint64_t position);

// The local time of a time stamp, in the local time zone; false when it has none.
bool to_local_time(std::time_t t, std::tm* out);

// Files that must not outlive an interrupted run. install_stop_handlers makes SIGINT,
// SIGTERM and SIGHUP (the terminal went away; left ignored when it was ignored, as under
// nohup) remove every registered file, say so on standard error ("error: interrupted",
// "error: terminated") and end the process by the same signal. It also ignores SIGXFSZ,
// so that a write past the file-size limit fails (File too large) and is reported like
// any other failed write. Registering returns a slot, or -1 when all are taken (the file
// is then only removed by its owner).
void install_stop_handlers();
int register_temporary(const std::filesystem::path& p);
void unregister_temporary(int slot);
// Removes every registered file now, for a process that is about to end without
// unwinding; safe in a signal handler.
void remove_temporaries();
// A shared library loaded with its symbols kept to itself, or null when it cannot be
// loaded; a symbol of it by name, or null.
void* open_library(const std::filesystem::path& p);
void* library_symbol(void* library, const char* name);

// Runs f in a child process, a copy of this one, and gives what f returned (0 to 255):
// none when the child ended otherwise (it crashed) or was still at work after `limit`
// (it is then killed). The child leaves this process's files and handlers alone. Fails
// with the system's error where no child can be made.
Result<std::optional<int>> run_in_child(int (*f)(), std::chrono::nanoseconds limit);

// The running program's own file, or an empty path when the system does not tell.
std::filesystem::path executable_path();

// Whether an environment variable exists, whatever its value (also an empty one).
bool environment_has(const char* name);

// The system's message for an errno value ("No such file or directory (os error 2)").
std::string os_error_text(int err);

}  // namespace quirn
