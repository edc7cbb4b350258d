#include "audio/audio_io.hpp"
#include "tests/temp_files.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using korvelaudio::audio_data;
using korvelaudio::decode_audio;
using korvelaudio::decode_error;
using korvelaudio::encode_wav_to_disk;

namespace {

std::string dir; // fixtures of this process, made by the real encoders

void sh(const std::string &command) { temp_files::sh_in(dir, command); }

std::string at(const std::string &name) { return dir + "/" + name; }

std::vector<unsigned char> bytes_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

class AudioIo : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = temp_files::make_temp_dir("korvel_audio");
        ASSERT_FALSE(dir.empty());
        // One second of two tones, a different one per channel, at each sample layout.
        sh("sox -D -n -r 44100 -c 2 -b 16 s16.wav synth 1 sine 440 sine 660 vol 0.5");
        sh("sox -D -n -r 44100 -c 1 -b 24 m24.wav synth 1 sine 440 vol 0.5");
        sh("sox -D -n -r 44100 -c 1 -e floating-point -b 32 mf32.wav synth 1 sine 440 vol 0.5");
        sh("sox -D -n -r 44100 -c 2 -e floating-point -b 32 f32.wav synth 1 sine 440 sine 660 vol 0.5");
        sh("cp s16.wav s16.wave");
        sh("flac -s s16.wav -o s16.flac");
        sh("oggenc -Q s16.wav -o s16.ogg");
        sh("opusenc --quiet s16.wav s16.opus");
        sh("lame --quiet s16.wav s16.mp3");
        sh("wavpack -q -y s16.wav -o s16.wv");
        sh("wavpack -q -y m24.wav -o m24.wv");
        sh("wavpack -q -y f32.wav -o f32.wv");
        sh("mpcenc --silent s16.wav s16.mpc");
        sh("cp s16.mpc s16.mpp");
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
};

double snr_db(const audio_data &ref, const audio_data &got) {
    double signal = 0, noise = 0;
    for (size_t k = 0; k < ref.samples.size(); ++k) {
        const double d = double(got.samples[k]) - ref.samples[k];
        signal += double(ref.samples[k]) * ref.samples[k];
        noise += d * d;
    }
    return noise == 0 ? 1e9 : 10 * std::log10(signal / noise);
}

} // namespace

// Each decoder gives the channel count, the rate, the exact length and the signal itself:
// lossless formats bit for bit against the WAV they came from, lossy ones close to it.
TEST_F(AudioIo, DecodesEveryFormat) {
    struct decode_case {
        const char *file, *reference;
        int channels;
        double min_snr_db; // 1e9 for identical samples
    };
    const decode_case cases[] = {
        {"s16.wav", "s16.wav", 2, 1e9},  {"s16.wave", "s16.wav", 2, 1e9},
        {"m24.wav", "m24.wav", 1, 1e9},  {"f32.wav", "f32.wav", 2, 1e9},
        {"mf32.wav", "mf32.wav", 1, 1e9}, {"s16.flac", "s16.wav", 2, 1e9},
        {"s16.wv", "s16.wav", 2, 1e9},   {"m24.wv", "m24.wav", 1, 1e9},
        {"f32.wv", "f32.wav", 2, 1e9},   {"s16.ogg", "s16.wav", 2, 20},
        {"s16.mp3", "s16.wav", 2, 15},   {"s16.mpc", "s16.wav", 2, 20},
        {"s16.mpp", "s16.wav", 2, 20},
    };
    for (const decode_case &c : cases) {
        SCOPED_TRACE(c.file);
        const audio_data a = decode_audio(at(c.file));
        const audio_data ref = decode_audio(at(c.reference));
        EXPECT_EQ(a.channel_count, c.channels);
        EXPECT_EQ(a.sample_rate, 44100);
        EXPECT_DOUBLE_EQ(a.length_seconds, 1.0);
        ASSERT_EQ(a.samples.size(), size_t(44100 * c.channels));
        EXPECT_GE(snr_db(ref, a), c.min_snr_db);
    }
}

// Integer samples are scaled by 2^(bits-1): the 16-bit file holds whole multiples of 1/32768,
// the 24-bit file agrees with the float file of the same tone to 24-bit precision.
TEST_F(AudioIo, ScalesIntegerSamples) {
    const audio_data s16 = decode_audio(at("s16.wav"));
    for (float v : s16.samples)
        ASSERT_EQ(v * 32768.0f, std::round(v * 32768.0f));
    const audio_data m24 = decode_audio(at("m24.wav"));
    const audio_data mf32 = decode_audio(at("mf32.wav"));
    for (size_t k = 0; k < m24.samples.size(); ++k)
        ASSERT_NEAR(m24.samples[k], mf32.samples[k], 1.5 / 8388608.0) << k;
}

TEST_F(AudioIo, OpusDecodesAt48000) {
    const audio_data a = decode_audio(at("s16.opus"));
    EXPECT_EQ(a.channel_count, 2);
    EXPECT_EQ(a.sample_rate, 48000);
    EXPECT_EQ(a.samples.size(), size_t(2 * 48000));
}

// Every failure is a decode_error naming the file; none crashes or hangs.
TEST_F(AudioIo, RefusesWhatItCannotDecode) {
    const std::string formats[] = {"s16.wav", "m24.wav", "f32.wav", "s16.flac", "s16.ogg",
                                   "s16.opus", "s16.mp3", "s16.wv",  "f32.wv",   "s16.mpc"};
    std::vector<std::string> bad = {"missing.wav", "s16.WAV", "s16.aiff", "noextension",
                                    "flac_inside.wav", "wav_inside.flac", "opus_inside.ogg",
                                    "wav_inside.mp3", "wav_inside.wv", "wav_inside.mpc",
                                    "empty.wav", "empty.mp3", "empty.mpc"};
    sh("cp s16.wav s16.WAV && cp s16.wav s16.aiff && cp s16.wav noextension");
    sh("cp s16.flac flac_inside.wav && cp s16.wav wav_inside.flac");
    sh("cp s16.opus opus_inside.ogg && cp s16.wav wav_inside.mp3");
    sh("cp s16.wav wav_inside.wv && cp s16.wav wav_inside.mpc");
    sh(": > empty.wav && : > empty.mp3 && : > empty.mpc");
    for (const std::string &f : formats) {
        const std::vector<unsigned char> whole = bytes_of(at(f));
        // Cut in half, cut to its first 300 bytes, replaced by noise of the same length.
        write_bytes(at("half_" + f), {whole.begin(), whole.begin() + whole.size() / 2});
        write_bytes(at("head_" + f), {whole.begin(), whole.begin() + 300});
        std::vector<unsigned char> noise(whole.size());
        unsigned state = 12345;
        for (unsigned char &b : noise)
            b = (state = state * 1103515245u + 12345u) >> 24;
        write_bytes(at("noise_" + f), noise);
        bad.insert(bad.end(), {"half_" + f, "head_" + f, "noise_" + f});
    }
    // Damage inside the streams that carry checksums or frame counts (Musepack audio has none).
    for (const std::string f : {"s16.flac", "s16.ogg", "s16.opus", "s16.mp3", "s16.wv"}) {
        std::vector<unsigned char> b = bytes_of(at(f));
        for (size_t k = b.size() / 3; k < b.size() / 3 + 800; ++k)
            b[k] = (unsigned char)(0xA5 ^ k);
        write_bytes(at("damaged_" + f), b);
        bad.push_back("damaged_" + f);
    }
    for (const std::string &f : bad) {
        SCOPED_TRACE(f);
        try {
            decode_audio(at(f));
            ADD_FAILURE() << "decoded";
        } catch (const decode_error &e) {
            EXPECT_EQ(std::string(e.what()).rfind(at(f) + ": ", 0), 0u) << e.what();
            EXPECT_GT(std::string(e.what()).size(), at(f).size() + 2);
        }
    }
}

// The header is exactly RIFF/WAVE, a 16-byte "fmt " chunk of format 3, a "fact" chunk with the
// frame count and the "data" chunk; the samples follow as little-endian floats, interleaved.
TEST_F(AudioIo, WritesExactFloatWavLayout) {
    audio_data a;
    a.channel_count = 2;
    a.sample_rate = 44100;
    a.samples = {0.5f, -0.25f, 1.0f, -1.0f, 0.125f, 3.0f}; // 3 frames
    ASSERT_EQ(encode_wav_to_disk(a, at("layout.wav")), 0);
    const std::vector<unsigned char> header = {
        'R', 'I', 'F', 'F', 72, 0, 0, 0, 'W', 'A', 'V', 'E',         // 48 + 24 data bytes
        'f', 'm', 't', ' ', 16, 0, 0, 0, 3, 0, 2, 0,                 // IEEE float, 2 channels
        0x44, 0xAC, 0, 0, 0x20, 0x62, 0x05, 0, 8, 0, 32, 0,          // 44100, 352800, 8, 32
        'f', 'a', 'c', 't', 4, 0, 0, 0, 3, 0, 0, 0,                  // 3 frames
        'd', 'a', 't', 'a', 24, 0, 0, 0};
    const std::vector<unsigned char> file = bytes_of(at("layout.wav"));
    ASSERT_EQ(file.size(), header.size() + 24);
    EXPECT_EQ(std::vector<unsigned char>(file.begin(), file.begin() + 56), header);
    for (size_t k = 0; k < a.samples.size(); ++k) {
        float v;
        std::memcpy(&v, &file[56 + 4 * k], 4);
        EXPECT_EQ(v, a.samples[k]);
    }
    // And the decoders read it back unchanged.
    const audio_data back = decode_audio(at("layout.wav"));
    EXPECT_EQ(back.channel_count, 2);
    EXPECT_EQ(back.sample_rate, 44100);
    EXPECT_EQ(back.samples, a.samples);
}

// An existing file is replaced only by a complete new one; a failed write leaves it as it was
// and leaves no temporary file behind.
TEST_F(AudioIo, ReplacesOnlyWhenComplete) {
    const fs::path out = fs::path(dir) / "replace";
    fs::create_directories(out);
    const std::string target = (out / "stem.wav").string();
    write_bytes(target, {'o', 'l', 'd'});

    audio_data big;
    big.channel_count = 2;
    big.sample_rate = 44100;
    big.samples.assign(2 * 10000, 0.25f);

    // The file size limit makes the write fail part way, as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    const int status = encode_wav_to_disk(big, target);
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(status, korvelaudio::wav_write_failed);
    EXPECT_EQ(bytes_of(target), (std::vector<unsigned char>{'o', 'l', 'd'}));
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);

    ASSERT_EQ(encode_wav_to_disk(big, target), 0);
    EXPECT_EQ(decode_audio(target).samples, big.samples);
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);

    // A directory cannot be replaced, and a missing directory cannot be written into.
    fs::create_directories(out / "taken.wav");
    EXPECT_EQ(encode_wav_to_disk(big, (out / "taken.wav").string()), korvelaudio::wav_rename_failed);
    EXPECT_EQ(encode_wav_to_disk(big, (out / "missing" / "x.wav").string()),
              korvelaudio::wav_open_failed);
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);

    audio_data ragged = big;
    ragged.samples.pop_back();
    EXPECT_EQ(encode_wav_to_disk(ragged, target), korvelaudio::wav_bad_record);
}
