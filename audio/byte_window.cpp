/*
 * Reads a file through one cached window of at most capacity bytes, loaded with pread, so small
 * reads near one place touch the disk once. A pointer from at() points into that window and holds
 * only until the next at() reloads it. zeros_before walks backwards through the window to where a
 * run of trailing zero bytes starts. file_view joins spans of one file into a seekable stream. Its
 * read() catches every failure, stores it and returns what was copied; rethrow_read_error raises
 * it later.
 */
#include "audio/decoders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace korvelaudio {

byte_window::byte_window(const std::string &path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // Both a failed open and a failed fstat leave errno set, so one message covers either.
    if (fd_ < 0 || ::fstat(fd_, &st) != 0)
        fail(path, std::strerror(errno));
    size_ = int64_t(st.st_size);
}

byte_window::~byte_window() {
    if (fd_ >= 0)
        ::close(fd_);
}

const unsigned char *byte_window::at(int64_t pos, size_t n) {
    // A request larger than the window, or past the size recorded at open, gets nullptr without
    // reading.
    if (pos < 0 || n > capacity || pos + int64_t(n) > size_)
        return nullptr;
    if (pos >= start_ && pos + int64_t(n) <= start_ + int64_t(bytes_.size()))
        return bytes_.data() + (pos - start_);
    // The window loads capacity bytes from pos, not just n, so later reads just after pos come
    // from memory.
    bytes_.resize(capacity);
    size_t got = 0;
    while (got < capacity) {
        const ssize_t r = ::pread(fd_, bytes_.data() + got, capacity - got, off_t(pos) + off_t(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            fail(path_, std::strerror(errno));
        // End of file before the recorded size means the file shrank; then got < n and nullptr is
        // returned.
        if (r == 0)
            break;
        got += size_t(r);
    }
    bytes_.resize(got);
    start_ = pos;
    return got >= n ? bytes_.data() : nullptr;
}

int64_t byte_window::data_from(int64_t pos) {
    const off_t data = ::lseek(fd_, off_t(pos), SEEK_DATA);
    // ENXIO: nothing but a hole after pos. Any other failure is a filesystem that cannot tell,
    // where every byte counts as held.
    if (data < 0)
        return errno == ENXIO ? size_ : pos;
    // Keeps the answer between pos and the recorded size, even if the file grew since it was
    // opened.
    return std::clamp(int64_t(data), pos, std::max(pos, size_));
}

int64_t zeros_before(byte_window &file, int64_t from, int64_t end) {
    for (int64_t stop = end; stop > from;) {
        // For the bytes "ab\0\0" from 0 to 4, the scan passes two zeros and returns 2.
        const int64_t at = std::max(from, stop - int64_t(byte_window::capacity));
        const unsigned char *bytes = file.at(at, size_t(stop - at));
        // Bytes that cannot be read count as no zeros.
        if (!bytes)
            return end;
        for (int64_t k = stop - at; k > 0; --k)
            if (bytes[k - 1] != 0)
                return at + k;
        stop = at;
    }
    return from;
}

file_view::file_view(byte_window &file, std::vector<file_span> spans)
    : file_(file), spans_(std::move(spans)), starts_(spans_.size() + 1, 0) {
    for (size_t k = 0; k < spans_.size(); ++k)
        starts_[k + 1] = starts_[k] + spans_[k].length;
}

bool file_view::seek(int64_t offset, int whence) {
    const int64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : size();
    // Positions past the end are allowed; read() then copies nothing.
    if (from + offset < 0)
        return false;
    pos_ = from + offset;
    return true;
}

size_t file_view::read(unsigned char *out, size_t wanted) {
    size_t done = 0;
    try {
        while (done < wanted && pos_ < size() && !read_error_) {
            // The span that holds pos_: the last that starts at or before it.
            const size_t k = size_t(std::upper_bound(starts_.begin(), starts_.end(), pos_) -
                                    starts_.begin()) - 1;
            // n stops at the span's end and at the window size, so one at() call covers the piece.
            const size_t n = size_t(std::min<int64_t>(
                {int64_t(wanted - done), starts_[k + 1] - pos_, int64_t(byte_window::capacity)}));
            const unsigned char *bytes = file_.at(spans_[k].offset + (pos_ - starts_[k]), n);
            if (!bytes)
                fail(file_.path(), "truncated: the file got shorter while it was read");
            std::memcpy(out + done, bytes, n);
            done += n;
            pos_ += int64_t(n);
        }
    } catch (...) {
        read_error_ = std::current_exception();
    }
    return done;
}

void file_view::rethrow_read_error() const {
    if (read_error_)
        std::rethrow_exception(read_error_);
}

} // namespace korvelaudio
