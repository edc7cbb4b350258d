#include "audio/decoders.hpp"

#include <sndfile.h>

namespace korvelaudio {

namespace {

bool sndfile_format_matches(sndfile_kind kind, int format) {
    const int major = format & SF_FORMAT_TYPEMASK;
    const int sub = format & SF_FORMAT_SUBMASK;
    switch (kind) {
    case sndfile_kind::wav:
        return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
    case sndfile_kind::opus: return major == SF_FORMAT_OGG && sub == SF_FORMAT_OPUS;
    }
    return false;
}

const char *sndfile_kind_name(sndfile_kind kind) {
    switch (kind) {
    case sndfile_kind::wav: return "a WAV file";
    case sndfile_kind::opus: return "an Ogg Opus file";
    }
    return "";
}

class sndfile_decoder : public format_decoder {
  public:
    sndfile_decoder(const std::string &path, sndfile_kind kind) : path_(path), kind_(kind) {
        if (kind == sndfile_kind::wav)
            check_wav_chunks(path);
        SF_INFO info{};
        file_.reset(sf_open(path.c_str(), SFM_READ, &info));
        if (!file_)
            // libsndfile's public codes have fitting texts; its internal ones can mislead (a
            // readable file reported as "does not exist"), so they are summarised.
            fail(path, std::string("not ") + sndfile_kind_name(kind) + " or damaged (" +
                           (sf_error(nullptr) <= SF_ERR_UNSUPPORTED_ENCODING
                                ? sf_strerror(nullptr)
                                : "unrecognised or damaged data") +
                           ")");
        if (!sndfile_format_matches(kind, info.format))
            fail(path, std::string("not ") + sndfile_kind_name(kind));
        header.channel_count = info.channels;
        header.sample_rate = info.samplerate;
        header.frames = info.frames == SF_COUNT_MAX ? -1 : int64_t(info.frames);
    }

    void decode(const sample_sink &sink) override {
        // libsndfile plays the first link of a chained file and ends there, as if it were all.
        if (kind_ == sndfile_kind::opus && check_ogg_pages(path_) > 1)
            fail(path_, "a chained Ogg Opus file (several joined end to end) is not supported: "
                        "only the first would be decoded");
        const sf_count_t block = sf_count_t(block_frames(header.channel_count));
        std::vector<float> buffer(size_t(block) * size_t(header.channel_count));
        for (sf_count_t got; (got = sf_readf_float(file_.get(), buffer.data(), block)) > 0;)
            sink(buffer.data(), size_t(got));
        if (sf_error(file_.get()) != SF_ERR_NO_ERROR)
            fail(path_, sf_strerror(file_.get()));
    }

  private:
    std::string path_;
    sndfile_kind kind_;
    std::unique_ptr<SNDFILE, int (*)(SNDFILE *)> file_{nullptr, sf_close};
};

} // namespace

std::unique_ptr<format_decoder> open_sndfile(const std::string &path, sndfile_kind kind) {
    return std::make_unique<sndfile_decoder>(path, kind);
}

} // namespace korvelaudio
