#include "audio/decoders.hpp"

#include <algorithm>
#include <cstring>
#include <set>

namespace korvelaudio {

namespace {

// RIFX is RIFF with every number big-endian; RF64 is little-endian like RIFF.
struct byte_order {
    bool big_endian;
    uint32_t u16(const unsigned char *p) const {
        return big_endian ? uint32_t(p[0]) << 8 | p[1] : le16(p);
    }
    uint32_t u32(const unsigned char *p) const { return big_endian ? be32(p) : le32(p); }
};

// Writers name chunks with four printable ASCII characters.
bool is_chunk_id(const unsigned char *id) {
    return std::all_of(id, id + 4, [](unsigned char c) { return c >= 0x20 && c <= 0x7E; });
}

std::string chunk_named(const unsigned char *id, int64_t pos) {
    return "the chunk " +
           (is_chunk_id(id) ? "\"" + std::string(id, id + 4) + "\" " : std::string()) + "at byte " +
           std::to_string(pos);
}

[[noreturn]] void fail_past_end(const std::string &path, const unsigned char *id, int64_t pos,
                                uint64_t length, int64_t file_size) {
    fail(path, "truncated or corrupt: " + chunk_named(id, pos) + " declares " +
                   std::to_string(length) + " bytes but only " +
                   std::to_string(file_size - pos - 8) + " follow");
}

// libsndfile steps through PCM and float data by the bits per sample rounded up to whole bytes,
// whatever the block align says; where the two disagree it reads every sample wrong, and another
// number of frames. Its other encodings (a-law, u-law, ADPCM, GSM) are its own to check.
void check_sample_layout(byte_window &file, const std::string &path, byte_order order, int64_t pos,
                         uint32_t length) {
    if (length < 16)
        return; // too short to read: libsndfile refuses it
    const unsigned char *fmt = file.at(pos + 8, std::min<uint32_t>(length, 40));
    uint32_t tag = order.u16(fmt);
    // WAVE_FORMAT_EXTENSIBLE: the encoding is the first field of the sub-format's GUID, and the
    // bits per sample are the container's, which the valid bits may fill only in part.
    if (tag == 0xFFFE && length >= 40 && order.u16(fmt + 16) >= 22)
        tag = order.u32(fmt + 24);
    if (tag != 1 && tag != 3) // PCM, IEEE float
        return;
    const uint32_t channels = order.u16(fmt + 2), align = order.u16(fmt + 12),
                   bits = order.u16(fmt + 14);
    if (align != channels * ((bits + 7) / 8))
        fail(path, "corrupt: the \"fmt \" chunk's " + std::to_string(bits) +
                       " bits per sample do not fit its block align of " + std::to_string(align) +
                       " bytes for " + std::to_string(channels) + " channels");
}

// Whether the bytes at pos are a chunk that a writer to a pipe appends after audio of unknown
// length, whole, and ending exactly at `end` (with its pad byte or without): tags (a "LIST" of
// "INFO"), cue points ("cue ") and their labels (a "LIST" of "adtl"), an ID3 tag ("id3 ").
bool is_appended_chunk(byte_window &file, byte_order order, int64_t pos, int64_t end) {
    const unsigned char *head = file.at(pos, 12);
    if (!head)
        return false;
    const std::string id(head, head + 4);
    const uint32_t length = order.u32(head + 4);
    const int64_t chunk_end = pos + 8 + int64_t(length);
    if (chunk_end != end && chunk_end + int64_t(length & 1) != end)
        return false;
    if (id == "LIST") {
        if (length < 4)
            return false;
        // After the list's type, its items: chunks too, which fill it exactly.
        for (int64_t item = pos + 12; item < chunk_end;) {
            const unsigned char *item_head = item + 8 <= chunk_end ? file.at(item, 8) : nullptr;
            if (!item_head || !is_chunk_id(item_head) ||
                order.u32(item_head + 4) > uint64_t(chunk_end - item - 8))
                return false;
            const uint32_t n = order.u32(item_head + 4);
            item += 8 + int64_t(n) + int64_t(n & 1);
        }
        return true;
    }
    if (id == "cue ") { // a count of points, 24 bytes each
        const unsigned char *count = file.at(pos + 8, 4);
        return count && uint64_t(order.u32(count)) * 24 + 4 == length;
    }
    if (id == "id3 " || id == "ID3 ") {
        const unsigned char *tag = file.at(pos + 8, 10);
        if (!tag || std::memcmp(tag, "ID3", 3) != 0)
            return false;
        const uint32_t tag_size = uint32_t(tag[6] & 127) << 21 | uint32_t(tag[7] & 127) << 14 |
                                  uint32_t(tag[8] & 127) << 7 | uint32_t(tag[9] & 127);
        return tag_size + 10 <= length;
    }
    return false;
}

// Where the audio of a data chunk of unknown length, from `data` to the end of the file, ends:
// before the chunks that a writer to a pipe appended after it, if any. Such a writer appends its
// tags, a few hundred bytes, so only chunks that begin in the file's last MiB are looked for.
int64_t appended_chunks_start(byte_window &file, byte_order order, int64_t data) {
    const int64_t lowest = std::max(data, file.size() - (int64_t(1) << 20));
    int64_t start = file.size();
    std::vector<unsigned char> block; // the file's bytes from block_at, a copy for the search
    int64_t block_at = file.size();
    for (int64_t pos = file.size() - 8; pos >= lowest; --pos) {
        if (pos < block_at) {
            block_at = std::max(lowest, pos + 8 - int64_t(byte_window::capacity));
            const unsigned char *bytes = file.at(block_at, size_t(pos + 8 - block_at));
            if (!bytes) // the file got shorter while it was read, which reading it will tell
                return file.size();
            block.assign(bytes, bytes + (pos + 8 - block_at));
        }
        const unsigned char *id = &block[size_t(pos - block_at)];
        const bool known = std::memcmp(id, "LIST", 4) == 0 || std::memcmp(id, "cue ", 4) == 0 ||
                           std::memcmp(id, "id3 ", 4) == 0 || std::memcmp(id, "ID3 ", 4) == 0;
        if (known && is_appended_chunk(file, order, pos, start))
            start = pos;
    }
    return start;
}

// Whether the 12 bytes at `head` open a WAV file: "RIFF", "RIFX" or "RF64", a size, "WAVE".
bool is_wav_header(const unsigned char *head) {
    return std::memcmp(head + 8, "WAVE", 4) == 0 &&
           (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RIFX", 4) == 0 ||
            std::memcmp(head, "RF64", 4) == 0);
}

// Whether another WAV file begins at pos: files joined end to end, of which libsndfile would
// decode the first alone.
bool wav_begins_at(byte_window &file, int64_t pos) {
    const unsigned char *head = file.at(pos, 12);
    return head && is_wav_header(head);
}

[[noreturn]] void fail_joined(const std::string &path, int64_t pos) {
    fail(path, "unsupported: WAV files joined end to end: another begins at byte " +
                   std::to_string(pos) + ", and only the first would be decoded");
}

// What following whole chunks from a place towards an end found.
struct chunk_search {
    bool reached = false;   // some reading of the chunks got there
    int64_t stuck_at = -1;  // unless it did: the furthest place where no reading went on
    int64_t joined_at = -1; // the first place looked at where another WAV file begins, or -1
};

// Follows whole chunks, one after another from `pos`, towards `end`: exactly to it, or with
// `or_past` also past it or up to zero bytes that run to it. After a chunk of odd size (`odd`: the
// one before pos) the next begins after the pad byte, or where the writer left that out
// (GStreamer, after its data) right after the chunk; both places are tried, since the last byte of
// a size can pass for a name's first, and the chunk at the other place for a chunk of another size.
// Each place is looked at once, in order, so the last place where no reading went on is the
// furthest.
chunk_search search_chunks(byte_window &file, byte_order order, int64_t pos, bool odd, int64_t end,
                           bool or_past) {
    const int64_t size = file.size();
    std::set<int64_t> places = {pos}; // where a chunk may begin
    if (odd)
        places.insert(pos - 1);
    int64_t zeros = -1; // where the zeros before `end` begin, once asked for
    chunk_search found;
    for (; !places.empty(); places.erase(places.begin())) {
        const int64_t at = *places.begin();
        if (at == end || (or_past && at > end)) {
            found.reached = true;
            return found;
        }
        if (at > end)
            return found;
        if (found.joined_at < 0 && wav_begins_at(file, at))
            found.joined_at = at;
        const unsigned char *head = file.at(at, 8);
        if (head && is_chunk_id(head) && order.u32(head + 4) <= uint64_t(size - at - 8)) {
            const uint32_t length = order.u32(head + 4);
            places.insert(at + 8 + int64_t(length) + int64_t(length & 1));
            if (length & 1)
                places.insert(at + 8 + int64_t(length));
            continue;
        }
        if (or_past) {
            if (zeros < 0)
                zeros = zeros_before(file, pos, end);
            if (at >= zeros) {
                found.reached = true;
                return found;
            }
        }
        found.stuck_at = at;
    }
    return found;
}

// After the data chunk come whole chunks (tags, cue points, ...), each followed by its pad byte
// if its size is odd, and at most zero bytes after the last; GStreamer leaves out the pad byte
// after data of odd size. Anything else means that the data chunk's size is wrong, the data read
// short or with other bytes in it. A file passes where any reading of the pad bytes parses; where
// none does, the place told is the furthest that one reached.
void check_after_data(byte_window &file, const std::string &path, byte_order order, int64_t pos,
                      bool odd, int64_t limit) {
    const chunk_search found = search_chunks(file, order, pos, odd, limit, true);
    if (found.joined_at >= 0)
        fail_joined(path, found.joined_at);
    if (found.reached)
        return;
    const unsigned char *head = file.at(found.stuck_at, 8);
    if (head && is_chunk_id(head)) // a chunk, but one that runs past the end of the file
        fail_past_end(path, head, found.stuck_at, order.u32(head + 4), file.size());
    fail(path, "corrupt: byte " + std::to_string(found.stuck_at) +
                   ", after the data chunk, begins neither a chunk nor padding");
}

// Where the header of another WAV file lies in data of unknown length, from `from` to `end`, or
// -1. Files written through a pipe and joined end to end look like one whose data runs on to the
// end: the header of the second would be played as audio, and its own header's sizes are no
// help. The name "WAVE" is searched for, then the file type 8 bytes before it: audio holds such
// 8 bytes by chance about once in 2^62 bytes.
int64_t wav_header_inside(byte_window &file, int64_t from, int64_t end) {
    const int64_t overlap = 11; // a 12-byte header that two reads share
    // A hole in a sparse file reads as zeros, and no header begins with one: it is stepped over.
    for (int64_t at = file.data_from(from); end - at >= 12; at = file.data_from(at)) {
        const size_t n = size_t(std::min<int64_t>(end - at, byte_window::capacity));
        const unsigned char *bytes = file.at(at, n);
        if (!bytes) // the file got shorter while it was read, which reading it will tell
            return -1;
        for (const unsigned char *name = bytes + 8; name + 4 <= bytes + n; ++name) {
            name = static_cast<const unsigned char *>(
                memmem(name, size_t(bytes + n - name), "WAVE", 4));
            if (!name)
                break;
            if (is_wav_header(name - 8))
                return at + (name - 8 - bytes);
        }
        if (at + int64_t(n) >= end)
            break;
        at += int64_t(n) - overlap;
    }
    return -1;
}

// How much of the file a data chunk holds.
enum class data_extent {
    as_stated,   // its size is real
    to_the_end,  // its size was not known to the writer: it runs to the end of the file
    cut_short,   // as stated, but the file ends before the RIFF size that was filled in
};

// A RIFF size this large that ends past the end of the file is a placeholder too: a writer's
// data size placeholder with the header added (0x7FFFF024 from sox, 0x80000023 from lame) or
// 0xFFFFFFFF. A file of over 2 GiB cut short has one as well, and cannot be told from it.
constexpr uint64_t riff_size_placeholders = 0x7FFF0000;
// How far past the end of the file a RIFF size that was filled in may end: some writers count
// the 8 bytes of the RIFF header in it.
constexpr uint64_t riff_size_slip = 8;

// Data sizes that a writer to a pipe leaves: 0, or within 64 KiB under 2 or 4 GiB (0x7FFFF000
// from sox, 0x7FFFFFFF from lame, these less the header's length from others, 0x7FFF0000 from
// GStreamer, 0xFFFFFFFF from ffmpeg). RF64 writers leave 0 in "ds64".
bool is_data_size_placeholder(uint64_t length, bool rf64) {
    return length == 0 || (!rf64 && (length >> 16 == 0x7FFF || length >> 16 == 0xFFFF));
}

// Whether the data chunk from `start` holds as many bytes as its size (`length`) states, or runs to
// the end of the file, from what its RIFF size (ending at `riff_end`) shows of the writer. A RIFF
// size that ends where the file does, or a byte before (a pad byte left out), or exactly at the end
// of a whole chunk after the data chunk (with its pad byte or without; bytes appended after it,
// such as an ID3v1 tag, are not the writer's), or past the end of the file but short of the
// placeholders, was filled in by a writer that could go back: the data size then stands, 0 too,
// and a file shorter than the RIFF size is cut short, beyond the slip that writers make. Otherwise
// the RIFF size is a placeholder, or stops at the header (also a placeholder, beside a data size
// that the file does not hold), and the data runs to the end where its own size is a placeholder
// too.
data_extent data_extent_of(byte_window &file, byte_order order, bool rf64, uint64_t riff_end,
                           int64_t start, uint64_t length) {
    const uint64_t size = uint64_t(file.size()), follow = size - uint64_t(start);
    // Past the data, inside the file: a writer to a pipe states a RIFF size that holds its data
    // placeholder exactly, which a file of over 2 GiB holds, so the end of the data chunk itself
    // does not count.
    const auto ends_at_chunk_after_data = [&] {
        if (length >= follow) // no chunk follows data that runs to the end of the file
            return false;
        const uint64_t pad = length & 1, after = uint64_t(start) + length + pad;
        return riff_end > after &&
               search_chunks(file, order, int64_t(after), pad, int64_t(riff_end), false).reached;
    };
    const bool riff_size_filled_in =
        riff_end == size || riff_end + 1 == size ||
        (riff_end > size ? riff_end - 8 < riff_size_placeholders : ends_at_chunk_after_data());
    const bool riff_size_at_header = riff_end <= uint64_t(start);

    if (riff_size_filled_in)
        return riff_end > size + riff_size_slip ? data_extent::cut_short : data_extent::as_stated;
    if (is_data_size_placeholder(length, rf64) || (riff_size_at_header && !rf64 && length > follow))
        return data_extent::to_the_end;
    return data_extent::as_stated;
}

} // namespace

// A writer that cannot go back to fill in the sizes (one writing to a pipe) leaves placeholders
// for them, and the data then runs to the end of the file; which sizes were filled in is told
// by data_extent_of. Such data is searched for the header of another file joined to it.
//
// RF64 keeps the real sizes in its "ds64" chunk, and libsndfile reads the data size there
// whatever the data chunk's own 32-bit field holds (0xFFFFFFFF as written, but also 0 or a stale
// small value), so the check does too. A writer to a pipe leaves every size there 0.
wav_unsized_data check_wav_chunks(const std::string &path) {
    byte_window file(path);
    const unsigned char *head = file.at(0, 12);
    if (!head || !is_wav_header(head))
        return {};
    const bool big_endian = std::memcmp(head, "RIFX", 4) == 0;
    const bool rf64 = std::memcmp(head, "RF64", 4) == 0;
    const byte_order order{big_endian};
    const uint32_t riff_size = order.u32(head + 4);

    const int64_t size = file.size();
    bool have_fmt = false;
    int64_t ds64_at = -1;
    uint64_t ds64_riff_size = 0, ds64_data_size = 0;
    for (int64_t pos = 12; pos < size;) {
        const unsigned char *chunk = file.at(pos, 8);
        if (!chunk)
            fail(path, "truncated: the file ends inside the header of the chunk at byte " +
                           std::to_string(pos));
        const uint32_t field = order.u32(chunk + 4);
        // The name, kept: reading the chunk's contents may move the window that `chunk` is in.
        const std::string id(chunk, chunk + 4);
        if (id != "data") {
            // libsndfile can loop for ever on a chunk that claims more than the file holds.
            if (field > uint64_t(size - pos - 8))
                fail_past_end(path, chunk, pos, field, size);
            if (id == "fmt ") {
                check_sample_layout(file, path, order, pos, field);
                have_fmt = true;
            }
            if (rf64 && id == "ds64") {
                if (field < 24)
                    fail(path, "truncated or corrupt RF64 \"ds64\" chunk");
                const unsigned char *sizes = file.at(pos + 8, 24); // RIFF, data and frame counts
                ds64_riff_size = le64(sizes);
                ds64_data_size = le64(sizes + 8);
                ds64_at = pos;
            }
            pos += 8 + int64_t(field) + int64_t(field & 1);
            continue;
        }

        if (!have_fmt)
            fail(path, "corrupt: no \"fmt \" chunk before the data chunk");
        if (rf64 && ds64_at < 0)
            fail(path, "corrupt: an RF64 file without a \"ds64\" chunk before its data");
        const uint64_t length = rf64 ? ds64_data_size : field;
        // RF64 states its RIFF size in "ds64" (capped so that sums with it cannot overflow).
        const uint64_t riff_end =
            8 + (rf64 && riff_size == 0xFFFFFFFFu ? std::min(ds64_riff_size, uint64_t(1) << 62)
                                                  : riff_size);
        const uint64_t start = uint64_t(pos + 8), follow = uint64_t(size) - start;
        const data_extent extent = data_extent_of(file, order, rf64, riff_end, pos + 8, length);
        if (extent == data_extent::to_the_end) {
            const uint64_t data_size =
                uint64_t(appended_chunks_start(file, order, int64_t(start))) - start;
            if (!rf64 && data_size > 0xFFFFFFFFu)
                fail(path, "unsupported: the data chunk states no size and the " +
                               std::to_string(data_size) + " bytes after it are more than a "
                               "WAV file can hold (4 GiB)");
            const int64_t joined =
                wav_header_inside(file, int64_t(start), int64_t(start + data_size));
            if (joined >= 0)
                fail_joined(path, joined);
            if (rf64)
                return {ds64_at + 16, data_size, 8, false};
            return {pos + 4, data_size, 4, big_endian};
        }
        if (length > follow)
            fail(path, std::string("truncated: the ") + (rf64 ? "\"ds64\"" : "data") +
                           " chunk declares " + std::to_string(length) +
                           " bytes of data but only " + std::to_string(follow) + " follow");
        if (extent == data_extent::cut_short)
            fail(path, "truncated: the RIFF header declares a file of " +
                           std::to_string(riff_end) + " bytes but only " + std::to_string(size) +
                           " are there");
        // The RIFF size bounds what belongs to the file where it is real: past the data, within
        // the file. Writers leave other bytes after it.
        const uint64_t data_end = start + length;
        const uint64_t limit =
            riff_end >= data_end && riff_end < uint64_t(size) ? riff_end : uint64_t(size);
        check_after_data(file, path, order, int64_t(data_end + (length & 1)), length & 1,
                         int64_t(limit));
        for (const uint64_t next : {limit, limit + 1}) // after a pad byte the RIFF size left out
            if (limit < uint64_t(size) && wav_begins_at(file, int64_t(next)))
                fail_joined(path, int64_t(next));
        return {};
    }
    fail(path, "truncated or corrupt: the file ends without a \"data\" chunk");
}

} // namespace korvelaudio
