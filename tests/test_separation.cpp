// The whole program on generated models: stems, determinism, the reference track, and the
// inputs that used to break the chunk arithmetic (silence, very short tracks, too many threads).

#include "audio/audio_io.hpp"
#include "tests/program_output.hpp"
#include "tests/reference_data.hpp"
#include "tests/temp_files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace program_output;
using korvelaudio::audio_data;

namespace {

std::string dir; // this process's scratch directory

std::string at(const std::string &name) { return dir + "/" + name; }

run_result run_program(const std::string &args, const std::string &limits = "") {
    return run_korvel_mt(dir, args, limits);
}

// A generated model of 4 or 6 sources (random weights), shell-quoted for the command line.
std::string model(int sources) {
    const std::string n = std::to_string(sources);
    const std::string file =
        temp_files::made_model("separation_" + n + "s.bin", "--sources " + n + " --seed 7");
    EXPECT_FALSE(file.empty());
    return "'" + file + "'";
}

// Tones with a little deterministic noise, times `level`; `shape` turns it into the special cases.
enum class shape { music, silence, constant, opposite };
std::string clip(const std::string &name, long frames, shape kind = shape::music,
                 float level = 1.0f) {
    audio_data a;
    a.channel_count = 2;
    a.sample_rate = 44100;
    a.samples.resize(size_t(2 * frames));
    unsigned state = 1;
    for (long j = 0; j < frames; ++j) {
        state = state * 1664525u + 1013904223u;
        const float noise = float(state >> 8) / float(1 << 24) - 0.5f;
        const float t = float(j) / 44100.0f;
        const float left = 0.3f * std::sin(6.2831853f * 220.0f * t) + 0.05f * noise;
        const float right = 0.3f * std::sin(6.2831853f * 330.0f * t) + 0.05f * noise;
        float *frame = &a.samples[size_t(2 * j)];
        switch (kind) {
        case shape::music: frame[0] = left, frame[1] = right; break;
        case shape::silence: frame[0] = frame[1] = 0.0f; break;
        case shape::constant: frame[0] = frame[1] = 0.25f; break;
        case shape::opposite: frame[0] = left, frame[1] = -left; break;
        }
        frame[0] *= level, frame[1] *= level;
    }
    EXPECT_EQ(korvelaudio::encode_wav_to_disk(a, at(name)), 0);
    return name;
}

const char *const stem_names[] = {"target_0_drums.wav", "target_1_bass.wav",
                                  "target_2_other.wav", "target_3_vocals.wav",
                                  "target_4_guitar.wav", "target_5_piano.wav"};

// The stems in out_dir: `sources` stereo 44100 Hz files of `frames` finite samples each.
std::vector<audio_data> stems(const std::string &out_dir, int sources, long frames) {
    std::vector<audio_data> all;
    for (int t = 0; t < sources; ++t) {
        all.push_back(korvelaudio::decode_audio(at(out_dir) + "/" + stem_names[t]));
        const audio_data &s = all.back();
        EXPECT_EQ(s.channel_count, 2);
        EXPECT_EQ(s.sample_rate, 44100);
        EXPECT_EQ(s.samples.size(), size_t(2 * frames)) << stem_names[t];
        for (float v : s.samples)
            if (!std::isfinite(v)) {
                ADD_FAILURE() << stem_names[t] << " holds " << v;
                break;
            }
    }
    if (sources == 4) {
        EXPECT_FALSE(fs::exists(at(out_dir) + "/" + stem_names[4]));
    }
    return all;
}

class Separation : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = temp_files::make_temp_dir("korvel_separation");
        ASSERT_FALSE(dir.empty());
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
};

} // namespace

// Four finite stems of the input's length, identical from one run to the next on one thread.
TEST_F(Separation, FourSourcesAreFiniteAndRepeatable) {
    const std::string m = model(4), in = clip("three_seconds.wav", 132300);
    const run_result first = run_program(m + " " + in + " out_a 1");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(contains(first.out, "korvel_model_load returned true\n"
                                    "Starting Korvel (4-source) inference\n"));
    EXPECT_TRUE(contains(first.out, "Writing wav file \"out_a/target_3_vocals.wav\"\n"
                                    "Encoder Status: 0\n"));
    const run_result second = run_program(m + " " + in + " out_b 1");
    ASSERT_EQ(second.status, 0) << second.err;
    const std::vector<audio_data> a = stems("out_a", 4, 132300), b = stems("out_b", 4, 132300);
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(a[size_t(t)].samples, b[size_t(t)].samples) << stem_names[t];
    double energy = 0;
    for (float v : a[0].samples)
        energy += double(v) * v;
    EXPECT_GT(energy, 0.0);
}

TEST_F(Separation, SixSourcesGiveSixStems) {
    const std::string m = model(6), in = clip("one_second.wav", 44100);
    const run_result r = run_program(m + " " + in + " out6 2");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Starting Korvel (6-source) inference\n"));
    EXPECT_TRUE(contains(r.out, "Using 1 thread instead of 2: a track of 44100 samples allows no more\n"));
    stems("out6", 6, 44100);
}

// The whole program on the reference model and mix: one chunk shifted by 4033 and run as two
// overlapping segments, so the blend between segments is checked by value too.
TEST_F(Separation, MatchesTheReferenceTrack) {
    const std::string m = reference_data::model_file("p4.bin", "--sources 4 --seed 1234");
    ASSERT_FALSE(m.empty());
    const run_result r =
        run_program("'" + m + "' '" + reference_data::path("mix.flac") + "' reference_out 1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "1., apply model w/ shift, offset: 4033\n"));
    const std::vector<audio_data> ours = stems("reference_out", 4, 352800);
    const reference_data::npy_array ref =
        reference_data::read_npy(reference_data::path("track4/stems_stride61.npy"));
    ASSERT_EQ(ref.shape, (std::vector<long>{4, 2, (352800 - 1) / reference_data::stride + 1}));
    const std::vector<double> mismatch = reference_data::strided_mismatch(
        ref,
        [&](long s, long c, long t) { return double(ours[size_t(s)].samples[size_t(2 * t + c)]); },
        "track");
    for (size_t s = 0; s < mismatch.size(); ++s)
        EXPECT_LE(mismatch[s], 5e-5) << stem_names[s];
}

// A chunk whose channel average never varies used to be divided by a zero deviation.
TEST_F(Separation, SilenceConstantAndOppositePhaseStayFinite) {
    const std::string m = model(4);
    const run_result silent = run_program(m + " " + clip("silence.wav", 100000, shape::silence) + " out_s 1");
    ASSERT_EQ(silent.status, 0) << silent.err;
    for (const audio_data &s : stems("out_s", 4, 100000))
        for (float v : s.samples)
            ASSERT_EQ(v, 0.0f);

    const run_result constant = run_program(m + " " + clip("constant.wav", 70000, shape::constant) + " out_c 1");
    ASSERT_EQ(constant.status, 0) << constant.err;
    stems("out_c", 4, 70000);

    const run_result opposite = run_program(m + " " + clip("opposite.wav", 70000, shape::opposite) + " out_o 1");
    ASSERT_EQ(opposite.status, 0) << opposite.err;
    stems("out_o", 4, 70000);
}

// A track at a power-of-two level gives the stems at exactly that level: samples near 2.5e37
// used to give NaN stems.
TEST_F(Separation, EveryLevelGivesTheSameStemsScaled) {
    const std::string m = model(4);
    const run_result r = run_program(m + " " + clip("level.wav", 70000) + " out_level 1");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<audio_data> reference = stems("out_level", 4, 70000);
    for (int k : {-60, 126}) {
        SCOPED_TRACE(k);
        const std::string name = "level" + std::to_string(k);
        const std::string in = clip(name + ".wav", 70000, shape::music, std::ldexp(1.0f, k));
        const run_result scaled = run_program(m + " " + in + " out_" + name + " 1");
        ASSERT_EQ(scaled.status, 0) << scaled.err;
        const std::vector<audio_data> out = stems("out_" + name, 4, 70000);
        for (int t = 0; t < 4; ++t)
            for (size_t i = 0; i < out[size_t(t)].samples.size(); ++i)
                ASSERT_EQ(out[size_t(t)].samples[i], std::ldexp(reference[size_t(t)].samples[i], k))
                    << stem_names[t] << " " << i;
    }
}

// Tracks shorter than one chunk's context run padded and come back at their own length.
TEST_F(Separation, VeryShortTracks) {
    const std::string m = model(4);
    for (long frames : {1L, 1000L}) {
        SCOPED_TRACE(frames);
        const std::string out = "out_short" + std::to_string(frames);
        const run_result r = run_program(m + " " + clip("short" + std::to_string(frames) + ".wav", frames) +
                                         " " + out + " 4");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "Using 1 thread instead of 4: a track of " +
                                        std::to_string(frames) + " samples allows no more\n"));
        stems(out, 4, frames);
    }
}

// Too many threads for the track are lowered; lines of concurrent workers never mix.
TEST_F(Separation, ThreadsShareTheTrackAndPrintWholeLines) {
    const std::string m = model(4);
    const run_result r = run_program(m + " " + clip("threads.wav", 3 * 66150) + " out_t 8");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Using 3 threads instead of 8: a track of 198450 samples allows no more\n"));
    stems("out_t", 4, 3 * 66150);

    const std::regex progress(R"(\[THREAD [0-2]\] \(\d{1,3}\.\d{3}%\) [^\[]+)");
    const std::regex stage(R"((1\., apply model w/ shift, offset: \d+)|)"
                           R"((2\., apply model w/ split, offset: \d+, chunk shape: \(2, \d+\)))");
    int progress_lines = 0, stage_lines = 0;
    for (const std::string &line : lines_of(r.out)) {
        if (line.rfind("[THREAD", 0) == 0) {
            EXPECT_TRUE(std::regex_match(line, progress)) << line;
            ++progress_lines;
        } else if (line.rfind("1.,", 0) == 0 || line.rfind("2.,", 0) == 0) {
            EXPECT_TRUE(std::regex_match(line, stage)) << line;
            ++stage_lines;
        } else {
            EXPECT_FALSE(contains(line, "[THREAD") || contains(line, "apply model")) << line;
        }
    }
    EXPECT_EQ(stage_lines, 6);
    EXPECT_GT(progress_lines, 3 * 26);
}

// An output folder that cannot be made or written is refused before the separation starts.
TEST_F(Separation, UnwritableOutputFolderStopsBeforeTheSeparation) {
    const std::string m = model(4), in = clip("early.wav", 70000);
    std::ofstream(at("a_file")) << "x";
    for (const std::string out_dir : {"a_file", "a_file/sub", "/sys"}) {
        SCOPED_TRACE(out_dir);
        const run_result r = run_program(m + " " + in + " " + out_dir + " 1");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lines_of(r.out).back(), "korvel_model_load returned true");
        const std::vector<std::string> err = lines_of(r.err);
        ASSERT_EQ(err.size(), 2u) << r.err; // the loader's opening line, then ours
        EXPECT_EQ(err[1].rfind("korvel_mt: ", 0), 0u) << err[1];
    }
    EXPECT_EQ(read_file(at("a_file")), "x");
}

// A stem that cannot be written: one clear line and status 1; the other stems still written.
TEST_F(Separation, OutputFailuresEndWithStatusOne) {
    const std::string m = model(4), in = clip("quiet.wav", 70000, shape::silence);
    fs::create_directories(at("out_blocked/target_1_bass.wav"));
    const run_result blocked = run_program(m + " " + in + " out_blocked 1");
    EXPECT_EQ(blocked.status, 1);
    EXPECT_TRUE(contains(blocked.out, "Writing wav file \"out_blocked/target_1_bass.wav\"\nEncoder Status: "));
    EXPECT_FALSE(contains(blocked.out, "target_1_bass.wav\"\nEncoder Status: 0"));
    const std::vector<std::string> err = lines_of(blocked.err);
    ASSERT_EQ(err.size(), 2u) << blocked.err;
    EXPECT_EQ(err[1].rfind("korvel_mt: could not write \"out_blocked/target_1_bass.wav\"", 0), 0u);
    for (int t : {0, 2, 3})
        EXPECT_TRUE(fs::is_regular_file(at("out_blocked/") + stem_names[t]));
}

// Memory running out inside a worker thread ends the run with one line, not an abort.
TEST_F(Separation, OutOfMemoryInAWorker) {
    const std::string m = model(4), in = clip("oom.wav", 70000);
    const run_result r = run_program(m + " " + in + " out_oom 1", "ulimit -v 300000;");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "Starting Korvel (4-source) inference\n"));
    EXPECT_EQ(lines_of(r.err).back(), "korvel_mt: out of memory");
    EXPECT_EQ(lines_of(r.err).size(), 2u) << r.err;
    EXPECT_TRUE(fs::is_empty(at("out_oom"))); // made and proved writable before the run
}
