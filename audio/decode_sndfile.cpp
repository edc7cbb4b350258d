#include "audio/decoders.hpp"

#include <sndfile.h>

namespace korvelaudio {

namespace {

// A WAV file as libsndfile should see it: its bytes, with the data size field holding the size
// that the writer left a placeholder for. libsndfile reads a size of 0 as no audio at all.
class sized_wav {
  public:
    sized_wav(const std::string &path, const wav_unsized_data &data)
        : file_(path), view_(file_, {{0, file_.size()}}), field_at_(data.field_at),
          field_bytes_(data.field_bytes) {
        const int last = field_bytes_ - 1;
        for (int k = 0; k < 8; ++k) // the field's bytes, most significant first in RIFX
            field_[k] = k > last ? 0 : uint8_t(data.size >> 8 * (data.big_endian ? last - k : k));
    }

    SNDFILE *open(SF_INFO *info) {
        static SF_VIRTUAL_IO io = {get_length, seek, read, write, tell};
        return sf_open_virtual(&io, SFM_READ, info, this);
    }
    void rethrow_read_error() const { view_.rethrow_read_error(); }

  private:
    static file_view &view(void *self) { return static_cast<sized_wav *>(self)->view_; }
    static sf_count_t get_length(void *self) { return view(self).size(); }
    static sf_count_t tell(void *self) { return view(self).tell(); }
    static sf_count_t write(const void *, sf_count_t, void *) { return 0; }
    static sf_count_t seek(sf_count_t offset, int whence, void *self) {
        return view(self).seek(offset, whence) ? view(self).tell() : -1;
    }

    static sf_count_t read(void *to, sf_count_t count, void *client) {
        sized_wav &self = *static_cast<sized_wav *>(client);
        unsigned char *out = static_cast<unsigned char *>(to);
        const sf_count_t from = self.view_.tell();
        const sf_count_t got = sf_count_t(self.view_.read(out, size_t(count)));
        for (sf_count_t k = 0; k < self.field_bytes_; ++k)
            if (self.field_at_ + k >= from && self.field_at_ + k < from + got)
                out[self.field_at_ + k - from] = self.field_[k];
        return got;
    }

    byte_window file_;
    file_view view_;
    sf_count_t field_at_;
    int field_bytes_;
    unsigned char field_[8];
};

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
        const wav_unsized_data unsized =
            kind == sndfile_kind::wav ? check_wav_chunks(path) : wav_unsized_data{};
        SF_INFO info{};
        if (unsized.field_at >= 0) {
            sized_ = std::make_unique<sized_wav>(path, unsized);
            file_.reset(sized_->open(&info));
        } else {
            file_.reset(sf_open(path.c_str(), SFM_READ, &info));
        }
        if (sized_)
            sized_->rethrow_read_error();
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
        if (kind_ == sndfile_kind::opus && walk_ogg_pages(path_, "OpusHead").size() > 1)
            fail(path_, "a chained Ogg Opus file (several joined end to end) is not supported: "
                        "only the first would be decoded");
        const sf_count_t block = sf_count_t(block_frames(header.channel_count));
        std::vector<float> buffer(size_t(block) * size_t(header.channel_count));
        for (sf_count_t got; (got = sf_readf_float(file_.get(), buffer.data(), block)) > 0;)
            sink(buffer.data(), size_t(got));
        if (sized_)
            sized_->rethrow_read_error();
        if (sf_error(file_.get()) != SF_ERR_NO_ERROR)
            fail(path_, sf_strerror(file_.get()));
    }

  private:
    std::string path_;
    sndfile_kind kind_;
    std::unique_ptr<sized_wav> sized_; // what file_ reads, for a WAV whose data size was unknown
    std::unique_ptr<SNDFILE, int (*)(SNDFILE *)> file_{nullptr, sf_close};
};

} // namespace

std::unique_ptr<format_decoder> open_sndfile(const std::string &path, sndfile_kind kind) {
    return std::make_unique<sndfile_decoder>(path, kind);
}

} // namespace korvelaudio
