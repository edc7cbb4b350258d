#include "audio/decoders.hpp"

#include <mpc/mpcdec.h>

#include <cerrno>
#include <cstring>

namespace korvelaudio {

namespace {

class musepack_decoder : public format_decoder {
  public:
    explicit musepack_decoder(const std::string &path) : path_(path) {
        errno = 0;
        if (mpc_reader_init_stdio(&reader_, path.c_str()) != MPC_STATUS_OK)
            fail(path, std::strerror(errno ? errno : EIO));
        reader_guard_.reset(&reader_);
        demux_.reset(mpc_demux_init(&reader_)); // keeps a pointer to reader_
        if (!demux_)
            fail(path, "not a Musepack file");
        mpc_streaminfo info;
        mpc_demux_get_info(demux_.get(), &info);
        header.channel_count = int(info.channels);
        header.sample_rate = int(info.sample_freq);
        const int64_t declared = int64_t(info.samples) - int64_t(info.beg_silence);
        header.frames = declared > 0 ? declared : -1;
    }

    void decode(const sample_sink &sink) override {
        std::vector<MPC_SAMPLE_FORMAT> buffer(MPC_DECODER_BUFFER_LENGTH);
        int64_t frames = 0;
        for (;;) {
            mpc_frame_info frame;
            frame.buffer = buffer.data();
            if (mpc_demux_decode(demux_.get(), &frame) != MPC_STATUS_OK)
                fail(path_, "corrupt Musepack stream after " + std::to_string(frames) + " frames");
            if (frame.bits == -1)
                break;
            sink(buffer.data(), frame.samples);
            frames += frame.samples;
            // A damaged header can promise an endless stream; never decode past what it declared.
            if (header.frames > 0 && frames > header.frames + MPC_DECODER_BUFFER_LENGTH)
                fail(path_, "corrupt: more frames than the header declares");
        }
    }

  private:
    std::string path_;
    mpc_reader reader_{};
    std::unique_ptr<mpc_reader, void (*)(mpc_reader *)> reader_guard_{nullptr,
                                                                     mpc_reader_exit_stdio};
    std::unique_ptr<mpc_demux, void (*)(mpc_demux *)> demux_{nullptr, mpc_demux_exit};
};

} // namespace

std::unique_ptr<format_decoder> open_musepack(const std::string &path) {
    return std::make_unique<musepack_decoder>(path);
}

} // namespace korvelaudio
