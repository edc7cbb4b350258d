#include "tests/audio_fixtures.hpp"

// Streams whose own numbering or stated length shows that frames are missing, repeated or extra,
// or that their opening frame is damaged, are refused; the undamaged files they were made from
// decode whole. Each format's rows are built from the fixtures by one function below.

namespace {

// FLAC: frame and sample numbers in every frame header.
std::vector<damage_case> flac_frame_cases() {
    // A frame header: sync code and four fields in 4 bytes, the number coded as UTF-8 is, the
    // block size or rate where their codes ask for more bytes, a CRC-8. A CRC-16 ends the frame.
    auto header_length = [&](const bytes &b, size_t pos) {
        const int block = b[pos + 2] >> 4, rate = b[pos + 2] & 15;
        return 4 + flac_number_length(b, pos) + (block == 6 ? 1 : block == 7 ? 2 : 0) +
               (rate == 12 ? 1 : rate == 13 || rate == 14 ? 2 : 0);
    };
    auto block_size = [&](const bytes &b, size_t pos) {
        const int code = b[pos + 2] >> 4;
        const size_t more = pos + 4 + flac_number_length(b, pos);
        return code == 1   ? size_t(192)
               : code <= 5 ? size_t(576) << (code - 2)
               : code == 6 ? size_t(b[more]) + 1
               : code == 7 ? (size_t(b[more]) << 8 | b[more + 1]) + 1
                           : size_t(256) << (code - 8);
    };
    auto crc8 = [](const unsigned char *p, size_t n) {
        uint8_t crc = 0;
        for (size_t k = 0; k < n; ++k) {
            crc ^= p[k];
            for (int bit = 0; bit < 8; ++bit)
                crc = crc & 0x80 ? uint8_t(crc << 1 ^ 0x07) : uint8_t(crc << 1);
        }
        return crc;
    };
    auto is_header = [&](const bytes &b, size_t pos) {
        if (pos + 16 > b.size() || b[pos] != 0xFF || (b[pos + 1] & 0xFE) != 0xF8)
            return false;
        const size_t n = header_length(b, pos);
        return crc8(&b[pos], n) == b[pos + n];
    };
    // Where each frame starts, after the metadata blocks, and where the last ends: a frame ends
    // where its CRC-16 comes to 0 and the next header follows.
    auto frames_of = [&](const bytes &b) {
        std::vector<size_t> starts = {flac_frames_start(b)};
        for (size_t end = starts[0] + 2; end < b.size(); ++end)
            if (is_header(b, end) && flac_crc16(&b[starts.back()], end - starts.back()) == 0)
                starts.push_back(end);
        starts.push_back(b.size());
        return starts;
    };
    // The metadata of `b`, then its frames begin to end (indices, end excluded) of each run.
    auto with_frames = [&](const bytes &b, std::initializer_list<std::pair<size_t, size_t>> runs) {
        const std::vector<size_t> at = frames_of(b);
        bytes out = first(b, at[0]);
        for (const auto &[begin, end] : runs)
            out.insert(out.end(), b.begin() + long(at[begin]), b.begin() + long(at[end]));
        return out;
    };
    auto utf8 = [](uint64_t v) {
        if (v < 0x80)
            return bytes{uint8_t(v)};
        size_t n = 2; // bytes, which hold 5n + 1 bits
        while (v >> (5 * n + 1))
            ++n;
        bytes out(n);
        for (size_t k = n - 1; k > 0; --k, v >>= 6)
            out[k] = uint8_t(0x80 | (v & 0x3F));
        out[0] = uint8_t(0xFF00 >> n | v);
        return out;
    };
    // The stream as an encoder with a variable block size writes it: each header numbers its
    // frame by its first sample rather than its index, and, unless `marked` is false as in the
    // first such encoders, says so.
    auto by_sample = [&](const bytes &b, bool marked = true) {
        const std::vector<size_t> at = frames_of(b);
        bytes out = first(b, at[0]);
        uint64_t sample = 0;
        for (size_t k = 0; k + 1 < at.size(); ++k) {
            const size_t pos = at[k], end = at[k + 1], length = header_length(b, pos);
            bytes frame = join({{b[pos], uint8_t(b[pos + 1] | marked), b[pos + 2], b[pos + 3]},
                                utf8(sample),
                                bytes(b.begin() + long(pos + 4 + flac_number_length(b, pos)),
                                      b.begin() + long(pos + length))});
            frame.push_back(crc8(frame.data(), frame.size()));
            frame.insert(frame.end(), b.begin() + long(pos + length + 1),
                         b.begin() + long(end - 2)); // the subframes
            const uint16_t crc = flac_crc16(frame.data(), frame.size());
            frame.insert(frame.end(), {uint8_t(crc >> 8), uint8_t(crc)});
            out.insert(out.end(), frame.begin(), frame.end());
            sample += block_size(b, pos);
        }
        return out;
    };

    const bytes flac = bytes_of(at("s16.flac")), pipe = bytes_of(at("pipe.flac")),
                pipe_by_sample = by_sample(pipe);
    const size_t n = frames_of(pipe).size() - 1;
    EXPECT_EQ(n, 11u); // a second in blocks of 4096 samples
    // Unmarked sample numbers are read as such only where the stream info gives a range of
    // block sizes (its smallest, bytes 8 and 9, made 1024 here).
    const bytes unmarked = by_sample(pipe, false);
    bytes unmarked_range = unmarked;
    unmarked_range[8] = 1024 >> 8;
    unmarked_range[9] = 0;
    // A mono frame, of the number due, in place of a frame of a stereo stream.
    const bytes mono = bytes_of(at("m24.flac"));
    const std::vector<size_t> at_pipe = frames_of(pipe), at_mono = frames_of(mono);
    const bytes mono_frame_inside = join({first(pipe, at_pipe[5]),
                                          from(first(mono, at_mono[6]), at_mono[5]),
                                          from(pipe, at_pipe[6])});
    const std::string missing = "corrupt: frames missing", repeated = "corrupt: a frame repeated";
    return {
        {"frame_missing_pipe.flac", with_frames(pipe, {{0, 5}, {6, n}}), missing},
        {"frame_repeated_pipe.flac", with_frames(pipe, {{0, 6}, {5, n}}), repeated},
        {"first_frame_missing_pipe.flac", with_frames(pipe, {{1, n}}), missing},
        {"last_frame_repeated_pipe.flac", with_frames(pipe, {{0, n}, {n - 1, n}}), repeated},
        {"frame_missing.flac", with_frames(flac, {{0, 5}, {6, n}}), missing},
        {"frame_repeated.flac", with_frames(flac, {{0, 6}, {5, n}}), repeated},
        // Past the stated length, frames are neither a tag nor padding, whichever way they are
        // numbered.
        {"last_frame_repeated.flac", with_frames(flac, {{0, n}, {n - 1, n}}),
         "corrupt: FLAC frames go on at byte " + std::to_string(flac.size()) +
             " past the 44100 samples the stream info states"},
        {"by_sample_frames_after.flac",
         join({by_sample(flac), from(pipe_by_sample, frames_of(pipe_by_sample)[1])}),
         "corrupt: FLAC frames go on"},
        {"by_sample_pipe.flac", pipe_by_sample, "", {"s16.wav"}},
        {"by_sample_frame_missing_pipe.flac", with_frames(pipe_by_sample, {{0, 5}, {6, n}}),
         missing},
        {"by_sample_frame_repeated_pipe.flac", with_frames(pipe_by_sample, {{0, 6}, {5, n}}),
         repeated},
        {"unmarked_by_sample_range_pipe.flac", unmarked_range, "", {"s16.wav"}},
        {"unmarked_by_sample_pipe.flac", unmarked,
         missing + " (the next frame is number 4096, not 1)"},
        {"mono_frame_inside_pipe.flac", mono_frame_inside,
         "corrupt: a frame whose channel count (1) is not the stream's (2)"},
        // Cut at a frame boundary: only the stated length tells.
        {"frame_boundary_cut.flac", with_frames(flac, {{0, n - 1}}),
         "truncated: decoded 40960 of the 44100 frames the header declares"},
    };
}

// MP3: the length a LAME or Xing tag states, and the first frame's length.
std::vector<damage_case> mp3_frame_cases() {
    // At 48000 Hz every frame of 128 kbit/s is 384 bytes long, the LAME tag's frame included,
    // and so is every frame of free format at 128 kbit/s; one second is 43 frames after it.
    sh("sox -D -n -r 48000 -c 2 -b 16 f48.wav synth 1 sine 440 sine 660 vol 0.5");
    sh("lame --quiet -b 128 f48.wav f48.mp3 && lame --quiet -t -b 128 f48.wav f48_t.mp3");
    sh("lame --quiet --freeformat -b 128 f48.wav f48_free.mp3");
    // The LAME tag's frame differs from the audio's: CRC-protected, or at 8000 Hz of a higher
    // bitrate than the first frames, which libmpg123 skips for the encoder's delay.
    sh("lame --quiet -p -b 128 f48.wav f48_crc.mp3");
    sh("sox -D -n -r 8000 -c 1 -b 16 m8.wav synth 1 sine 440 && lame --quiet -V 9 m8.wav m8.mp3");
    // The longest layer III frames: 1440 bytes at 320 kbit/s and 32000 Hz, 1441 with padding.
    sh("sox -D -n -r 32000 -c 2 -b 16 f32k.wav synth 1 sine 440 && lame --quiet -b 320 f32k.wav "
       "f32k.mp3");
    sh("sox -D -n -r 24000 -c 2 -b 16 f24.wav synth 1 sine 440 && lame --quiet -b 64 f24.wav "
       "f24.mp3");
    const bytes mp3 = bytes_of(at("f48.mp3")), untagged = bytes_of(at("f48_t.mp3")),
                free = bytes_of(at("f48_free.mp3")), crc = bytes_of(at("f48_crc.mp3")),
                m8 = bytes_of(at("m8.mp3")), tag = id3v2_tag(3, 0, 0), ape = ape_tag();
    // MPEG 2 at 24000 Hz, 192-byte frames, the first bit after the main data's 8-bit offset,
    // a private one, set in the tag's frame.
    bytes private_bit = bytes_of(at("f24.mp3"));
    private_bit[5] |= 0x80;
    // The tag frame of f32k.mp3 with its padding byte: 1441 bytes.
    bytes longest = bytes_of(at("f32k.mp3"));
    EXPECT_EQ(longest.size() % 1440, 0u);
    longest[2] |= 0x02;
    longest.insert(longest.begin() + 1440, 0);
    const size_t frame = 384;
    EXPECT_EQ(mp3.size(), 44 * frame);
    EXPECT_EQ(free.size(), 44 * frame);
    auto without = [&](const bytes &b, size_t k) { // the k-th frame left out
        return join({first(b, k * frame), from(b, (k + 1) * frame)});
    };
    auto bytes_lost = [](const bytes &b, size_t pos, size_t n) {
        return join({first(b, pos), from(b, pos + n)});
    };
    // The tag as encoders before LAME's extension wrote it: the Info tag, its flags announcing a
    // count, a size, a table and a quality (120 bytes from its marker at byte 36), then zeros.
    bytes xing_only = mp3;
    EXPECT_EQ(std::string(mp3.begin() + 36, mp3.begin() + 40), "Info");
    std::fill(xing_only.begin() + 156, xing_only.begin() + 192, 0);
    // The first bytes of a frame from the middle of the stream, whose main data begins in the
    // frames before it, as junk between an ID3v2 tag and the audio; and the same with the
    // 9-bit offset of that main data set to 1.
    const bytes piece = first(from(mp3, 20 * frame), 100);
    EXPECT_NE(piece[4], 0);
    bytes piece_1 = piece;
    piece_1[4] = 0;
    piece_1[5] |= 0x80;
    const std::string stated = "the Xing or LAME tag at byte ",
                      first_frame = "corrupt: the first MPEG frame";
    return {
        // A frame lost from a file, or from one of several joined end to end: the part ends,
        // at the next part's tag or at the end of the stream, before its tag's count.
        {"frame_missing.mp3", without(mp3, 20),
         "truncated: " + stated + "0 states 43 frames after it, and the stream ends after 42"},
        {"last_frame_missing.mp3", first(mp3, 43 * frame), "truncated: " + stated + "0"},
        {"frame_missing_in_first_part.mp3", join({without(mp3, 20), mp3}),
         "corrupt: frames missing: " + stated +
             "0 states 43 frames after it, and the next tag, at byte 16512, comes after 42"},
        {"frame_missing_in_second_part.mp3", join({mp3, without(mp3, 20)}),
         "truncated: " + stated + "16896 states 43 frames after it, and the stream ends after 42"},
        {"frame_missing_in_free.mp3", without(free, 20), "truncated: " + stated + "0"},
        {"frame_missing_after_ape.mp3", join({mp3, ape, without(mp3, 20)}),
         "truncated: " + stated + std::to_string(mp3.size() + ape.size()) +
             " states 43 frames after it, and the stream ends after 42"},
        // A tag without LAME's extension, its count compared all the same; it may count its own
        // frame too, as GStreamer's xingmux does, and so be met one frame short.
        {"xing_only_cut.mp3", first(xing_only, 26 * frame),
         "truncated: " + stated + "0 states 43 frames after it, and the stream ends after 25"},
        {"xing_only_two_frames_missing.mp3", first(xing_only, 42 * frame),
         "truncated: " + stated + "0 states 43 frames after it, and the stream ends after 41"},
        // Bytes lost inside the first frame, the tag's or the audio's, with or without an ID3v2
        // tag before it.
        {"first_frame_short.mp3", bytes_lost(mp3, 200, 100),
         "corrupt: the first MPEG frame, at byte 0, is damaged: no frame follows it at byte 384"},
        {"first_frame_short_after_tag.mp3", join({tag, bytes_lost(mp3, 200, 100)}),
         first_frame + ", at byte " + std::to_string(tag.size())},
        {"untagged_first_frame_short.mp3", bytes_lost(untagged, 200, 100), first_frame},
        {"crc_first_frame_short.mp3", bytes_lost(crc, 200, 100), first_frame + ", at byte 0"},
        // MPEG 2 and 2.5 give the main data's offset 8 bits, not 9.
        {"mpeg2_private_first_frame_short.mp3", bytes_lost(private_bit, 100, 30),
         first_frame + ", at byte 0, is damaged: no frame follows"},
        // libmpg123 measures a free-format stream's frame length on its first frame, and the
        // rest of the stream then fails to follow.
        {"free_first_frame_short.mp3", bytes_lost(free, 200, 100), "truncated"},
        // Bytes lost at the start of the first frame, its header with them: one byte, or one
        // from the longest frame; junk as long as that frame is no frame's remains.
        {"header_lost.mp3", from(mp3, 10),
         "corrupt: the first MPEG frame is damaged: bytes 0 to 374 hold what is left of its Xing "
         "or LAME tag"},
        {"header_lost_after_tag.mp3", join({tag, from(mp3, 30)}), first_frame},
        {"one_byte_lost.mp3", from(mp3, 1), first_frame + " is damaged: bytes 0 to 383"},
        {"longest_frame_byte_lost.mp3", from(longest, 1),
         first_frame + " is damaged: bytes 0 to 1440"},
        {"marker_in_junk_before.mp3",
         join({text("Info"), bytes(1437, 0), bytes_of(at("f32k.mp3"))}), "", {"f32k.mp3"}},
        // Bytes before the audio, fewer than the side information, and the real tag's marker
        // within the first 36 bytes: mono MPEG 2.5 puts it at byte 13 of its frame.
        {"junk_before_mono_mpeg25.mp3", join({noise_bytes(10, 3), m8}), "", {"m8.mp3"}},
        // Whole streams whose tag frame is unlike the audio's.
        {"crc_after_tag.mp3", join({tag, crc}), "", {"f48_crc.mp3"}},
        {"mpeg25_after_tag.mp3", join({tag, m8}), "", {"m8.mp3"}},
        // Junk that starts like a frame, but one whose main data would begin in frames before
        // it, is no stream's first frame.
        {"frame_piece_after_tag.mp3", join({tag, piece, mp3}), "", {"f48.mp3"}},
        {"frame_piece_1_after_tag.mp3", join({tag, piece_1, mp3}), "", {"f48.mp3"}},
    };
}

// Ogg: the beginning and end of each link of a chained file, and the streams that start together.
std::vector<damage_case> ogg_frame_cases() {
    // Noise, for links of several audio pages.
    sh("sox -R -D -n -r 44100 -c 2 -b 16 ogg_noise.wav synth 1 pinknoise vol 0.5");
    sh("oggenc -Q -s 31 ogg_noise.wav -o ogg_link1.ogg");
    sh("oggenc -Q -s 32 ogg_noise.wav -o ogg_link2.ogg");
    sh("opusenc --quiet --serial 41 ogg_noise.wav opus_link1.opus");
    sh("opusenc --quiet --serial 42 ogg_noise.wav opus_link2.opus");
    // Other sounds, channel counts and rates.
    sh("oggenc -Q -s 34 s16.wav -o ogg_tone.ogg && oggenc -Q -s 35 m24.wav -o ogg_mono.ogg");
    sh("sox -D -n -r 48000 -c 2 -b 16 ogg_48000.wav synth 0.1 sine 440 vol 0.5");
    sh("oggenc -Q -s 36 ogg_48000.wav -o ogg_48000.ogg");
    const bytes link1 = bytes_of(at("ogg_link1.ogg")), link2 = bytes_of(at("ogg_link2.ogg")),
                tone = bytes_of(at("ogg_tone.ogg")), opus1 = bytes_of(at("opus_link1.opus")),
                opus2 = bytes_of(at("opus_link2.opus"));
    EXPECT_GE(ogg_pages(link2).size(), 5u); // two of headers, then audio
    const size_t end1 = last_ogg_page(link1), second2 = ogg_pages(link2)[1],
                 fourth2 = ogg_pages(link2).at(3), pages1 = ogg_pages(link1).size();
    // The first link's last page after the second link's first: the decoders would take that
    // page for the end of the first link, and play the first link short or leave out the second.
    auto swapped = [](const bytes &x, const bytes &y) {
        const size_t last = last_ogg_page(x), second = ogg_pages(y)[1];
        return join({first(x, last), first(y, second), from(x, last), from(y, second)});
    };
    // Pages begin to end (end excluded; any past the last stand for it) of a file of one stream.
    auto pages = [](const bytes &b, size_t begin, size_t end) {
        std::vector<size_t> at = ogg_pages(b);
        at.push_back(b.size());
        end = std::min(end, at.size() - 1);
        return bytes(b.begin() + long(at[begin]), b.begin() + long(at[end]));
    };
    const size_t all = SIZE_MAX;
    // Two streams of one link side by side, as a file of two audio tracks holds them: the headers
    // of both before the audio of either, or the second's headers just before the first's end.
    auto tracks = [&](const bytes &x, const bytes &y) {
        return join({pages(x, 0, 1), pages(y, 0, 1), pages(x, 1, 2), pages(y, 1, 2),
                     pages(x, 2, all), pages(y, 2, all)});
    };
    const bytes headers_before_end =
        join({pages(link1, 0, 1), pages(tone, 0, 1), pages(link1, 1, pages1 - 1), pages(tone, 1, 2),
              pages(link1, pages1 - 1, all), pages(tone, 2, all)});
    // A second file joined on whose first page was moved in beside the first file's: its
    // streams seem to start with the first file's, and all its other pages follow the end of
    // them.
    auto first_page_moved = [&](const bytes &x, const bytes &y) {
        return join({pages(x, 0, 1), pages(y, 0, 1), pages(x, 1, all), pages(y, 1, all)});
    };
    // Streams whose first page only seems to begin with a Vorbis identification header: the page
    // goes on with a packet begun elsewhere, or its first packet goes on onto the next page, or
    // is shorter than the header's signature (which the next packet completes).
    const bytes vorbis_id = text(std::string("\x01vorbis", 7));
    const bytes decoys = join({ogg_page(0x07, 37, 0, join({vorbis_id, text("abc")})),
                               ogg_page(0x06, 38, 0, join({vorbis_id, bytes(248, 0)}), {255}),
                               ogg_page(0x06, 39, 0, join({vorbis_id, text("abc")}), {6, 4})});
    bytes damaged = join({link1, link2});
    damaged[link1.size() + 40] ^= 0x10; // in the identification header
    const std::string at_byte = "corrupt: the Ogg page at byte ",
                      out_of_place = at_byte + std::to_string(end1) + " begins a new stream",
                      moved = " goes on with a stream that began beside another of its codec",
                      differ = "its chained Vorbis streams differ in sample rate or channel count";
    const std::vector<std::string> both = {"ogg_link1.ogg", "ogg_link2.ogg"};
    return {
        {"ogg_chain.ogg", join({link1, link2}), "", both},
        // A stream of one page that is not Vorbis (metadata, say) before a link is left out.
        {"ogg_stream_before_link.ogg",
         join({link1, ogg_page(0x06, 33, 0, text("metadata")), link2}), "", both},
        {"ogg_decoys_before_link.ogg", join({link1, decoys, link2}), "", both},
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
        // Of two Vorbis streams side by side the first is played; beside it, a stream of another
        // codec may go on after it has ended.
        {"ogg_tracks.ogg", tracks(link1, tone), "", {"ogg_link1.ogg"}},
        {"ogg_tracks_headers_before_end.ogg", headers_before_end, "", {"ogg_link1.ogg"}},
        {"ogg_beside_later_opus.ogg", first_page_moved(link1, opus2), "", {"ogg_link1.ogg"}},
        {"ogg_start_moved.ogg", first_page_moved(link1, tone),
         at_byte + std::to_string(link1.size() + ogg_pages(tone)[1]) + moved},
        {"ogg_start_moved_before.ogg", first_page_moved(tone, link1),
         at_byte + std::to_string(tone.size() + ogg_pages(link1)[1]) + moved},
        // Links that are not all Vorbis of one rate and channel count.
        {"ogg_link_not_vorbis.ogg", join({link1, opus2}),
         "not an Ogg Vorbis file: link 2 of the 2 joined in it holds no Vorbis stream"},
        {"ogg_chain_mono.ogg", join({link1, bytes_of(at("ogg_mono.ogg"))}), differ},
        {"ogg_chain_48000.ogg", join({link1, bytes_of(at("ogg_48000.ogg"))}), differ},
        {"opus_end_swapped.opus", swapped(opus1, opus2),
         at_byte + std::to_string(last_ogg_page(opus1)) + " begins a new stream"},
        {"opus_tracks.opus", tracks(opus1, opus2), "", {"opus_link1.opus"}},
        {"opus_start_moved.opus", first_page_moved(opus1, opus2),
         at_byte + std::to_string(opus1.size() + ogg_pages(opus2)[1]) + moved},
    };
}

} // namespace

TEST_F(AudioIo, RefusesFramesMissingRepeatedOrBeyondTheStatedLength) {
    std::vector<damage_case> cases;
    for (const auto &rows : {flac_frame_cases(), mp3_frame_cases(), ogg_frame_cases()})
        cases.insert(cases.end(), rows.begin(), rows.end());
    check_damage(cases);
}
