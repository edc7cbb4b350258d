#include "model/model_load.hpp"

#include "model/fp16.hpp"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <iostream>
#include <memory>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the model file is little-endian and its values are read as host 16-bit words"
#endif

namespace korvelcore {

void my_fprintf(const FILE *stream, const char *format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    if (vsnprintf(buffer, sizeof buffer, format, args) < 0)
        buffer[0] = '\0';
    va_end(args);
    if (stream == stderr)
        std::cerr << buffer;
    else
        std::cout << buffer;
}

namespace {

// A name read from the model file may hold any bytes, and a damaged name length makes payload
// bytes the "name". Control bytes would act on the terminal (escape sequences, carriage returns),
// and so would bytes above 0x7f (C1 controls, in UTF-8 or alone, and broken sequences); tensor
// names are ASCII. Both are shown as \xNN, and only the first 80 bytes are shown, followed by an
// ellipsis.
std::string printable_name(const std::string &name) {
    constexpr size_t shown = 80;
    std::string text;
    for (size_t i = 0; i < name.size() && i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c >= 0x7f) {
            const char *hex = "0123456789abcdef";
            text += "\\x";
            text += hex[c >> 4];
            text += hex[c & 15];
        } else {
            text += char(c);
        }
    }
    if (name.size() > shown)
        text += "\xe2\x80\xa6"; // U+2026 in UTF-8
    return text;
}

// The body of the five readers. `extents` are the target's, outermost first; `data` its
// column-major storage. Row-major position ((i0 e1 + i1) e2 + i2) e3 + i3 of the record
// becomes element (i0, i1, i2, i3): same index order, other storage order. `non_finite` tells
// whether a loaded value is an infinity or a NaN.
size_t load_single(FILE *file, const char *reader, const char *what, const std::string &name,
                   float *data, const std::vector<long long> &extents, const int *dims, int count,
                   bool &non_finite) {
    const int rank = int(extents.size());
    long long e[4] = {1, 1, 1, 1};
    long long size = 1;
    bool fits = true;
    for (int r = 0; r < rank; ++r) {
        e[r] = extents[r];
        size *= e[r];
        // A record with the right count but other leading dims would be placed outside the
        // target, so it is refused like any other misfit.
        fits = fits && dims[r] == e[r];
    }
    fits = fits && count == size;
    if (!fits) {
        my_fprintf(stderr, "%s: %s '%s' has wrong size in model file\n", reader, what,
                   printable_name(name).c_str());
        switch (rank) {
        case 1:
            my_fprintf(stderr, "%s: model file shape: [%d], korvel.core shape: [%d]\n", reader,
                       dims[0], int(e[0]));
            break;
        case 2:
            my_fprintf(stderr, "%s: model file shape: [%d, %d], korvel.core shape: [%d, %d]\n",
                       reader, dims[0], dims[1], int(e[0]), int(e[1]));
            break;
        case 3:
            my_fprintf(stderr,
                       "%s: model file shape: [%d, %d, %d], korvel.core shape: [%d, %d, %d]\n",
                       reader, dims[0], dims[1], dims[2], int(e[0]), int(e[1]), int(e[2]));
            break;
        default:
            my_fprintf(stderr,
                       "%s: model file shape: [%d, %d, %d, %d], korvel.core shape: "
                       "[%d, %d, %d, %d]\n",
                       reader, dims[0], dims[1], dims[2], dims[3], int(e[0]), int(e[1]),
                       int(e[2]), int(e[3]));
            break;
        }
        return 0;
    }

    std::vector<uint16_t> raw(static_cast<size_t>(size));
    if (std::fread(raw.data(), sizeof(uint16_t), raw.size(), file) != raw.size()) {
        // Leave the target as it was rather than half filled.
        my_fprintf(stderr, "%s: %s '%s' is cut short by the end of the model file\n", reader, what,
                   printable_name(name).c_str());
        return 0;
    }

    // Exponent bits all ones: an infinity or a NaN, which makes every output of the network NaN.
    // Checked here, on the values just read, in a loop without early exit that vectorises.
    uint32_t specials = 0;
    for (const uint16_t h : raw)
        specials |= uint32_t((h & 0x7c00u) == 0x7c00u);
    non_finite = specials != 0;

    // Blocks of 16 leading indices: each block's source rows are read as 16 sequential streams
    // and every store fills one contiguous run of the target, so neither side jumps across
    // memory value by value.
    constexpr long long block = 16;
    const long long inner = e[1] * e[2] * e[3]; // length of a source row
    const long long s1 = e[0], s2 = e[0] * e[1], s3 = e[0] * e[1] * e[2];
    for (long long b0 = 0; b0 < e[0]; b0 += block) {
        const long long rows = std::min(block, e[0] - b0);
        const uint16_t *src = raw.data() + b0 * inner;
        for (long long i1 = 0; i1 < e[1]; ++i1)
            for (long long i2 = 0; i2 < e[2]; ++i2)
                for (long long i3 = 0; i3 < e[3]; ++i3) {
                    float *dst = data + b0 + i1 * s1 + i2 * s2 + i3 * s3;
                    for (long long r = 0; r < rows; ++r)
                        dst[r] = half_to_float(src[r * inner]);
                    ++src;
                }
    }
    return size_t(2 * size);
}

struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

bool read_i32(FILE *f, int32_t &v) {
    unsigned char b[4];
    if (std::fread(b, 1, 4, f) != 4)
        return false;
    v = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    return true;
}

// One record up to its name: ndim, name_len, min(ndim, 5) dims, name.
struct record_header {
    int32_t ndim = 0;
    int32_t name_len = 0;
    int dims[4] = {1, 1, 1, 1}; // a fifth dim counts but is not kept
    int count = 1;              // product of the dims read, in 32-bit arithmetic
    std::string name;
};

enum class record_status { ok, end_of_file, truncated, bad_name_length };

// Every length is checked against what is left of the file before anything is read or
// allocated, so a damaged header can neither throw nor allocate more than the file holds.
record_status read_record_header(FILE *f, long long file_size, record_header &r) {
    long long remaining = file_size - std::ftell(f);
    if (remaining <= 0)
        return record_status::end_of_file; // the file ends exactly after a payload
    if (remaining < 8 || !read_i32(f, r.ndim) || !read_i32(f, r.name_len))
        return record_status::truncated;
    remaining -= 8;
    const int words = r.ndim >= 1 ? std::min(r.ndim, 5) : 0;
    if (4LL * words > remaining)
        return record_status::truncated;
    uint32_t count = 1; // the format's count wraps like 32-bit signed arithmetic
    for (int w = 0; w < words; ++w) {
        int32_t d;
        if (!read_i32(f, d))
            return record_status::truncated;
        if (w < 4)
            r.dims[w] = d;
        count *= uint32_t(d);
    }
    r.count = int32_t(count);
    remaining -= 4LL * words;
    if (r.name_len < 0)
        return record_status::bad_name_length;
    if (r.name_len > remaining)
        return record_status::truncated;
    r.name.resize(size_t(r.name_len));
    if (r.name_len > 0 && std::fread(&r.name[0], 1, r.name.size(), f) != r.name.size())
        return record_status::truncated;
    return record_status::ok;
}

// Each reader's name and the word its messages use for the target, by target type.
struct reader_name {
    const char *function;
    const char *what;
};
reader_name reader_of(const Tensor<float, 1> &) { return {"load_single_tensor1d", "tensor"}; }
reader_name reader_of(const Tensor<float, 3> &) { return {"load_single_tensor3d", "tensor"}; }
reader_name reader_of(const Tensor<float, 4> &) { return {"load_single_tensor4d", "tensor"}; }
reader_name reader_of(const VectorXf &) { return {"load_single_vector", "vector"}; }
reader_name reader_of(const MatrixXf &) { return {"load_single_matrix", "tensor"}; }

template <class Target>
size_t read_target(FILE *file, const std::string &name, Target &target, const int *dims, int count,
                   bool &non_finite) {
    const reader_name reader = reader_of(target);
    return load_single(file, reader.function, reader.what, name, target.data(),
                       target_extents(&target), dims, count, non_finite);
}

size_t read_into(FILE *f, const record_header &r, const tensor_target &target, bool &non_finite) {
    return std::visit(
        [&](auto *t) { return read_target(f, r.name, *t, r.dims, r.count, non_finite); }, target);
}

long long microseconds_since_epoch(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

} // namespace

// The readers give a direct caller the values as they are; the loader refuses non-finite ones.

size_t load_single_tensor1d(FILE *file, const std::string &name, Tensor<float, 1> &target,
                            int *dims, int count) {
    bool non_finite = false;
    return read_target(file, name, target, dims, count, non_finite);
}

size_t load_single_tensor3d(FILE *file, const std::string &name, Tensor<float, 3> &target,
                            int *dims, int count) {
    bool non_finite = false;
    return read_target(file, name, target, dims, count, non_finite);
}

size_t load_single_tensor4d(FILE *file, const std::string &name, Tensor<float, 4> &target,
                            int *dims, int count) {
    bool non_finite = false;
    return read_target(file, name, target, dims, count, non_finite);
}

size_t load_single_vector(FILE *file, const std::string &name, VectorXf &target, int *dims,
                          int count) {
    bool non_finite = false;
    return read_target(file, name, target, dims, count, non_finite);
}

size_t load_single_matrix(FILE *file, const std::string &name, MatrixXf &target, int *dims,
                          int count) {
    bool non_finite = false;
    return read_target(file, name, target, dims, count, non_finite);
}

bool load_model_file(const char *loader, const std::string &path,
                     const magic_handler &accept_magic) {
    my_fprintf(stderr, "%s: loading model\n", loader);
    const auto start = std::chrono::system_clock::now();
    std::cout << "Loading model_file... " << std::endl;

    file_ptr file(std::fopen(path.c_str(), "rb"));
    long long file_size = -1;
    if (file && std::fseek(file.get(), 0, SEEK_END) == 0) {
        file_size = std::ftell(file.get());
        if (std::fseek(file.get(), 0, SEEK_SET) != 0)
            file_size = -1;
    }
    // Without a size no record length could be checked; such a file is as good as unopened.
    if (!file || file_size < 0) {
        my_fprintf(stderr, "%s: failed to open %s\n", loader, path.c_str());
        return false;
    }

    std::cout << "Checking the magic of model_file" << std::endl;
    int32_t magic = 0;
    std::vector<tensor_entry> table;
    if (!read_i32(file.get(), magic) || !accept_magic(uint32_t(magic), table)) {
        std::fprintf(stderr, "%s: invalid model data (bad magic)\n", loader);
        return false;
    }

    std::cout << "Loading korvel model... " << std::endl;
    std::cout << "Loading weights from model_file" << std::endl;
    uint32_t tensors_loaded = 0;
    uint64_t bytes_loaded = 0;
    // Which table entries a record filled: a repeated record must not hide a missing one.
    std::vector<char> filled(table.size(), 0);

    for (;;) {
        const long long offset = std::ftell(file.get());
        record_header record;
        const record_status status = read_record_header(file.get(), file_size, record);
        if (status == record_status::end_of_file)
            break;
        if (status == record_status::truncated) {
            my_fprintf(stderr, "%s: failed to load the record at byte %lld: the model file ends "
                               "inside it\n",
                       loader, offset);
            return false;
        }
        if (status == record_status::bad_name_length) {
            my_fprintf(stderr, "%s: failed to load the record at byte %lld: name length %d\n",
                       loader, offset, int(record.name_len));
            return false;
        }

        size_t e = 0;
        while (e < table.size() && table[e].name != record.name)
            ++e;
        bool non_finite = false;
        const size_t loaded =
            e < table.size() ? read_into(file.get(), record, table[e].target, non_finite) : 0;
        if (loaded == 0) {
            my_fprintf(stderr, "%s: failed to load %s\n", loader,
                       printable_name(record.name).c_str());
            return false;
        }
        if (non_finite) {
            my_fprintf(stderr, "%s: tensor %s holds a NaN or infinite value in model file\n",
                       loader, printable_name(record.name).c_str());
            return false;
        }
        filled[e] = 1;
        ++tensors_loaded;
        bytes_loaded += loaded;
    }

    // A tensor left out would keep the uninitialised values of construction and the forward
    // pass would compute with them.
    for (size_t e = 0; e < table.size(); ++e)
        if (!filled[e]) {
            my_fprintf(stderr, "%s: tensor %s missing from model file\n", loader,
                       printable_name(table[e].name).c_str());
            return false;
        }

    file.reset();
    const auto end = std::chrono::system_clock::now();
    const float seconds =
        float(microseconds_since_epoch(end) - microseconds_since_epoch(start)) * 1e-6f;
    const double megabytes = double(bytes_loaded) / 1024 / 1024;
    my_fprintf(stdout, "Loaded model (%u tensors, %6.2f MB) in %f s\n", tensors_loaded, megabytes,
               double(seconds));
    return true;
}

bool load_korvel_model(const std::string &path, korvel_model *model) {
    return load_model_file("load_korvel_model", path,
                           [model](uint32_t magic, std::vector<tensor_entry> &table) {
                               if (magic == korvel_magic_6s)
                                   std::cout << "Model magic is Korvel 6-source" << std::endl;
                               else if (magic == korvel_magic_4s)
                                   std::cout << "Model magic is Korvel 4-source" << std::endl;
                               else
                                   return false;
                               prepare_korvel_model(*model, magic == korvel_magic_4s);
                               table = korvel_tensor_table(*model);
                               return true;
                           });
}

} // namespace korvelcore
