#include "audio/decoders.hpp"

#include <wavpack/wavpack.h>

#include <cstring>

namespace korvelaudio {

namespace {

class wavpack_decoder : public format_decoder {
  public:
    explicit wavpack_decoder(const std::string &path) : path_(path) {
        char error[80] = "";
        context_.reset(WavpackOpenFileInput(path.c_str(), error, OPEN_NORMALIZE, 0));
        if (!context_)
            fail(path, error[0] ? error : "not a WavPack file");
        WavpackContext *wpc = context_.get();
        header.channel_count = WavpackGetNumChannels(wpc);
        header.sample_rate = int(WavpackGetSampleRate(wpc));
        header.frames = WavpackGetNumSamples64(wpc); // -1 when unknown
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
        if (WavpackGetNumErrors(wpc) > 0)
            fail(path_, "corrupt: " + std::to_string(WavpackGetNumErrors(wpc)) +
                            " damaged WavPack blocks");
    }

  private:
    std::string path_;
    std::unique_ptr<WavpackContext, WavpackContext *(*)(WavpackContext *)> context_{
        nullptr, WavpackCloseFile};
};

} // namespace

std::unique_ptr<format_decoder> open_wavpack(const std::string &path) {
    return std::make_unique<wavpack_decoder>(path);
}

} // namespace korvelaudio
