#include "audio/mp3_counts.hpp"
#include "tests/audio_fixtures.hpp"

#include <optional>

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
        {"m24.flac", "m24.wav", 1, 1e9}, {"s8.flac", "s8.wav", 2, 1e9},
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
    sh("(: > empty.wav; : > empty.mp3; : > empty.mpc)"); // parenthesised against sh()'s own redirection
    for (const std::string &f : formats) {
        const std::vector<unsigned char> whole = bytes_of(at(f));
        // Cut in half, cut to its first 300 bytes, replaced by noise of the same length.
        write_bytes(at("half_" + f), {whole.begin(), whole.begin() + whole.size() / 2});
        write_bytes(at("head_" + f), {whole.begin(), whole.begin() + 300});
        write_bytes(at("noise_" + f), noise_bytes(whole.size(), 12345));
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
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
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
    int reason = 0;
    const int status = temp_files::with_file_size_limit(4096, [&] {
        const int status = encode_wav_to_disk(big, target);
        reason = errno;
        return status;
    });
    EXPECT_EQ(status, korvelaudio::wav_write_failed);
    EXPECT_EQ(reason, EFBIG); // errno tells why
    EXPECT_EQ(bytes_of(target), (std::vector<unsigned char>{'o', 'l', 'd'}));
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);

    ASSERT_EQ(encode_wav_to_disk(big, target), 0);
    EXPECT_EQ(decode_audio(target).samples, big.samples);
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);

    // A directory cannot be replaced, and a missing directory cannot be written into.
    fs::create_directories(out / "taken.wav");
    EXPECT_EQ(encode_wav_to_disk(big, (out / "taken.wav").string()), korvelaudio::wav_rename_failed);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(encode_wav_to_disk(big, (out / "missing" / "x.wav").string()),
              korvelaudio::wav_open_failed);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);

    audio_data ragged = big;
    ragged.samples.pop_back();
    EXPECT_EQ(encode_wav_to_disk(ragged, target), korvelaudio::wav_bad_record);
    EXPECT_EQ(errno, EINVAL);
}

// A frame holding only a Xing tag, as GStreamer's xingmux writes it before the audio, its
// count taking in its own frame: MPEG-1 layer III at 44100 Hz and 48 kbit/s, 156 bytes, which
// the tag's fields (count, size, table, quality) fill to the end. Without a count, `value` is
// the size, and four zero bytes end the frame.
static bytes xingmux_frame(uint32_t value, bool with_count = true) {
    const bytes be = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                      uint8_t(value)};
    return join({{0xFF, 0xFB, 0x30, 0x44}, bytes(32, 0), text("Xing"),
                 {0, 0, 0, uint8_t(with_count ? 0x0F : 0x0E)}, be, bytes(4 + 100 + 4, 0)});
}

// The LAME tag's frame of an MPEG-1 stereo file (the tag's marker at byte 36, all four fields,
// the extension from byte 156) stating `count` frames after it, its checksum made to match, as
// an encoder writes it.
static bytes with_count(bytes frame, uint32_t count) {
    for (int k = 0; k < 4; ++k)
        frame[36 + 8 + k] = uint8_t(count >> (24 - 8 * k));
    const uint16_t crc = lame_crc16(frame.data(), 190);
    frame[190] = uint8_t(crc >> 8);
    frame[191] = uint8_t(crc);
    return frame;
}

// An ID3v2.3 tag of these frames, each an ID and its contents, and `padding` zero bytes.
static bytes id3v23_tag(const std::vector<std::pair<std::string, bytes>> &frames, size_t padding) {
    bytes body;
    for (const auto &[id, contents] : frames) {
        const size_t n = contents.size();
        body = join({body,
                     text(id),
                     {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)},
                     {0, 0},
                     contents});
    }
    body = join({body, bytes(padding, 0)});
    const size_t size = body.size();
    return join(
        {text("ID3"), {3, 0, 0}, {0, 0, uint8_t(size >> 7 & 127), uint8_t(size & 127)}, body});
}

// A text frame's contents as taggers write them in ID3v2.3: UTF-16 after the byte-order mark
// FF FE, which with the first letter and its 0 reads as the header of a layer I frame.
static bytes utf16_text(const std::string &t) {
    bytes contents = {1, 0xFF, 0xFE};
    for (char c : t)
        contents = join({contents, {uint8_t(c), 0}});
    return contents;
}

// ID3v2.3 tags that ffmpeg, splitting what it joins at every frame header it finds, takes for
// frames or for parts of one: two UTF-16 texts, the first of which reads as the header of a frame
// of 244 bytes that takes in the second, so one frame; and a picture whose bytes, 192 before the
// end of the tag, read as the header of the longest frame, 2880 bytes, which runs on over the
// headers of the next seven frames of 384 bytes, to the eighth.
static bytes tag_of_texts() {
    return id3v23_tag({{"TIT2", utf16_text("second")}, {"TPE1", utf16_text("someone")}}, 400);
}
static bytes tag_of_picture() {
    return id3v23_tag({{"APIC", join({{0},
                                      text("image/png"),
                                      {0, 3, 0},
                                      {0x89, 'P', 'N', 'G'},
                                      bytes(200, 0),
                                      {0xFF, 0xE5, 0xE8, 0xC0},
                                      bytes(188, 0)})}},
                      0);
}

// The counts of an MP3 stream's Xing, Info and LAME tags, each decided over what decoding
// recorded: the frames before each tag, and the bytes between and after the frames that a joiner
// may have counted as frames. A count holds where a part or the stream ends, short of it by its
// own frame or the bytes after the stream, and by what a joiner finds in the bytes between frames
// it spans; past it, by the frames those bytes hide.
TEST(Mp3Counts, HoldWhereAPartOrTheStreamEnds) {
    using korvelaudio::bytes_between;
    using korvelaudio::count_fault;
    using korvelaudio::count_record;
    using korvelaudio::stated_count;
    struct count_case {
        const char *what;
        count_record record;
        std::string fault; // "" where every count holds
    };
    auto described = [](const std::optional<count_fault> &fault) -> std::string {
        if (!fault)
            return "";
        static const char *const kinds[] = {"truncated", "frames missing", "frames too many"};
        static const char *const places[] = {"at the next tag", "at tag ",
                                             "where the count of tag ", "at the end"};
        const auto where = fault->where;
        return std::string(kinds[int(fault->what)]) + ": tag " + std::to_string(fault->tag) + ", " +
               places[int(where)] +
               (where == count_fault::place::later_tag || where == count_fault::place::part_end
                    ? std::to_string(fault->other) +
                          (where == count_fault::place::part_end ? " ends" : "")
                    : "") +
               ", after " + std::to_string(fault->frames);
    };
    // Counts of 43 frames after the tag's own: files of 44 frames; 87 for two of them joined.
    const stated_count lame{0, 0, 43, false}, rewritten{0, 0, 43, true};
    auto tag = [](int64_t frame, int64_t count) {
        return stated_count{frame * 384, frame, count, false};
    };
    const count_case cases[] = {
        {"a count as the encoder wrote it", {{lame}, {}, 44}, ""},
        {"the same cut by a frame", {{lame}, {}, 43}, "truncated: tag 0, at the end, after 42"},
        {"a count rewritten, which may take in its own frame", {{rewritten}, {}, 43}, ""},
        {"the same two frames short",
         {{rewritten}, {}, 42},
         "truncated: tag 0, at the end, after 41"},
        {"a frame short before bytes a joiner may count", {{lame}, {}, 43, 1}, ""},
        {"two frames short before them",
         {{lame}, {}, 42, 1},
         "truncated: tag 0, at the end, after 41"},
        {"its own frame or those bytes, not both",
         {{rewritten}, {}, 42, 1},
         "truncated: tag 0, at the end, after 41"},
        {"false frames in those bytes", {{rewritten}, {}, 42, 2}, ""},
        {"an untagged file joined after it", {{lame}, {}, 60}, ""},
        {"a tag after untagged frames", {{tag(17, 43)}, {}, 61}, ""},
        {"the same cut by a frame",
         {{tag(17, 43)}, {}, 60},
         "truncated: tag 0, at the end, after 42"},
        {"no count", {{tag(0, 0)}, {}, 1}, ""},
        {"three files joined with cat", {{lame, tag(44, 43), tag(88, 43)}, {}, 132}, ""},
        {"the first two frames short",
         {{lame, tag(42, 43), tag(86, 43)}, {}, 130},
         "frames missing: tag 0, at the next tag, after 41"},
        {"the same, a joiner's false frames in the next file's tags",
         {{lame, tag(42, 43)}, {{42, 5, 0}}, 86},
         "frames missing: tag 0, at the next tag, after 41"},
        {"a count of a joiner, met at the end", {{tag(0, 87), tag(44, 43)}, {}, 88}, ""},
        {"the same one under",
         {{tag(0, 86), tag(44, 43)}, {}, 88},
         "frames too many: tag 0, at the end, after 87"},
        {"the same three frames short",
         {{tag(0, 87), tag(41, 43)}, {}, 85},
         "frames missing: tag 0, at the end, after 84"},
        {"a frame repeated in its first part",
         {{tag(0, 87), tag(45, 43)}, {}, 89},
         "frames too many: tag 0, at the end, after 88"},
        {"bytes after the stream it copied", {{tag(0, 88), tag(44, 43)}, {}, 88, 1}, ""},
        {"a false frame in the tags of a later part",
         {{tag(0, 88), tag(44, 43)}, {{44, 1, 0}}, 88},
         ""},
        {"the same a frame short",
         {{tag(0, 88), tag(43, 43)}, {{43, 1, 0}}, 87},
         "frames missing: tag 0, at the end, after 86"},
        {"a false frame that hides seven", {{tag(0, 81), tag(44, 43)}, {{44, 1, 7}}, 88}, ""},
        {"the same two frames repeated",
         {{tag(0, 81), tag(46, 43)}, {{46, 1, 7}}, 90},
         "frames too many: tag 0, at the end, after 89"},
        {"untagged frames after a joiner's count", {{tag(0, 87), tag(44, 43)}, {}, 131}, ""},
        {"the same one under",
         {{tag(0, 86), tag(44, 43)}, {}, 131},
         "frames too many: tag 0, where the count of tag 1 ends, after 87"},
        {"a tagged file after a joiner's count",
         {{tag(0, 87), tag(44, 43), tag(88, 43)}, {}, 132},
         ""},
        {"the same one under",
         {{tag(0, 86), tag(44, 43), tag(88, 43)}, {}, 132},
         "frames too many: tag 0, at tag 2, after 87"},
        {"a count short at a later tag",
         {{tag(0, 90), tag(42, 43), tag(86, 43)}, {}, 130},
         "frames missing: tag 0, at tag 2, after 85"},
        {"a later part a frame short, after a false frame in its tags",
         {{lame, tag(44, 43)}, {{44, 1, 0}}, 87},
         "truncated: tag 1, at the end, after 42"},
        {"a joiner's count after a false frame that hides its tag's frame, a frame repeated",
         {{lame, tag(44, 87), tag(89, 43)}, {{44, 1, 1}}, 133},
         "frames too many: tag 1, at the end, after 88"},
        {"as far from the place before as from the one after",
         {{tag(0, 86), tag(40, 43), tag(90, 43)}, {}, 134},
         "frames missing: tag 0, where the count of tag 1 ends, after 83"},
        {"the same for a count that may take in its own frame, a frame nearer the place before",
         {{{0, 0, 87, true}, tag(86, 2)}, {}, 89},
         "frames missing: tag 0, at the next tag, after 85"},
    };
    for (const count_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(described(korvelaudio::check_counts(c.record)), c.fault);
    }
}

// MP3 is decoded to the end of the stream. A LAME tag's encoder delay and padding are trimmed, so
// a tagged file gives the source's length exactly; without the tag every decoded sample is kept:
// whole frames of 1152, the source delayed by the encoder's 576 and the decoder's 529 samples and
// followed by the encoder's padding (the source plus less than two frames).
TEST_F(AudioIo, Mp3DecodesTheWholeStream) {
    struct mp3_case {
        const char *file, *lame_options, *source;
        bool tagged;
    };
    const mp3_case cases[] = {
        {"cbr.mp3", "", "s16.wav", true},          {"cbr_t.mp3", "-t", "s16.wav", false},
        {"abr.mp3", "--abr 160", "s16.wav", true}, {"abr_t.mp3", "-t --abr 160", "s16.wav", false},
        {"vbr.mp3", "-V 2", "s16.wav", true},      {"vbr_t.mp3", "-t -V 2", "s16.wav", false},
        {"mono.mp3", "", "m24.wav", true},         {"mono_t.mp3", "-t", "m24.wav", false},
    };
    for (const mp3_case &c : cases) {
        SCOPED_TRACE(c.file);
        sh(std::string("lame --quiet ") + c.lame_options + " " + c.source + " " + c.file);
        const audio_data a = decode_audio(at(c.file));
        const audio_data source = decode_audio(at(c.source));
        ASSERT_EQ(a.channel_count, source.channel_count);
        EXPECT_EQ(a.sample_rate, 44100);
        const size_t frames = a.samples.size() / size_t(a.channel_count);
        EXPECT_DOUBLE_EQ(a.length_seconds, double(frames) / 44100);
        const size_t delay = c.tagged ? 0 : 576 + 529;
        if (c.tagged) {
            EXPECT_EQ(frames, 44100u);
        } else {
            EXPECT_EQ(frames % 1152, 0u) << frames;
            EXPECT_GT(frames, 44100u + delay);
            EXPECT_LE(frames, 44100u + 2 * 1152);
        }
        audio_data aligned = a; // the source's stretch of the decoded stream
        aligned.samples.assign(a.samples.begin() + long(delay * size_t(a.channel_count)),
                               a.samples.begin() + long((delay + 44100) * size_t(a.channel_count)));
        EXPECT_GE(snr_db(source, aligned), 15);
    }

    // Two files joined end to end decode to both; the second one's tag frame decodes to one frame
    // of silence between them.
    const bytes cbr = bytes_of(at("cbr.mp3")), cbr_t = bytes_of(at("cbr_t.mp3"));
    write_bytes(at("joined.mp3"), join({cbr, cbr}));
    write_bytes(at("joined_t.mp3"), join({cbr_t, cbr_t}));
    EXPECT_EQ(decode_audio(at("joined_t.mp3")).samples.size(),
              2 * decode_audio(at("cbr_t.mp3")).samples.size());
    const size_t joined = decode_audio(at("joined.mp3")).samples.size() / 2;
    EXPECT_GE(joined, 2u * 44100);
    EXPECT_LE(joined, 2u * 44100 + 3 * 1152);

    // Files joined end to end, as chapters are, and streams with more frames than their Xing or
    // LAME tag states, decode to as many frames as mpg123 gives: each part whole, a later part's
    // tag frame as a frame of silence, the encoder's delay and padding kept but for the first
    // part's. A frame repeated in a tagged file cannot be told from the next part of a join and
    // decodes too. Tags that end a part are not audio: with a reference, the file decodes to the
    // same samples as the reference, the same join without them, and mpg123 is given that.
    sh("sox -D -n -r 48000 -c 2 -b 16 joins48.wav synth 1 sine 440 sine 660 vol 0.5");
    sh("lame --quiet -b 128 joins48.wav joins48.mp3"); // 384-byte frames, 43 after the tag's
    sh("lame --quiet -t --freeformat -b 200 s16.wav joins_free_t.mp3");
    sh("lame --quiet --tt chapter --ta someone --add-id3v2 s16.wav joins_id3.mp3");
    sh("twolame --quiet -b 192 s16.wav joins_layer2.mp3");
    sh("lame --quiet -p s16.wav joins_crc.mp3 && lame --quiet -t -p s16.wav joins_crc_t.mp3");
    sh("sox -D -n -r 44100 -c 2 -b 16 joins_click.wav synth 0.01 sine 440");
    sh("lame --quiet -t -b 128 joins_click.wav joins_click.mp3"); // two frames
    const bytes abr = bytes_of(at("abr.mp3")), vbr = bytes_of(at("vbr.mp3")),
                mp3_48k = bytes_of(at("joins48.mp3")), free_t = bytes_of(at("joins_free_t.mp3")),
                id3_tagged = bytes_of(at("joins_id3.mp3")),
                layer2 = bytes_of(at("joins_layer2.mp3")), click = bytes_of(at("joins_click.mp3")),
                crc = bytes_of(at("joins_crc.mp3")), crc_t = bytes_of(at("joins_crc_t.mp3")),
                ape = ape_tag(),
                id3v1 = join({text("TAG"), bytes(125, ' ')}), id3v2 = id3v2_tag(3, 0, 0);
    ASSERT_EQ(mp3_48k.size(), 44 * 384u);
    auto repeated = [&](size_t k) { // the k-th frame of mp3_48k twice
        return join({first(mp3_48k, (k + 1) * 384), from(mp3_48k, k * 384)});
    };
    bytes count_short = mp3_48k; // the count of the LAME tag at byte 36 lowered to 38
    count_short[36 + 11] = 38;
    // The tag without LAME's extension, as libmpg123 tells it: the first byte of the encoder's
    // name, after the tag's 120 bytes, is 0; then one frame short.
    bytes xing_only = mp3_48k;
    xing_only[36 + 120] = 0;
    const uint32_t n = uint32_t(decode_audio(at("cbr_t.mp3")).samples.size() / 2 / 1152);
    // Pieces that mp3splt cuts: the source's LAME tag frame, its count rewritten and its checksum
    // left as LAME wrote it, then the piece's frames. It counts the source's tag frame as the
    // first frame of a piece from the start, so that piece's count takes in its own frame; of a
    // later piece it counts the frames after the tag.
    auto mp3splt_piece = [&](size_t from_frame, size_t frames, uint8_t count) {
        bytes piece =
            join({first(mp3_48k, 384), first(from(mp3_48k, from_frame * 384), frames * 384)});
        piece[36 + 11] = count;
        return piece;
    };
    const bytes first_piece = mp3splt_piece(1, 20, 21), later_piece = mp3splt_piece(10, 21, 21);
    // Two files joined by ffmpeg (its concat protocol, or a copy of a `cat` join): a tag of its
    // own counts every frame it copies, the second file's tag frame among them.
    const bytes joined_by_ffmpeg =
        join({with_count(first(mp3_48k, 384), 87), from(mp3_48k, 384), mp3_48k});
    // The same with a third file that is only its tag frame (of an empty source); and a join
    // mended by mp3val -f, whose count takes in its own frame, the checksum left wrong.
    const bytes joined_with_empty = join({with_count(first(mp3_48k, 384), 88), from(mp3_48k, 384),
                                          mp3_48k, with_count(first(mp3_48k, 384), 0)});
    bytes mended_tag = with_count(first(mp3_48k, 384), 88);
    mended_tag[191] ^= 1;
    const bytes mended_join = join({mended_tag, from(mp3_48k, 384), mp3_48k});
    // An APEv2 tag without a header after a part: a picture, then an item whose long key runs
    // over the end of the 128-KiB window through which the tags are read, a window that starts
    // at the first frame after the LAME tag's; the part after it is longer than the window.
    auto ape_item = [](const std::string &key, const bytes &value) {
        return join({le32_bytes(value.size()), le32_bytes(0), text(key), {0}, value});
    };
    const size_t window_end = 384 + (1 << 17), picture_at = mp3_48k.size() + 8 + 18;
    const bytes items = join(
        {ape_item("Cover Art (Front)", join({{0xFF, 0xD8, 0xFF, 0xE0},
                                             noise_bytes(window_end - 140 - picture_at - 4, 11)})),
         ape_item(std::string(240, 'K'), text("hello"))});
    const bytes long_ape = join({items, text("APETAGEX"), le32_bytes(2000),
                                 le32_bytes(items.size() + 32), le32_bytes(2), bytes(12, 0)});
    bytes long_part;
    for (int k = 0; k < 9; ++k)
        long_part = join({long_part, mp3_48k});
    const bytes tag_plus = join({text("TAG+"), bytes(223, ' ')});
    struct join_case {
        std::string file;
        bytes contents, reference;
    };
    const join_case joins[] = {
        {"tagged_then_untagged.mp3", join({cbr, cbr_t}), {}},
        {"untagged_then_tagged.mp3", join({cbr_t, cbr}), {}},
        {"three_parts.mp3", join({vbr, cbr_t, abr}), {}},
        {"frame_repeated.mp3", repeated(20), {}},
        {"last_frame_repeated.mp3", repeated(43), {}},
        {"count_short.mp3", count_short, {}},
        {"xing_only_one_frame_short.mp3", first(xing_only, 43 * 384), {}},
        {"joined_xing_without_count.mp3", join({cbr, xingmux_frame(100000, false), cbr_t}), {}},
        {"xingmux.mp3", join({xingmux_frame(n + 1), cbr_t}), {}},
        {"xingmux_pipe.mp3", join({xingmux_frame(n - 2), cbr_t}), {}},
        {"joined_xingmux.mp3", join({cbr, xingmux_frame(n + 1), cbr_t}), {}},
        {"chapters.mp3", join({id3v2, cbr, ape, id3v1, id3v2, cbr_t, ape, id3v1}),
         join({id3v2, cbr, id3v1, id3v2, cbr_t, id3v1})},
        {"id3v1_then_ape_between.mp3", join({cbr, id3v1, ape, cbr}), join({cbr, id3v1, cbr})},
        {"free_after_ape.mp3", join({cbr_t, ape, free_t}), join({cbr_t, free_t})},
        {"id3_tagged_after_ape.mp3", join({cbr, ape, id3_tagged}), join({cbr, id3_tagged})},
        {"ape_key_at_window_end.mp3", join({mp3_48k, long_ape, long_part}),
         join({mp3_48k, long_part})},
        {"lyrics3_between.mp3", join({cbr, lyrics3_tag(), id3v1, cbr}), join({cbr, id3v1, cbr})},
        {"mp3splt_first_piece.mp3", first_piece, {}},
        {"mp3splt_later_piece.mp3", later_piece, {}},
        // A later piece that lost its last frame cannot be told from a piece from the start.
        {"mp3splt_later_piece_last_frame_lost.mp3", first(later_piece, 21 * 384), {}},
        {"joined_by_ffmpeg.mp3", joined_by_ffmpeg, {}},
        {"joined_by_ffmpeg_then_tagged.mp3", join({joined_by_ffmpeg, mp3_48k}), {}},
        {"joined_by_ffmpeg_then_untagged.mp3", join({joined_by_ffmpeg, from(mp3_48k, 384)}), {}},
        {"joined_by_ffmpeg_then_one_frame.mp3",
         join({joined_by_ffmpeg, first(from(mp3_48k, 384), 384)}), {}},
        {"joined_with_empty.mp3", joined_with_empty, {}},
        {"mended_join_then_tagged.mp3", join({mended_join, mp3_48k}), {}},
        // ffmpeg's count over a later part's tags, which it splits into frames as it finds
        // headers in them; and over tags after the stream it copied, which it counts as one.
        {"joined_by_ffmpeg_over_texts.mp3",
         join({with_count(first(mp3_48k, 384), 88), from(mp3_48k, 384), tag_of_texts(), mp3_48k}),
         {}},
        {"joined_by_ffmpeg_over_picture.mp3",
         join({with_count(first(mp3_48k, 384), 81), from(mp3_48k, 384), tag_of_picture(), mp3_48k}),
         {}},
        {"copied_by_ffmpeg_ape_after.mp3",
         join({with_count(first(mp3_48k, 384), 44), from(mp3_48k, 384), ape}),
         {}},
        // Tags and zero padding between parts, of any length, in any order.
        {"zeros_between.mp3", join({cbr, bytes(1000, 0), cbr}), join({cbr, cbr})},
        {"three_zeros_between.mp3", join({cbr, bytes(3, 0), cbr_t}), join({cbr, cbr_t})},
        {"zeros_after_id3v2_between.mp3", join({cbr, id3v2, bytes(700, 0), cbr}),
         join({cbr, id3v2, cbr})},
        {"zeros_before_id3v2_between.mp3", join({cbr, bytes(500, 0), id3v2, cbr}),
         join({cbr, id3v2, cbr})},
        // ... before a part of another layer, of the same rate and channel count.
        {"zeros_before_layer2.mp3", join({cbr, bytes(100, 0), layer2}), join({cbr, layer2})},
        // ... before a part whose frames carry a CRC, the side information after it.
        {"zeros_before_crc.mp3", join({crc, bytes(100, 0), crc_t}), join({crc, crc_t})},
        // ... before a part of the stream too short to lead on, a tag after it.
        {"zeros_before_click.mp3", join({cbr, bytes(100, 0), click, id3v1}),
         join({cbr, click, id3v1})},
        {"ape_header_lyrics3_id3v1_between.mp3",
         join({cbr, ape_tag_with_header(), lyrics3_tag(), id3v1, cbr}),
         join({cbr, ape_tag_with_header(), id3v1, cbr})},
        {"tag_plus_between.mp3", join({cbr, tag_plus, id3v1, cbr}), join({cbr, id3v1, cbr})},
        {"id3v1_of_a_title_with_plus_between.mp3",
         join({cbr, ape, text("TAG+"), bytes(124, ' '), cbr}), join({cbr, id3v1, cbr})},
    };
    for (const join_case &c : joins) {
        SCOPED_TRACE(c.file);
        write_bytes(at(c.file), c.contents);
        const std::string reference = c.reference.empty() ? c.file : "reference_" + c.file;
        write_bytes(at(reference), c.reference.empty() ? c.contents : c.reference);
        sh("mpg123 -q -w " + reference + ".wav " + reference);
        ASSERT_EQ(refusal(c.file), "");
        const audio_data a = decode_audio(at(c.file));
        EXPECT_EQ(a.samples.size(), decode_audio(at(reference + ".wav")).samples.size());
        if (!c.reference.empty()) {
            EXPECT_EQ(a.samples, decode_audio(at(reference)).samples);
        }
    }

    // A large cover picture in the ID3v2 tag changes nothing.
    write_bytes(at("cover.jpg"), join({{0xFF, 0xD8, 0xFF, 0xE0}, noise_bytes(300000, 7)}));
    sh("lame --quiet --ti cover.jpg s16.wav cover.mp3");
    sh("lame --quiet -t --ti cover.jpg s16.wav cover_t.mp3");
    ASSERT_GT(fs::file_size(at("cover.mp3")), 300000u);
    EXPECT_EQ(decode_audio(at("cover.mp3")).samples, decode_audio(at("cbr.mp3")).samples);
    EXPECT_EQ(decode_audio(at("cover_t.mp3")).samples, decode_audio(at("cbr_t.mp3")).samples);
}

namespace {

// A RIFF chunk: its name, its size, its contents and, after contents of odd size, a pad byte.
bytes riff_chunk(const std::string &id, const bytes &contents) {
    return join({text(id), le32_bytes(contents.size()), contents,
                 contents.size() % 2 ? bytes{0} : bytes()});
}

// A WAV file of these chunks, its RIFF size holding them all.
bytes riff_wave(const bytes &chunks) {
    return join({text("RIFF"), le32_bytes(chunks.size() + 4), text("WAVE"), chunks});
}

// A 16-byte "fmt " chunk of PCM (format tag 1) or IEEE float (3) at 44100 Hz.
bytes fmt_chunk(uint16_t tag, uint16_t channels, uint16_t block_align, uint16_t bits) {
    const bytes two = {uint8_t(block_align), uint8_t(block_align >> 8), uint8_t(bits),
                       uint8_t(bits >> 8)};
    return riff_chunk("fmt ", join({{uint8_t(tag), uint8_t(tag >> 8), uint8_t(channels), 0},
                                    le32_bytes(44100), le32_bytes(44100u * block_align), two}));
}

// Tags as GStreamer appends them: a "LIST" of "INFO" with a title and an artist.
bytes info_list() {
    return riff_chunk("LIST", join({text("INFO"),
                                    riff_chunk("INAM", text(std::string("hello\0", 6))),
                                    riff_chunk("IART", text(std::string("someone\0", 8)))}));
}

// WAV files whose chunks tell damage (a size that lost a bit, bytes lost inside the data, a
// chunk that claims more than the file holds, a format that does not fit its blocks) from what
// writers leave after the data: chunks, pad bytes, zeros, other bytes after the RIFF size.
std::vector<damage_case> wav_chunk_cases() {
    sh("sox -D -n -r 48000 -c 1 -b 8 odd8.wav synth 1001s sine 440 vol 0.5");
    const bytes wav = bytes_of(at("s16.wav")), m24 = bytes_of(at("m24.wav")),
                odd8 = bytes_of(at("odd8.wav"));
    EXPECT_EQ(std::string(m24.begin() + 72, m24.begin() + 76), "data"); // after "fmt " and "fact"
    EXPECT_EQ(odd8.size(), 44u + 1001 + 1);                               // with its pad byte
    const bytes fmt(wav.begin() + 12, wav.begin() + 36), data = from(wav, 44),
                fmt8(odd8.begin() + 12, odd8.begin() + 36), data8 = first(from(odd8, 44), 1001),
                fmt24(m24.begin() + 12, m24.begin() + 60), data24 = from(m24, 80),
                list = info_list();
    const bytes data_chunk = riff_chunk("data", data);
    const size_t after = 44 + data.size(); // where the data chunk ends

    // A data size that lost its bit of 2^17 (176400 bytes, 0x2B110, to 0xB110); the data with
    // 4 bytes lost before the tags; a file of 100 bytes on which libsndfile loops for ever.
    bytes lost_bit = wav;
    lost_bit[42] ^= 0x02;
    const bytes lost_inside = riff_wave(join({fmt, text("data"), le32_bytes(data.size()),
                                              first(data, 1000), from(data, 1004), list}));
    bytes endless = join({text("RIFF"), le32_bytes(92), text("WAVE"), text("LIST"),
                          le32_bytes(0xFF00001C), bytes(80, 0xFF)});
    endless[64] = 0xD7;
    // 24-bit samples in 32-bit containers, and in 24 with 20 valid bits (WAVE_FORMAT_EXTENSIBLE:
    // bits per sample at 14, valid bits at 18 of the chunk's contents).
    bytes fmt_24_in_32 = fmt24, fmt_20_in_24 = fmt24, data_24_in_32;
    fmt_24_in_32[8 + 12] = 4;  // block align
    fmt_24_in_32[8 + 14] = 32; // bits per sample
    fmt_20_in_24[8 + 18] = 20;
    for (size_t k = 0; k + 3 <= data24.size(); k += 3)
        data_24_in_32.insert(data_24_in_32.end(), {0, data24[k], data24[k + 1], data24[k + 2]});
    bytes fmt_24_in_4 = fmt24;
    fmt_24_in_4[8 + 12] = 4;
    const auto odd_riff = [&](const bytes &chunks) { return riff_wave(join({fmt8, chunks})); };
    const bytes data8_no_pad = join({text("data"), le32_bytes(1001), data8}),
                smpl = riff_chunk("smpl", join({bytes(8, 0), le32_bytes(22676), le32_bytes(60),
                                                bytes(44, 0)}));
    // A sampler's "smpl" of no loops and 24 bytes of its own data, whose last byte is not 0: the
    // zeros after it begin right where it ends.
    const bytes smpl_own_data =
        riff_chunk("smpl", join({bytes(8, 0), le32_bytes(22676), le32_bytes(60), bytes(16, 0),
                                 le32_bytes(24), bytes(23, 0), {1}}));
    // The same, its RIFF size ending 2 bytes before the end of its last chunk.
    bytes riff_inside_last = odd_riff(join({data8_no_pad, smpl, list}));
    const bytes riff_size = le32_bytes(riff_inside_last.size() - 8 - 2);
    std::copy(riff_size.begin(), riff_size.end(), riff_inside_last.begin() + 4);
    const auto after_data = [&](const bytes &chunks) {
        return riff_wave(join({fmt, data_chunk, chunks}));
    };

    // A tagger's ID3 tag after the data, about 1 KiB of it padding (mutagen), and the same file
    // with 64 bytes lost inside the data: the data then ends in the tag, whose padding passes for
    // the zeros that may follow, and only the RIFF size shows the loss.
    const bytes tagged = after_data(riff_chunk("id3 ", id3v2_tag(3, 0, 1024)));
    const bytes tagged_lost_64 = join({first(tagged, 1044), from(tagged, 1108)});
    auto riff_size_past_end = [&](size_t past) {
        return join({text("RIFF"), le32_bytes(tagged.size() - 8 + past), from(tagged, 8)});
    };

    const std::vector<std::string> s16 = {"s16.wav"}, m24s = {"m24.wav"}, odd = {"odd8.wav"};
    const std::string neither = "corrupt: byte " + std::to_string(after) +
                                ", after the data chunk, begins neither a chunk nor padding";
    return {
        {"endless_list.wav", endless,
         "truncated or corrupt: the chunk \"LIST\" at byte 12 declares 4278190108 bytes but only "
         "80 follow"},
        // The file ends with the last chunk before the data, or one byte short of it.
        {"no_data.wav", riff_wave(join({fmt, list})),
         "truncated or corrupt: the file ends without a \"data\" chunk"},
        {"list_cut.wav", first(riff_wave(join({fmt, list})), 36 + list.size() - 1),
         "truncated or corrupt: the chunk \"LIST\" at byte 36 declares 34 bytes but only 33 "
         "follow"},
        {"no_fmt.wav", riff_wave(data_chunk), "corrupt: no \"fmt \" chunk before the data chunk"},
        {"lost_bit.wav", lost_bit, "corrupt: byte 45372, after the data chunk, begins neither"},
        {"lost_inside.wav", lost_inside, neither},
        // What writers leave after the data: tags, the same after data of odd size with its
        // pad byte or without it (GStreamer), zeros, bytes after the RIFF size.
        {"tags_after.wav", after_data(list), "", s16},
        {"odd_tags_after.wav", odd_riff(join({riff_chunk("data", data8), list})), "", odd},
        {"odd_tags_after_no_pad.wav", odd_riff(join({text("data"), le32_bytes(1001), data8, list})),
         "", odd},
        {"odd_no_pad_at_end.wav", first(odd8, odd8.size() - 1), "", odd},
        // ... and a chunk whose size's low byte is a printable character ('<', 60) and whose
        // contents begin with zeros: read a byte on, "mpl<" would be a chunk of size 0.
        {"odd_no_pad_smpl.wav", odd_riff(join({data8_no_pad, smpl})), "", odd},
        // ... followed by zeros, by a chunk that the RIFF size ends inside, or holding what reads
        // as a chunk too long for the file a byte on ("abcd" of 0x7FFFFFFF bytes).
        {"odd_no_pad_smpl_zeros.wav", odd_riff(join({data8_no_pad, smpl, bytes(100, 0)})), "",
         odd},
        {"odd_no_pad_riff_inside_last.wav", riff_inside_last, "", odd},
        {"odd_no_pad_smpl_then_4_zeros.wav",
         odd_riff(join({data8_no_pad, smpl_own_data, bytes(4, 0)})), "", odd},
        {"odd_no_pad_chunk_in_contents.wav",
         odd_riff(join({data8_no_pad,
                        riff_chunk("JUNK", join({{0}, text("abcd"), le32_bytes(0x7FFFFFFF),
                                                 bytes(51, 0)}))})),
         "", odd},
        {"zeros_after.wav", after_data(join({list, bytes(100, 0)})), "", s16},
        {"zeros_right_after.wav", after_data(bytes(100, 0)), "", s16},
        // A RIFF size that runs past the end of the file: bytes lost, or a writer that counted
        // the 8 bytes of the RIFF header in it, but no more.
        {"tagged_lost_64.wav", tagged_lost_64,
         "truncated: the RIFF header declares a file of " + std::to_string(tagged.size()) +
             " bytes but only " + std::to_string(tagged.size() - 64) + " are there"},
        {"riff_size_with_header.wav", riff_size_past_end(8), "", s16},
        {"riff_size_9_past.wav", riff_size_past_end(9), "truncated: the RIFF header declares"},
        {"junk_after_riff.wav", join({wav, noise_bytes(100, 3)}), "", s16},
        // Chunk names: printable ASCII, from ' ' to '~'.
        {"name_tilde.wav", after_data(riff_chunk("~id ", text("x"))), "", s16},
        {"name_1f.wav", after_data(riff_chunk("\x1Fid ", text("x"))), neither},
        {"name_7f.wav", after_data(riff_chunk("\x7Fid ", text("x"))), neither},
        {"zeros_then_junk.wav", after_data(join({bytes(100, 0), text("x")})), neither},
        {"byte_then_zeros.wav", after_data(join({{1}, bytes(99, 0)})), neither},
        {"chunk_after_cut.wav", first(after_data(list), after + list.size() - 1),
         "truncated or corrupt: the chunk \"LIST\" at byte " + std::to_string(after) +
             " declares 34 bytes but only 33 follow"},
        // A RIFF size that ends inside the data is no bound.
        {"riff_inside_data.wav", join({text("RIFF"), le32_bytes(wav.size() - 9), from(wav, 8),
                                       noise_bytes(100, 3)}), neither},
        // WAV files joined end to end: only the first would be decoded. The second begins where
        // the first's RIFF size ends, after a pad byte that size leaves out, or where the first's
        // chunks end when its RIFF size is no bound.
        {"joined.wav", join({wav, wav}), "unsupported: WAV files joined end to end: another "
                                         "begins at byte " + std::to_string(wav.size())},
        {"joined_after_pad.wav",
         join({text("RIFF"), le32_bytes(odd8.size() - 9), from(odd8, 8), wav}),
         "unsupported: WAV files joined end to end: another begins at byte " +
             std::to_string(odd8.size())},
        {"joined_unbounded.wav", join({text("RIFF"), le32_bytes(0xFFFFFFFF), from(wav, 8), wav}),
         "unsupported: WAV files joined end to end: another begins at byte " +
             std::to_string(wav.size())},
        {"joined_unbounded_three.wav",
         join({text("RIFF"), le32_bytes(0xFFFFFFFF), from(wav, 8), wav, wav}),
         "unsupported: WAV files joined end to end: another begins at byte " +
             std::to_string(wav.size()) + ","},
        // Bits per sample that do not fit the block align: 7 in 16-bit stereo, 24 in 4 bytes,
        // 32-bit float in 4 bytes for two channels. 17 bits take 3 bytes, as 24 do.
        {"7_bits.wav", riff_wave(join({fmt_chunk(1, 2, 4, 7), data_chunk})),
         "corrupt: the \"fmt \" chunk's 7 bits per sample do not fit its block align of 4 bytes "
         "for 2 channels"},
        {"24_in_4_bytes.wav", riff_wave(join({fmt_24_in_4, riff_chunk("data", data24)})),
         "corrupt: the \"fmt \" chunk's 24 bits"},
        {"float_in_4_bytes.wav", riff_wave(join({fmt_chunk(3, 2, 4, 32), data_chunk})),
         "corrupt: the \"fmt \" chunk's 32 bits"},
        // A chunk too short for the bits per sample is libsndfile's to refuse.
        {"fmt_15_bytes.wav",
         riff_wave(join({riff_chunk("fmt ", first(from(fmt_chunk(1, 2, 4, 7), 8), 15)),
                         data_chunk})),
         "not a WAV file or damaged"},
        {"17_bits.wav", riff_wave(join({fmt_chunk(1, 1, 3, 17), riff_chunk("data", data24)})), "",
         m24s},
        {"24_in_32.wav", riff_wave(join({fmt_24_in_32, riff_chunk("data", data_24_in_32)})), "",
         m24s},
        {"20_in_24.wav", riff_wave(join({fmt_20_in_24, riff_chunk("data", data24)})), "", m24s},
    };
}

} // namespace

// Damage is refused with one line that names the file and says what is wrong; bytes that are not
// audio after the end of a stream (tags, padding, stray bytes) are left out of it.
TEST_F(AudioIo, TellsDamageFromTrailingBytes) {
    sh("lame --quiet -t s16.wav s16_t.mp3");
    // At 48000 Hz every frame of 128 kbit/s is 384 bytes long, the LAME tag's frame included.
    sh("sox -D -n -r 48000 -c 2 -b 16 s48.wav synth 1 sine 440");
    sh("lame --quiet -b 128 s48.wav s48.mp3");
    // Free format: the headers carry no bitrate; libmpg123 measures the frame length.
    sh("lame --quiet -t --freeformat -b 200 s16.wav free_t.mp3");
    const bytes wav = bytes_of(at("s16.wav")), mp3 = bytes_of(at("s16.mp3")),
                mp3_t = bytes_of(at("s16_t.mp3")), mp3_48k = bytes_of(at("s48.mp3")),
                free_t = bytes_of(at("free_t.mp3")), ogg = bytes_of(at("s16.ogg")),
                opus = bytes_of(at("s16.opus"));
    ASSERT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    bytes flipped_ogg = ogg; // in the last page, of audio
    flipped_ogg[ogg.size() - 50] ^= 0x10;
    bytes damaged_mp3 = mp3_t, damaged_free = free_t;
    for (size_t k = mp3_t.size() / 3; k < mp3_t.size() / 3 + 800; ++k)
        damaged_mp3[k] ^= 0xA5;
    for (size_t k = free_t.size() / 3; k < free_t.size() / 3 + 800; ++k)
        damaged_free[k] ^= 0xA5;
    const bytes id3v1 = join({text("TAG"), bytes(125, ' ')});
    const size_t mp3_t_frames = decode_audio(at("s16_t.mp3")).samples.size() / 2 / 1152;
    const std::string damaged_after_mp3_t =
        "corrupt: damaged MPEG data at byte " + std::to_string(mp3_t.size());
    bytes ape_size_wrong = ape_tag();
    ape_size_wrong[ape_size_wrong.size() - 32 + 12] += 1;
    const bytes two_frames = first(from(mp3_48k, 10 * 384), 2 * 384);
    const size_t last_frame = mp3_frames(mp3_t).back();
    // MPEG 2 (22050 Hz stereo), of frames of many lengths: the tag sits elsewhere in the frame.
    sh("sox -D -n -r 22050 -c 2 -b 16 s22.wav synth 1 sine 440 sine 660 vol 0.5");
    sh("lame --quiet -V 2 s22.wav s22.mp3");
    const bytes mp3_22k = bytes_of(at("s22.mp3"));
    const std::vector<size_t> at_22k = mp3_frames(mp3_22k);
    const std::string count_22k = std::to_string(at_22k.size() - 1);
    bytes rewritten_cut = first(mp3_48k, 43 * 384); // its LAME tag's checksum no longer holds
    rewritten_cut[191] ^= 1;
    // Frames 20 and 21 of mp3_48k, and the file with each twice, or frame 20 twice.
    const bytes frames_20_21 = first(from(mp3_48k, 20 * 384), 2 * 384);
    const bytes two_repeated =
                    join({first(mp3_48k, 22 * 384), frames_20_21, from(mp3_48k, 22 * 384)}),
                one_repeated = join(
                    {first(mp3_48k, 21 * 384), first(frames_20_21, 384), from(mp3_48k, 21 * 384)});
    // A Lyrics3v2 tag whose size, 62 in its last six digits before "LYRICS200", is one too large.
    bytes lyrics3_too_large = lyrics3_tag();
    lyrics3_too_large[lyrics3_too_large.size() - 10] += 1;
    // Junk with a header of the stream every 385 bytes, each a byte past the end of the frame that
    // the one before starts.
    bytes headers_in_junk;
    for (int k = 0; k < 6; ++k)
        headers_in_junk =
            join({headers_in_junk, first(from(mp3_48k, 384), 4), noise_bytes(381, 3)});
    // An APEv2 tag with a header, "APETAGEX" in its footer damaged.
    bytes ape_footer_damaged = ape_tag_with_header();
    ape_footer_damaged[ape_footer_damaged.size() - 32] = 'Q';
    // Three frames in the middle of a stream without a tag over which zeros were written.
    const std::vector<size_t> at_t = mp3_frames(mp3_t);
    const size_t zeros_from = at_t[at_t.size() / 2], zeros_to = at_t[at_t.size() / 2 + 3];
    const bytes zeros_over_frames =
        join({first(mp3_t, zeros_from), bytes(zeros_to - zeros_from, 0), from(mp3_t, zeros_to)});
    // The same where the main data of the frame after the zeros begins one byte back: in the
    // ninth bit of MPEG 1's field, and in MPEG 2, whose field is 8 bits (22050 Hz).
    bytes zeros_before_main_data_1 = zeros_over_frames;
    zeros_before_main_data_1[zeros_to + 4] = 0;
    zeros_before_main_data_1[zeros_to + 5] |= 0x80;
    const size_t zeros_from_22k = at_22k[at_22k.size() / 2],
                 zeros_to_22k = at_22k[at_22k.size() / 2 + 3];
    bytes mpeg2_zeros_before_main_data_1 =
        join({first(mp3_22k, zeros_from_22k), bytes(zeros_to_22k - zeros_from_22k, 0),
              from(mp3_22k, zeros_to_22k)});
    mpeg2_zeros_before_main_data_1[zeros_to_22k + 4] = 1;
    // Frames of silence in layer I, MPEG 1 stereo at 44100 Hz, as the bytes before a stream can
    // read by chance (two 0xFF bytes make such a header): 32 bytes at 32 kbit/s, 484 at 448.
    auto layer1 = [](int bitrate_index, size_t length) {
        return join({{0xFF, 0xFF, uint8_t(bitrate_index << 4), 0x00}, bytes(length - 4, 0)});
    };
    const bytes layer1_run = join({layer1(1, 32), layer1(1, 32)});
    // Frames of mp3_t, another stream than mp3_48k's.
    const bytes frame_t = first(from(mp3_t, at_t[10]), at_t[11] - at_t[10]),
                two_frames_t = first(from(mp3_t, at_t[10]), at_t[12] - at_t[10]);
    write_bytes(at("s48_two_frames.mp3"), two_frames);
    write_bytes(at("layer1_run.mp3"), layer1_run);
    // A file of the LAME tag's frame and two frames, its tag stating them.
    const bytes tiny_48k =
        join({with_count(first(mp3_48k, 384), 2), first(from(mp3_48k, 384), 2 * 384)});
    // Where the rate or channel count changes, the bytes cannot tell a file of another format
    // joined on from headers that damage changed: a mono file and a stereo one joined end to
    // end, a click of two mono frames between two stereo files, and a stereo stream with one
    // frame's header, or the last one's, made mono are refused alike.
    sh("lame --quiet -V 2 m24.wav m24_vbr.mp3 && lame --quiet -V 2 s16.wav s16_vbr.mp3");
    sh("sox -D -n -r 44100 -c 1 click.wav synth 0.01 sine 440");
    sh("lame --quiet -t -b 64 click.wav click.mp3");
    const bytes m24_vbr = bytes_of(at("m24_vbr.mp3")), click = bytes_of(at("click.mp3")),
                mono_then_stereo = join({m24_vbr, bytes_of(at("s16_vbr.mp3"))});
    ASSERT_EQ(mp3_frames(click).size(), 2u);
    const std::vector<size_t> at_mp3 = mp3_frames(mp3);
    bytes one_header_mono = mp3, last_header_mono = mp3;
    one_header_mono[at_mp3[10] + 3] |= 0xC0;
    last_header_mono[at_mp3.back() + 3] |= 0xC0;
    // The refusal, or with `after` left out the start of it.
    auto format_change = [](const std::string &to, size_t byte, const std::string &after = "") {
        return "unsupported or corrupt: the MPEG audio changes to " + to + " at byte " +
               std::to_string(byte) + ", after " +
               (after.empty() ? "" : after + ": a file of another format joined on, or damage "
                                             "(one format is read per file)");
    };
    // The first frame of a mono file, on its own, before a stereo file: libmpg123 passes over
    // it, as the next frame is not of its kind.
    sh("sox -D -n -r 44100 -c 1 one_frame.wav synth 1152s sine 440");
    sh("lame --quiet -t --nores -b 64 -m m one_frame.wav one_frame.mp3");
    const bytes one_frame = bytes_of(at("one_frame.mp3"));
    const bytes mono_frame = first(one_frame, mp3_frames(one_frame)[1]);
    // A piece that mp3splt cut from the start of a file, its count taking in its own frame, that
    // lost its last frame.
    bytes first_piece_cut = first(mp3_48k, 20 * 384);
    first_piece_cut[36 + 11] = 21;
    // An ID3v2.3 tag whose UTF-16 title reads as a layer I frame of 244 bytes that runs on past
    // the tag's end, over the header of the frame after it.
    const bytes title_over_next_frame = id3v23_tag({{"TIT2", utf16_text("second")}}, 0);
    const std::string part_after_texts_at =
                          std::to_string(mp3_48k.size() + tag_of_texts().size()),
                      join_after_title_at =
                          std::to_string(mp3_48k.size() + title_over_next_frame.size());

    const std::vector<damage_case> cases = {
        // A WAV cut inside the data chunk's header, by one byte, and one without samples.
        {"data_header_cut.wav", first(wav, 40), "truncated"},
        {"last_byte_cut.wav", first(wav, wav.size() - 1), "truncated"},
        {"no_samples.wav", join({text("RIFF"), le32_bytes(36), from(first(wav, 36), 8), text("data"),
                                 le32_bytes(0)}), "no audio"},
        // An Ogg stream cut before its last page or by one byte, or with one bit flipped.
        {"no_last_page.ogg", first(ogg, last_ogg_page(ogg)), "truncated"},
        {"last_byte_cut.ogg", first(ogg, ogg.size() - 1), "truncated"},
        {"no_last_page.opus", first(opus, last_ogg_page(opus)), "truncated"},
        {"flipped.ogg", flipped_ogg, "corrupt"},
        {"junk_after.ogg", join({ogg, noise_bytes(1000, 3)}), "", {"s16.ogg"}},
        // MP3: cut inside a frame, cut at a frame boundary short of the LAME tag's length,
        // damaged or interrupted in the middle, or continued at another rate.
        {"mid_frame_cut.mp3", first(mp3_t, mp3_t.size() / 2 + 100), "truncated"},
        {"last_byte_cut.mp3", first(mp3, mp3.size() - 1), "truncated"},
        {"frame_cut.mp3", first(mp3_48k, 20 * 384), "truncated"},
        {"damaged.mp3", damaged_mp3, "corrupt"},
        {"junk_inside.mp3", join({first(mp3_t, mp3_t.size() / 2), noise_bytes(300, 5),
                                  from(mp3_t, mp3_t.size() / 2)}), "corrupt"},
        {"rate_change.mp3", join({mp3, mp3_48k}),
         format_change("48000 Hz stereo", mp3.size(), "1 s")},
        {"mono_then_stereo.mp3", mono_then_stereo,
         format_change("44100 Hz stereo", m24_vbr.size(), "1 s")},
        {"rate_change_two_frames.mp3", join({mp3, two_frames}),
         format_change("48000 Hz stereo", mp3.size(), "1 s")},
        {"one_header_mono.mp3", one_header_mono, format_change("44100 Hz mono", at_mp3[10])},
        {"last_header_mono.mp3", last_header_mono, format_change("44100 Hz mono", at_mp3.back())},
        {"click_between.mp3", join({mp3, click, mp3}),
         format_change("44100 Hz mono", mp3.size(), "1 s")},
        // ... also where a tag ends the file after it, and after tags or zeros.
        {"click_then_id3v1.mp3", join({mp3, click, id3v1}),
         format_change("44100 Hz mono", mp3.size(), "1 s")},
        {"id3v1_then_click.mp3", join({mp3, id3v1, click, mp3}),
         format_change("44100 Hz mono", mp3.size() + 128, "1 s")},
        {"zeros_then_other_rate.mp3", join({mp3, bytes(100, 0), mp3_48k}),
         format_change("48000 Hz stereo", mp3.size() + 100, "1 s")},
        // Zeros before frames of another stream that cannot open a file (they take main data
        // from frames before them, in the middle of a stream) are no padding, but damage.
        {"zeros_then_other_rate_mid_stream.mp3",
         join({mp3, bytes(100, 0), from(mp3_48k, 10 * 384)}),
         "corrupt: damaged MPEG data at byte " + std::to_string(mp3.size())},
        // Junk before a free-format stream, which frames of another stream follow: the audio
        // starts at the free-format stream, whose frames are not looked for with other streams'.
        {"junk_before_free_then_other_rate.mp3", join({bytes(20, 0), free_t, mp3_48k}),
         format_change("48000 Hz stereo", 20 + free_t.size())},
        // A lone mono frame before a stereo file is left out, as mpg123 leaves it out.
        {"mono_frame_before_stereo.mp3", join({mono_frame, mp3}), "", {"s16.mp3"}},
        // Junk before the last frame of a stream without a tag: that frame, alone at the end of
        // the file, is audio.
        {"junk_before_last_frame.mp3",
         join({first(mp3_t, last_frame), noise_bytes(100, 5), from(mp3_t, last_frame)}),
         "corrupt: damaged MPEG data at byte " + std::to_string(last_frame)},
        // Cut two frames short of the count: only the tag tells.
        {"mpeg2_two_frames_cut.mp3", first(mp3_22k, at_22k[at_22k.size() - 2]),
         "truncated: the Xing or LAME tag at byte 0 states " + count_22k +
             " frames after it, and the stream ends after " +
             std::to_string(at_22k.size() - 3)},
        // Cut short and followed by such junk, whose first frame libmpg123 decodes: the frames a
        // joiner may count after the stream are looked for only in tags and padding.
        {"cut_junk_after.mp3", join({first(mp3_48k, 38 * 384), headers_in_junk}),
         "truncated: the Xing or LAME tag at byte 0 states 43 frames after it, and the stream "
         "ends after 38"},
        // Cut by one frame, in MPEG 2, where libmpg123 hands out no frame in the encoder's delay.
        {"mpeg2_frame_cut.mp3", first(mp3_22k, at_22k.back()),
         "truncated: the Xing or LAME tag at byte 0 states " + count_22k +
             " frames after it, and the stream ends after " + std::to_string(at_22k.size() - 2)},
        // A part short of its count at the next part's tag, where the frames after that tag do
        // not end at the count either: a `cat` join of three that lost two frames in its first
        // part, a join written by ffmpeg that lost three.
        {"first_part_two_short.mp3", join({first(mp3_48k, 42 * 384), mp3_48k, mp3_48k}),
         "corrupt: frames missing: the Xing or LAME tag at byte 0 states 43 frames after it, and "
         "the next tag, at byte 16128, comes after 41"},
        {"joined_by_ffmpeg_three_short.mp3",
         join({with_count(first(mp3_48k, 384), 87), first(from(mp3_48k, 384), 40 * 384),
               mp3_48k}),
         "corrupt: frames missing: the Xing or LAME tag at byte 0 states 87 frames after it, and "
         "the stream ends after 84"},
        // A count that runs on past the next tag and ends a frame after the stream does, where
        // the last part, its count rewritten, may end one frame short of it; and one that ends a
        // frame before the stream does.
        {"joined_by_ffmpeg_last_frame_lost.mp3",
         join({with_count(first(mp3_48k, 384), 87), from(mp3_48k, 384), rewritten_cut}),
         "corrupt: frames missing: the Xing or LAME tag at byte 0 states 87 frames after it, and "
         "the stream ends after 86"},
        {"joined_count_one_under.mp3",
         join({with_count(first(mp3_48k, 384), 86), from(mp3_48k, 384), mp3_48k}),
         "corrupt: frames too many: the Xing or LAME tag at byte 0 states 86 frames after it, and "
         "the stream ends after 87"},
        // ffmpeg's count over a later part's tags, which it splits into frames as it finds headers
        // in them, with a frame lost, or two repeated where a false frame hides seven; its count
        // with a frame repeated in the first part.
        {"joined_by_ffmpeg_over_texts_frame_lost.mp3",
         join({with_count(first(mp3_48k, 384), 88), first(from(mp3_48k, 384), 42 * 384),
               tag_of_texts(), mp3_48k}),
         "corrupt: frames missing: the Xing or LAME tag at byte 0 states 88 frames after it, and "
         "the stream ends after 86"},
        {"joined_by_ffmpeg_over_picture_two_repeated.mp3",
         join({with_count(first(mp3_48k, 384), 81), from(two_repeated, 384), tag_of_picture(),
               mp3_48k}),
         "corrupt: frames too many: the Xing or LAME tag at byte 0 states 81 frames after it, and "
         "the stream ends after 89"},
        {"joined_by_ffmpeg_frame_repeated.mp3",
         join({with_count(first(mp3_48k, 384), 87), from(one_repeated, 384), mp3_48k}),
         "corrupt: frames too many: the Xing or LAME tag at byte 0 states 87 frames after it, and "
         "the stream ends after 88"},
        // A later part's count, after a false frame in the tags before it: the false frame is not
        // among its frames. The same part, then a join by ffmpeg whose first part has a frame
        // repeated, after a false frame that hides the join's tag frame: that frame hidden is not
        // among the join's frames.
        {"second_part_frame_lost_after_texts.mp3",
         join({mp3_48k, tag_of_texts(), first(mp3_48k, 43 * 384)}),
         "truncated: the Xing or LAME tag at byte " + part_after_texts_at +
             " states 43 frames after it, and the stream ends after 42"},
        {"joined_by_ffmpeg_frame_repeated_after_title.mp3",
         join({mp3_48k, title_over_next_frame, with_count(first(mp3_48k, 384), 87),
               from(one_repeated, 384), mp3_48k}),
         "corrupt: frames too many: the Xing or LAME tag at byte " + join_after_title_at +
             " states 87 frames after it, and the stream ends after 88"},
        {"mp3splt_first_piece_last_frame_lost.mp3", first_piece_cut,
         "truncated: the Xing or LAME tag at byte 0 states 21 frames after it, and the stream "
         "ends after 19"},
        // A frame lost before the tags that ffmpeg, copying a stream, sets aside at its end: they
        // are not counted.
        {"frame_lost_before_id3v1.mp3", join({first(mp3_48k, 43 * 384), id3v1}),
         "truncated: the Xing or LAME tag at byte 0 states 43 frames after it, and the stream "
         "ends after 42"},
        {"frame_lost_before_ape_id3v1.mp3",
         join({first(mp3_48k, 43 * 384), ape_tag_with_header(), id3v1}),
         "truncated: the Xing or LAME tag at byte 0 states 43 frames after it, and the stream "
         "ends after 42"},
        // A Xing tag without LAME's extension may count its own frame, but no more.
        {"xingmux_frames_missing.mp3", join({xingmux_frame(mp3_t_frames + 2), mp3_t}),
         "truncated: the Xing or LAME tag at byte 0 states " + std::to_string(mp3_t_frames + 2) +
             " frames after it, and the stream ends after " + std::to_string(mp3_t_frames)},
        {"xingmux_frames_missing_ape_after.mp3",
         join({xingmux_frame(mp3_t_frames + 2), mp3_t, ape_tag()}),
         "truncated: the Xing or LAME tag at byte 0 states " + std::to_string(mp3_t_frames + 2) +
             " frames after it, and the stream ends after " + std::to_string(mp3_t_frames)},
        {"joined_xingmux_frames_missing.mp3",
         join({mp3_t, xingmux_frame(mp3_t_frames + 2), mp3_t}),
         "truncated: the Xing or LAME tag at byte " + std::to_string(mp3_t.size()) + " states " +
             std::to_string(mp3_t_frames + 2) + " frames after it, and the stream ends after " +
             std::to_string(mp3_t_frames)},
        // The tags that end a file, then anything but the next file's frames; an APEv2 tag whose
        // size does not reach back to its first item.
        {"junk_after_tags_inside.mp3",
         join({mp3_t, ape_tag(), id3v1, noise_bytes(300, 5), mp3_t}), damaged_after_mp3_t},
        {"ape_size_wrong_inside.mp3", join({mp3_t, ape_size_wrong, mp3_t}), damaged_after_mp3_t},
        {"lyrics3_size_one_too_large_inside.mp3", join({mp3_t, lyrics3_too_large, id3v1, mp3_t}),
         damaged_after_mp3_t},
        {"ape_footer_damaged_inside.mp3",
         join({mp3_t, ape_footer_damaged, lyrics3_tag(), id3v1, mp3_t}), damaged_after_mp3_t},
        // Zeros are padding between parts, not over whole frames of a stream, where the frame
        // after them takes main data from the frames before.
        {"zeros_over_frames.mp3", zeros_over_frames,
         "corrupt: damaged MPEG data at byte " + std::to_string(zeros_from)},
        {"zeros_before_main_data_1.mp3", zeros_before_main_data_1,
         "corrupt: damaged MPEG data at byte " + std::to_string(zeros_from)},
        {"mpeg2_zeros_before_main_data_1.mp3", mpeg2_zeros_before_main_data_1,
         "corrupt: damaged MPEG data at byte " + std::to_string(zeros_from_22k)},
        // Three frames in a row are audio, or a run of fewer that ends the file.
        {"frames_in_junk_after.mp3",
         join({mp3_48k, noise_bytes(10, 5), two_frames, noise_bytes(100, 5)}), "", {"s48.mp3"}},
        {"three_frames_in_junk_after.mp3",
         join({mp3_48k, noise_bytes(10, 5), first(from(mp3_48k, 10 * 384), 3 * 384),
               noise_bytes(100, 5)}),
         "corrupt: damaged MPEG data at byte " + std::to_string(mp3_48k.size())},
        {"junk_before_last_frames.mp3", join({mp3_48k, noise_bytes(10, 5), two_frames}),
         "corrupt: damaged MPEG data at byte " + std::to_string(mp3_48k.size())},
        // The same for frames of another stream, but for a row that ends the file: where any
        // header will do, a single one in junk ends the file now and then.
        {"other_stream_after_junk.mp3", join({mp3_48k, noise_bytes(10, 5), mp3_t}),
         "corrupt: damaged MPEG data at byte " + std::to_string(mp3_48k.size())},
        {"other_frames_in_junk_after.mp3",
         join({mp3_48k, noise_bytes(10, 5), two_frames_t, noise_bytes(100, 5)}), "", {"s48.mp3"}},
        {"other_frame_ends_junk_after.mp3", join({mp3_48k, noise_bytes(10, 5), frame_t}), "",
         {"s48.mp3"}},
        // A stream that lost its first bytes: what is left of its first frame reads as a frame
        // or two of layer I, which stop there. The stream after them is the audio, also where
        // they run over its first frame, and where it is only two frames that end the file.
        {"layer1_in_remains.mp3", join({bytes(20, 0), layer1_run, bytes(40, 0), mp3_48k}), "",
         {"s48.mp3"}},
        {"layer1_over_first_frame.mp3",
         join({bytes(10, 0), layer1(14, 484), first(layer1(14, 484), 150), mp3_48k}), "",
         {"s48.mp3"}},
        {"layer1_before_last_frames.mp3",
         join({bytes(20, 0), layer1_run, bytes(30, 0), two_frames}), "", {"s48_two_frames.mp3"}},
        {"layer1_before_cut_stream.mp3",
         join({bytes(20, 0), layer1_run, bytes(40, 0), first(mp3_48k, 20 * 384)}),
         "truncated: the Xing or LAME tag at byte 124 states 43 frames after it, and the stream "
         "ends after 19"},
        // Two frames that stop where their own stream goes on are its damaged start.
        {"damaged_after_two_frames.mp3",
         join({bytes(20, 0), first(mp3_t, at_t[2]), noise_bytes(300, 5), from(mp3_t, at_t[3])}),
         "corrupt: damaged MPEG data at byte " + std::to_string(20 + at_t[2])},
        // A frame or two that libmpg123 starts on, where the audio begins, are the first part
        // of the file: the part after zeros is the next, of the same rate and channel count or
        // of another (a file of a LAME tag and two frames before one of another rate).
        {"layer1_then_other_stream.mp3", join({layer1_run, bytes(40, 0), mp3_t}), "",
         {"layer1_run.mp3", "s16_t.mp3"}},
        {"tiny_then_other_stream.mp3", join({tiny_48k, bytes(20, 0), mp3_t}),
         format_change("44100 Hz stereo", 1172, "0.016 s")},
        // After the stream, zeros and then what reads as a frame of another stream, which no
        // frame follows, are not the next part.
        {"zeros_then_lone_frame_after.mp3",
         join({mp3_t, bytes(100, 0), layer1(1, 32), noise_bytes(100, 5)}), "", {"s16_t.mp3"}},
        // MP3 trailers: none of them is audio.
        {"junk_after.mp3", join({mp3, noise_bytes(5000, 9)}), "", {"s16.mp3"}},
        {"zeros_after.mp3", join({mp3_t, bytes(4096, 0)}), "", {"s16_t.mp3"}},
        {"id3v1.mp3", join({mp3, id3v1}), "", {"s16.mp3"}},
        {"ape.mp3", join({mp3_t, ape_tag()}), "", {"s16_t.mp3"}},
        {"ape_id3v1.mp3", join({mp3, ape_tag(), id3v1}), "", {"s16.mp3"}},
        {"lyrics3_id3v1.mp3", join({mp3, lyrics3_tag(), id3v1}), "", {"s16.mp3"}},
        // The same for a free-format stream without a LAME tag.
        {"free_mid_frame_cut.mp3", first(free_t, free_t.size() / 2 + 100), "truncated"},
        {"free_last_byte_cut.mp3", first(free_t, free_t.size() - 1), "truncated"},
        {"free_damaged.mp3", damaged_free, "corrupt"},
        {"free_junk_after.mp3", join({free_t, noise_bytes(5000, 9)}), "", {"free_t.mp3"}},
        {"free_ape_id3v1.mp3", join({free_t, ape_tag(), id3v1}), "", {"free_t.mp3"}},
    };
    check_damage(cases);
    check_damage(wav_chunk_cases());
    EXPECT_EQ(decode_audio(at("layer1_in_remains.mp3")).sample_rate, 48000); // not layer I's
}

// FLAC damage is refused for what it is: a cut frame as truncated whether or not the stream info
// states the length, a frame that fails its CRC or is out of sync as corrupt, and a sample
// changed with its frame's CRC to match by the MD5 of the whole stream. After the stream, with
// or without a stated length, tags and zero padding are left out; a second stream or other bytes
// are refused. Undamaged neighbours decode to exactly the WAV's samples.
TEST_F(AudioIo, TellsFlacDamageApart) {
    sh("flac -s -b 1152 -l 0 --no-mid-side --disable-fixed-subframes --disable-constant-subframes "
       "--no-padding s16.wav -o verbatim.flac");
    const bytes flac = bytes_of(at("s16.flac")), pipe = bytes_of(at("pipe.flac")),
                verbatim = bytes_of(at("verbatim.flac"));
    bytes flipped = flac, flipped_pipe = pipe; // past the metadata and its 8 KiB of padding
    flipped[flac.size() / 2] ^= 0x10;
    flipped_pipe[pipe.size() / 2] ^= 0x10;
    ASSERT_EQ(flac[42] & 0x7F, 3); // the seek table's block, after the stream info's
    const std::string cut_frame = "truncated: the file ends inside the FLAC frame";
    // After the stream come only tags and zero padding: an ID3v1 tag of 128 bytes, an APEv2 tag
    // of the size its footer states, with the header its footer's flags announce.
    const bytes id3v1 = join({text("TAG"), bytes(125, ' ')}), ape = ape_tag(),
                zeros = bytes(5000, 0);
    auto changed = [](bytes b, size_t at, unsigned char value) {
        b[at] = value;
        return b;
    };
    const bytes ape_header = ape_tag_with_header();
    const size_t ape_size = ape.size() - 20; // the footer's size field, low byte
    // The verbatim stream with the last sample of its last frame changed so that the frame's
    // CRC-16, the stream's last two bytes, ends in 0, and its MD5 cleared (unknown) to match.
    const bytes ends_in_zero = [&] {
        bytes b = verbatim;
        std::fill(b.begin() + 26, b.begin() + 42, 0); // the MD5, after the stream info's others
        size_t last = b.size() - 2; // the last frame: a sync code from which the CRC-16 is 0
        while (last > 0 && !(b[last] == 0xFF && b[last + 1] == 0xF8 &&
                             flac_crc16(&b[last], b.size() - last) == 0))
            --last;
        const size_t end = b.size();
        for (unsigned sample = 0; sample < 0x10000; ++sample) {
            b[end - 4] = uint8_t(sample >> 8);
            b[end - 3] = uint8_t(sample);
            const uint16_t crc = flac_crc16(&b[last], end - 2 - last);
            if ((crc & 0xFF) == 0) {
                b[end - 2] = uint8_t(crc >> 8);
                b[end - 1] = 0;
                break;
            }
        }
        EXPECT_EQ(b.back(), 0);
        return b;
    }();
    const std::string joined = "unsupported: FLAC files joined end to end: a second stream "
                               "begins at byte ",
                      not_tags = "corrupt: the bytes after the end of the FLAC stream, from byte " +
                                 std::to_string(flac.size()) + ", are neither a tag nor zero",
                      lost_sync = "corrupt: lost sync";
    const std::vector<damage_case> cases = {
        {"mid_frame_cut.flac", first(flac, flac.size() / 2 + 100), cut_frame},
        {"mid_frame_cut_pipe.flac", first(pipe, pipe.size() / 2 + 100), cut_frame},
        {"last_byte_cut.flac", first(flac, flac.size() - 1), cut_frame},
        {"last_byte_cut_pipe.flac", first(pipe, pipe.size() - 1), cut_frame},
        {"metadata_cut.flac", first(flac, 100), "truncated: the file ends inside the FLAC meta"},
        {"one_byte.flac", first(flac, 1), "truncated: the file ends inside the FLAC metadata"},
        {"empty.flac", {}, "not a FLAC file (it is empty)"},
        {"junk_before.flac", join({text("junk"), flac}),
         "corrupt: lost sync (a damaged or missing frame) in the FLAC metadata"},
        {"words.flac", text("no audio here, only words"), "not a FLAC file"},
        {"frames_only.flac", from(flac, flac_frames_start(flac)), "not a FLAC file"},
        // The seek table's block marked as a second stream info, of the seek table's size.
        {"second_stream_info.flac", changed(flac, 42, flac[42] & 0x80),
         "corrupt: libFLAC cannot decode the FLAC metadata"},
        {"flipped.flac", flipped, "corrupt"},
        {"flipped_pipe.flac", flipped_pipe, "corrupt"},
        {"crc.flac", flip_verbatim_sample(verbatim, false), "corrupt: a frame that fails its CRC"},
        {"md5.flac", flip_verbatim_sample(verbatim, true),
         "corrupt: the decoded samples do not match the MD5 signature"},
        {"pipe.flac", pipe, "", {"s16.wav"}},
        {"verbatim.flac", verbatim, "", {"s16.wav"}},
        {"id3v2.flac", join({id3v2_tag(4, 0, 0), flac}), "", {"s16.wav"}},
        // Tags in front as tools leave them: several, and ID3v2.4's footer; a footer that the
        // flags announce but the tag lacks, as libFLAC has always read such a tag. Where the
        // stream starts in the file is where its frames and the bytes after it are looked for.
        {"id3v2_tags_before.flac", join({id3v2_tag(3, 0, 100), id3v2_tag(4, 0, 0), flac}), "",
         {"s16.wav"}},
        // An empty tag among them, its header alone (size 0).
        {"empty_id3v2_among_tags_before.flac",
         join({id3v2_tag(3, 0, 100), text("ID3"), {4, 0, 0, 0, 0, 0, 0}, id3v2_tag(4, 0, 0), flac}),
         "", {"s16.wav"}},
        {"id3v2_footer_before.flac", join({id3v2_tag(4, 0x10, 0), flac}), "", {"s16.wav"}},
        {"id3v2_footer_lacking_before.flac",
         join({first(id3v2_tag(4, 0x10, 0), id3v2_tag(4, 0x10, 0).size() - 10), flac}), "",
         {"s16.wav"}},
        {"id3v2_tags_around_pipe.flac",
         join({id3v2_tag(4, 0x10, 0), id3v2_tag(3, 0, 100), pipe, id3v2_tag(3, 0, 0), id3v1}), "",
         {"s16.wav"}},
        {"id3v2_tags_before_cut_frame.flac",
         join({id3v2_tag(3, 0, 100), id3v2_tag(4, 0x10, 0), first(flac, flac.size() / 2 + 100)}),
         cut_frame},
        {"id3v2_long_before.flac", join({id3v2_tag(3, 0, 100), id3v2_tag(4, 0, 0, 1), flac}),
         "not a FLAC file"},
        {"id3v2_footer_cut_before.flac", first(id3v2_tag(4, 0x10, 0), 25),
         "truncated: the file ends inside the FLAC metadata"},
        {"id3v1_after.flac", join({flac, text("TAG"), bytes(125, ' ')}), "", {"s16.wav"}},
        // Without a stated length, the tags are what follows the last frame.
        {"id3v1_after_pipe.flac", join({pipe, text("TAG"), bytes(125, ' ')}), "", {"s16.wav"}},
        {"ape_id3v1_after_pipe.flac", join({pipe, ape_tag(), text("TAG"), bytes(125, ' ')}), "",
         {"s16.wav"}},
        {"id3v2_after_pipe.flac", join({pipe, id3v2_tag(3, 0, 1000)}), "", {"s16.wav"}},
        {"junk_after_pipe.flac", join({pipe, text("junk")}), lost_sync},
        // Tags and padding, in any order, with or without a stated length.
        {"zeros_after.flac", join({flac, zeros}), "", {"s16.wav"}},
        {"zeros_after_pipe.flac", join({pipe, zeros}), "", {"s16.wav"}},
        {"ape_after.flac", join({flac, ape}), "", {"s16.wav"}},
        {"ape_header_after.flac", join({flac, ape_header}), "", {"s16.wav"}},
        {"ape_header_after_pipe.flac", join({pipe, ape_header, id3v1}), "", {"s16.wav"}},
        {"empty_ape_after.flac",
         join({flac, text("APETAGEX"), le32_bytes(2000), le32_bytes(32), bytes(16, 0)}), "",
         {"s16.wav"}},
        {"tags_between_zeros.flac", join({flac, zeros, ape_header, zeros, id3v1, zeros}), "",
         {"s16.wav"}},
        // An ID3v2 tag as taggers append it: its padding within its size, or after a footer.
        {"id3v2_after.flac", join({flac, id3v2_tag(4, 0, 1000)}), "", {"s16.wav"}},
        {"id3v2_footer_after.flac", join({flac, id3v2_tag(4, 0x10, 0), id3v1}), "",
         {"s16.wav"}},
        // A tag that begins 9 bytes before the end of the first 128 KiB searched for one.
        {"id3v2_at_window_edge_after.flac",
         join({flac, bytes((1 << 17) - 9, 0), id3v2_tag(4, 0, 0)}), "", {"s16.wav"}},
        // One whose header ends where those 128 KiB do.
        {"id3v2_header_at_window_edge_after.flac",
         join({flac, bytes((1 << 17) - 10, 0), id3v2_tag(4, 0, 0)}), "", {"s16.wav"}},
        // Padding one byte longer than the 128 KiB read at a time, read back from the end.
        {"zeros_past_window_after.flac", join({flac, bytes((1 << 17) + 1, 0)}), "",
         {"s16.wav"}},
        // A stream whose last byte is 0 (one in 256 end so): the padding starts after it.
        {"ends_in_zero.flac", ends_in_zero, "", {"ends_in_zero.flac"}},
        {"ends_in_zero_padded.flac", join({ends_in_zero, zeros}), "", {"ends_in_zero.flac"}},
        {"id3v2_between_tags.flac", join({flac, ape, id3v2_tag(3, 0, 0), zeros, id3v1}), "",
         {"s16.wav"}},
        // An ID3v1 tag of zeros but its "TAG", then padding: the tag's own zeros are not all
        // padding.
        {"zero_id3v1_padded.flac", join({flac, text("TAG"), bytes(125 + 1000, 0)}), "",
         {"s16.wav"}},
        {"ape_short_id3v1_padded.flac",
         join({flac, ape, text("TAG"), text("title"), bytes(120 + 1000, 0)}), "", {"s16.wav"}},
        // Another stream or other bytes after the stream, and tags one byte off.
        {"joined.flac", join({flac, flac}), joined + std::to_string(flac.size())},
        {"joined_pipe.flac", join({pipe, flac}), joined + std::to_string(pipe.size())},
        // The second stream after the first file's tags or padding, or behind its own ID3v2 tag:
        // the join is named at its marker.
        {"joined_after_id3v1.flac", join({flac, id3v1, flac}),
         joined + std::to_string(flac.size() + id3v1.size())},
        {"joined_after_zeros.flac", join({flac, zeros, flac}),
         joined + std::to_string(flac.size() + zeros.size())},
        {"joined_behind_id3v2.flac", join({flac, id3v2_tag(3, 0, 100), flac}),
         joined + std::to_string(flac.size() + id3v2_tag(3, 0, 100).size())},
        {"joined_after_zeros_pipe.flac", join({pipe, zeros, flac}),
         joined + std::to_string(pipe.size() + zeros.size())},
        {"joined_after_tags_pipe.flac", join({pipe, ape_header, id3v1, zeros, id3v2_tag(4, 0x10, 0),
                                              flac}),
         joined + std::to_string(pipe.size() + ape_header.size() + id3v1.size() + zeros.size() +
                                 id3v2_tag(4, 0x10, 0).size())},
        // A marker without a stream info block that a stream can have after it is no stream: in
        // noise, with the block's type, its length, a block size or the sample rate wrong.
        {"marker_noise_after.flac", join({flac, text("fLaC"), noise_bytes(2000, 7)}), not_tags},
        {"marker_noise_after_pipe.flac", join({pipe, text("fLaC"), noise_bytes(2000, 7)}),
         lost_sync},
        {"marker_padding_block_after.flac",
         join({flac, changed(first(flac, 42), 4, 1), noise_bytes(2000, 7)}), not_tags},
        {"marker_info_length_after.flac",
         join({flac, changed(first(flac, 42), 7, 33), noise_bytes(2000, 7)}), not_tags},
        {"marker_min_block_after.flac",
         join({flac, changed(changed(first(flac, 42), 8, 0), 9, 15), noise_bytes(2000, 7)}),
         not_tags},
        {"marker_max_block_after.flac",
         join({flac, changed(changed(first(flac, 42), 10, 0), 11, 15), noise_bytes(2000, 7)}),
         not_tags},
        {"marker_rate_zero_after.flac",
         join({flac, changed(changed(changed(first(flac, 42), 18, 0), 19, 0), 20, flac[20] & 0x0F),
               noise_bytes(2000, 7)}),
         not_tags},
        {"text_after.flac", join({flac, text("some words after a song\n")}), not_tags},
        {"text_after_pipe.flac", join({pipe, text("some words after a song\n")}), lost_sync},
        {"zeros_then_byte_after.flac", join({flac, zeros, {1}}), not_tags},
        {"zeros_then_byte_after_pipe.flac", join({pipe, zeros, {1}}), lost_sync},
        {"id3v1_short_after.flac", join({flac, first(id3v1, 127)}), not_tags},
        {"id3v1_long_after.flac", join({flac, id3v1, {' '}}), not_tags},
        {"id3v2_short_after.flac", join({flac, id3v2_tag(4, 0, 0, -1)}), not_tags},
        {"id3v2_long_after.flac", join({flac, id3v2_tag(4, 0, 0, 1)}), not_tags},
        {"id3v2_footer_short_after.flac", join({flac, id3v2_tag(4, 0x10, 0, -1)}), not_tags},
        {"ape_long_after.flac", join({flac, changed(ape, ape_size, ape[ape_size] + 1)}),
         not_tags},
        {"ape_short_after.flac", join({flac, changed(ape, ape_size, ape[ape_size] - 1)}),
         not_tags},
        {"ape_size_zero_after.flac", join({flac, changed(ape, ape_size, 0)}), not_tags},
        // A size of 31, less than the footer's own 32 bytes, with a header that the footer's
        // first byte overlaps.
        {"ape_size_31_after.flac",
         join({flac, text("APETAGEX"), le32_bytes(2000), le32_bytes(31), le32_bytes(0),
               le32_bytes(0xA0000000), bytes(7, 0), text("APETAGEX"), le32_bytes(2000),
               le32_bytes(31), le32_bytes(0), le32_bytes(0x80000000), bytes(8, 0)}),
         not_tags},
        {"ape_id_damaged_after.flac", join({flac, changed(ape, ape.size() - 25, 'Y')}),
         not_tags},
        {"ape_footer_as_header_after.flac",
         join({flac, changed(ape, ape.size() - 9, ape[ape.size() - 9] | 0x20)}), not_tags},
        {"ape_header_missing_after.flac", join({flac, from(ape_header, 32)}), not_tags},
        {"ape_header_missing_after_pipe.flac", join({pipe, from(ape_header, 32)}), lost_sync},
        {"ape_header_id_damaged_after.flac", join({flac, changed(ape_header, 7, 'Y')}),
         not_tags},
        {"ape_header_as_footer_after.flac",
         join({flac, changed(ape_header, 23, ape_header[23] & ~0x20)}), not_tags},
        {"ape_header_size_after.flac",
         join({flac, changed(ape_header, 12, ape_header[12] + 1)}), not_tags},
    };
    const audio_data wav = decode_audio(at("s16.wav"));
    check_damage(cases);
}

// libmpg123 skips a leading ID3v2 tag by the size its header states. A size too large would skip
// the LAME tag and the opening of the audio: it is refused. Padding or junk between a tag and the
// audio is not audio and is left out, a cover picture too.
TEST_F(AudioIo, TellsAnId3v2TagTooLongFromPadding) {
    // PNG data is compressed, so the picture ends in bytes as random as they come.
    write_bytes(at("cover.png"), join({{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},
                                       noise_bytes(100000, 11)}));
    sh("lame --quiet --ti cover.png s16.wav cover_art.mp3");
    sh("lame --quiet --freeformat -b 200 s16.wav free.mp3");
    const bytes mp3 = bytes_of(at("s16.mp3")), cover = bytes_of(at("cover_art.mp3")),
                free = bytes_of(at("free.mp3"));
    ASSERT_EQ(std::string(cover.begin(), cover.begin() + 3), "ID3");
    ASSERT_GT(cover.size(), 100000u);
    auto stated_larger = [](bytes b, long by) { // the tag's syncsafe size plus `by`
        const long size = long(b[6]) << 21 | long(b[7]) << 14 | long(b[8]) << 7 | b[9];
        for (int k = 0; k < 4; ++k)
            b[size_t(6 + k)] = uint8_t((size + by) >> (21 - 7 * k) & 127);
        return b;
    };
    auto with_byte = [](bytes b, size_t at, uint8_t value) {
        b[at] = value;
        return b;
    };
    const bytes flagged = id3v2_tag(4, 0x10, 0);
    const std::string too_long = "corrupt: the ID3v2 tag";
    const std::vector<std::string> s16 = {"s16.mp3"};
    // Short streams of 384-byte frames (48000 Hz, 128 kbit/s) after a tag whose last bytes look
    // like a frame header, of the stream but another bitrate or channel mode: the run of frames
    // it would lead onto is too short, or unlike it.
    sh("sox -D -n -r 48000 -c 2 -b 16 id3_48.wav synth 1 sine 440 sine 660 vol 0.5");
    sh("lame --quiet -t -b 128 id3_48.wav id3_48_t.mp3");
    const bytes mp3_48k = bytes_of(at("id3_48_t.mp3"));
    write_bytes(at("two_frames.mp3"), first(mp3_48k, 2 * 384));
    auto tag_ending_in = [&](const bytes &header, size_t from_end) {
        bytes tag = id3v2_tag(3, 0, 500);
        std::copy(header.begin(), header.end(), tag.end() - long(from_end));
        return tag;
    };
    const bytes at_160k = {mp3_48k[0], mp3_48k[1], uint8_t((mp3_48k[2] & 0x0F) | 0xA0), mp3_48k[3]},
                mono = {mp3_48k[0], mp3_48k[1], mp3_48k[2], uint8_t(mp3_48k[3] | 0xC0)};
    // The longest frames, 2881 bytes: MPEG 2.5 layer II at 160 kbit/s and 8000 Hz, padded,
    // silent.
    const bytes longest = join({{0xFF, 0xE5, 0xEA, 0xC0}, bytes(2877, 0)});
    const bytes longest_frames = join({longest, longest, longest, longest, longest});
    // A tag of 400 bytes whose size bytes were zeroed: libmpg123 skips only its header, and the
    // rest is bytes before the audio. The title and the artist, in UTF-16 after a byte-order
    // mark, begin with 'T', and 0xFF 0xFE 'T' 0 reads as a layer I header (48000 Hz, 160 kbit/s,
    // 160 bytes long); the album puts the second 160 bytes after the first.
    auto text_frame = [](const std::string &id, const bytes &value) {
        return join({text(id), {0, 0, 0, uint8_t(value.size()), 0, 0}, value});
    };
    auto utf16 = [](const std::string &t) {
        bytes b = {1, 0xFF, 0xFE};
        for (char c : t)
            b.insert(b.end(), {uint8_t(c), 0});
        return b;
    };
    const bytes frames = join({text_frame("TIT2", utf16("The " + std::string(56, 'x'))),
                               text_frame("TALB", join({{0}, text(std::string(16, 'a'))})),
                               text_frame("TPE1", utf16("Them"))});
    const bytes size_zeroed = join({text("ID3"), {3, 0, 0, 0, 0, 0, 0}, frames,
                                    bytes(390 - frames.size(), 0)});
    const std::vector<damage_case> cases = {
        {"tag.mp3", join({id3v2_tag(3, 0, 0), mp3}), "", s16},
        {"padded_tag.mp3", join({id3v2_tag(3, 0, 4000), mp3}), "", s16},
        {"zeros_after_tag.mp3", join({id3v2_tag(3, 0, 0), bytes(5000, 0), mp3}), "", s16},
        {"junk_after_tag.mp3", join({id3v2_tag(3, 0, 0), noise_bytes(3000, 13), mp3}), "", s16},
        {"size_zeroed.mp3", join({size_zeroed, mp3}), "", s16},
        {"tag_with_footer.mp3", join({id3v2_tag(4, 0x10, 100), mp3}), "", s16},
        {"cover_art.mp3", cover, "", s16},
        // One byte too many reaches into the LAME tag's frame; 9000 about half a second further.
        {"size_plus_1.mp3", join({id3v2_tag(3, 0, 0, 1), mp3}), too_long},
        {"size_plus_9000.mp3", join({id3v2_tag(3, 0, 0, 9000), mp3}), too_long},
        {"padded_size_plus_1.mp3", join({id3v2_tag(3, 0, 4000, 1), mp3}), too_long},
        {"cover_art_size_plus_1.mp3", stated_larger(cover, 1), too_long},
        {"cover_art_size_plus_9000.mp3", stated_larger(cover, 9000), too_long},
        // Not a tag, to libmpg123 either, but bytes before the audio: a version or revision of
        // 0xFF, a size byte with its top bit set. Read as a tag, its size would reach into the
        // LAME tag's frame.
        {"version_ff_size_plus_1.mp3", join({with_byte(id3v2_tag(3, 0, 0, 1), 3, 0xFF), mp3}), "",
         s16},
        {"revision_ff_size_plus_1.mp3", join({with_byte(id3v2_tag(3, 0, 0, 1), 4, 0xFF), mp3}),
         "", s16},
        {"size_top_bit_plus_1.mp3",
         join({with_byte(id3v2_tag(3, 0, 0, 1), 8, 0x80), mp3}), "", s16},
        // The footer flag makes the tag ten bytes longer, in libmpg123's reading too.
        {"footer_flag_without_footer.mp3", join({first(flagged, flagged.size() - 10), mp3}),
         too_long},
        // A free-format stream, whose frame length is not in its headers.
        {"free_tag.mp3", join({id3v2_tag(3, 0, 0), free}), "", {"free.mp3"}},
        {"free_size_plus_1.mp3", join({id3v2_tag(3, 0, 0, 1), free}), too_long},
        {"free_size_plus_9000.mp3", join({id3v2_tag(3, 0, 0, 9000), free}), too_long},
        // Three frames in a row make a run, two do not.
        {"three_frames_size_plus_1.mp3", join({id3v2_tag(3, 0, 0, 1), first(mp3_48k, 3 * 384)}),
         too_long},
        {"header_like_before_two_frames.mp3",
         join({tag_ending_in(at_160k, 480 - 384), first(mp3_48k, 2 * 384)}), "",
         {"two_frames.mp3"}},
        {"header_unlike_before_frames.mp3", join({tag_ending_in(mono, 384), mp3_48k}), "",
         {"id3_48_t.mp3"}},
        // A whole frame too many, of the longest frames there are.
        {"longest_size_plus_frame.mp3", join({id3v2_tag(3, 0, 0, 2881), longest_frames}),
         too_long},
    };
    check_damage(cases);
}

// Musepack: libmpcdec reads each packet by the length it states and stops at the stream's stated
// length, so bytes lost inside the last audio packet (the only one of a one-second file) went
// unnoticed, every sample after the hole wrong. Each packet's key and length must lead to the
// next, and the seek table must be where the stream puts it. mpcenc writing to a pipe leaves a
// stray byte before the seek table, and that stream is whole.
TEST_F(AudioIo, TellsMusepackHolesByTheirPackets) {
    sh("sox -D -n -r 44100 -c 2 -b 16 mpc_ten.wav synth 10 sine 440 sine 660 vol 0.5");
    sh("mpcenc --silent mpc_ten.wav ten.mpc");
    sh("(mpcenc --silent s16.wav - | cat > pipe.mpc)");
    sh("(mpcenc --silent mpc_ten.wav - | cat > ten_pipe.mpc)");
    // Another ten seconds whose second last packet ends on a whole byte, so that with a packet
    // repeated the stated length ends exactly where the last packet begins.
    sh("sox -D -n -r 44100 -c 2 -b 16 mpc_aligned.wav synth 10 sine 550 sine 660 vol 0.5");
    sh("(mpcenc --silent mpc_aligned.wav - | cat > aligned_pipe.mpc)");
    const bytes mpc = bytes_of(at("s16.mpc")), ten = bytes_of(at("ten.mpc")),
                ten_pipe = bytes_of(at("ten_pipe.mpc")),
                aligned_pipe = bytes_of(at("aligned_pipe.mpc"));
    auto audio_packets = [](const bytes &b) { // where the "AP" packets start
        std::vector<size_t> starts;
        for (size_t pos = 4; pos + 3 <= b.size();) { // after "MPCK": key, length, payload
            if (b[pos] < 'A' || b[pos] > 'Z')
                break; // the stray byte of a stream written to a pipe: the audio is behind
            size_t size = 0, k = pos + 2;
            do
                size = size << 7 | (b[k] & 0x7F);
            while (b[k++] & 0x80 && k < b.size());
            if (b[pos] == 'A' && b[pos + 1] == 'P')
                starts.push_back(pos);
            if ((b[pos] == 'S' && b[pos + 1] == 'E') || size == 0)
                break;
            pos += size;
        }
        return starts;
    };
    const std::vector<size_t> one = audio_packets(mpc), six = audio_packets(ten),
                              six_pipe = audio_packets(ten_pipe),
                              six_aligned = audio_packets(aligned_pipe);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(six.size(), 6u);
    ASSERT_EQ(six_pipe.size(), 6u);
    ASSERT_EQ(six_aligned.size(), 6u);
    auto hole = [](const bytes &b, size_t pos, size_t n) {
        return join({first(b, pos), from(b, pos + n)});
    };
    const std::string damaged = "corrupt: damaged Musepack data";
    const std::vector<damage_case> cases = {
        {"pipe.mpc", bytes_of(at("pipe.mpc")), "", {"s16.mpc"}},
        {"ten_pipe.mpc", ten_pipe, "", {"ten.mpc"}},
        {"tags.mpc", join({id3v2_tag(4, 0, 100), mpc, ape_tag()}), "", {"s16.mpc"}},
        // Holes in the one packet of a second, which then runs into the seek table or past
        // the end packet, and in the first and the last of six.
        {"hole.mpc", hole(mpc, mpc.size() / 2, 100),
         damaged + ": the packet at byte " + std::to_string(one[0]) + " runs past the end"},
        {"small_hole.mpc", hole(mpc, mpc.size() / 2, 5),
         damaged + " at byte " + std::to_string(mpc.size() - 9)},
        {"hole_in_first.mpc", hole(ten, six[0] + 1000, 100),
         damaged + " at byte " + std::to_string(six[1]) + ": the packet at byte " +
             std::to_string(six[0]) + " does not end where another begins"},
        {"hole_in_last.mpc", hole(ten, six[5] + 1000, 5), damaged},
        {"pipe_hole_in_last.mpc", hole(ten_pipe, six_pipe[5] + 1000, 5), damaged},
        // A packet repeated or lost: the seek table is no longer where the stream puts it. A
        // stream written to a pipe gives no place for it, but libmpcdec, stopping at the stated
        // length, then leaves the last packet unread.
        {"packet_repeated.mpc", join({first(ten, six[2]), from(ten, six[1])}),
         damaged + ": no seek table"},
        {"packet_lost.mpc", join({first(ten, six[1]), from(ten, six[2])}),
         damaged + ": no seek table"},
        {"pipe_packet_repeated.mpc",
         join({first(ten_pipe, six_pipe[2]), from(ten_pipe, six_pipe[1])}),
         damaged + ": the stream's stated length ends before its last audio packet"},
        {"pipe_packet_repeated_aligned.mpc",
         join({first(aligned_pipe, six_aligned[2]), from(aligned_pipe, six_aligned[1])}),
         damaged + ": the stream's stated length ends before its last audio packet"},
        {"cut.mpc", first(ten, ten.size() / 2),
         "truncated: the file ends inside or after the Musepack packet at byte "},
        {"end_packet_cut.mpc", first(ten, ten.size() - 3), "truncated"},
    };
    check_damage(cases);
}

// WavPack: libwavpack starts the stream at the first block it recognises and lowers the stated
// length to match, so a lost opening must be refused by its block index; damage further on is
// refused by the library's own count. The blocks are a quarter of a second each.
TEST_F(AudioIo, TellsWavPackDamage) {
    const bytes wv = bytes_of(at("s16.wv"));
    ASSERT_EQ(std::string(wv.begin(), wv.begin() + 4), "wvpk");
    const size_t second = 8 + (wv[4] | wv[5] << 8 | wv[6] << 16); // where the second block starts
    const size_t third = second + 8 + (wv[second + 4] | wv[second + 5] << 8 | wv[second + 6] << 16);
    ASSERT_EQ(std::string(wv.begin() + long(third), wv.begin() + long(third) + 4), "wvpk");
    auto magic_changed = [&](size_t block) {
        bytes b = wv;
        b[block] = 'W';
        return b;
    };
    auto zeroed = [&](size_t block, size_t end) {
        bytes b = wv;
        std::fill(b.begin() + long(block), b.begin() + long(end), 0);
        return b;
    };
    const std::string lost_opening = "corrupt: the first WavPack block starts at sample 11025",
                      damaged = "corrupt: 1 damaged WavPack block";
    const std::vector<damage_case> cases = {
        {"whole.wv", wv, "", {"s16.wav"}},
        {"first_magic.wv", magic_changed(0), lost_opening},
        {"first_zeroed.wv", zeroed(0, second), lost_opening},
        {"first_missing.wv", from(wv, second), lost_opening},
        {"second_magic.wv", magic_changed(second), damaged},
        {"second_zeroed.wv", zeroed(second, third), damaged},
        {"second_missing.wv", join({first(wv, second), from(wv, third)}), damaged},
    };
    check_damage(cases);
}

// Vorbis files joined end to end (a chained Ogg file) decode to every link in turn.
TEST_F(AudioIo, DecodesEveryLinkOfAChainedOggFile) {
    sh("sox -D -n -r 44100 -c 2 -b 16 short.wav synth 0.25 sine 880 sine 990 vol 0.5");
    sh("oggenc -Q -s 1 short.wav -o short.ogg && oggenc -Q -s 2 s16.wav -o long.ogg");
    for (const auto &[first_link, second_link] :
         {std::pair<std::string, std::string>{"short.ogg", "long.ogg"}, {"long.ogg", "short.ogg"}}) {
        SCOPED_TRACE(first_link + " + " + second_link);
        write_bytes(at("chained.ogg"), join({bytes_of(at(first_link)), bytes_of(at(second_link))}));
        std::vector<float> expected = decode_audio(at(first_link)).samples;
        const std::vector<float> second = decode_audio(at(second_link)).samples;
        expected.insert(expected.end(), second.begin(), second.end());
        const audio_data a = decode_audio(at("chained.ogg"));
        EXPECT_EQ(a.samples, expected);
        EXPECT_DOUBLE_EQ(a.length_seconds, 1.25);
    }
}

// Bytes that are not Ogg pages, before the first page or between links, are skipped as libogg
// does, so the pages after them are still checked; pages missing from a stream are refused, but
// for those a cut leaves out right after the header pages.
TEST_F(AudioIo, FindsEveryOggPageAndTheMissingOnes) {
    // Ten seconds make enough pages to lose some in the middle.
    sh("sox -D -n -r 44100 -c 2 -b 16 ten.wav synth 10 sine 440 sine 660 vol 0.5");
    sh("oggenc -Q ten.wav -o ten.ogg && opusenc --quiet ten.wav ten.opus");
    sh("sox -D -n -r 44100 -c 2 -b 16 quarter.wav synth 0.25 sine 880 sine 990 vol 0.5");
    sh("oggenc -Q -s 11 quarter.wav -o link1.ogg && oggenc -Q -s 12 s16.wav -o link2.ogg");
    sh("opusenc --quiet --serial 21 quarter.wav link1.opus");
    sh("opusenc --quiet --serial 22 s16.wav link2.opus");
    const bytes ogg = bytes_of(at("s16.ogg")), ten = bytes_of(at("ten.ogg")),
                link1 = bytes_of(at("link1.ogg")), link2 = bytes_of(at("link2.ogg"));
    const std::vector<size_t> pages = ogg_pages(ten), link2_pages = ogg_pages(link2);
    ASSERT_GE(pages.size(), 8u);
    ASSERT_GE(link2_pages.size(), 3u); // two of headers, then audio
    const bytes junk = {0x12, 0x34, 0x56, 0x78}, stray = noise_bytes(100, 11);
    // The capture pattern is searched for 4096 bytes at a time: here it straddles the first two.
    const bytes long_junk = noise_bytes(4093, 13);
    ASSERT_EQ(std::search(long_junk.begin(), long_junk.end(), ogg.begin(), ogg.begin() + 4),
              long_junk.end());
    const size_t last = last_ogg_page(ten), segments = ten[last + 26];
    ASSERT_GE(segments, 2u);
    const std::string cut_in_last_page =
        "truncated: the file ends inside the Ogg page at byte " + std::to_string(last);
    // A piece cut out as oggz-chop cuts it: the header pages, then the pages from the cut on with
    // the numbers they had. oggdec plays it from the start that the granule position of its first
    // audio page shows to the end: the last samples of the whole stream, which the file named
    // here holds.
    const audio_data whole = decode_audio(at("ten.ogg"));
    auto cut_from = [&](size_t page, const std::string &samples) {
        const bytes cut = join({first(ten, pages[2]), from(ten, pages[page])});
        write_bytes(at("cut.ogg"), cut);
        sh("oggdec -Q -o cut_by_oggdec.wav cut.ogg");
        const size_t kept = decode_audio(at("cut_by_oggdec.wav")).samples.size();
        EXPECT_LT(kept, whole.samples.size());
        audio_data tail = whole;
        tail.samples.erase(tail.samples.begin(),
                           tail.samples.end() - long(std::min(kept, whole.samples.size())));
        EXPECT_EQ(encode_wav_to_disk(tail, at(samples)), 0);
        return cut;
    };
    const bytes cut = cut_from(5, "after_page_4.wav"),
                one_page_cut = cut_from(3, "after_page_2.wav");
    // By default oggz-chop adds a skeleton stream: its first page before the Vorbis stream's, the
    // others after the Vorbis header pages.
    const uint32_t skeleton = 0x5E1E7011,
                   vorbis = uint32_t(ten[14] | ten[15] << 8 | ten[16] << 16) |
                            uint32_t(ten[17]) << 24;
    const bytes fishead = ogg_page(0x02, skeleton, 0,
                                   join({text(std::string("fishead\0", 8)), {3, 0, 0, 0},
                                         le64_bytes(0), le64_bytes(1000), le64_bytes(0),
                                         le64_bytes(1000), bytes(20, 0)}));
    const bytes fisbone = ogg_page(0x00, skeleton, 1,
                                   join({text(std::string("fisbone\0", 8)), le32_bytes(44),
                                         le32_bytes(vorbis), le32_bytes(3), le64_bytes(44100),
                                         le64_bytes(1), le64_bytes(0), le32_bytes(2), bytes(4, 0),
                                         text("Content-Type: audio/vorbis\r\n\r\n")}));
    const bytes skeleton_end = ogg_page(0x04, skeleton, 2, {});
    const bytes opus = bytes_of(at("ten.opus"));
    const std::vector<size_t> opus_pages = ogg_pages(opus);
    ASSERT_GE(opus_pages.size(), 4u);

    const std::vector<damage_case> cases = {
        {"junk_before.ogg", join({junk, ogg}), "", {"s16.ogg"}},
        {"junk_before_cut.ogg", join({junk, first(ten, last_ogg_page(ten))}), "truncated", {}},
        {"long_junk_before.ogg", join({long_junk, ogg}), "", {"s16.ogg"}},
        // The last page cut in its header or its table of segment lengths.
        {"header_cut.ogg", first(ten, last + 26), cut_in_last_page, {}},
        {"lacing_cut.ogg", first(ten, last + 27 + segments - 1), cut_in_last_page, {}},
        {"id3.ogg", join({id3v2_tag(4, 0, 284), ogg}), "", {"s16.ogg"}},
        {"junk_between.ogg", join({link1, stray, link2}), "", {"link1.ogg", "link2.ogg"}},
        {"junk_between_page_cut.ogg", join({link1, stray, first(link2, last_ogg_page(link2))}),
         "truncated", {}},
        {"junk_between_mid_page_cut.ogg", join({link1, stray, first(link2, link2_pages[2] + 100)}),
         "truncated", {}},
        // The second link without the page that starts it.
        {"no_first_page.ogg", join({link1, from(link2, link2_pages[1])}),
         "corrupt: the first Ogg page", {}},
        // Pages gone right after the header pages, where the first page after them shows a later
        // start: a piece cut out of the stream, or pages lost there, which look the same.
        {"three_pages_gone.ogg", cut, "", {"after_page_4.wav"}},
        {"first_audio_page_gone.ogg", one_page_cut, "", {"after_page_2.wav"}},
        {"cut_with_skeleton.ogg", join({fishead, first(ten, pages[2]), fisbone, skeleton_end,
                                        from(ten, pages[5])}),
         "", {"after_page_4.wav"}},
        // Pages gone anywhere else: later on, right after the first audio page of a cut piece,
        // among the header pages (of the stream played or of another), or where the first page
        // after the header pages does not show a later start (numbered as if pages had been lost,
        // or as if none of them came after the headers).
        {"one_page_gone.ogg", join({first(ten, pages[6]), from(ten, pages[7])}),
         "corrupt: Ogg pages missing", {}},
        {"cut_then_page_gone.ogg",
         join({first(ten, pages[2]),
               bytes(ten.begin() + long(pages[5]), ten.begin() + long(pages[6])),
               from(ten, pages[7])}),
         "corrupt: Ogg pages missing", {}},
        {"header_page_gone.ogg", join({first(ten, pages[1]), from(ten, pages[2])}),
         "corrupt: Ogg pages missing", {}},
        {"cut_skeleton_page_gone.ogg",
         join({fishead, first(ten, pages[2]), skeleton_end, from(ten, pages[5])}),
         "corrupt: Ogg pages missing", {}},
        {"audio_renumbered.ogg",
         join({first(ten, pages[2]), renumbered_ogg_pages(ten, pages[2], 3)}),
         "corrupt: Ogg pages missing", {}},
        {"cut_numbered_again.ogg",
         join({first(ten, pages[2]), renumbered_ogg_pages(ten, pages[5], -4)}),
         "corrupt: Ogg pages missing", {}},
        // oggz-chop cuts no Opus stream so, and the Opus decoder could not tell a cut from a loss.
        {"pages_gone_after_headers.opus",
         join({first(opus, opus_pages[2]), from(opus, opus_pages[3])}),
         "corrupt: Ogg pages missing", {}},
        // The same file twice: both links have one serial number.
        {"twice.ogg", join({ogg, ogg}), "", {"s16.ogg", "s16.ogg"}},
        {"twice.opus", join({bytes_of(at("s16.opus")), bytes_of(at("s16.opus"))}),
         "a chained Ogg Opus file", {}},
        {"no_page.ogg", noise_bytes(ogg.size(), 5), "not an Ogg Vorbis file", {}},
        // libsndfile would play the first Opus link only.
        {"chained.opus", join({bytes_of(at("link1.opus")), bytes_of(at("link2.opus"))}),
         "a chained Ogg Opus file", {}},
    };
    check_damage(cases);
    EXPECT_EQ(decode_audio(at("ten.ogg")).samples.size(), 2u * 441000);
}

// Streams that start together with the Vorbis stream need not be Vorbis (a skeleton, another
// codec's); the Vorbis stream is decoded and they are left out, however many there are. Here
// 20,000 streams of one page, as a crafted file would hold, before or after the Vorbis stream's
// first page, in time that grows with their number rather than with its square.
TEST_F(AudioIo, DecodesTheVorbisStreamAmongManyOthers) {
    sh("oggenc -Q -s 7 s16.wav -o serial7.ogg");
    const bytes vorbis = bytes_of(at("serial7.ogg"));
    const size_t second = ogg_pages(vorbis)[1];
    bytes file;
    for (uint32_t serial = 1000; serial < 21000; ++serial) {
        const bytes page = ogg_page(0x06, serial, 0, {'x'});
        file.insert(file.end(), page.begin(), page.end());
    }
    check_damage(
        {{"many_streams.ogg", join({file, vorbis}), "", {"serial7.ogg"}},
         {"many_streams_after.ogg", join({first(vorbis, second), file, from(vorbis, second)}), "",
          {"serial7.ogg"}}});
}

// RF64 (a WAV with 64-bit sizes in its "ds64" chunk) decodes like the WAV it holds, and is
// checked for completeness like it; so is a WAV whose data chunk follows many others.
TEST_F(AudioIo, ReadsRf64AndLongChunkLists) {
    const bytes wav = bytes_of(at("s16.wav"));
    ASSERT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    const bytes fmt = bytes(wav.begin() + 12, wav.begin() + 36), data = from(wav, 44);
    // RF64: 0xFFFFFFFF as the RIFF size, the data chunk's own size field as given (0xFFFFFFFF
    // as written), the real sizes in "ds64" (RIFF size, data size, frame count, an empty table).
    auto rf64_with = [&](uint32_t data_field, bool ds64) {
        const bytes sizes = join({text("ds64"), le32_bytes(28), le64_bytes(0), le64_bytes(data.size()),
                                  le64_bytes(data.size() / 4), le32_bytes(0)});
        return join({text("RF64"), le32_bytes(0xFFFFFFFF), text("WAVE"), ds64 ? sizes : bytes(),
                     fmt, text("data"), le32_bytes(data_field), data});
    };
    const bytes rf64 = rf64_with(0xFFFFFFFF, true);
    bytes empty_chunks;
    for (int k = 0; k < 1000; ++k)
        empty_chunks = join({empty_chunks, text("junk"), le32_bytes(0)});
    const bytes body = join({text("WAVE"), fmt, empty_chunks, text("data"), le32_bytes(data.size()), data});
    const bytes chunky = join({text("RIFF"), le32_bytes(body.size()), body});
    write_bytes(at("s16.rf64.wav"), rf64);
    write_bytes(at("chunky.wav"), chunky);
    write_bytes(at("half.rf64.wav"), first(rf64, rf64.size() / 2));
    write_bytes(at("half_chunky.wav"), first(chunky, chunky.size() - data.size() / 2));

    const audio_data ref = decode_audio(at("s16.wav"));
    const audio_data a = decode_audio(at("s16.rf64.wav"));
    EXPECT_EQ(a.channel_count, 2);
    EXPECT_EQ(a.sample_rate, 44100);
    EXPECT_EQ(a.samples, ref.samples);
    EXPECT_EQ(decode_audio(at("chunky.wav")).samples, ref.samples);
    for (const char *cut : {"half.rf64.wav", "half_chunky.wav"}) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(refusal(cut).rfind(at(cut) + ": truncated", 0), 0u) << refusal(cut);
    }

    // A writer to a pipe (flac, ffmpeg) leaves every size in "ds64" 0: the data runs to the end
    // of the file. Sizes that were filled in are real, and what follows the data is checked as in
    // a WAV file, up to the end of the RIFF size that "ds64" states.
    sh("(flac -s -d --force-rf64-format -c pipe.flac | cat > pipe_flac.rf64.wav)");
    auto rf64_of = [&](uint64_t riff_size, uint64_t data_size, const bytes &before_data,
                       const bytes &after) {
        const bytes sizes = join({text("ds64"), le32_bytes(28), le64_bytes(riff_size),
                                  le64_bytes(data_size), le64_bytes(data_size / 4), le32_bytes(0)});
        return join({text("RF64"), le32_bytes(0xFFFFFFFF), text("WAVE"), sizes, fmt, before_data,
                     text("data"), le32_bytes(0xFFFFFFFF), after});
    };
    const bytes list = join({text("LIST"), le32_bytes(4), text("INFO")});
    const uint64_t whole = rf64.size() - 8; // the RIFF size of a file of the data alone
    auto ds64_cut_to = [&](uint32_t n) { // its three sizes take 24 bytes
        return join({first(rf64, 16), le32_bytes(n),
                     bytes(rf64.begin() + 20, rf64.begin() + 20 + n), bytes(n % 2, 0),
                     from(rf64, 48)});
    };
    // The "fmt " chunk's header in the last bytes of the first 128 KiB that the check reads at
    // once, its contents after them: reading those moves the window, and the bytes that then lie
    // where the header was, in the data, read "ds64".
    const size_t fmt_at = (1 << 17) - 16, data_at = fmt_at + fmt.size() + 8;
    bytes marked = data;
    const bytes ds64_name = text("ds64");
    std::copy(ds64_name.begin(), ds64_name.end(), marked.begin() + (2 * fmt_at + 8 - data_at));
    const bytes window_edge = join(
        {first(rf64, 48), riff_chunk("JUNK", bytes(fmt_at - 56, 0)), fmt, text("data"),
         le32_bytes(0xFFFFFFFF), marked});
    write_bytes(at("marked.wav"), riff_wave(join({fmt, riff_chunk("data", marked)})));
    // libsndfile takes an RF64 file's data size from "ds64" whatever the data chunk's own field
    // holds, so the completeness check must too; without "ds64" there is no size to trust.
    const std::vector<damage_case> cases = {
        {"window_edge.rf64.wav", window_edge, "", {"marked.wav"}},
        {"pipe_flac.rf64.wav", bytes_of(at("pipe_flac.rf64.wav")), "", {"s16.wav"}},
        {"pipe_tags.rf64.wav", rf64_of(0, 0, list, join({data, {1, 2, 3}})), "", {"s16.wav"}},
        {"pipe_joined.rf64.wav", join({rf64_of(0, 0, {}, data), rf64_of(0, 0, {}, data)}),
         "unsupported: WAV files joined end to end: another begins at byte " +
             std::to_string(rf64_of(0, 0, {}, data).size())},
        {"empty.rf64.wav", rf64_of(whole - data.size() + list.size(), 0, {}, list), "no audio"},
        {"lost_bit.rf64.wav", rf64_of(whole, data.size() & ~0x20000u, {}, data),
         "corrupt: byte " + std::to_string(rf64.size() - 0x20000) + ", after the data chunk"},
        {"junk_after_riff.rf64.wav",
         rf64_of(whole, data.size(), {}, join({data, noise_bytes(99, 1)})), "", {"s16.wav"}},
        {"field_ffffffff.rf64.wav", rf64_with(0xFFFFFFFF, true), "", {"s16.wav"}},
        {"field_0.rf64.wav", rf64_with(0, true), "", {"s16.wav"}},
        {"field_1000.rf64.wav", rf64_with(1000, true), "", {"s16.wav"}},
        {"cut_ffffffff.rf64.wav", first(rf64_with(0xFFFFFFFF, true), rf64.size() / 2), "truncated"},
        {"cut_0.rf64.wav", first(rf64_with(0, true), rf64.size() / 2), "truncated"},
        {"cut_1000.rf64.wav", first(rf64_with(1000, true), rf64.size() / 2), "truncated"},
        {"no_ds64.rf64.wav", rf64_with(0xFFFFFFFF, false), "corrupt"},
        // The check reads the three sizes; libsndfile also wants the table's length after them.
        {"ds64_23.rf64.wav", ds64_cut_to(23), "truncated or corrupt RF64 \"ds64\" chunk"},
        {"ds64_24.rf64.wav", ds64_cut_to(24), "not a WAV file or damaged"},
        {"no_ds64_1000.rf64.wav", rf64_with(1000, false), "corrupt"},
    };
    check_damage(cases);
}

// A WAV written through a pipe cannot have its sizes filled in: the writer leaves a placeholder,
// and the data runs to the end of the file, in whole frames (a partial frame at the end is left
// out, as libsndfile does), or to the chunks the writer appended after it (GStreamer's tags).
// Sizes that were filled in are real: a file shorter than they say is truncated.
TEST_F(AudioIo, ReadsWavDataOfUnknownSizeToTheEndOfTheFile) {
    // Each tool writes its file through a pipe and, for comparison, to a file. The data size
    // sox leaves is 0x7FFFF000 less the header (the 24-bit file has a longer one), lame's
    // 0x7FFFFFFF, oggdec's 0x7FFFFFFF less the header; mpg123 leaves 0 with a RIFF size that
    // stops at the header, and flac 0 for both.
    const std::string from_raw = "sox -t raw -r 44100 -c 2 -b 16 -e signed - ";
    sh("(sox s16.wav -t raw - | " + from_raw + "-t wav - | cat > pipe_sox.wav)");
    sh("(sox s16.wav -t raw - | " + from_raw + "-B -t wav - | cat > pipe_sox_rifx.wav)");
    sh("(sox m24.wav -t raw - | sox -t raw -r 44100 -c 1 -b 24 -e signed - -t wav - "
       "| cat > pipe_sox_m24.wav)");
    sh("lame --quiet --decode s16.mp3 lame.wav");
    sh("(lame --quiet --decode s16.mp3 - | cat > pipe_lame.wav)");
    sh("mpg123 -q -w mpg123.wav s16.mp3 && (mpg123 -q -w - s16.mp3 | cat > pipe_mpg123.wav)");
    sh("oggdec -Q -o oggdec.wav s16.ogg");
    sh("(cat s16.ogg | oggdec -Q -o - - | cat > pipe_oggdec.wav)");
    sh("(flac -s -d -c pipe.flac | cat > pipe_flac.wav)");
    // 32768 frames: a data size of 0x20000, which in the wrong byte order would be 0x200 and
    // read short (a size past the end of the file is cut to it).
    sh("sox -D -n -r 48000 -c 2 -b 16 f32768.wav synth 32768s sine 440 sine 660 vol 0.5");
    sh("(sox f32768.wav -t raw - | sox -t raw -r 48000 -c 2 -b 16 -e signed - -B -t wav - "
       "| cat > pipe_sox_rifx_128k.wav)");
    sh("sox -D -n -r 48000 -c 1 -b 8 odd8.wav synth 1001s sine 440 vol 0.5");
    // 11000 frames, the first 1000 of them silence.
    sh("sox -D -n -r 48000 -c 1 -b 16 lead_silence.wav synth 10000s sine 440 pad 1000s");

    const bytes wav = bytes_of(at("s16.wav"));
    ASSERT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    const bytes fmt(wav.begin() + 12, wav.begin() + 36), data = from(wav, 44);
    auto wav_of = [&](uint32_t riff_size, uint32_t data_size, const bytes &after) {
        return join({text("RIFF"), le32_bytes(riff_size), text("WAVE"), fmt, text("data"),
                     le32_bytes(data_size), after});
    };
    const uint32_t n = uint32_t(data.size());
    const bytes list = join({text("LIST"), le32_bytes(4), text("INFO")});
    const std::vector<std::string> s16 = {"s16.wav"};
    // GStreamer's placeholders; it appends its tags after the data, an empty "LIST" if it has
    // none, without a pad byte after data of odd size.
    const uint32_t gst = 0x7FFF0000;
    const bytes odd8 = bytes_of(at("odd8.wav")), data8 = first(from(odd8, 44), 1001),
                lead_silence = bytes_of(at("lead_silence.wav"));
    const bytes pipe_gst_odd = join({text("RIFF"), le32_bytes(gst + 36), first(from(odd8, 8), 32),
                                     le32_bytes(gst), data8, info_list()});
    // Cue points and their labels, as GStreamer writes a table of contents.
    const bytes cues = join({riff_chunk("cue ", join({le32_bytes(1), le32_bytes(1), le32_bytes(0),
                                                     text("data"), le32_bytes(0), le32_bytes(0),
                                                     le32_bytes(0)})),
                             riff_chunk("LIST", join({text("adtl"),
                                                      riff_chunk("labl", join({le32_bytes(1),
                                                                               text("one")}))}))});
    // Chunks searched for from the end of the file: one that begins 1 MiB before it is found, one
    // that begins a byte earlier is not; neither is one that does not end where the file ends or
    // is not what its name says (a "LIST" whose items do not fill it, an "id3 " without an ID3
    // tag that fits it, a "cue " whose count does not fit it). Those are read as audio, as any
    // of the file's bytes that look like them are.
    auto list_of = [](const bytes &items) {
        return join({text("LIST"), le32_bytes(items.size() + 4), text("INFO"), items});
    };
    auto comment_of = [](size_t size) {
        return join({text("ICMT"), le32_bytes(size), bytes(size, 'x')});
    };
    auto id3_chunk = [](const bytes &tag) {
        return join({text("id3 "), le32_bytes(tag.size()), tag});
    };
    const bytes at_reach = list_of(comment_of((1 << 20) - 20)),
                past_reach = list_of(comment_of((1 << 20) - 19)), tag = id3v2_tag(3, 0, 1);
    EXPECT_EQ(at_reach.size(), 1u << 20);
    EXPECT_EQ(past_reach.size(), (1u << 20) + 1);
    struct read_as_audio {
        std::string name;
        bytes audio; // after the source's samples, read as audio
        bytes after; // after those, not
    };
    const read_as_audio as_audio[] = {
        {"past_reach", past_reach, {}},
        {"list_not_at_end", join({list, {0}}), {}},
        {"list_item_past_its_end",
         join({list_of(join({text("INAM"), le32_bytes(6), text("hello")})), {0}}), {}},
        {"list_item_misnamed", list_of(join({text("\x01NAM"), le32_bytes(0)})), {}},
        {"list_item_header_cut", list_of(text("abcd")), list},
        {"list_without_type", join({text("LIST"), le32_bytes(3), text("INF"), {0}}), {}},
        {"id3_chunk_not_id3", id3_chunk(join({text("XYZ"), {3, 0, 0, 0, 0, 0, 4}, text("abcd")})),
         {}},
        {"id3_chunk_too_short", id3_chunk(first(tag, tag.size() - 1)), {}},
        {"cue_miscounted", riff_chunk("cue ", join({le32_bytes(2), bytes(24, 0)})), {}},
    };
    write_bytes(at("list_as_audio.wav"),
                riff_wave(join({fmt, riff_chunk("data", join({data, list}))})));
    std::vector<damage_case> cases;
    for (const read_as_audio &c : as_audio) {
        write_bytes(at(c.name + "_as_audio.wav"),
                    riff_wave(join({fmt, riff_chunk("data", join({data, c.audio}))})));
        cases.push_back({"pipe_" + c.name + ".wav",
                         wav_of(gst + 36, gst, join({data, c.audio, c.after})), "",
                         {c.name + "_as_audio.wav"}});
    }
    // Files written through a pipe and joined end to end: ffmpeg (after its tags, before the
    // data), GStreamer (after its tags, after the data), sox in big-endian RIFX, and the second
    // header just across the first 128 KiB of the data that the search reads at once.
    const bytes ffmpeg_tags = join({text("LIST"), le32_bytes(26), text("INFOISFT"), le32_bytes(14),
                                    text(std::string("Lavf59.27.100\0", 14))});
    auto ffmpeg_pipe = [&](const bytes &samples) {
        return join({text("RIFF"), le32_bytes(0xFFFFFFFF), text("WAVE"), fmt, ffmpeg_tags,
                     text("data"), le32_bytes(0xFFFFFFFF), samples});
    };
    const bytes gst_pipe = wav_of(gst + 36, gst, join({data, info_list()})),
                sox_rifx = bytes_of(at("pipe_sox_rifx.wav")),
                read_edge = wav_of(gst + 36, gst, first(data, (1 << 17) - 11));
    const std::string joined = "unsupported: WAV files joined end to end: another begins at byte ";
    // Sizes filled in, with other bytes after the RIFF size: an empty data chunk and a RIFF size
    // that ends at the end of a LIST chunk, or of a chunk of odd size without its pad byte, then
    // an ID3v1 tag; a data size that reads as a placeholder, with a "bext" chunk after the data.
    const bytes id3v1 = join({text("TAG"), bytes(125, ' ')}),
                bext = riff_chunk("bext", bytes(602, 0));
    auto sized_with = [&](uint32_t data_size) {
        return wav_of(36 + n + uint32_t(bext.size()), data_size, join({data, bext}));
    };
    const std::vector<damage_case> rows = {
        {"pipe_joined_ffmpeg.wav", join({ffmpeg_pipe(data), ffmpeg_pipe(data)}),
         joined + std::to_string(ffmpeg_pipe(data).size())},
        {"pipe_joined_ffmpeg_empty.wav", join({ffmpeg_pipe({}), ffmpeg_pipe(data)}),
         joined + std::to_string(ffmpeg_pipe({}).size())},
        {"pipe_joined_gst.wav", join({gst_pipe, gst_pipe}),
         joined + std::to_string(gst_pipe.size())},
        {"pipe_joined_rifx.wav", join({sox_rifx, sox_rifx}),
         joined + std::to_string(sox_rifx.size())},
        {"pipe_joined_read_edge.wav", join({read_edge, gst_pipe}),
         joined + std::to_string(read_edge.size())},
        {"empty_list_id3v1.wav", wav_of(36 + uint32_t(info_list().size()), 0,
                                        join({info_list(), id3v1})), "no audio"},
        {"empty_odd_note_id3v1.wav",
         wav_of(36 + 8 + 5, 0, join({riff_chunk("note", text("hello")), id3v1})), "no audio"},
        {"sized_ffffffff.wav", sized_with(0xFFFFFFFF),
         "truncated: the data chunk declares 4294967295 bytes"},
        {"sized_7ffff000.wav", sized_with(0x7FFFF000),
         "truncated: the data chunk declares 2147479552 bytes"},
        // A RIFF size that runs past the end of the file beside a placeholder for the data size:
        // the placeholders begin 64 KiB under 2 GiB.
        {"riff_7fff0000.wav", wav_of(0x7FFF0000, gst, data), "", s16},
        {"riff_7ffeffff.wav", wav_of(0x7FFEFFFF, gst, data), "truncated: the data chunk declares"},
        {"pipe_sox_rifx_128k.wav", bytes_of(at("pipe_sox_rifx_128k.wav")), "", {"f32768.wav"}},
        {"pipe_gst.wav", wav_of(gst + 36, gst, join({data, list})), "", s16},
        {"pipe_gst_tags.wav", wav_of(gst + 36, gst, join({data, info_list()})), "", s16},
        {"pipe_gst_odd.wav", pipe_gst_odd, "", {"odd8.wav"}},
        {"pipe_gst_cues.wav", wav_of(gst + 36, gst, join({data, cues, info_list()})), "", s16},
        // An ID3 tag in a chunk of odd size, with its pad byte, without it, and named upper-case.
        {"pipe_id3.wav", wav_of(gst + 36, gst, join({data, id3_chunk(tag), {0}})), "", s16},
        {"pipe_id3_no_pad.wav", wav_of(gst + 36, gst, join({data, id3_chunk(tag)})), "", s16},
        {"pipe_id3_upper.wav",
         wav_of(gst + 36, gst, join({data, text("ID3 "), from(id3_chunk(tag), 4)})), "", s16},
        {"pipe_at_reach.wav", wav_of(gst + 36, gst, join({data, at_reach})), "", s16},
        // GStreamer with no samples: its tags are all there is.
        {"pipe_gst_empty.wav", wav_of(gst + 36, gst, list), "no audio"},
        // The lowest placeholders, and the sizes just under them, which are real.
        {"ffff0000.wav", wav_of(0xFFFFFFFF, 0xFFFF0000, data), "", s16},
        {"7ffeffff.wav", wav_of(0x7FFEFFFF + 36u, 0x7FFEFFFF, data), "truncated: the data chunk"},
        {"fffeffff.wav", wav_of(0xFFFFFFFF, 0xFFFEFFFF, data), "truncated: the data chunk"},
        {"riff_past_header.wav", wav_of(37, 2 * n, data), "truncated: the data chunk"},
        // A RIFF size that stops at the header beside a data size the file holds exactly: that
        // size is real, and what it holds is audio, though it ends like a writer's tags.
        {"riff_at_header_sized.wav", wav_of(36, n + uint32_t(list.size()), join({data, list})), "",
         {"list_as_audio.wav"}},
        // A real data size of 0, with a RIFF size that leaves out the pad byte at the end.
        {"riff_without_pad.wav", wav_of(36 + 8 + 5, 0, riff_chunk("note", text("hello"))),
         "no audio"},
        // A real data size of 0: with a chunk after it and a RIFF size that ends at the end of
        // the file, or one byte after 8-bit mono data that the RIFF size leaves out.
        {"empty_then_note.wav", wav_of(36 + 8 + 6, 0, riff_chunk("note", text("hello!"))),
         "no audio"},
        {"empty_then_byte.wav",
         join({text("RIFF"), le32_bytes(36), from(first(odd8, 40), 8), le32_bytes(0), {0x80}}),
         "no audio"},
        {"pipe_sox.wav", bytes_of(at("pipe_sox.wav")), "", s16},
        {"pipe_sox_rifx.wav", bytes_of(at("pipe_sox_rifx.wav")), "", s16},
        {"pipe_sox_m24.wav", bytes_of(at("pipe_sox_m24.wav")), "", {"m24.wav"}},
        {"pipe_lame.wav", bytes_of(at("pipe_lame.wav")), "", {"lame.wav"}},
        {"pipe_mpg123.wav", bytes_of(at("pipe_mpg123.wav")), "", {"mpg123.wav"}},
        {"pipe_oggdec.wav", bytes_of(at("pipe_oggdec.wav")), "", {"oggdec.wav"}},
        {"pipe_flac.wav", bytes_of(at("pipe_flac.wav")), "", s16},
        // Placeholders with a partial frame after the data, or a RIFF size that stops at the
        // header and a data size the file does not hold.
        {"ffffffff_odd_byte.wav", wav_of(0xFFFFFFFF, 0xFFFFFFFF, join({data, {7}})), "", s16},
        {"7fffffff_partial_frame.wav",
         wav_of(0x7FFFFFFF + 36u, 0x7FFFFFFF, join({data, {1, 2, 3}})), "", s16},
        {"riff_at_header.wav", wav_of(36, 2 * n, data), "", s16},
        // Real sizes: cut short, and an empty data chunk with a chunk after it.
        {"cut.wav", wav_of(36 + n, n, first(data, n / 2)), "truncated: the data chunk declares"},
        {"empty_then_list.wav", wav_of(36 + uint32_t(list.size()), 0, list), "no audio"},
        // A data size of 0 beside a RIFF size that ends 1000 bytes into the data's leading
        // silence: no chunk ends there, so both sizes are placeholders and the data runs to the
        // end of the file.
        {"empty_riff_in_silence.wav",
         join({text("RIFF"), le32_bytes(36 + 1000), first(from(lead_silence, 8), 32),
               le32_bytes(0), from(lead_silence, 44)}),
         "", {"lead_silence.wav"}},
    };
    cases.insert(cases.end(), rows.begin(), rows.end());
    check_damage(cases);
}

// A hybrid WavPack file is lossy on its own and lossless with its correction file (".wvc")
// beside it; a correction file that is damaged or belongs to another file is refused.
TEST_F(AudioIo, DecodesWavPackHybridWithItsCorrectionFile) {
    sh("wavpack -q -b256 -c s16.wav -o hybrid.wv"); // and hybrid.wvc
    sh("mkdir -p alone && cp hybrid.wv alone/ && wvunpack -q alone/hybrid.wv -o lossy.wav");
    sh("sox -D -n -r 44100 -c 2 -b 16 other.wav synth 1 sine 300 sine 500 vol 0.5");
    sh("wavpack -q -b256 -c other.wav -o other_hybrid.wv");
    const audio_data source = decode_audio(at("s16.wav"));
    EXPECT_EQ(decode_audio(at("hybrid.wv")).samples, source.samples);
    const audio_data lossy = decode_audio(at("alone/hybrid.wv"));
    EXPECT_EQ(lossy.samples, decode_audio(at("lossy.wav")).samples);
    EXPECT_NE(lossy.samples, source.samples);
    EXPECT_GE(snr_db(source, lossy), 20);

    const bytes wv = bytes_of(at("hybrid.wv")), wvc = bytes_of(at("hybrid.wvc"));
    bytes flipped = wvc;
    flipped[wvc.size() / 2] ^= 0x10;
    const std::string unreadable = "corrupt: the correction file ";
    struct correction_case {
        std::string name;
        bytes wvc;
        std::string reason;
    };
    const correction_case corrections[] = {
        {"wvc_copy", wvc, ""},
        {"wvc_other", bytes_of(at("other_hybrid.wvc")), "corrupt: 4 damaged WavPack blocks"},
        {"wvc_half", first(wvc, wvc.size() / 2), "corrupt: 2 damaged WavPack blocks"},
        {"wvc_flipped", flipped, "corrupt: 1 damaged WavPack block (in the file or in its "
                                 "correction file " + at("wvc_flipped.wvc") + ")"},
        {"wvc_empty", {}, unreadable + at("wvc_empty.wvc") + " holds no correction data"},
        {"wvc_noise", noise_bytes(wvc.size(), 17), unreadable + at("wvc_noise.wvc") +
                                                      " cannot be read"},
    };
    std::vector<damage_case> cases;
    for (const correction_case &c : corrections) {
        write_bytes(at(c.name + ".wvc"), c.wvc);
        cases.push_back({c.name + ".wv", wv, c.reason, {}});
        if (c.reason.empty())
            cases.back().originals = {"s16.wav"};
    }
    check_damage(cases);
}

// One NaN or infinity in a float WAV or WavPack file is refused with the time it occurs at.
TEST_F(AudioIo, RefusesNonFiniteSamples) {
    struct bad_sample {
        float value;
        size_t frame;
        int channel;
        const char *expected; // what follows the path
    };
    const bad_sample cases[] = {
        {std::nanf(""), 22050, 1, "non-finite sample (nan) at 0.5 s"},
        {INFINITY, 4410, 0, "non-finite sample (inf) at 0.1 s"},
        {-INFINITY, 0, 1, "non-finite sample (-inf) at 0 s"},
    };
    int k = 0;
    for (const bad_sample &c : cases) {
        audio_data a;
        a.channel_count = 2;
        a.sample_rate = 44100;
        a.samples.assign(2 * 44100, 0.25f);
        a.samples[2 * c.frame + size_t(c.channel)] = c.value;
        const std::string name = "nonfinite" + std::to_string(k++);
        ASSERT_EQ(encode_wav_to_disk(a, at(name + ".wav")), 0);
        sh("wavpack -q -y " + name + ".wav -o " + name + ".wv");
        for (const std::string &file : {name + ".wav", name + ".wv"}) {
            SCOPED_TRACE(file);
            EXPECT_EQ(refusal(file), at(file) + ": " + c.expected);
        }
    }
}

// Opening reads the header only: rate, channel count and, where the header states it, the length.
TEST_F(AudioIo, ReadsTheHeaderBeforeDecoding) {
    sh("lame --quiet -t s16.wav untagged.mp3");
    sh("sox -D -n -r 44100 -c 1024 -b 16 wide.wav synth 0.01 sine 440");
    // Data of unknown size, as much as a WAV file's size field can hold, and a byte more, which
    // RF64 holds (sparse files: nothing of them is written).
    const bytes wav = bytes_of(at("s16.wav"));
    const bytes unsized = join({text("RIFF"), le32_bytes(0xFFFFFFFF), first(from(wav, 8), 32),
                                le32_bytes(0xFFFFFFFF)});
    const bytes unsized_rf64 = join({text("RF64"), le32_bytes(0xFFFFFFFF), text("WAVE"),
                                     text("ds64"), le32_bytes(28), bytes(28, 0),
                                     first(from(wav, 12), 28), le32_bytes(0xFFFFFFFF)});
    for (const char *name : {"4_gib.wav", "over_4_gib.wav"})
        write_bytes(at(name), unsized);
    write_bytes(at("over_4_gib.rf64.wav"), unsized_rf64);
    fs::resize_file(at("4_gib.wav"), 44 + 0xFFFFFFFFull);
    fs::resize_file(at("over_4_gib.wav"), 44 + 0x100000000ull);
    fs::resize_file(at("over_4_gib.rf64.wav"), unsized_rf64.size() + 0x100000000ull);
    // A real data size that reads as a placeholder (64 KiB under 2 GiB), a "bext" chunk after
    // the data, a RIFF size that ends there, and an ID3v1 tag after it.
    const uint32_t near_2_gib = 0x7FFF0000;
    const bytes bext = join({text("bext"), le32_bytes(602), bytes(602, 0)}),
                id3v1 = join({text("TAG"), bytes(125, ' ')});
    write_bytes(at("2_gib_bext.wav"), join({text("RIFF"), le32_bytes(36 + near_2_gib + bext.size()),
                                            first(from(wav, 8), 32), le32_bytes(near_2_gib)}));
    // sox through a pipe: a data size placeholder of 0x7FFFF000, and a RIFF size that holds it
    // exactly, in a file longer than that.
    write_bytes(at("2_gib_pipe.wav"), join({text("RIFF"), le32_bytes(0x7FFFF024),
                                            first(from(wav, 8), 32), le32_bytes(0x7FFFF000)}));
    fs::resize_file(at("2_gib_pipe.wav"), 44 + 0x7FFFF000ull + 4096);
    {
        std::fstream out(at("2_gib_bext.wav"), std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(44 + int64_t(near_2_gib));
        const bytes after = join({bext, id3v1});
        out.write(reinterpret_cast<const char *>(after.data()), std::streamsize(after.size()));
    }
    struct header_case {
        const char *file;
        int rate, channels;
        int64_t frames;
    };
    const header_case cases[] = {
        {"s16.wav", 44100, 2, 44100},   {"m24.wav", 44100, 1, 44100},  {"s16.flac", 44100, 2, 44100},
        {"s16.ogg", 44100, 2, 44100},   {"s16.opus", 48000, 2, 48000}, {"s16.mp3", 44100, 2, 44100},
        {"untagged.mp3", 44100, 2, -1}, {"s16.wv", 44100, 2, 44100},   {"s16.mpc", 44100, 2, 44100},
        {"wide.wav", 44100, 1024, 441}, {"pipe.flac", 44100, 2, -1},
        {"4_gib.wav", 44100, 2, 0xFFFFFFFF / 4}, {"over_4_gib.rf64.wav", 44100, 2, 1 << 30},
        {"2_gib_bext.wav", 44100, 2, 0x7FFF0000 / 4},
        {"2_gib_pipe.wav", 44100, 2, (0x7FFFF000ll + 4096) / 4},
    };
    for (const header_case &c : cases) {
        SCOPED_TRACE(c.file);
        korvelaudio::audio_file file(at(c.file));
        EXPECT_EQ(file.header().sample_rate, c.rate);
        EXPECT_EQ(file.header().channel_count, c.channels);
        EXPECT_EQ(file.header().frames, c.frames);
    }
    // Data of unknown size with holes in it, and the header of another file right where the bytes
    // after a hole begin, or ending right where a hole begins.
    auto write_sparse = [&](const char *name, int64_t size,
                            std::initializer_list<std::pair<int64_t, bytes>> pieces) {
        write_bytes(at(name), unsized);
        std::fstream out(at(name), std::ios::in | std::ios::out | std::ios::binary);
        for (const auto &[offset, piece] : pieces) {
            out.seekp(offset);
            out.write(reinterpret_cast<const char *>(piece.data()), std::streamsize(piece.size()));
        }
        out.close();
        fs::resize_file(at(name), uint64_t(size));
    };
    const int64_t mib = 1 << 20;
    write_sparse("hole_then_header.wav", mib + 4096, {{mib, unsized}});
    write_sparse("header_then_hole.wav", 2 * mib + 4096,
                 {{mib - 12, first(unsized, 12)}, {2 * mib, noise_bytes(4096, 5)}});
    const std::string joined = "unsupported: WAV files joined end to end: another begins at byte ";
    const std::pair<const char *, std::string> refused[] = {
        {"over_4_gib.wav",
         "unsupported: the data chunk states no size and the 4294967296 bytes"},
        {"hole_then_header.wav", joined + std::to_string(mib) + ","},
        {"header_then_hole.wav", joined + std::to_string(mib - 12) + ","},
    };
    for (const auto &[file, reason] : refused) {
        SCOPED_TRACE(file);
        EXPECT_EQ(refusal(file).rfind(at(file) + ": " + reason, 0), 0u) << refusal(file);
    }
    // Counting the frames decodes them all without keeping them.
    korvelaudio::audio_file untagged(at("untagged.mp3"));
    EXPECT_EQ(untagged.count_frames(), decode_audio(at("untagged.mp3")).samples.size() / 2);
    EXPECT_EQ(korvelaudio::audio_file(at("pipe.flac")).count_frames(), 44100u);
}
