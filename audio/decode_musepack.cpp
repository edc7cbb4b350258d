#include "audio/decoders.hpp"

#include <mpc/mpcdec.h>

#include <cerrno>
#include <cstring>

namespace korvelaudio {

namespace {

// An SV8 stream is a chain of packets after the "MPCK" magic: a key of two capital letters, the
// packet's whole length (key and length field included), then the payload. The key and length
// of each packet lead to the next one, up to the "SE" packet that ends the stream.
struct sv8_packet {
    int64_t pos;         // where its key starts
    char key[2];
    int64_t header_size; // key and length field
    int64_t size;        // the whole packet
};

// An SV8 number at `pos`, in 7-bit groups, most significant first, each byte but the last with
// its top bit set; sets `bytes` to its length. False past the end of the file or for more
// groups than any length needs.
bool read_sv8_number(byte_window &file, int64_t pos, int64_t *value, int64_t *bytes) {
    const unsigned char *p = file.at(pos, size_t(std::min<int64_t>(8, file.size() - pos)));
    *value = 0;
    for (int64_t k = 0; p && k < 8 && pos + k < file.size(); ++k) {
        *value = *value << 7 | (p[k] & 0x7F);
        if (!(p[k] & 0x80)) {
            *bytes = k + 1;
            return true;
        }
    }
    return false;
}

// False for bytes at `pos` that are not a packet's key and length.
bool read_packet(byte_window &file, int64_t pos, sv8_packet *packet) {
    const unsigned char *key = file.at(pos, 2);
    if (!key || key[0] < 'A' || key[0] > 'Z' || key[1] < 'A' || key[1] > 'Z')
        return false;
    *packet = {pos, {char(key[0]), char(key[1])}, 0, 0};
    int64_t bytes = 0;
    if (!read_sv8_number(file, pos + 2, &packet->size, &bytes))
        return false;
    packet->header_size = 2 + bytes;
    return packet->size >= packet->header_size;
}

bool is(const sv8_packet &packet, const char *key) {
    return packet.key[0] == key[0] && packet.key[1] == key[1];
}

// Where the last "SE" packet (its key and the length 3) at or after `from` starts, or -1.
int64_t last_end_packet(byte_window &file, int64_t from) {
    int64_t end = -1;
    for (int64_t pos = from; pos + 3 <= file.size(); ++pos) {
        const unsigned char *p = file.at(pos, 3);
        if (p[0] == 'S' && p[1] == 'E' && p[2] == 3)
            end = pos;
    }
    return end;
}

// libmpcdec reads each audio packet by its stated length and takes no notice when no packet
// begins where that length leads, so bytes lost inside the last audio packet (the only one of a
// short file) went unnoticed: the stream decoded to its stated length with every sample after
// the hole wrong. This walks the chain from the magic at `magic` to the end packet and throws
// where it breaks. Where the "SO" packet gives the seek table's offset, an "ST" packet must be
// there too: a hole that the chain happens to pass over moves the table. Returns where the last
// audio packet starts.
int64_t check_sv8_packets(const std::string &path, int64_t magic) {
    byte_window file(path);
    // For a file that ends inside the packet at `pos`, or right after it before the end packet:
    // bytes lost from the last packets where an end packet is still found in what is left, or
    // else the file cut short.
    auto stream_cut = [&](int64_t pos) {
        const int64_t end = last_end_packet(file, pos + 2);
        if (end >= 0)
            fail(path, "corrupt: damaged Musepack data: the packet at byte " + std::to_string(pos) +
                           " runs past the end of the stream at byte " + std::to_string(end));
        fail(path, "truncated: the file ends inside or after the Musepack packet at byte " +
                       std::to_string(pos) + ", before the end of the stream");
    };
    int64_t pos = magic + 4, previous = -1, seek_table = -1, last_audio = -1;
    bool seek_table_found = false;
    sv8_packet packet;
    for (;;) {
        const unsigned char *p = file.at(pos, 3);
        // mpcenc writing to a pipe leaves one zero byte before the seek table.
        if (p && p[0] == 0 && p[1] == 'S' && p[2] == 'T')
            ++pos;
        if (pos >= file.size() && previous >= 0)
            stream_cut(previous);
        if (!read_packet(file, pos, &packet))
            fail(path, "corrupt: damaged Musepack data at byte " + std::to_string(pos) +
                           (previous < 0 ? std::string()
                                         : ": the packet at byte " + std::to_string(previous) +
                                               " does not end where another begins"));
        if (pos + packet.size > file.size())
            stream_cut(pos);
        int64_t offset = 0, bytes = 0;
        if (is(packet, "SO") && read_sv8_number(file, pos + packet.header_size, &offset, &bytes) &&
            offset > 0) // 0 where the encoder could not go back to fill it in
            seek_table = pos + offset;
        if (is(packet, "AP"))
            last_audio = pos;
        if (is(packet, "ST") && pos == seek_table)
            seek_table_found = true;
        if (is(packet, "SE"))
            break;
        previous = pos;
        pos += packet.size;
    }
    if (seek_table >= 0 && !seek_table_found)
        fail(path, "corrupt: damaged Musepack data: no seek table at byte " +
                       std::to_string(seek_table) + ", where the stream puts it");
    return last_audio;
}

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
        packets_checked_ = info.stream_version >= 8;
        if (packets_checked_)
            last_audio_packet_ = check_sv8_packets(path, int64_t(info.header_position));
        header.channel_count = int(info.channels);
        header.sample_rate = int(info.sample_freq);
        const int64_t declared = int64_t(info.samples) - int64_t(info.beg_silence);
        header.frames = declared > 0 ? declared : -1;
    }

    void decode(const sample_sink &sink) override {
        std::vector<MPC_SAMPLE_FORMAT> buffer(MPC_DECODER_BUFFER_LENGTH);
        int64_t frames = 0;
        int64_t stop = -1; // where the demuxer stands after the last frame decoded
        for (;;) {
            mpc_frame_info frame;
            frame.buffer = buffer.data();
            if (mpc_demux_decode(demux_.get(), &frame) != MPC_STATUS_OK) {
                // After the last audio packet libmpcdec reads the byte that mpcenc writing to a
                // pipe leaves there as a packet, and fails: the stream is whole, its packets
                // checked when it was opened.
                if (packets_checked_ && header.frames > 0 && frames >= header.frames)
                    break;
                fail(path_, "corrupt Musepack stream after " + std::to_string(frames) + " frames");
            }
            if (frame.bits == -1)
                break;
            stop = int64_t(mpc_demux_pos(demux_.get()) / 8);
            sink(buffer.data(), frame.samples);
            frames += frame.samples;
            // A damaged header can promise an endless stream; never decode past what it declared.
            if (header.frames > 0 && frames > header.frames + MPC_DECODER_BUFFER_LENGTH)
                fail(path_, "corrupt: more frames than the header declares");
        }
        // libmpcdec stops at the stated length: a packet repeated or added leaves the last one
        // unread, where a whole stream ends inside it.
        if (stop >= 0 && stop <= last_audio_packet_)
            fail(path_, "corrupt: damaged Musepack data: the stream's stated length ends before "
                        "its last audio packet, at byte " +
                            std::to_string(last_audio_packet_));
    }

  private:
    std::string path_;
    bool packets_checked_ = false; // an SV8 stream, whose packet chain is whole
    int64_t last_audio_packet_ = -1; // where the chain's last "AP" packet starts, if checked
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
