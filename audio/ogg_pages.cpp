#include "audio/decoders.hpp"

#include <algorithm>
#include <cstring>
#include <map>

namespace korvelaudio {

namespace {

// The Ogg checksum: CRC-32 with polynomial 0x04C11DB7, not reflected, starting from 0; `crc`
// carries it over from the bytes before these.
uint32_t ogg_crc(uint32_t crc, const unsigned char *bytes, size_t n) {
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k)
                r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    for (size_t k = 0; k < n; ++k)
        crc = (crc << 8) ^ table[((crc >> 24) ^ bytes[k]) & 0xFF];
    return crc;
}

// Where the next capture pattern "OggS" starts at or after pos, or -1 if none does. The file is
// searched a few kilobytes at a time, so the window rarely has to move back for it.
int64_t next_capture(byte_window &file, int64_t pos) {
    static const char capture[4] = {'O', 'g', 'g', 'S'};
    const int64_t size = file.size();
    while (size - pos >= 4) {
        const size_t n = size_t(std::min<int64_t>(size - pos, 4096));
        const unsigned char *bytes = file.at(pos, n);
        const unsigned char *found = std::search(bytes, bytes + n, capture, capture + 4);
        if (found != bytes + n)
            return pos + (found - bytes);
        pos += int64_t(n) - 3; // a pattern may straddle the two pieces
    }
    return -1;
}

// Whether the page's first packet is complete on it and begins with `id`, as a codec's
// identification header does on the first page of its stream.
bool first_packet_begins_with(const unsigned char *page, const std::string &id) {
    if (page[5] & 0x01) // the page goes on with a packet begun elsewhere
        return false;
    const size_t segments = page[26];
    size_t packet = 0, k = 0;
    while (k < segments && page[27 + k] == 255)
        packet += page[27 + k++];
    if (k == segments)
        return false; // the packet goes on onto the next page
    packet += page[27 + k];
    return packet >= id.size() && std::memcmp(page + 27 + segments, id.data(), id.size()) == 0;
}

} // namespace

// Bytes that are not a page are skipped, as libogg's sync layer does: an ID3v2 tag before the
// first page, or stray bytes between pages and links, still leave every page to be found and
// checked. Each logical stream begins with a page flagged as its first (0x02 in the page's
// header type), numbers its pages one after another and ends with a page flagged as its last
// (0x04). A number skipped means pages were lost, which the decoders do not always notice; a
// file that stops before a stream's last page was cut short. One gap is also how a piece cut out
// of a longer stream looks: oggz-chop keeps a stream's header pages and then the pages from the
// cut on, with the numbers they had. It lies right after the header pages (those before any page
// ends at a positive granule position, which libvorbisfile takes for the start as well), before a
// page that ends at a positive one; whether that position shows a later start than the samples
// on the pages up to it, which only the codec's packets tell, is for the caller to judge, and
// pages lost at that very place look the same. The first pages of a link's streams
// come before any other page of it, and a link begins after every stream of the one before it has
// ended: a first page anywhere else is out of place, and the decoders would end the link early
// there, as if it were complete. The streams of `codec_id` in one link play side by side (a file
// of several audio tracks), and each has its headers on the pages after its first before any of
// them ends: one whose second page comes only after another has ended is a link of its own whose
// first page was moved in among those of the link before it, and its audio would be left out.
// Bytes after the end of every stream belong to none and are left alone; a file without any page
// is the decoder's to refuse.
std::vector<ogg_link> walk_ogg_pages(const std::string &path, const std::string &codec_id,
                                     bool caller_checks_cut_start) {
    struct stream {
        uint32_t next_page = 0;    // the sequence number its next page must carry
        bool ended = false;        // its end-of-stream page was seen
        bool codec = false;        // its first packet begins with codec_id
        bool only_first = true;    // no page but its first has been seen
        bool past_headers = false; // one of its pages has ended at a positive granule position
    };
    std::map<uint32_t, stream> streams; // by serial number, until every one has ended
    size_t unended = 0;                  // streams begun whose last page has not been seen
    std::vector<ogg_link> links;
    uint32_t codec_serial = 0;       // of the stream listed for the last link, if it has one
    bool after_first_page = false;   // the page before was the first of its stream
    bool codec_stream_ended = false; // a stream of codec_id in the last link has ended
    byte_window file(path);
    for (int64_t pos = next_capture(file, 0); pos >= 0; pos = next_capture(file, pos)) {
        const unsigned char *head = file.at(pos, 27);
        const size_t segments = head ? head[26] : 0; // read before the window may move
        const unsigned char *lacing = head ? file.at(pos + 27, segments) : nullptr;
        size_t body = 0;
        for (size_t k = 0; lacing && k < segments; ++k)
            body += lacing[k];
        const size_t length = 27 + segments + body;
        const unsigned char *bytes = lacing ? file.at(pos, length) : nullptr;
        if (!bytes)
            fail(path, "truncated: the file ends inside the Ogg page at byte " +
                           std::to_string(pos));

        // The checksum is taken with its own four bytes as zeros.
        static const unsigned char zeros[4] = {0, 0, 0, 0};
        const uint32_t crc =
            ogg_crc(ogg_crc(ogg_crc(0, bytes, 22), zeros, 4), bytes + 26, length - 26);
        if (crc != le32(bytes + 22))
            fail(path, "corrupt: the Ogg page at byte " + std::to_string(pos) +
                           " fails its checksum");

        const uint32_t serial = le32(bytes + 14), number = le32(bytes + 18);
        const int64_t granule = int64_t(le64(bytes + 6)); // -1 where no packet ends on the page
        if ((bytes[5] & 0x02) && unended == 0)
            // A stream begins where every other has ended: those before are done with, and their
            // serial numbers may come again (a file joined to itself or to a retagged copy of
            // itself, or files from a writer that numbers its streams from 0).
            streams.clear();
        const bool first_page = streams.count(serial) == 0;
        stream &s = streams[serial];
        if (s.ended)
            fail(path, "corrupt: the Ogg page at byte " + std::to_string(pos) +
                           " belongs to a stream that has already ended");
        if (first_page && (bytes[5] & 0x02) == 0)
            // A stream's first page carries the beginning-of-stream flag, and its headers.
            fail(path, "corrupt: the first Ogg page of a stream is missing before byte " +
                           std::to_string(pos));
        std::string gap; // why to refuse the page for its number, if it is not the next one
        if (!first_page && number != s.next_page)
            gap = "corrupt: Ogg pages missing or out of order before byte " + std::to_string(pos) +
                  " (page " + std::to_string(number) + " of its stream follows page " +
                  std::to_string(s.next_page - 1) + ")";
        const bool cut_start = caller_checks_cut_start && !gap.empty() && !s.past_headers &&
                               number > s.next_page && granule > 0;
        if (!gap.empty() && !cut_start)
            fail(path, gap);
        if (first_page && !after_first_page) {
            if (unended > 0)
                fail(path, "corrupt: the Ogg page at byte " + std::to_string(pos) +
                               " begins a new stream while an earlier one has not ended (pages "
                               "missing or out of order)");
            links.emplace_back();
            codec_stream_ended = false;
        }
        ogg_link &link = links.back();
        if (first_page)
            s.codec = first_packet_begins_with(bytes, codec_id);
        if (s.codec && s.only_first && !first_page && codec_stream_ended)
            fail(path, "corrupt: the Ogg page at byte " + std::to_string(pos) +
                           " goes on with a stream that began beside another of its codec, which "
                           "has already ended (a link's first page out of place)");
        if (s.codec && first_page && !link.has_codec_stream) {
            link.has_codec_stream = true;
            codec_serial = serial;
        }
        if (link.has_codec_stream && serial == codec_serial) {
            link.codec_pages.push_back({pos, uint32_t(length)});
            if (cut_start)
                link.cut_start = gap;
        }
        after_first_page = first_page;
        s.next_page = number + 1;
        s.ended = (bytes[5] & 0x04) != 0;
        s.only_first = first_page;
        s.past_headers = s.past_headers || granule > 0;
        if (s.codec && s.ended)
            codec_stream_ended = true;
        if (first_page)
            ++unended;
        if (s.ended)
            --unended;
        pos += int64_t(length);
    }
    if (unended > 0)
        fail(path, "truncated: the Ogg stream stops before its last page");
    return links;
}

} // namespace korvelaudio
