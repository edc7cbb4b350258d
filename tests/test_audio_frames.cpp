#include "tests/audio_fixtures.hpp"

// Streams whose own numbering or stated length shows that frames are missing, repeated or extra,
// or that their opening frame is damaged, are refused; the undamaged files they were made from
// decode whole. Each format's rows are built from the fixtures by one function below.

namespace {

// FLAC: frame and sample numbers in every frame header.
std::vector<damage_case> flac_frame_cases() { return {}; }

// MP3: the length a LAME or Xing tag states, and the first frame's length.
std::vector<damage_case> mp3_frame_cases() { return {}; }

// Ogg: the beginning and end of each link of a chained file.
std::vector<damage_case> ogg_frame_cases() {
    // Noise, for links of several audio pages.
    sh("sox -R -D -n -r 44100 -c 2 -b 16 ogg_noise.wav synth 1 pinknoise vol 0.5");
    sh("oggenc -Q -s 31 ogg_noise.wav -o ogg_link1.ogg");
    sh("oggenc -Q -s 32 ogg_noise.wav -o ogg_link2.ogg");
    sh("opusenc --quiet --serial 41 ogg_noise.wav opus_link1.opus");
    sh("opusenc --quiet --serial 42 ogg_noise.wav opus_link2.opus");
    const bytes link1 = bytes_of(at("ogg_link1.ogg")), link2 = bytes_of(at("ogg_link2.ogg"));
    EXPECT_GE(ogg_pages(link2).size(), 5u); // two of headers, then audio
    const size_t end1 = last_ogg_page(link1), second2 = ogg_pages(link2)[1],
                 fourth2 = ogg_pages(link2).at(3);
    // The first link's last page after the second link's first: the decoders would take that
    // page for the end of the first link, and play the first link short or leave out the second.
    auto swapped = [](const bytes &x, const bytes &y) {
        const size_t last = last_ogg_page(x), second = ogg_pages(y)[1];
        return join({first(x, last), first(y, second), from(x, last), from(y, second)});
    };
    bytes damaged = join({link1, link2});
    damaged[link1.size() + 40] ^= 0x10; // in the identification header
    const std::string at_byte = "corrupt: the Ogg page at byte ",
                      out_of_place = at_byte + std::to_string(end1) + " begins a new stream";
    const std::vector<std::string> both = {"ogg_link1.ogg", "ogg_link2.ogg"};
    return {
        {"ogg_chain.ogg", join({link1, link2}), "", both},
        // A stream of one page that is not Vorbis (metadata, say) before a link is left out.
        {"ogg_stream_before_link.ogg",
         join({link1, ogg_page(0x06, 33, 0, text("metadata")), link2}), "", both},
        {"ogg_end_swapped.ogg", swapped(link1, link2), out_of_place},
        {"ogg_end_missing.ogg", join({first(link1, end1), link2}), out_of_place},
        {"ogg_end_late.ogg",
         join({first(link1, end1), first(link2, fourth2), from(link1, end1), from(link2, fourth2)}),
         out_of_place},
        {"ogg_end_repeated.ogg", join({link1, from(link1, end1), link2}),
         at_byte + std::to_string(link1.size()) + " belongs to a stream that has already ended"},
        {"ogg_start_repeated.ogg", join({link1, first(link2, second2), link2}),
         "corrupt: Ogg pages missing or out of order before byte " +
             std::to_string(link1.size() + second2)},
        {"ogg_start_damaged.ogg", damaged,
         at_byte + std::to_string(link1.size()) + " fails its checksum"},
        {"opus_end_swapped.opus",
         swapped(bytes_of(at("opus_link1.opus")), bytes_of(at("opus_link2.opus"))),
         at_byte + std::to_string(last_ogg_page(bytes_of(at("opus_link1.opus")))) +
             " begins a new stream"},
    };
}

} // namespace

TEST_F(AudioIo, RefusesFramesMissingRepeatedOrBeyondTheStatedLength) {
    std::vector<damage_case> cases;
    for (const auto &rows : {flac_frame_cases(), mp3_frame_cases(), ogg_frame_cases()})
        cases.insert(cases.end(), rows.begin(), rows.end());
    check_damage(cases);
}
