#include "main/app.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <unistd.h>

#include <fmt/format.h>

#include "base/os.hpp"
#include "main/drivers.hpp"

namespace quirn {
namespace {

std::terminate_handler g_default_terminate = nullptr;

// The worker pool's library starts its threads from threads of its own, and when the
// system has no memory left for one it throws where nothing can catch it. That, and
// memory running out on any such thread, ends the run as the error it is: the
// unfinished files removed, one error line, status 1. Anything else stays a fault.
[[noreturn]] void on_terminate() {
    const char* text = nullptr;
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc&) {
            text = "error: out of memory\n";
        } catch (const std::runtime_error& r) {
            if (std::strncmp(r.what(), "pthread_create", 14) == 0)
                text = "error: out of memory (cannot start a worker thread)\n";
        } catch (...) {
        }
    }
    if (text) {
        remove_temporaries();
        // A progress line on a terminal is closed first.
        if (stderr_is_terminal()) (void)!write(2, "\n", 1);
        (void)!write(2, text, std::strlen(text));
        _exit(1);
    }
    if (g_default_terminate) g_default_terminate();
    std::abort();
}

}  // namespace

Status dispatch(const Cli& cli) {
    return std::visit(
        [](const auto& c) -> Status {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, Merge>)
                return run_merge({.inputs = c.inputs,
                                  .out = c.out,
                                  .scale = c.scale,
                                  .keep_noise = c.keep_noise,
                                  .threads = c.threads,
                                  .force = c.force,
                                  .report_path = true});
            else if constexpr (std::is_same_v<T, Mono>)
                return run_mono(c);
            else if constexpr (std::is_same_v<T, Mergemono>)
                return run_mergemono(c);
            else
                return run_info(c.inputs);
        },
        cli.command);
}

int run_main(const std::vector<std::string>& args) {
    ParseOutcome parsed = parse_command_line(args);
    if (!parsed.cli) {
        std::fwrite(parsed.out.data(), 1, parsed.out.size(), stdout);
        std::fflush(stdout);
        std::fwrite(parsed.err.data(), 1, parsed.err.size(), stderr);
        return parsed.status;
    }
    install_stop_handlers();
    g_default_terminate = std::set_terminate(on_terminate);
    // Memory that runs out anywhere in the command ends it as an error; on the way here
    // whatever the command held is freed and its unfinished files are removed.
    Status status = catch_out_of_memory([&] { return dispatch(*parsed.cli); });
    std::fflush(stdout);
    if (!status.ok()) {
        try {
            fmt::print(stderr, "error: {}\n", status.error().full());
        } catch (const std::bad_alloc&) {
            std::fputs("error: out of memory\n", stderr);
        }
        return 1;
    }
    return 0;
}

int run_main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return run_main(args);
}

}  // namespace quirn
