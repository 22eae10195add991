// Runs the real quirn binary for the whole-program tests: standard output and standard
// error captured apart, standard input empty, in a folder of the caller's choice.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace quirn::testing {

struct Outcome {
    int status = -1;  // exit status, or 128 + the signal that ended it
    std::string out, err;
    // The "merging on ..." line that a merge prints first when it has a graphics
    // processor, taken out of `out` (it depends on the machine, the rest does not).
    std::string device;
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs quirn with these arguments in `cwd`; its streams go to a private folder, so
// nothing but what quirn writes appears in `cwd`.
// env: more variables "NAME=value" for this run, on top of the test's own.
inline Outcome run_quirn(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {}) {
    namespace fs = std::filesystem;
    static std::atomic<int> counter{0};
    const fs::path dir =
        fs::temp_directory_path() / ("quirn-run-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir);
    const fs::path out = dir / "out", err = dir / "err";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string where = cwd.string();
    posix_spawn_file_actions_addchdir_np(&actions, where.c_str());

    std::vector<std::string> all{QUIRN_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> vars = env;
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);

    Outcome run;
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, QUIRN_EXE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << QUIRN_EXE;
        fs::remove_all(dir);
        return run;
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.out = slurp(out);
    run.err = slurp(err);
    if (run.out.rfind("merging on ", 0) == 0) {
        const size_t end = run.out.find('\n');
        run.device = run.out.substr(0, end);
        run.out.erase(0, end == std::string::npos ? end : end + 1);
    }
    fs::remove_all(dir);
    return run;
}

// A quirn run started in the background, its streams in a private folder; `before_exec`
// runs in the child (limits, signal dispositions, rights).
struct Running {
    pid_t pid = -1;
    std::filesystem::path dir;

    std::string out() const { return slurp(dir / "out"); }
    std::string err() const { return slurp(dir / "err"); }
    Outcome wait() {
        Outcome r;
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        r.out = out();
        r.err = err();
        std::filesystem::remove_all(dir);
        return r;
    }
    // Waits until `done` holds, at most eight minutes (a loaded machine, a sanitizer
    // build); false when the run ended first.
    bool wait_until(const std::function<bool()>& done) {
        for (int k = 0; k < 9600; ++k) {
            if (done()) return true;
            int wstatus = 0;
            if (waitpid(pid, &wstatus, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

inline Running start_quirn(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                           const std::function<void()>& before_exec = [] {}) {
    namespace fs = std::filesystem;
    static std::atomic<int> counter{0};
    Running r;
    r.dir = fs::temp_directory_path() / ("quirn-start-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(r.dir);
    std::vector<std::string> all{QUIRN_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out = ::open((r.dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open((r.dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string where = cwd.string();
    r.pid = fork();
    if (r.pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        const int in = ::open("/dev/null", O_RDONLY);
        dup2(in, 0);
        if (chdir(where.c_str()) != 0) _exit(120);
        before_exec();
        execv(QUIRN_EXE, argv.data());
        _exit(121);
    }
    ::close(out);
    ::close(err);
    return r;
}

// The names in a folder, sorted.
inline std::vector<std::string> listing(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The names in a folder that end in ".part": temporary files.
inline std::vector<std::string> part_files(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".part") out.push_back(e.path().filename().string());
    return out;
}

// A fresh folder for one test program's files, named after it and the process.
inline std::filesystem::path fresh_work_dir(const std::string& prefix) {
    namespace fs = std::filesystem;
    fs::path p = fs::temp_directory_path() / (prefix + std::to_string(getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// The same in the test's own current folder.
inline Outcome run_quirn(const std::vector<std::string>& args) {
    return run_quirn(std::filesystem::current_path(), args);
}

}  // namespace quirn::testing
