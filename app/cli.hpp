#ifndef KORVEL_APP_CLI_HPP
#define KORVEL_APP_CLI_HPP

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>
#include <string>

// The input and output stages of korvel_mt's main, kept apart from main so they can be tested.
namespace korvelcli {

// Turns on flush-to-zero and denormals-are-zero for the calling thread: denormal activations
// in the network's long sums would otherwise cost many times a normal operation.
void set_flush_denormals_to_zero();

// Reads the thread count: the whole argument is decimal digits, optionally after one sign, with
// no blanks. Throws std::runtime_error naming the argument when it is anything else, is out of
// the int range, or is below 1.
int parse_thread_count(const std::string &arg);

// Opens the audio file, refuses any rate but 44100 Hz, prints the input facts, refuses more
// than two channels and returns the track as a 2 x N matrix (row = channel; mono is copied into
// both rows). The rate and channel count are taken from the header, so the samples of a refused
// file are never held in memory; its input facts give the header's length (counted by decoding
// where the header has none). Returns false after printing the refusal on the error stream;
// decoding failures throw korvelaudio::decode_error.
bool read_input(const std::string &path, Eigen::MatrixXf &audio);

// Creates the output directory with its missing parents and makes sure a file can be created
// in it (a temporary file, removed again), so that a path that is a file or a folder that cannot
// be written is refused before the separation. Throws std::filesystem::filesystem_error or
// std::runtime_error with the system's reason.
void prepare_output_dir(const std::string &out_dir);

// "target_<t>_<name>.wav" for source t of a four- or six-source result.
std::string source_file_name(int t);

// Writes source t of the (S, 2, N) result as out_dir/target_<t>_<name>.wav for every t,
// creating the directory (and its parents) before each file and printing the file's quoted path
// and the writer's status; a failed file is also named on the error stream with the system's
// reason. Every source is attempted; returns true only if every write succeeded.
// A directory that cannot be created throws std::filesystem::filesystem_error.
bool write_sources(const Eigen::Tensor<float, 3> &result, const std::string &out_dir);

} // namespace korvelcli

#endif
