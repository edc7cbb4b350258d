#ifndef KORVEL_TESTS_PROGRAM_OUTPUT_HPP
#define KORVEL_TESTS_PROGRAM_OUTPUT_HPP

// What the command-line tests read back: the output of the built korvel_mt, or what a piece of
// code prints on std::cout.

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace program_output {

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

struct run_result {
    int status;
    std::string out, err;
};

// Runs the built korvel_mt in `dir` with the given (shell-quoted) arguments; `limits` goes
// before it, e.g. a ulimit.
inline run_result run_korvel_mt(const std::string &dir, const std::string &args,
                                const std::string &limits = "") {
    const std::string command = "cd '" + dir + "' && " + limits + " '" KORVEL_BINARY_DIR
                                "/korvel_mt' " + args + " > run.out 2> run.err";
    const int raw = std::system(("sh -c \"" + command + "\"").c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir + "/run.out"),
            read_file(dir + "/run.err")};
}

// What f prints on std::cout (only from the calling thread).
template <class F> std::string captured_stdout(F &&f) {
    std::ostringstream text;
    struct restore {
        std::streambuf *saved;
        ~restore() { std::cout.rdbuf(saved); } // also when f throws
    } guard{std::cout.rdbuf(text.rdbuf())};
    f();
    return text.str();
}

} // namespace program_output

#endif
