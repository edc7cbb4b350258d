/*
 * Tests the command-line driver's helpers and the whole program: thread-count parsing, flushing
 * denormals, reading audio into a channel-by-frame matrix, writing one stereo WAV per source,
 * preparing the output folder, and the program's refusals and exit status. The Cli fixture builds
 * every audio fixture once per suite in a shared temporary folder, using shell commands and
 * external encoders, and removes it at the end. Tests on helpers call them in process and capture
 * stdout or stderr. The program tests run the built executable in that folder and check its
 * streams and status.
 */
#include "app/cli.hpp"
#include "audio/audio_io.hpp"
#include "tests/program_output.hpp"
#include "tests/temp_files.hpp"

#include <gtest/gtest.h>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif


#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace program_output;

namespace {

// Set once by SetUpTestSuite and read by every helper below; the ThreadCount and Denormals tests
// do not depend on it.
std::string dir; // fixtures of this process

// Runs a shell command with the fixture folder as its working directory, so the file names in the
// commands are relative to it.
void sh(const std::string &command) { temp_files::sh_in(dir, command); }

// Gives the full path of a fixture, which the in-process helpers need because they do not run
// inside the fixture folder.
std::string at(const std::string &name) { return dir + "/" + name; }

// The limits string is put before the program's command line, as the cases below do with "ulimit
// -v 30000;" to cap its address space.
run_result run_program(const std::string &args, const std::string &limits = "") {
    return run_korvel_mt(dir, args, limits);
}

// Each value is unique per source, channel and frame, for example s=3, c=1, j=299 gives 3399/4096.
// Dividing by a power of two keeps every value exact in a float, so a round trip through a float
// WAV can be checked with plain equality.
Eigen::Tensor<float, 3> numbered_result(int sources, int n) {
    Eigen::Tensor<float, 3> result(sources, 2, n);
    for (int s = 0; s < sources; ++s)
        for (int c = 0; c < 2; ++c)
            for (int j = 0; j < n; ++j)
                result(s, c, j) = float(s * 1000 + c * 100 + j) / 4096.0f;
    return result;
}

// Its fixture files are shared by all Cli tests, so a test that adds files uses its own names or
// subfolders to avoid disturbing the others.
class Cli : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = temp_files::make_temp_dir("korvel_cli");
        ASSERT_FALSE(dir.empty());
        // At 44100 Hz, 1.5 s gives 66150 frames, the count that ReadsStereoAndDuplicatesMono and
        // ProgramReadsEveryFormat expect. The 0.5 s files give 22050 frames.
        sh("sox -D -n -r 44100 -c 2 -b 16 stereo.wav synth 1.5 sine 440 sine 660 vol 0.5");
        sh("sox -D -n -r 44100 -c 1 -e floating-point -b 32 mono.wav synth 0.5 sine 440 vol 0.5");
        // These have a rate other than 44100 and three channels, and are used for the refusals in
        // ProgramRefusesWithOneLine.
        sh("sox -D -n -r 48000 -c 2 -b 16 rate48k.wav synth 0.5 sine 440");
        sh("sox -D -n -r 44100 -c 3 -b 16 three.wav synth 0.5 sine 440");
        // Gives the same audio in a second container, for the decoder checks and for the truncated
        // copy below.
        sh("flac -s stereo.wav -o stereo.flac");
        // In parentheses: sh() sends the command's output to /dev/null, which would otherwise
        // override the redirection into the file.
        sh("(head -c 5000 stereo.flac > broken.flac)");
        // Refused from the header alone: cut short after it, or too wide to decode cheaply (a
        // decoding block of 65536 frames would take 268 MB at 1024 channels, 67 MB at 256).
        sh("flac -s rate48k.wav -o rate48k.flac && flac -s --channel-map=none three.wav -o three.flac");
        // The first 30000 bytes keep each header while cutting the samples short, so these
        // refusals must come from the header.
        sh("(head -c 30000 rate48k.flac > rate48k_cut.flac; head -c 30000 three.flac > three_cut.flac)");
        // At 1024 channels, 0.01 s is 441 frames, as the refusal case for wide.wav expects.
        sh("sox -D -n -r 44100 -c 1024 -b 16 wide.wav synth 0.01 sine 440");
        // 512000 zero bytes as 16-bit samples on 256 channels make 512000 / (2 × 256) = 1000
        // frames, which is 1000 / 44100 ≈ 0.0226757 s, matching the expected output for wide.wv.
        sh("(head -c 512000 /dev/zero > wide.raw)");
        sh("wavpack -q -y --raw-pcm=44100,16s,256,le wide.raw -o wide.wv");
        // A header that does not state the length: FLAC written to a pipe.
        sh("(sox three.wav -t raw - | flac -s --force-raw-format --endian=little --sign=signed "
           "--channels=3 --bps=16 --sample-rate=44100 -c - > three_unknown.flac) 2>/dev/null");
        // The header of stereo.wav, its RIFF size holding only the header and an empty data chunk.
        sh("((printf 'RIFF\\044\\0\\0\\0'; head -c 36 stereo.wav | tail -c 28; "
           "printf 'data\\0\\0\\0\\0') > no_samples.wav)");
        sh("printf x > model.bin"); // never read: every case here stops before or at loading
    }
    // Removes every fixture and every folder the tests wrote under the temporary folder.
    static void TearDownTestSuite() { fs::remove_all(dir); }
};

} // namespace

// The whole argument is the count: nothing before or after the digits but one sign.
TEST(ThreadCount, WholeArgumentIsADecimalNumber) {
    // A case with n above zero must be accepted with that value. Any other case must throw with
    // the given reason at the end of the message.
    const struct {
        const char *arg;
        int n;              // 0: refused
        const char *reason; // the refusal's end
    } cases[] = {
        {"4", 4, ""},
        {"+4", 4, ""},
        {"0016", 16, ""},
        {"2147483647", 2147483647, ""},
        {"abc", 0, "not a number"},
        {"", 0, "not a number"},
        {"x4", 0, "not a number"},
        {"4x", 0, "not a number"},
        {"4abc", 0, "not a number"},
        {"4.9", 0, "not a number"},
        {"1e3", 0, "not a number"},
        {"0x10", 0, "not a number"},
        {" 4", 0, "not a number"},
        {"4 ", 0, "not a number"},
        {"+", 0, "not a number"},
        {"++4", 0, "not a number"},
        {"+-4", 0, "not a number"},
        {"0", 0, "must be at least 1"},
        {"-1", 0, "must be at least 1"},
        {"2147483648", 0, "out of range"},
        {"-99999999999", 0, "out of range"},
    };
    // SCOPED_TRACE names the failing argument in any failure reported inside the loop.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        if (c.n > 0) {
            EXPECT_EQ(korvelcli::parse_thread_count(c.arg), c.n);
            continue;
        }
        // A refused argument that returns normally counts as a failure. The message must match
        // whole, in the form invalid thread count "abc": not a number.
        try {
            korvelcli::parse_thread_count(c.arg);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()),
                      "invalid thread count \"" + std::string(c.arg) + "\": " + c.reason);
        }
    }
}

#if defined(__SSE__)
TEST(Denormals, FlushedToZero) {
    // The control register is saved first and restored before the expectations, so a failing check
    // cannot leave flushing switched on for later tests.
    const unsigned saved = _mm_getcsr();
    korvelcli::set_flush_denormals_to_zero();
    volatile float tiny = 1e-30f, scale = 1e-10f; // product 1e-40 is denormal
    // The inputs are volatile, so the multiply happens at run time under the new mode rather than
    // being folded by the compiler.
    const float product = tiny * scale;
    volatile float denormal = 1e-40f; // read as zero
    // This multiply checks that a denormal input is treated as zero, not only a denormal result.
    const float doubled = denormal * 2.0f;
    _mm_setcsr(saved);
    EXPECT_EQ(product, 0.0f);
    EXPECT_EQ(doubled, 0.0f);
}
#endif

TEST_F(Cli, ReadsStereoAndDuplicatesMono) {
    // read_input fills this as two rows, one per channel, and one column per frame. decode_audio
    // gives the same samples interleaved, so frame j of channel c is at index 2*j + c.
    Eigen::MatrixXf audio;
    const std::string out = captured_stdout(
        [&] { ASSERT_TRUE(korvelcli::read_input(at("stereo.wav"), audio)); });
    EXPECT_EQ(out, "Input samples: 66150\nLength in seconds: 1.5\nNumber of channels: 2\n");
    const korvelaudio::audio_data decoded = korvelaudio::decode_audio(at("stereo.wav"));
    ASSERT_EQ(audio.rows(), 2);
    ASSERT_EQ(audio.cols(), 66150);
    for (int j : {0, 1, 12345, 66149})
        for (int c : {0, 1})
            EXPECT_EQ(audio(c, j), decoded.samples[size_t(2 * j + c)]);

    // The same matrix is reused, so the mono read must resize it. Each of its two rows must hold
    // the single decoded channel.
    const std::string mono_out = captured_stdout(
        [&] { ASSERT_TRUE(korvelcli::read_input(at("mono.wav"), audio)); });
    EXPECT_TRUE(contains(mono_out, "Number of channels: 1\n"));
    const korvelaudio::audio_data mono = korvelaudio::decode_audio(at("mono.wav"));
    ASSERT_EQ(audio.cols(), 22050);
    for (int j = 0; j < 22050; ++j) {
        ASSERT_EQ(audio(0, j), mono.samples[size_t(j)]);
        ASSERT_EQ(audio(1, j), mono.samples[size_t(j)]);
    }
}

// Four or six named files, each a stereo float WAV of its source; the quoted paths and the
// writer's status are printed; a directory argument ending in a separator gives the same paths.
TEST_F(Cli, WritesOneFilePerSource) {
    // Four sources use the first four names and six use all six, in this order, so stem t is named
    // target_t_<name>.wav.
    for (int sources : {4, 6}) {
        SCOPED_TRACE(sources);
        const Eigen::Tensor<float, 3> result = numbered_result(sources, 300);
        const std::string out_dir = at("stems" + std::to_string(sources) + "/a/b");
        bool ok = false;
        const std::string out =
            captured_stdout([&] { ok = korvelcli::write_sources(result, out_dir + "/"); });
        EXPECT_TRUE(ok);
        std::string expected;
        const char *names[] = {"drums", "bass", "other", "vocals", "guitar", "piano"};
        for (int t = 0; t < sources; ++t) {
            const std::string path = out_dir + "/target_" + std::to_string(t) + "_" + names[t] + ".wav";
            expected += "Writing wav file \"" + path + "\"\nEncoder Status: 0\n";
            const korvelaudio::audio_data stem = korvelaudio::decode_audio(path);
            EXPECT_EQ(stem.channel_count, 2);
            EXPECT_EQ(stem.sample_rate, 44100);
            // 300 frames × 2 channels = 600 samples per stem.
            ASSERT_EQ(stem.samples.size(), 600u);
            for (int j = 0; j < 300; ++j)
                for (int c = 0; c < 2; ++c)
                    ASSERT_EQ(stem.samples[size_t(2 * j + c)], result(t, c, j));
        }
        EXPECT_EQ(out, expected);
        // Exactly one file per source remains in the folder, so nothing else is left behind there.
        EXPECT_EQ(std::distance(fs::directory_iterator(out_dir), fs::directory_iterator()),
                  sources);
    }
}

// A quote and a backslash in a path are each printed with a backslash before them: we"ird\dir is
// shown as we\"ird\\dir.
TEST_F(Cli, QuotesBackslashesAndQuotesInPaths) {
    const std::string out_dir = at("we\"ird\\dir");
    const std::string out = captured_stdout(
        [&] { korvelcli::write_sources(numbered_result(4, 10), out_dir); });
    EXPECT_EQ(lines_of(out)[0],
              "Writing wav file \"" + dir + "/we\\\"ird\\\\dir/target_0_drums.wav\"");
}

// A failed file is reported with the system's reason and the remaining ones are still written.
TEST_F(Cli, KeepsWritingAfterAFailedFile) {
    const std::string out_dir = at("blocked");
    // Occupying the second stem's path with a directory makes only that write fail.
    fs::create_directories(out_dir + "/target_1_bass.wav"); // a directory cannot be replaced
    const temp_files::call_output r =
        temp_files::captured_call([&] { return korvelcli::write_sources(numbered_result(4, 10), out_dir); });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "korvel_mt: could not write \"" + out_dir + "/target_1_bass.wav\": Is a directory\n");
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[1], "Encoder Status: 0");
    EXPECT_NE(lines[3], "Encoder Status: 0");
    EXPECT_EQ(lines[5], "Encoder Status: 0");
    EXPECT_EQ(lines[7], "Encoder Status: 0");
    EXPECT_TRUE(fs::is_regular_file(out_dir + "/target_3_vocals.wav"));
}

// The output folder is made with its parents and proved writable, and is left as it was found:
// the probe file is gone and the user's files are untouched.
TEST_F(Cli, PreparesTheOutputFolder) {
    const std::string out_dir = at("prepared/a/b");
    // The nested folder does not exist yet. Afterwards it must exist and be empty, so the probe
    // file is removed.
    korvelcli::prepare_output_dir(out_dir);
    EXPECT_TRUE(fs::is_directory(out_dir));
    EXPECT_TRUE(fs::is_empty(out_dir));

    std::ofstream(out_dir + "/mine.txt") << "keep";
    // A second call on the same folder, with a trailing separator, must leave the user's file as
    // the only entry, with its content intact.
    korvelcli::prepare_output_dir(out_dir + "/");
    EXPECT_EQ(std::distance(fs::directory_iterator(out_dir), fs::directory_iterator()), 1);
    EXPECT_EQ(read_file(out_dir + "/mine.txt"), "keep");
}

TEST_F(Cli, RefusesAnOutputFolderThatCannotBeWritten) {
    // /sys cannot be written, not even by root.
    const struct {
        // Only a part of the message is matched, because the text around the system's reason is
        // not checked.
        std::string path, reason;
    } cases[] = {
        {at("stereo.wav"), "Not a directory"},
        {at("stereo.wav/sub"), "Not a directory"},
        {"", "Invalid argument"},
        {"/sys", "cannot write in the output folder \"/sys\": Permission denied"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        try {
            korvelcli::prepare_output_dir(c.path);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception &e) {
            EXPECT_TRUE(contains(e.what(), c.reason)) << e.what();
        }
    }
    // Naming a regular file as the folder must not replace or delete that file.
    EXPECT_TRUE(fs::is_regular_file(at("stereo.wav")));
}

// A full disk, as a file size limit makes it: every stem says why it failed.
TEST_F(Cli, SaysWhyAStemCannotBeWritten) {
    // A 4096-byte limit is below the 8000 bytes of samples in a 1000-frame stereo float stem, so
    // every stem's write fails, not only the last one.
    const temp_files::call_output r = temp_files::with_file_size_limit(4096, [&] {
        return temp_files::captured_call(
            [&] { return korvelcli::write_sources(numbered_result(4, 1000), at("full")); });
    });
    EXPECT_FALSE(r.ok);
    const std::vector<std::string> err = lines_of(r.err);
    ASSERT_EQ(err.size(), 4u) << r.err;
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(err[size_t(t)], "korvel_mt: could not write \"" + at("full") + "/" +
                                      korvelcli::source_file_name(t) + "\": File too large");
    // The status line of the first stem shows the writer's failure code rather than 0.
    EXPECT_EQ(lines_of(r.out)[1], "Encoder Status: " + std::to_string(korvelaudio::wav_write_failed));
    // Files that failed must not be left behind in part.
    EXPECT_TRUE(fs::is_empty(at("full")));
}

TEST_F(Cli, ThrowsWhenTheDirectoryCannotBeCreated) {
    // A path under a regular file and an empty path both make creating the folder fail. The
    // filesystem_error must pass out of write_sources and captured_stdout instead of being turned
    // into a false result.
    for (const std::string &bad : {at("stereo.wav/sub"), std::string()}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(captured_stdout([&] { korvelcli::write_sources(numbered_result(4, 10), bad); }),
                     fs::filesystem_error);
    }
}

// The program's refusals: the output before the refusal, then exactly one line on
// the error stream and status 1.
TEST_F(Cli, ProgramRefusesWithOneLine) {
    const std::string banner = "korvel_mt.core (Multi-threaded) driver program\n";
    struct refusal {
        std::string args, limits, out, err;
    };
    // The usage cases expect no output at all. Every later case expects the banner first, and
    // those that pass the header checks also expect the three input facts.
    const refusal cases[] = {
        {"a b c", "", "", "Usage: "},
        {"a b c d e", "", "", "Usage: "},
        {"model.bin stereo.wav out abc", "", banner, "korvel_mt: invalid thread count \"abc\""},
        {"model.bin stereo.wav out 1e3", "", banner, "korvel_mt: invalid thread count \"1e3\""},
        {"model.bin stereo.wav out 0", "", banner, "korvel_mt: invalid thread count \"0\""},
        {"model.bin stereo.wav out -3", "", banner, "korvel_mt: invalid thread count \"-3\""},
        {"model.bin stereo.wav out 99999999999", "", banner, "korvel_mt: invalid thread count"},
        {"model.bin missing.wav out 1", "", banner, "korvel_mt: missing.wav: "},
        {"model.bin broken.flac out 1", "", banner, "korvel_mt: broken.flac: "},
        {"model.bin stereo.WAV out 1", "", banner, "korvel_mt: stereo.WAV: "},
        {"model.bin rate48k.wav out 1", "", banner,
         "[ERROR] korvel_mt.core only supports the following sample rate (Hz): 44100"},
        {"model.bin three.wav out 1", "",
         banner + "Input samples: 22050\nLength in seconds: 0.5\nNumber of channels: 3\n",
         "[ERROR] korvel_mt.core only supports mono and stereo audio"},
        {"model.bin rate48k_cut.flac out 1", "", banner,
         "[ERROR] korvel_mt.core only supports the following sample rate (Hz): 44100"},
        {"model.bin three_cut.flac out 1", "",
         banner + "Input samples: 22050\nLength in seconds: 0.5\nNumber of channels: 3\n",
         "[ERROR] korvel_mt.core only supports mono and stereo audio"},
        {"model.bin three_unknown.flac out 1", "",
         banner + "Input samples: 22050\nLength in seconds: 0.5\nNumber of channels: 3\n",
         "[ERROR] korvel_mt.core only supports mono and stereo audio"},
        {"model.bin wide.wav out 1", "ulimit -v 30000;",
         banner + "Input samples: 441\nLength in seconds: 0.01\nNumber of channels: 1024\n",
         "[ERROR] korvel_mt.core only supports mono and stereo audio"},
        {"model.bin wide.wv out 1", "ulimit -v 30000;",
         banner + "Input samples: 1000\nLength in seconds: 0.0226757\nNumber of channels: 256\n",
         "[ERROR] korvel_mt.core only supports mono and stereo audio"},
        {"model.bin no_samples.wav out 1", "", banner, "korvel_mt: no_samples.wav: no audio"},
        // Enough address space to start and decode, too little for the model's weights.
        {"model.bin stereo.wav out 1", "ulimit -v 30000;", "", "korvel_mt: out of memory"},
    };
    // The copy has the same content under an upper-case extension, and the program is expected to
    // refuse it.
    sh("cp stereo.wav stereo.WAV");
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.args + " " + c.limits);
        const run_result r = run_program(c.args, c.limits);
        EXPECT_EQ(r.status, 1);
        // Stdout is compared exactly only when the case states an output, or for a usage refusal,
        // whose empty output is itself the expectation. The out-of-memory case states none, so its
        // stdout is not checked.
        if (!c.out.empty() || c.err.rfind("Usage", 0) == 0) {
            EXPECT_EQ(r.out, c.out);
        }
        const std::vector<std::string> err = lines_of(r.err);
        ASSERT_EQ(err.size(), 1u) << r.err;
        // rfind with position 0 matches only at the start, so this checks that the error line
        // begins with the expected text.
        EXPECT_EQ(err[0].rfind(c.err, 0), 0u) << err[0];
    }
    // No refusal may create the output folder.
    EXPECT_FALSE(fs::exists(at("out")));
}
TEST_F(Cli, ProgramReportsAModelThatFailsToLoad) {
    // The input is valid but the model path does not exist, so the program gets as far as loading.
    const run_result r = run_program("missing.bin stereo.wav out 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "Number of channels: 2\n"));
    EXPECT_EQ(lines_of(r.out).back(), "korvel_model_load returned false");
    // Processing must not start after the load fails. The output folder must not be made either,
    // as checked at the end of this test.
    EXPECT_FALSE(contains(r.out, "Starting"));
    EXPECT_EQ(lines_of(r.err).back(), "Error loading model");
    EXPECT_FALSE(fs::exists(at("out")));
}

// Every decoder reaches the program's input facts (the model then fails to load, which keeps
// this test from running the network).
TEST_F(Cli, ProgramReadsEveryFormat) {
    // Further containers are made from the same stereo source, so each must report the same 66150
    // frames and 1.5 s.
    sh("oggenc -Q stereo.wav -o stereo.ogg && lame --quiet stereo.wav stereo.mp3");
    sh("wavpack -q -y stereo.wav -o stereo.wv && mpcenc --silent stereo.wav stereo.mpc");
    for (const char *file : {"stereo.wav", "stereo.flac", "stereo.ogg", "stereo.mp3", "stereo.wv",
                             "stereo.mpc"}) {
        SCOPED_TRACE(file);
        // The model path does not exist, so each run stops at loading, after printing the input
        // facts.
        const run_result r = run_program(std::string("missing.bin ") + file + " out 2");
        EXPECT_TRUE(contains(r.out, "driver program\nInput samples: 66150\nLength in seconds: 1.5\n"
                                    "Number of channels: 2\n"))
            << r.out;
        EXPECT_TRUE(contains(r.out, "korvel_model_load returned false\n"));
    }
}
