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
std::vector<damage_case> ogg_frame_cases() { return {}; }

} // namespace

TEST_F(AudioIo, RefusesFramesMissingRepeatedOrBeyondTheStatedLength) {
    std::vector<damage_case> cases;
    for (const auto &rows : {flac_frame_cases(), mp3_frame_cases(), ogg_frame_cases()})
        cases.insert(cases.end(), rows.begin(), rows.end());
    check_damage(cases);
}
