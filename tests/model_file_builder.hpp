/*
 * Assembles a model file in memory through chained appenders and writes it out unchanged, so tests
 * can produce well-formed or deliberately broken files. Integers go in little-endian and values as
 * half-precision floats, low byte first. A record is a header (dimension count, name length, each
 * dimension, then the name's bytes) followed by its values. Nothing checks that the value count
 * matches the dimensions.
 */
#ifndef KORVEL_TESTS_MODEL_FILE_BUILDER_HPP
#define KORVEL_TESTS_MODEL_FILE_BUILDER_HPP

#include "model/fp16.hpp"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// Builds model files byte by byte, including damaged ones.
struct file_builder {
    std::vector<unsigned char> bytes;

    // Least significant byte first: 0x01020304 is appended as 04 03 02 01.
    file_builder &u32(uint32_t v) {
        for (int b = 0; b < 4; ++b)
            bytes.push_back((unsigned char)(v >> (8 * b)));
        return *this;
    }
    file_builder &i32(int32_t v) { return u32(uint32_t(v)); }
    file_builder &text(const std::string &s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    file_builder &halves(const std::vector<float> &values) {
        for (float v : values) {
            const uint16_t h = korvelcore::float_to_half(v);
            bytes.push_back((unsigned char)(h & 0xff));
            bytes.push_back((unsigned char)(h >> 8));
        }
        return *this;
    }
    file_builder &header(const std::string &name, const std::vector<int> &dims) {
        i32(int32_t(dims.size())).i32(int32_t(name.size()));
        for (int d : dims)
            i32(d);
        return text(name);
    }
    file_builder &record(const std::string &name, const std::vector<int> &dims,
                         const std::vector<float> &values) {
        return header(name, dims).halves(values);
    }
    void save(const std::string &path) const {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
};

#endif
