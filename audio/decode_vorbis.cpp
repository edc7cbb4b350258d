#include "audio/decoders.hpp"

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include <cerrno>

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

// One link's Vorbis pages, one after another, read as a file. Handed a whole file, libvorbisfile
// takes time that grows with the square of the streams in a link (it looks each one up in a list
// of those before it), and goes one call deeper into its stack for each link: a file of many
// small streams would hold the program for minutes, one of many links overflow its stack.
// Handed one link's Vorbis stream at a time, it takes the time of reading it.
struct vorbis_link {
    vorbis_link(byte_window &file, const std::vector<file_span> &pages) : view(file, pages) {}
    ~vorbis_link() {
        if (open)
            ov_clear(&vf);
    }
    vorbis_link(const vorbis_link &) = delete;
    vorbis_link &operator=(const vorbis_link &) = delete;

    static size_t read(void *into, size_t size, size_t count, void *source) {
        file_view &view = *static_cast<file_view *>(source);
        unsigned char *out = static_cast<unsigned char *>(into);
        const size_t got = size == 0 ? 0 : view.read(out, size * count);
        if (view.read_failed()) {
            errno = EIO; // libvorbisfile's sign of a read error
            return 0;
        }
        return got / size;
    }
    static int seek(void *source, ogg_int64_t offset, int whence) {
        return static_cast<file_view *>(source)->seek(offset, whence) ? 0 : -1;
    }
    static long tell(void *source) { return long(static_cast<file_view *>(source)->tell()); }
    static constexpr ov_callbacks callbacks = {read, seek, nullptr, tell};

    file_view view;
    OggVorbis_File vf{};
    bool open = false;
};

const std::string vorbis_id("\x01vorbis", 7); // how a Vorbis identification header begins

// libvorbisfile rather than libsndfile: it decodes chained files (Vorbis files joined end to end),
// where libsndfile stops after the first; here it is handed one link after another. In each link
// the first Vorbis stream is played, as libvorbisfile does itself: other streams that start
// together with it (a skeleton, another codec's, a second audio track) are left out.
class vorbis_decoder : public format_decoder {
  public:
    explicit vorbis_decoder(const std::string &path)
        : path_(path), links_(walk_ogg_pages(path, vorbis_id, true)), file_(path) {
        if (links_.empty())
            fail(path, vorbis_error_text(OV_ENOTVORBIS));
        for (size_t k = 0; k < links_.size(); ++k)
            if (!links_[k].has_codec_stream)
                fail(path, links_.size() == 1 ? vorbis_error_text(OV_ENOTVORBIS)
                                              : "not an Ogg Vorbis file: link " + which_link(k) +
                                                    " holds no Vorbis stream");
        header.frames = 0;
        for (size_t k = 0; k < links_.size(); ++k) {
            std::unique_ptr<vorbis_link> link = open_link(k);
            const vorbis_info *info = ov_info(&link->vf, -1);
            if (k == 0) {
                header.channel_count = info->channels;
                header.sample_rate = int(info->rate);
            } else if (info->rate != header.sample_rate || info->channels != header.channel_count) {
                fail(path, "its chained Vorbis streams differ in sample rate or channel count");
            }
            const int64_t frames = ov_pcm_total(&link->vf, -1); // OV_EINVAL (negative) if unknown
            header.frames = frames < 0 || header.frames < 0 ? -1 : header.frames + frames;
            if (k == 0)
                first_ = std::move(link); // decoded from where it stands: at its start
        }
    }

    void decode(const sample_sink &sink) override {
        const size_t channels = size_t(header.channel_count);
        const int block = int(block_frames(header.channel_count));
        std::vector<float> interleaved(size_t(block) * channels);
        int64_t frames = 0;
        for (size_t k = 0; k < links_.size(); ++k) {
            const std::unique_ptr<vorbis_link> link =
                k == 0 && first_ ? std::move(first_) : open_link(k);
            for (;;) {
                float **pcm = nullptr;
                int stream = 0;
                const long got = ov_read_float(&link->vf, &pcm, block, &stream);
                link->view.rethrow_read_error();
                if (got == 0)
                    break;
                if (got < 0)
                    fail(path_, vorbis_error_text(int(got)) + " after " + std::to_string(frames) +
                                    " frames" + in_link(k));
                for (long j = 0; j < got; ++j)
                    for (size_t c = 0; c < channels; ++c)
                        interleaved[size_t(j) * channels + c] = pcm[c][j];
                sink(interleaved.data(), size_t(got));
                frames += got;
            }
        }
    }

  private:
    std::string which_link(size_t k) const {
        return std::to_string(k + 1) + " of the " + std::to_string(links_.size()) +
               " joined in it";
    }
    std::string in_link(size_t k) const {
        return links_.size() == 1 ? "" : " (in link " + which_link(k) + ")";
    }

    std::unique_ptr<vorbis_link> open_link(size_t k) {
        auto link = std::make_unique<vorbis_link>(file_, links_[k].codec_pages);
        const int status =
            ov_open_callbacks(&link->view, &link->vf, nullptr, 0, vorbis_link::callbacks);
        link->open = status == 0; // libvorbisfile clears what it failed to open
        link->view.rethrow_read_error();
        // Pages skipped right after the headers are a piece cut out of a longer stream only if the
        // stream starts later than at 0: libvorbisfile works that start out as it opens the link,
        // from the granule position of the first audio page and the blocks of the packets on it,
        // and decodes from there on, as oggdec does. Otherwise the pages were lost, and a link
        // that does not open after such a gap most likely lost some of its headers.
        if (!links_[k].cut_start.empty() && (status != 0 || link->vf.pcmlengths[0] <= 0))
            fail(path_, links_[k].cut_start + in_link(k));
        if (status != 0)
            fail(path_, vorbis_error_text(status) + in_link(k));
        return link;
    }

    std::string path_;
    std::vector<ogg_link> links_;
    byte_window file_; // read by one link at a time
    std::unique_ptr<vorbis_link> first_; // opened for the header, until decoded
};

} // namespace

std::unique_ptr<format_decoder> open_vorbis(const std::string &path) {
    return std::make_unique<vorbis_decoder>(path);
}

} // namespace korvelaudio
