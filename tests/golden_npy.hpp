/*
 * Finds the folder of reference outputs and loads one little-endian float32 .npy array into a
 * shape and a flat row-major vector. read_npy checks the magic and the header's dtype and order,
 * takes the dimensions from the header's shape tuple, and reads exactly their product of floats
 * after the header. Any failure throws std::runtime_error.
 */
#ifndef KORVEL_TESTS_GOLDEN_NPY_HPP
#define KORVEL_TESTS_GOLDEN_NPY_HPP

// Reader of the little-endian float32 .npy files of the reference outputs.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

struct npy_array {
    std::vector<long> shape;
    std::vector<float> values; // row-major, as stored
};

// The reference outputs sit in the shared folder beside the checkout.
inline std::string golden_dir() {
    // The folder shared/golden beside the source tree's parent is preferred; the fixed path is
    // used only when that folder does not exist.
    const std::filesystem::path beside =
        std::filesystem::path(KORVEL_SOURCE_DIR).parent_path() / "shared" / "golden";
    return std::filesystem::exists(beside) ? beside.string() : std::string("/work/shared/golden");
}

inline npy_array read_npy(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    char magic[8];
    in.read(magic, 8);
    if (!in || std::string(magic + 1, 5) != "NUMPY")
        throw std::runtime_error(path + ": not a .npy file");
    std::uint32_t header_len = 0;
    // Byte 6 is the format's major version: version 1 stores the header length in 2 bytes, later
    // versions in 4.
    if (magic[6] == 1) {
        std::uint16_t h = 0;
        in.read(reinterpret_cast<char *>(&h), 2);
        header_len = h;
    } else {
        in.read(reinterpret_cast<char *>(&header_len), 4);
    }
    std::string header(header_len, '\0');
    in.read(&header[0], header_len);
    if (header.find("'<f4'") == std::string::npos || header.find("'fortran_order': False") == std::string::npos)
        throw std::runtime_error(path + ": expected little-endian float32 in C order");
    npy_array a;
    const auto open = header.find('(', header.find("'shape'"));
    const auto close = header.find(')', open);
    std::string dims = header.substr(open + 1, close - open - 1);
    long count = 1;
    // The tuple is split on commas and only items holding a digit are kept. "(3, 2, 100)" gives
    // shape {3, 2, 100} and count 600, "(5,)" gives {5} since its empty last item is skipped, and
    // "()" gives an empty shape with count 1.
    for (std::size_t pos = 0; pos < dims.size();) {
        const auto comma = dims.find(',', pos);
        const std::string item = dims.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (item.find_first_of("0123456789") != std::string::npos) {
            a.shape.push_back(std::stol(item));
            count *= a.shape.back();
        }
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    a.values.resize(count);
    in.read(reinterpret_cast<char *>(a.values.data()), count * 4);
    if (!in)
        throw std::runtime_error(path + ": data cut short");
    return a;
}

#endif
