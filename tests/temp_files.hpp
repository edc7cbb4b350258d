#ifndef KORVEL_TESTS_TEMP_FILES_HPP
#define KORVEL_TESTS_TEMP_FILES_HPP

// Files and folders the tests make and remove again, and what a call prints on the two streams.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace temp_files {

// ctest runs every test in its own process, so a path that carries the process id is this
// test's alone.
inline std::string temp_path(const std::string &tag) {
    return (std::filesystem::temp_directory_path() /
            ("korvel_test_" + std::to_string(getpid()) + "_" + tag))
        .string();
}

struct temp_file {
    std::string path;
    explicit temp_file(const std::string &tag) : path(temp_path(tag)) {}
    ~temp_file() { std::remove(path.c_str()); }
};

// A new directory for the fixtures of one test suite; "" if none could be made.
inline std::string make_temp_dir(const std::string &name) {
    std::string pattern = "/tmp/" + name + "_XXXXXX";
    return mkdtemp(&pattern[0]) ? pattern : std::string();
}

// Runs a shell command in dir, its output discarded; the test fails if the command does.
inline void sh_in(const std::string &dir, const std::string &command) {
    ASSERT_EQ(std::system(("cd '" + dir + "' && " + command + " >/dev/null 2>&1").c_str()), 0)
        << command;
}

// The model file `name` in the build directory, written by make_model with `args` once (again
// when make_model has been rebuilt since); "" if that failed. It is written aside and then moved
// into place, as several test processes may ask for it at once.
inline std::string made_model(const std::string &name, const std::string &args) {
    namespace fs = std::filesystem;
    const std::string maker = std::string(KORVEL_BINARY_DIR) + "/make_model";
    const std::string path = std::string(KORVEL_BINARY_DIR) + "/" + name;
    std::error_code no_file;
    if (!fs::exists(path) || fs::last_write_time(path, no_file) < fs::last_write_time(maker)) {
        const std::string part = path + ".part" + std::to_string(getpid());
        const std::string command = "'" + maker + "' " + args + " --out '" + part +
                                    "' > /dev/null && mv '" + part + "' '" + path + "'";
        if (std::system(command.c_str()) != 0)
            return "";
    }
    return path;
}

// What f returns when run with files limited to `bytes`, as on a disk that fills up after them:
// writes beyond the limit fail with EFBIG instead of raising SIGXFSZ.
template <class F> auto with_file_size_limit(rlim_t bytes, F &&f) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
    auto result = f();
    setrlimit(RLIMIT_FSIZE, &saved);
    return result;
}

struct call_output {
    bool ok;
    std::string out, err;
};

// What f (returning whether it succeeded) returns and prints on stdout and stderr.
template <class F> call_output captured_call(F &&f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = f();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {ok, out, err};
}

} // namespace temp_files

#endif
