// Errors as values: a message with a chain of causes, and Result<T>.
// Faults (broken invariants) abort the process instead.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quirn {

// Prints "fault: <message>" on standard error and aborts (status is neither 0, 1 nor 2).
[[noreturn]] void fault(std::string_view message);

#define QUIRN_ASSERT(cond, msg)                 \
    do {                                        \
        if (!(cond)) ::quirn::fault(msg);       \
    } while (0)

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // The message of this error alone ("{}").
    const std::string& message() const { return chain_.front(); }
    // This message first, then each cause, outermost first.
    const std::vector<std::string>& chain() const { return chain_; }
    // The message and every cause joined with ": " ("{:#}").
    std::string full() const;

    // Wraps this error as the cause of a new one with the given message.
    Error context(std::string message) &&;
    Error context(std::string message) const&;

private:
    std::vector<std::string> chain_;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        if (!ok()) fault("value() of a failed result: " + error().full());
        return std::get<0>(v_);
    }
    const T& value() const& {
        if (!ok()) fault("value() of a failed result: " + error().full());
        return std::get<0>(v_);
    }
    T&& value() && {
        if (!ok()) fault("value() of a failed result: " + error().full());
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const& {
        if (ok()) fault("error() of a successful result");
        return std::get<1>(v_);
    }
    Error&& error() && {
        if (ok()) fault("error() of a successful result");
        return std::get<1>(std::move(v_));
    }

    Result context(std::string message) && {
        if (ok()) return std::move(*this);
        return std::move(std::get<1>(v_)).context(std::move(message));
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    void value() const {
        if (failed_) fault("value() of a failed result: " + error_.full());
    }

    const Error& error() const& {
        if (!failed_) fault("error() of a successful result");
        return error_;
    }
    Error&& error() && {
        if (!failed_) fault("error() of a successful result");
        return std::move(error_);
    }

    Result context(std::string message) && {
        if (!failed_) return {};
        return std::move(error_).context(std::move(message));
    }

private:
    Error error_{""};
    bool failed_ = false;
};

using Status = Result<void>;

inline Status success() { return {}; }

// What the program's operator new throws when memory runs out: a bad_alloc that says
// how much was asked.
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(size_t bytes) noexcept : bytes_(bytes) {}
    size_t bytes() const noexcept { return bytes_; }
    const char* what() const noexcept override { return "out of memory"; }

private:
    size_t bytes_;
};

// The error of memory that ran out: "out of memory (asked for {} bytes)" when the
// request is known, else "out of memory". A size past what can exist (length_error)
// counts as memory that ran out.
Error out_of_memory_error(const std::exception& e);

// Runs f (returning a Status or a Result); memory running out inside it comes back as
// out_of_memory_error instead of unwinding further. Whatever f held is freed on the way.
template <class F>
auto catch_out_of_memory(F&& f) -> std::invoke_result_t<F&> {
    try {
        return f();
    } catch (const std::bad_alloc& e) {
        return out_of_memory_error(e);
    } catch (const std::length_error& e) {
        return out_of_memory_error(e);
    }
}

#define QUIRN_CAT_(a, b) a##b
#define QUIRN_CAT(a, b) QUIRN_CAT_(a, b)

// QUIRN_TRY(auto x, expr): evaluates a Result, returns its error from the enclosing
// function, else binds the value.
#define QUIRN_TRY(decl, expr)                                           \
    auto QUIRN_CAT(quirn_try_, __LINE__) = (expr);                      \
    if (!QUIRN_CAT(quirn_try_, __LINE__))                               \
        return std::move(QUIRN_CAT(quirn_try_, __LINE__)).error();      \
    decl = std::move(QUIRN_CAT(quirn_try_, __LINE__)).value()

// QUIRN_CHECK(expr): evaluates a Status (or any Result) and returns its error.
#define QUIRN_CHECK(expr)                                               \
    do {                                                                \
        auto quirn_check_ = (expr);                                     \
        if (!quirn_check_) return std::move(quirn_check_).error();      \
    } while (0)

}  // namespace quirn
