// Writes a complete model file with seeded random weights at trained-like scales, for tests and
// demos (no trained weights exist here).
//
//   make_model --sources 4|6 --seed N --out FILE
//   make_model --v3 --seed N --out FILE

#include "model/model_load.hpp"
#include "model/model_maker.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void usage() {
    std::fprintf(stderr, "usage: make_model --sources 4|6 --seed N --out FILE\n"
                         "       make_model --v3 --seed N --out FILE\n");
}

// The leading-sign check makes this function reject input such as "-1", which strtoull would
// otherwise accept and wrap. errno catches out-of-range values such as 18446744073709551616. *end
// must be '\0', so trailing text fails.
bool parse_u64(const char *s, uint64_t &v) {
    if (!*s || *s == '-' || *s == '+')
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long x = std::strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    v = x;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    // A value of 0 means no mode has been chosen yet. Only 0, 3, 4 or 6 are ever stored.
    int sources = 0; // 3 stands for the third generation
    uint64_t seed = 0;
    bool have_seed = false;
    std::string out;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--v3") {
            // --v3 and --sources exclude each other in either order. Repeating --v3 is allowed.
            if (sources != 0 && sources != 3) {
                usage();
                return 1;
            }
            sources = 3;
            continue;
        }
        // Every option other than --v3 takes a value. An option left last without one fails here.
        if (a + 1 >= argc) {
            usage();
            return 1;
        }
        // The pre-increment consumes the value, so the loop does not read it as an option. An
        // unknown option still consumes one argument before usage is printed.
        const char *value = argv[++a];
        if (arg == "--sources") {
            if (sources == 3) {
                usage();
                return 1;
            }
            if (std::strcmp(value, "4") == 0)
                sources = 4;
            else if (std::strcmp(value, "6") == 0)
                sources = 6;
            else {
                std::fprintf(stderr, "make_model: --sources must be 4 or 6, not '%s'\n", value);
                return 1;
            }
        } else if (arg == "--seed") {
            if (!parse_u64(value, seed)) {
                std::fprintf(stderr, "make_model: --seed must be a non-negative integer, not '%s'\n",
                             value);
                return 1;
            }
            have_seed = true;
        } else if (arg == "--out") {
            out = value;
        } else {
            usage();
            return 1;
        }
    }
    // Mode, seed and output path are all required. A repeated option keeps its last value.
    if (sources == 0 || !have_seed || out.empty()) {
        usage();
        return 1;
    }

    uint64_t payload = 0;
    size_t records = 0;
    // The maker reports the record count and payload bytes through out-parameters. A failed maker
    // makes the program exit with 1 and print nothing further here.
    const bool made = sources == 3
                          ? korvelcore::make_korvel_v3_model_file(out, seed, &payload, &records)
                          : korvelcore::make_korvel_model_file(out, sources, seed, &payload, &records);
    if (!made)
        return 1;
    // The magic is chosen only for the summary line and follows the same three-way mode choice.
    const uint32_t magic = sources == 3   ? korvelcore::korvel_magic_v3
                           : sources == 4 ? korvelcore::korvel_magic_4s
                                          : korvelcore::korvel_magic_6s;
    // MB here means 1024*1024 bytes, so a payload of 1048576 bytes prints as 1.00.
    std::printf("wrote %s: %zu records, %llu payload bytes (%.2f MB), magic 0x%08x\n", out.c_str(),
                records, (unsigned long long)payload, double(payload) / 1024 / 1024, magic);
    return 0;
}
