#include "audio/decoders.hpp"

#include <unistd.h>
#include <wavpack/wavpack.h>

#include <cstring>

namespace korvelaudio {

namespace {

// The test libwavpack applies to four bytes "wvpk" when it looks for the next block: an even
// block size that holds the rest of the header and is under 16 MiB, a stream version it decodes,
// and fewer than 0x30000 samples. `h` is the 32-byte block header.
bool is_block_header(const unsigned char *h) {
    return std::memcmp(h, "wvpk", 4) == 0 && !(h[4] & 1) && h[6] < 16 && h[7] == 0 &&
           (h[6] || h[5] || h[4] >= 24) && h[9] == 4 && h[8] >= (MIN_STREAM_VERS & 0xff) &&
           h[8] <= (MAX_STREAM_VERS & 0xff) && h[22] < 3 && h[23] == 0;
}

// The sample index of the first block that holds samples, found as libwavpack finds it (bytes
// that are not a block header are skipped, and so are blocks without samples); -1 if there is
// none.
int64_t first_block_index(const std::string &path) {
    byte_window file(path);
    for (int64_t pos = 0; pos + 32 <= file.size();) {
        const unsigned char *h = file.at(pos, 32);
        if (!is_block_header(h)) {
            ++pos;
        } else if (le32(h + 20) == 0) {
            pos += 8 + int64_t(le32(h + 4));
        } else {
            return int64_t(le32(h + 16)) | int64_t(h[10]) << 32;
        }
    }
    return -1;
}

class wavpack_decoder : public format_decoder {
  public:
    explicit wavpack_decoder(const std::string &path) : path_(path) {
        // A hybrid file is lossy on its own; its correction file beside it, named as it is with
        // a "c" added, makes it lossless. libwavpack finds and reads it by that name.
        const std::string correction = path + "c";
        const bool has_correction = ::access(correction.c_str(), F_OK) == 0;
        char error[80] = "";
        context_.reset(WavpackOpenFileInput(path.c_str(), error, OPEN_WVC | OPEN_NORMALIZE, 0));
        if (!context_ && has_correction) {
            char ignored[80] = "";
            context_.reset(WavpackOpenFileInput(path.c_str(), ignored, OPEN_NORMALIZE, 0));
            if (context_) // the file is fine without it
                fail(path, "corrupt: the correction file " + correction +
                               " cannot be read with it (" + error + ")");
        }
        if (!context_)
            fail(path, error[0] ? error : "not a WavPack file");
        WavpackContext *wpc = context_.get();
        // libwavpack passes over a correction file it finds nothing in, an empty one for instance,
        // and decodes the lossy part alone.
        const int mode = WavpackGetMode(wpc);
        if ((mode & MODE_HYBRID) && has_correction && !(mode & MODE_WVC))
            fail(path, "corrupt: the correction file " + correction + " holds no correction data");
        correction_ = mode & MODE_WVC ? correction : "";
        header.channel_count = WavpackGetNumChannels(wpc);
        header.sample_rate = int(WavpackGetSampleRate(wpc));
        header.frames = WavpackGetNumSamples64(wpc); // -1 when unknown
        // libwavpack skips a first block it cannot recognise (its magic damaged, or zeroed) and
        // starts the stream at the next one, lowering the stated length to match: the opening
        // of the music would be lost without a word. Blocks lost later leave a gap that it
        // counts as an error.
        const int64_t first = first_block_index(path);
        if (first > 0)
            fail(path, "corrupt: the first WavPack block starts at sample " +
                           std::to_string(first) + ", not 0 (the blocks before it are damaged "
                           "or missing)");
    }

    void decode(const sample_sink &sink) override {
        WavpackContext *wpc = context_.get();
        const int channels = header.channel_count;
        const bool is_float = WavpackGetMode(wpc) & MODE_FLOAT;
        // Integer samples come back right-justified in their container of 1 to 4 bytes.
        const float scale = 1.0f / float(1u << (8 * WavpackGetBytesPerSample(wpc) - 1));
        const uint32_t block = uint32_t(block_frames(channels));
        std::vector<int32_t> unpacked(size_t(block) * size_t(channels));
        std::vector<float> samples(unpacked.size());
        for (uint32_t got; (got = WavpackUnpackSamples(wpc, unpacked.data(), block)) > 0;) {
            const size_t n = size_t(got) * size_t(channels);
            for (size_t k = 0; k < n; ++k) {
                if (is_float)
                    std::memcpy(&samples[k], &unpacked[k], sizeof(float));
                else
                    samples[k] = float(unpacked[k]) * scale;
            }
            sink(samples.data(), got);
        }
        if (const int damaged = WavpackGetNumErrors(wpc); damaged > 0)
            fail(path_, "corrupt: " + std::to_string(damaged) + " damaged WavPack block" +
                            (damaged > 1 ? "s" : "") +
                            (correction_.empty() ? ""
                                                 : " (in the file or in its correction file " +
                                                       correction_ + ")"));
    }

  private:
    std::string path_;
    std::string correction_; // the correction file in use, if any
    std::unique_ptr<WavpackContext, WavpackContext *(*)(WavpackContext *)> context_{
        nullptr, WavpackCloseFile};
};

} // namespace

std::unique_ptr<format_decoder> open_wavpack(const std::string &path) {
    return std::make_unique<wavpack_decoder>(path);
}

} // namespace korvelaudio
