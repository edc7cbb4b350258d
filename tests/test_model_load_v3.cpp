/*
 * Tests the third-generation model loader. The tests check its tensor table, load a full generated
 * file and compare values against the test's own parse of that file, and confirm that wrong
 * magics, misplaced or mis-shaped records, and damaged or incomplete files fail with exact
 * messages. write_file builds small files record by record, with optional raw bytes appended.
 * read_some reads the same record layout independently, so loaded values can be checked against
 * the file's own bytes. load runs the loader with its printed output and error stream captured
 * next to the result.
 */
#include "model/fp16.hpp"
#include "model/model_load.hpp"
#include "model/model_load_v3.hpp"
#include "model/model_maker.hpp"
#include "model/tensor_table.hpp"
#include "tests/model_file_builder.hpp"
#include "tests/temp_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using korvelcore_v3::korvel_v3_model;
using namespace korvelcore;
using temp_files::temp_file;
using temp_files::temp_path;

namespace {

using load_result = temp_files::call_output;

// Standard output and standard error are captured around the call, so tests can compare r.out and
// r.err exactly along with r.ok.
load_result load(const std::string &path, korvel_v3_model &model) {
    return temp_files::captured_call([&] { return korvelcore_v3::load_korvel_v3_model(path, &model); });
}

// magic + records of the values i % 1000, then `tail`.
void write_file(const std::string &path, uint32_t magic,
                const std::vector<std::pair<std::string, std::vector<int>>> &records,
                const file_builder &tail = {}) {
    file_builder b;
    b.u32(magic);
    for (const auto &r : records) {
        // The value count is the product of the dimensions; an empty dimension list would still
        // give one value.
        long long n = 1;
        for (int d : r.second)
            n *= d;
        std::vector<float> values(static_cast<size_t>(n));
        for (long long i = 0; i < n; ++i)
            values[size_t(i)] = float(i % 1000);
        b.record(r.first, r.second, values);
    }
    // The tail goes after all records, so a test can follow the magic with hand-made damaged bytes
    // when records is empty.
    b.bytes.insert(b.bytes.end(), tail.bytes.begin(), tail.bytes.end());
    b.save(path);
}

// The records of the given names, read by the test itself (payloads of others are skipped).
std::map<std::string, std::vector<float>> read_some(const std::string &path,
                                                    const std::set<std::string> &names) {
    std::map<std::string, std::vector<float>> found;
    FILE *f = std::fopen(path.c_str(), "rb");
    // Reads a little-endian 32-bit integer, or returns -1 on a short read so that reaching the end
    // of the file stops the loop below.
    auto i32 = [f] {
        unsigned char b[4] = {0, 0, 0, 0};
        if (std::fread(b, 1, 4, f) != 4)
            return -1;
        return int(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    };
    // Skips the magic.
    i32();
    for (;;) {
        // Each record header holds the dimension count, then the name length, then each dimension,
        // then the name and its payload; the declarators run in order, so nd is read before nl.
        const int nd = i32(), nl = i32();
        if (nd < 0)
            break;
        long long n = 1;
        for (int k = 0; k < nd; ++k)
            n *= i32();
        std::string name(size_t(nl), '\0');
        if (std::fread(&name[0], 1, name.size(), f) != name.size())
            break;
        if (names.count(name)) {
            // The payload is n 16-bit halves, widened with half_to_float before being compared
            // with the model's floats.
            std::vector<uint16_t> raw(static_cast<size_t>(n));
            if (std::fread(raw.data(), 2, raw.size(), f) != raw.size())
                break;
            std::vector<float> v;
            for (uint16_t h : raw)
                v.push_back(half_to_float(h));
            found[name] = v;
        } else {
            // Other records are skipped at two bytes per value without being read.
            std::fseek(f, long(2 * n), SEEK_CUR);
        }
    }
    std::fclose(f);
    return found;
}

// Every load attempt prints this opening line to the error stream, so each expected error starts
// with it.
const std::string opening_err = "load_korvel_v3_model: loading model\n";
const std::string lines_until_weights =
    "Loading model_file... \nChecking the magic of model_file\nModel magic is Korvel V3 PRX\n"
    "Loading korvel model... \nLoading weights from model_file\n";

} // namespace

// The table must give each tensor its own name and its own destination, and its sizes must add up
// to the payload of a complete file.
TEST(V3TensorTable, DistinctNamesAndTargetsWithThePayloadOfACompleteFile) {
    auto m = std::make_unique<korvel_v3_model>();
    const auto table = korvel_v3_tensor_table(*m);
    std::set<std::string> names;
    std::set<const void *> targets;
    long long floats = 0;
    for (const tensor_entry &e : table) {
        names.insert(e.name);
        // The variant holds pointers of different types; converting each to const void * lets all
        // destinations be counted in one set.
        targets.insert(std::visit([](auto *p) { return static_cast<const void *>(p); }, e.target));
        floats += target_size(e.target);
    }
    EXPECT_EQ(table.size(), 395u);
    EXPECT_EQ(names.size(), 395u);
    EXPECT_EQ(targets.size(), 395u);
    // Two bytes per half: 83637832 values take 167275664 bytes.
    EXPECT_EQ(2 * floats, 167275664LL);
    auto find = [&](const std::string &n) {
        return std::find_if(table.begin(), table.end(), [&](const tensor_entry &e) { return e.name == n; });
    };
    const auto it = find("encoder.5.dconv.layers.1.3.lstm.bias_hh_l1_reverse");
    ASSERT_NE(it, table.end());
    EXPECT_TRUE(it->target == tensor_target(&m->encoder_4_5_dconv_lstm_bias_hh[1][1][1][1]));
    EXPECT_EQ(record_dims(*it), (std::vector<int>{1536})); // a bias travels as a one-dim record
    const auto dc = find("tencoder.3.dconv.layers.1.0.weight");
    ASSERT_NE(dc, table.end());
    EXPECT_TRUE(dc->target == tensor_target(&m->dconv_conv1_weight[1][3][1]));
    // Decoder 0 has no dconv entries, so a record of that name has nowhere to go (see the first
    // case of RecordsThatDoNotBelongFail).
    EXPECT_EQ(find("decoder.0.dconv.layers.0.0.weight"), table.end());
}

TEST(V3Loader, CompleteFile) {
    temp_file f("full");
    ASSERT_TRUE(make_korvel_v3_model_file(f.path, 11));
    auto m = std::make_unique<korvel_v3_model>();
    const load_result r = load(f.path, *m);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err, opening_err);
    // The size is in binary megabytes: 167275664 / 1048576 = 159.53.
    const std::string head = lines_until_weights + "Loaded model (395 tensors, 159.53 MB) in ";
    EXPECT_EQ(r.out.substr(0, head.size()), head);

    const auto recs = read_some(f.path, {"encoder.4.conv.weight", "encoder.5.conv.weight",
                                         "encoder.4.dconv.layers.0.3.lstm.bias_ih_l0",
                                         "encoder.5.dconv.layers.1.3.lstm.weight_ih_l1_reverse",
                                         "decoder.1.rewrite.weight", "tdecoder.4.conv_tr.weight"});
    ASSERT_EQ(recs.size(), 6u);
    const auto &e4 = recs.at("encoder.4.conv.weight"); // (768, 384, 8, 1)
    // The trailing dimension of 1 drops out of the row-major index: (5 * 384 + 6) * 8 + 7 = 15415.
    EXPECT_EQ(m->encoder_4_conv_weight(5, 6, 7, 0), e4[(5 * 384 + 6) * 8 + 7]);
    const auto &e5 = recs.at("encoder.5.conv.weight"); // (1536, 768, 4)
    // The last element shows the whole payload was read, not just its start.
    EXPECT_EQ(m->encoder_5_conv_weight(1535, 767, 3), e5.back());
    EXPECT_EQ(m->encoder_5_conv_weight(1, 2, 3), e5[(1 * 768 + 2) * 4 + 3]);
    const auto &b = recs.at("encoder.4.dconv.layers.0.3.lstm.bias_ih_l0"); // (768) into (768, 1)
    // A one-dimensional bias of 768 values fills a 768 by 1 matrix, so element 700 sits in row
    // 700, column 0.
    EXPECT_EQ(m->encoder_4_5_dconv_lstm_bias_ih[0][0][0][0](700, 0), b[700]);
    const auto &w = recs.at("encoder.5.dconv.layers.1.3.lstm.weight_ih_l1_reverse"); // (1536, 768)
    // Row-major: 1000 * 768 + 700 = 768700.
    EXPECT_EQ(m->encoder_4_5_dconv_lstm_weight_ih[1][1][1][1](1000, 700), w[1000 * 768 + 700]);
    const auto &d1 = recs.at("decoder.1.rewrite.weight"); // (1536, 768, 3, 3)
    EXPECT_EQ(m->decoder_1_rewrite_weight(2, 3, 1, 2), d1[((2 * 768 + 3) * 3 + 1) * 3 + 2]);
    const auto &t4 = recs.at("tdecoder.4.conv_tr.weight"); // (48, 8, 8)
    // tdecoder.4 is stored at index 3 of the tdecoder_conv_tr_weight array.
    EXPECT_EQ(m->tdecoder_conv_tr_weight[3](47, 7, 7), t4.back());
}

TEST(V3Loader, OtherMagicsAreRefused) {
    // The check covers the other two generations' magics and zero; output stops right after the
    // magic check.
    for (uint32_t magic : {korvel_magic_4s, korvel_magic_6s, 0u}) {
        temp_file f("magic");
        write_file(f.path, magic, {{"encoder.0.conv.bias", {48}}});
        auto m = std::make_unique<korvel_v3_model>();
        const load_result r = load(f.path, *m);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, opening_err + "load_korvel_v3_model: invalid model data (bad magic)\n");
        EXPECT_EQ(r.out, "Loading model_file... \nChecking the magic of model_file\n");
    }
    // A path with no file fails at open, before any magic is read.
    auto m = std::make_unique<korvel_v3_model>();
    const std::string path = temp_path("absent");
    const load_result r = load(path, *m);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, opening_err + "load_korvel_v3_model: failed to open " + path + "\n");
}

// Names outside the table, names with control bytes, and records whose shapes differ from the
// model's all fail; in the two-record cases the first record loads and the second fails.
TEST(V3Loader, RecordsThatDoNotBelongFail) {
    struct {
        std::vector<std::pair<std::string, std::vector<int>>> records;
        std::string expected;
    } cases[] = {
        {{{"decoder.0.dconv.layers.0.0.weight", {48, 384, 3}}},
         "load_korvel_v3_model: failed to load decoder.0.dconv.layers.0.0.weight\n"},
        {{{"encoder.6.conv.bias", {1536}}}, "load_korvel_v3_model: failed to load encoder.6.conv.bias\n"},
        {{{"tdecoder.5.conv_tr.bias", {8}}}, "load_korvel_v3_model: failed to load tdecoder.5.conv_tr.bias\n"},
        // A name from the file is shown with its control bytes escaped.
        {{{"\x1b[2J\rencoder.0.conv.bias", {48}}},
         "load_korvel_v3_model: failed to load \\x1b[2J\\x0dencoder.0.conv.bias\n"},
        {{{"encoder.4.conv.weight", {768, 384, 8, 1}}, {"encoder.5.conv.weight", {768, 384, 8, 1}}},
         "load_single_tensor3d: tensor 'encoder.5.conv.weight' has wrong size in model file\n"
         "load_single_tensor3d: model file shape: [768, 384, 8], korvel.core shape: [1536, 768, 4]\n"
         "load_korvel_v3_model: failed to load encoder.5.conv.weight\n"},
        {{{"encoder.4.dconv.layers.0.3.lstm.bias_ih_l0", {768}},
          {"encoder.4.dconv.layers.0.3.lstm.weight_hh_l0", {192, 768}}},
         "load_single_matrix: tensor 'encoder.4.dconv.layers.0.3.lstm.weight_hh_l0' has wrong size in model file\n"
         "load_single_matrix: model file shape: [192, 768], korvel.core shape: [768, 192]\n"
         "load_korvel_v3_model: failed to load encoder.4.dconv.layers.0.3.lstm.weight_hh_l0\n"},
    };
    for (const auto &c : cases) {
        temp_file f("unexpected");
        write_file(f.path, korvel_magic_v3, c.records);
        auto m = std::make_unique<korvel_v3_model>();
        const load_result r = load(f.path, *m);
        EXPECT_FALSE(r.ok) << c.expected;
        EXPECT_EQ(r.err, opening_err + c.expected);
    }
}

// negative_name gives one dimension, then a name length of -1, which the loader reports at byte 4,
// just past the magic. short_payload ends one value early. An empty tail leaves only the magic, so
// the first table entry is reported missing.
TEST(V3Loader, DamagedAndIncompleteFilesFail) {
    const file_builder negative_name = file_builder().i32(1).i32(-1).i32(48);
    // 47 of its 48 values
    const file_builder short_payload =
        file_builder().header("encoder.0.conv.bias", {48}).halves(std::vector<float>(47));
    const std::pair<file_builder, std::string> cases[] = {
        {negative_name, "load_korvel_v3_model: failed to load the record at byte 4: name length -1\n"},
        {short_payload, "load_single_tensor1d: tensor 'encoder.0.conv.bias' is cut short by the end of the model file\n"
                        "load_korvel_v3_model: failed to load encoder.0.conv.bias\n"},
        {{}, "load_korvel_v3_model: tensor encoder.0.conv.weight missing from model file\n"},
    };
    for (const auto &c : cases) {
        temp_file f("damaged");
        write_file(f.path, korvel_magic_v3, {}, c.first);
        auto m = std::make_unique<korvel_v3_model>();
        load_result r{};
        // Bad lengths must end in a failed load, not an exception.
        EXPECT_NO_THROW(r = load(f.path, *m));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, opening_err + c.second);
    }

    // A complete-looking file whose one tensor is replaced by a repeat of another.
    auto shapes = std::make_unique<korvel_v3_model>();
    auto table = korvel_v3_tensor_table(*shapes);
    const auto gone = std::find_if(table.begin(), table.end(), [](const tensor_entry &e) {
        return e.name == "encoder.5.dconv.layers.0.4.query_decay.bias";
    });
    ASSERT_NE(gone, table.end());
    table.erase(gone);
    // Repeating the last entry keeps the record count at 395, so a missing name must be found by
    // name rather than by count.
    table.push_back(table.back());
    temp_file f("missing");
    ASSERT_TRUE(write_random_model_file(f.path, korvel_magic_v3, table, 1));
    auto m = std::make_unique<korvel_v3_model>();
    const load_result r = load(f.path, *m);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, opening_err +
                         "load_korvel_v3_model: tensor encoder.5.dconv.layers.0.4.query_decay.bias missing from model file\n");
}

// The four- and six-source loader rejects the v3 magic with its own opening line.
TEST(V3Loader, FourSourceLoaderRefusesAThirdGenerationFile) {
    temp_file f("v3_in_4s");
    write_file(f.path, korvel_magic_v3, {{"encoder.0.conv.bias", {48}}});
    korvel_model m;
    const load_result r = temp_files::captured_call([&] { return load_korvel_model(f.path, &m); });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err,
              "load_korvel_model: loading model\nload_korvel_model: invalid model data (bad magic)\n");
}
