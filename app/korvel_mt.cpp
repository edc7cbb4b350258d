// korvel_mt: separates a music recording into its sources and writes one WAV file per source.
//
//   korvel_mt <model file> <audio file> <out dir> <num threads>

#include "app/cli.hpp"
#include "app/threaded_inference.hpp"
#include "model/korvel_model.hpp"
#include "model/model_load.hpp"

#include <iostream>
#include <new>
#include <string>

namespace {

// Set before main runs, on the main thread only.
const bool denormals_flushed = (korvelcli::set_flush_denormals_to_zero(), true);

int run(const std::string &model_file, const std::string &audio_file, const std::string &out_dir,
        const std::string &thread_arg) {
    const int num_threads = korvelcli::parse_thread_count(thread_arg);

    Eigen::MatrixXf audio; // (2, N)
    if (!korvelcli::read_input(audio_file, audio))
        return 1;

    korvelcore::korvel_model model;
    const bool loaded = korvelcore::load_korvel_model(model_file, &model);
    std::cout << "korvel_model_load returned " << (loaded ? "true" : "false") << std::endl;
    if (!loaded) {
        std::cerr << "Error loading model" << std::endl;
        return 1;
    }
    // A path that is a file, or a folder that cannot be written, fails now, not after the whole
    // separation.
    korvelcli::prepare_output_dir(out_dir);
    std::cout << "Starting Korvel (" << (model.is_four_source ? 4 : 6) << "-source) inference"
              << std::endl;

    const Eigen::Tensor<float, 3> result = // (S, 2, N)
        korvelcorethreaded::threaded_inference(model, audio, num_threads, "");
    return korvelcli::write_sources(result, out_dir) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::cerr << "Usage: " << argv[0] << " <model file> <wav file> <out dir> <num threads>"
                  << std::endl;
        return 1;
    }
    std::cout << "korvel_mt.core (Multi-threaded) driver program" << std::endl;

    // Whatever a library throws (a bad number, an undecodable file, a directory that cannot be
    // created, exhausted memory) ends the run with one line on the error stream.
    try {
        return run(argv[1], argv[2], argv[3], argv[4]);
    } catch (const std::bad_alloc &) {
        std::cerr << "korvel_mt: out of memory" << std::endl;
    } catch (const std::exception &e) {
        std::cerr << "korvel_mt: " << e.what() << std::endl;
    }
    return 1;
}
