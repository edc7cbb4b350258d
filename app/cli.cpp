#include "app/cli.hpp"

#include "audio/audio_io.hpp"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <stdexcept>

namespace korvelcli {

void set_flush_denormals_to_zero() {
#if defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | 0x8000 /* flush to zero */ | 0x0040 /* denormals are zero */);
#endif
}

int parse_thread_count(const std::string &arg) {
    // The whole argument is the number: std::stoi alone would run "4x", "4.9" or "1e3" with the
    // digits before the first letter or point.
    const size_t first_digit = !arg.empty() && (arg[0] == '+' || arg[0] == '-') ? 1 : 0;
    if (arg.size() == first_digit ||
        arg.find_first_not_of("0123456789", first_digit) != std::string::npos)
        throw std::runtime_error("invalid thread count \"" + arg + "\": not a number");
    int n = 0;
    try {
        n = std::stoi(arg);
    } catch (const std::out_of_range &) {
        throw std::runtime_error("invalid thread count \"" + arg + "\": out of range");
    }
    if (n < 1)
        throw std::runtime_error("invalid thread count \"" + arg + "\": must be at least 1");
    return n;
}

namespace {

void print_input_facts(uint64_t n, double length_seconds, int channels) {
    std::cout << "Input samples: " << n << std::endl;
    std::cout << "Length in seconds: " << length_seconds << std::endl;
    std::cout << "Number of channels: " << channels << std::endl;
}

} // namespace

bool read_input(const std::string &path, Eigen::MatrixXf &audio) {
    // The rate and the channel count are the header's: a file refused for either is never
    // decoded (a header may claim thousands of channels).
    korvelaudio::audio_file file(path);
    const korvelaudio::audio_header &header = file.header();
    if (header.sample_rate != 44100) {
        std::cerr << "[ERROR] korvel_mt.core only supports the following sample rate (Hz): "
                  << 44100 << std::endl;
        return false;
    }
    if (header.channel_count != 1 && header.channel_count != 2) {
        const uint64_t n = header.frames >= 0 ? uint64_t(header.frames) : file.count_frames();
        print_input_facts(n, double(n) / header.sample_rate, header.channel_count);
        std::cerr << "[ERROR] korvel_mt.core only supports mono and stereo audio" << std::endl;
        return false;
    }

    korvelaudio::audio_data decoded = file.decode();
    const int channels = decoded.channel_count;
    const uint64_t n = decoded.samples.size() / uint64_t(channels);
    print_input_facts(n, decoded.length_seconds, channels);

    // The interleaved stereo buffer already has the column-major 2 x N layout.
    audio.resize(2, Eigen::Index(n));
    if (channels == 2) {
        audio = Eigen::Map<const Eigen::MatrixXf>(decoded.samples.data(), 2, Eigen::Index(n));
    } else {
        const Eigen::Map<const Eigen::RowVectorXf> mono(decoded.samples.data(), Eigen::Index(n));
        audio.row(0) = mono;
        audio.row(1) = mono;
    }
    return true;
}

void prepare_output_dir(const std::string &out_dir) {
    std::filesystem::create_directories(out_dir);
    // A file of our own, created only if no such name exists, so nothing of the user's is touched.
    std::string probe = (std::filesystem::path(out_dir) / ".korvel_mt_XXXXXX").string();
    const int fd = mkstemp(&probe[0]);
    if (fd < 0)
        throw std::runtime_error("cannot write in the output folder \"" + out_dir +
                                 "\": " + std::strerror(errno));
    close(fd);
    std::remove(probe.c_str());
}

std::string source_file_name(int t) {
    static const char *const names[] = {"drums", "bass", "other", "vocals", "guitar", "piano"};
    return "target_" + std::to_string(t) + "_" + names[t] + ".wav";
}

bool write_sources(const Eigen::Tensor<float, 3> &result, const std::string &out_dir) {
    const int sources = int(result.dimension(0));
    const Eigen::Index n = result.dimension(2);
    bool all_written = true;
    for (int t = 0; t < sources; ++t) {
        // Again before every file: the directory may vanish while the stems are written.
        std::filesystem::create_directories(out_dir);
        const std::filesystem::path path = std::filesystem::path(out_dir) / source_file_name(t);
        std::cout << "Writing wav file " << std::quoted(path.string()) << std::endl;

        korvelaudio::audio_data record;
        record.channel_count = 2;
        record.sample_rate = 44100;
        record.samples.resize(size_t(2 * n));
        for (Eigen::Index j = 0; j < n; ++j) {
            record.samples[size_t(2 * j)] = result(t, 0, j);
            record.samples[size_t(2 * j + 1)] = result(t, 1, j);
        }
        const int status = korvelaudio::encode_wav_to_disk(record, path.string());
        const int reason = errno;
        std::cout << "Encoder Status: " << status << std::endl;
        if (status != 0) {
            std::cerr << "korvel_mt: could not write " << std::quoted(path.string()) << ": "
                      << std::strerror(reason) << std::endl;
            all_written = false;
        }
    }
    return all_written;
}

} // namespace korvelcli
