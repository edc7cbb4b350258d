#include "audio/decoders.hpp"

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

namespace korvelaudio {

namespace {

// libvorbisfile's status codes in words. Besides real read errors, it reports damage it meets
// while finding the links of a file as a read error or an internal fault.
std::string vorbis_error_text(int code) {
    switch (code) {
    case OV_FALSE: return "corrupt: no Vorbis data where the stream should go on";
    case OV_EOF: return "truncated: the Vorbis stream ends early";
    case OV_HOLE: return "corrupt: a gap in the Vorbis stream";
    case OV_EREAD: return "corrupt or unreadable Ogg data (it could not be read through)";
    case OV_EFAULT: return "corrupt: the Vorbis data put the decoder in an inconsistent state";
    case OV_EIMPL: return "uses a Vorbis feature the decoder does not support";
    case OV_EINVAL: return "the Vorbis stream could not be set up for decoding";
    case OV_ENOTVORBIS: return "not an Ogg Vorbis file";
    case OV_EBADHEADER: return "corrupt: an invalid Vorbis header";
    case OV_EVERSION: return "not an Ogg Vorbis file (unknown Vorbis version)";
    case OV_ENOTAUDIO: return "corrupt: a Vorbis packet that is not audio where audio was expected";
    case OV_EBADPACKET: return "corrupt: an invalid Vorbis packet";
    case OV_EBADLINK: return "corrupt: an invalid link in the Vorbis stream";
    case OV_ENOSEEK: return "the Vorbis file cannot be searched";
    default: return "the Vorbis decoder failed without saying why";
    }
}

// libvorbisfile rather than libsndfile: it plays every link of a chained file (Vorbis files
// joined end to end), where libsndfile stops after the first.
class vorbis_decoder : public format_decoder {
  public:
    explicit vorbis_decoder(const std::string &path) : path_(path) {
        const int status = ov_fopen(path.c_str(), &file_.vf);
        if (status != 0) {
            // What damage made opening fail (a link cut short, pages lost) the page walk can name;
            // a file that is not Ogg at all is not walked through.
            if (status != OV_ENOTVORBIS)
                check_ogg_pages(path);
            fail(path, vorbis_error_text(status));
        }
        file_.open = true;
        const vorbis_info *first = ov_info(&file_.vf, 0);
        for (long link = 1; link < ov_streams(&file_.vf); ++link) {
            const vorbis_info *info = ov_info(&file_.vf, int(link));
            if (info->rate != first->rate || info->channels != first->channels)
                fail(path, "its chained Vorbis streams differ in sample rate or channel count");
        }
        header.channel_count = first->channels;
        header.sample_rate = int(first->rate);
        header.frames = ov_pcm_total(&file_.vf, -1); // OV_EINVAL (negative) if unknown
        if (header.frames < 0)
            header.frames = -1;
    }

    void decode(const sample_sink &sink) override {
        check_ogg_pages(path_);
        // Once open, libvorbisfile can stand at the second link of a chain whose first is short;
        // from the start it plays every link.
        const int rewound = ov_pcm_seek(&file_.vf, 0);
        if (rewound != 0)
            fail(path_, vorbis_error_text(rewound));
        const size_t channels = size_t(header.channel_count);
        const int block = int(block_frames(header.channel_count));
        std::vector<float> interleaved(size_t(block) * channels);
        int64_t frames = 0;
        for (;;) {
            float **pcm = nullptr;
            int link = 0;
            const long got = ov_read_float(&file_.vf, &pcm, block, &link);
            if (got == 0)
                break;
            if (got < 0)
                fail(path_, vorbis_error_text(int(got)) + " after " + std::to_string(frames) +
                                " frames");
            for (long j = 0; j < got; ++j)
                for (size_t c = 0; c < channels; ++c)
                    interleaved[size_t(j) * channels + c] = pcm[c][j];
            sink(interleaved.data(), size_t(got));
            frames += got;
        }
    }

  private:
    std::string path_;
    struct open_file {
        OggVorbis_File vf{};
        bool open = false;
        ~open_file() {
            if (open)
                ov_clear(&vf);
        }
    } file_;
};

} // namespace

std::unique_ptr<format_decoder> open_vorbis(const std::string &path) {
    return std::make_unique<vorbis_decoder>(path);
}

} // namespace korvelaudio
