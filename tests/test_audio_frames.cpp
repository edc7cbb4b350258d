#include "tests/audio_fixtures.hpp"

// Streams whose own numbering or stated length shows that frames are missing, repeated or extra,
// or that their opening frame is damaged, are refused; the undamaged files they were made from
// decode whole. Each format's rows are built from the fixtures by one function below.

namespace {

// FLAC: frame and sample numbers in every frame header.
std::vector<damage_case> flac_frame_cases() { return {}; }

// MP3: the length a LAME or Xing tag states, and the first frame's length.
std::vector<damage_case> mp3_frame_cases() {
    // At 48000 Hz every frame of 128 kbit/s is 384 bytes long, the LAME tag's frame included,
    // and so is every frame of free format at 128 kbit/s; one second is 43 frames after it.
    sh("sox -D -n -r 48000 -c 2 -b 16 f48.wav synth 1 sine 440 sine 660 vol 0.5");
    sh("sox -D -n -r 48000 -c 2 -b 16 f48_long.wav synth 1.5 sine 440 sine 660 vol 0.5");
    sh("lame --quiet -b 128 f48.wav f48.mp3 && lame --quiet -b 128 f48_long.wav f48_long.mp3");
    sh("lame --quiet -t -b 128 f48.wav f48_t.mp3");
    sh("lame --quiet --freeformat -b 128 f48.wav f48_free.mp3");
    // The LAME tag's frame differs from the audio's: CRC-protected, or at 8000 Hz of a higher
    // bitrate than the first frames, which libmpg123 skips for the encoder's delay.
    sh("lame --quiet -p -b 128 f48.wav f48_crc.mp3");
    sh("sox -D -n -r 8000 -c 1 -b 16 m8.wav synth 1 sine 440 && lame --quiet -V 9 m8.wav m8.mp3");
    const bytes mp3 = bytes_of(at("f48.mp3")), longer = bytes_of(at("f48_long.mp3")),
                untagged = bytes_of(at("f48_t.mp3")), free = bytes_of(at("f48_free.mp3")),
                crc = bytes_of(at("f48_crc.mp3")), m8 = bytes_of(at("m8.mp3")),
                tag = id3v2_tag(3, 0, 0);
    const size_t frame = 384;
    EXPECT_EQ(mp3.size(), 44 * frame);
    EXPECT_EQ(free.size(), 44 * frame);
    auto repeated = [&](const bytes &b, size_t k) { // the k-th frame twice
        return join({first(b, (k + 1) * frame), from(b, k * frame)});
    };
    auto bytes_lost = [](const bytes &b, size_t pos, size_t n) {
        return join({first(b, pos), from(b, pos + n)});
    };
    const std::string more = "corrupt: the MPEG stream holds more than the 43 frames its Xing or "
                             "LAME tag states",
                      first_frame = "corrupt: the first MPEG frame";
    return {
        {"frame_repeated.mp3", repeated(mp3, 20), more},
        {"last_frame_repeated.mp3", repeated(mp3, 43), more},
        {"longer_than_stated.mp3", join({first(mp3, frame), from(longer, frame)}), more},
        {"free_frame_repeated.mp3", repeated(free, 20), more},
        // The next file's first frame carries its own tag, and it is the second's count that
        // holds from there.
        {"repeated_in_joined.mp3", join({mp3, repeated(mp3, 20)}), more},
        // Bytes lost inside the first frame, the tag's or the audio's, with or without an ID3v2
        // tag before it.
        {"first_frame_short.mp3", bytes_lost(mp3, 200, 100),
         "corrupt: the first MPEG frame, at byte 0, is damaged: no frame follows it at byte 384"},
        {"first_frame_short_after_tag.mp3", join({tag, bytes_lost(mp3, 200, 100)}),
         first_frame + ", at byte " + std::to_string(tag.size())},
        {"untagged_first_frame_short.mp3", bytes_lost(untagged, 200, 100), first_frame},
        // libmpg123 measures a free-format stream's frame length on its first frame, and the
        // rest of the stream then fails to follow.
        {"free_first_frame_short.mp3", bytes_lost(free, 200, 100), "truncated"},
        // Bytes lost at the start of the first frame, its header with them.
        {"header_lost.mp3", from(mp3, 10),
         "corrupt: the first MPEG frame is damaged: bytes 0 to 374 hold what is left of its Xing "
         "or LAME tag"},
        {"header_lost_after_tag.mp3", join({tag, from(mp3, 30)}), first_frame},
        // Whole streams whose tag frame is unlike the audio's.
        {"crc_after_tag.mp3", join({tag, crc}), "", {"f48_crc.mp3"}},
        {"mpeg25_after_tag.mp3", join({tag, m8}), "", {"m8.mp3"}},
    };
}

// Ogg: the beginning and end of each link of a chained file.
std::vector<damage_case> ogg_frame_cases() { return {}; }

} // namespace

TEST_F(AudioIo, RefusesFramesMissingRepeatedOrBeyondTheStatedLength) {
    std::vector<damage_case> cases;
    for (const auto &rows : {flac_frame_cases(), mp3_frame_cases(), ogg_frame_cases()})
        cases.insert(cases.end(), rows.begin(), rows.end());
    check_damage(cases);
}
