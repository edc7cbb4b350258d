#include "audio/decoders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvelaudio {

byte_window::byte_window(const std::string &path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0)
        fail(path, std::strerror(errno));
    size_ = int64_t(st.st_size);
}

byte_window::~byte_window() {
    if (fd_ >= 0)
        ::close(fd_);
}

const unsigned char *byte_window::at(int64_t pos, size_t n) {
    if (pos < 0 || n > capacity || pos + int64_t(n) > size_)
        return nullptr;
    if (pos >= start_ && pos + int64_t(n) <= start_ + int64_t(bytes_.size()))
        return bytes_.data() + (pos - start_);
    bytes_.resize(capacity);
    size_t got = 0;
    while (got < capacity) {
        const ssize_t r = ::pread(fd_, bytes_.data() + got, capacity - got, off_t(pos) + off_t(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            fail(path_, std::strerror(errno));
        if (r == 0)
            break;
        got += size_t(r);
    }
    bytes_.resize(got);
    start_ = pos;
    return got >= n ? bytes_.data() : nullptr;
}

} // namespace korvelaudio
