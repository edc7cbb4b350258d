// Times the network's largest convolutions at their real shapes on the calling thread, with the
// peak memory each call allocates beyond its result.

#include "conv/conv.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

using Eigen::Index;
using Eigen::Tensor;

// Heap accounting: every allocation of this program passes through malloc.
extern "C" {
// glibc's internal allocator entry points, which the replacements below forward to.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
// Bytes currently held and their high-water mark, counted by malloc_usable_size, so both include
// the allocator's rounding; run resets the mark before each call.
size_t heap_now = 0, heap_peak = 0;
void heap_add(void* p) {
    if (!p) return;
    heap_now += malloc_usable_size(p);
    heap_peak = std::max(heap_peak, heap_now);
}
void heap_remove(void* p) {
    if (p) heap_now -= malloc_usable_size(p);
}
} // namespace

extern "C" {
void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    heap_add(p);
    return p;
}
void* calloc(size_t n, size_t m) {
    void* p = __libc_calloc(n, m);
    heap_add(p);
    return p;
}
// The old block is taken off first. If realloc fails it returns null and leaves old allocated, so
// old is counted again.
void* realloc(void* old, size_t n) {
    heap_remove(old);
    void* p = __libc_realloc(old, n);
    heap_add(p ? p : old);
    return p;
}
// heap_remove ignores null, and a null pointer is still passed on to the real free.
void free(void* p) {
    heap_remove(p);
    __libc_free(p);
}
}

namespace {

// Fixed seed, so the inputs are the same on every run.
std::mt19937 rng(7);

template <int N>
Tensor<float, N> random_tensor(const Eigen::array<Index, N>& dims) {
    Tensor<float, N> t(dims);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (Index i = 0; i < t.size(); ++i) t.data()[i] = u(rng);
    return t;
}

std::string dims(const Tensor<float, 3>& t) {
    return "(" + std::to_string(t.dimension(0)) + ", " + std::to_string(t.dimension(1)) + ", " +
           std::to_string(t.dimension(2)) + ")";
}

// Runs f a few times; prints the best time, the rate of useful multiply-adds and the peak heap
// beyond the result.
void run(const char* name, const Tensor<float, 3>& x, double macs,
         const std::function<Tensor<float, 3>()>& f, int reps = 5) {
    // Keeps the best time over the repetitions, while extra and out keep the last repetition's
    // values.
    double best = 1e30;
    size_t extra = 0;
    std::string out;
    for (int r = 0; r < reps; ++r) {
        const size_t base = heap_now;
        // Measures the peak relative to what is already allocated, including the input tensors
        // made before run.
        heap_peak = heap_now;
        const auto t0 = std::chrono::steady_clock::now();
        Tensor<float, 3> y = f();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
        // Peak growth during the call minus the result's own buffer, i.e. the scratch memory the
        // call needed.
        extra = heap_peak - base - sizeof(float) * size_t(y.size());
        out = dims(y);
    }
    std::printf("%-44s %-18s %-18s %8.2f %8.1f %9.1f\n", name, dims(x).c_str(), out.c_str(),
                best * 1e3, 2.0 * macs / best * 1e-9, extra / 1048576.0);
    std::fflush(stdout);
}

template <int Ci, int Co, int K, int S, int P, bool gelu>
void conv1d_row(const char* name, Index B, Index L) {
    const auto x = random_tensor<3>({B, Ci, L});
    const auto w = random_tensor<3>({Co, Ci, K});
    const auto b = random_tensor<1>({Co});
    // Output length as counted for the rate. For L 2048, K 8, S 4, P 2: (2048 + 4 − 8) / 4 = 511,
    // plus one gives 512, which is the input length of the next encoder row.
    const double L_out = std::ceil(double(L + 2 * P - K) / S) + 1;
    run(name, x, double(B) * L_out * Co * Ci * K, [&] {
        // gelu is a template constant, so both calls are instantiated but only one runs.
        return gelu ? korvelcore::conv1d_fused_gelu<Ci, Co, K, S, P, 1>(x, w, b)
                    : korvelcore::conv1d<Ci, Co, K, S, P, 1>(x, w, b);
    });
}

template <int Ci, int Co>
void rewrite3x3_row(const char* name, Index H, Index W) {
    const auto x = random_tensor<3>({Ci, H, W});
    const auto w = random_tensor<4>({Co, Ci, 3, 3});
    const auto b = random_tensor<1>({Co});
    // The count assumes an H×W output, with nine taps for each pair of input and output channels.
    run(name, x, double(H) * W * Co * Ci * 9,
        [&] { return korvelcore::conv2d<Ci, Co, 3, 3, 1, 1, 1, 1, 1, 1>(x, w, b); });
}

template <int Ci, int Co, bool gelu>
void conv2d_tr_row(const char* name, Index H, Index W) {
    const auto x = random_tensor<3>({Ci, H, W});
    // Transposed weights are laid out input channel first, with an 8×1 kernel.
    const auto w = random_tensor<4>({Ci, Co, 8, 1});
    const auto b = random_tensor<1>({Co});
    // Each input position feeds eight outputs for each channel pair, hence the factor 8.
    run(name, x, double(H) * W * Co * Ci * 8, [&] {
        return gelu ? korvelcore::conv2d_tr_fused_gelu<Ci, Co, 8, 1, 4, 1, 0, 0, 1, 1>(x, w, b)
                    : korvelcore::conv2d_tr<Ci, Co, 8, 1, 4, 1, 0, 0, 1, 1>(x, w, b);
    });
}

template <int Ci, int Co, bool gelu>
void conv1d_tr_row(const char* name, Index L) {
    const auto x = random_tensor<3>({1, Ci, L});
    const auto w = random_tensor<3>({Ci, Co, 8});
    const auto b = random_tensor<1>({Co});
    run(name, x, double(L) * Co * Ci * 8, [&] {
        return gelu ? korvelcore::conv1d_tr_fused_gelu<Ci, Co, 8, 4, 0, 1>(x, w, b)
                    : korvelcore::conv1d_tr<Ci, Co, 8, 4, 0, 1>(x, w, b);
    });
}

// The transposed convolution as one dense product of the whole gather patch matrix, for scale.
template <int Ci, int Co>
void dense_tr_row(const char* name, Index H, Index W) {
    const auto x = random_tensor<3>({Ci, H, W});
    const auto w = random_tensor<4>({Ci, Co, 8, 1});
    const auto b = random_tensor<1>({Co});
    run(name, x, double(H) * W * Co * Ci * 8, [&] {
        // The patch matrix has one row per output position (oh, iw) and Ci·8 columns, as the
        // indexing of p below requires.
        const Eigen::MatrixXf m = korvelcore::im2col_transposed<8, 1, 4, 1, 0, 0, 1, 1>(x);
        // Reorders the weights into a Co × Ci·8 matrix whose column c·8 + k matches the patch
        // columns.
        Eigen::MatrixXf wm(Co, Ci * 8);
        for (int o = 0; o < Co; ++o)
            for (int c = 0; c < Ci; ++c)
                for (int k = 0; k < 8; ++k) wm(o, c * 8 + k) = w(c, o, k, 0);
        const Eigen::MatrixXf p = m * wm.transpose();
        // With stride 4 and kernel 8, H 512 gives 511·4 + 8 = 2052 output rows.
        const Index out_h = (H - 1) * 4 + 8;
        Tensor<float, 3> y(Co, out_h, W);
        for (int o = 0; o < Co; ++o)
            for (Index oh = 0; oh < out_h; ++oh)
                for (Index iw = 0; iw < W; ++iw) y(o, oh, iw) = p(oh * W + iw, o) + b(o);
        return y;
    }, 1);
}

} // namespace

int main(int argc, char** argv) {
    // The dense comparisons run only when the first argument is exactly --dense.
    const bool dense = argc > 1 && std::string(argv[1]) == "--dense";
    std::printf("%-44s %-18s %-18s %8s %8s %9s\n", "layer", "input", "output", "ms", "GFLOP/s",
                "extra MB");
    conv1d_row<4, 48, 8, 4, 2, true>("freq encoder 0 conv1d_fused_gelu", 336, 2048);
    conv1d_row<48, 96, 8, 4, 2, true>("freq encoder 1 conv1d_fused_gelu", 336, 512);
    conv1d_row<96, 192, 8, 4, 2, true>("freq encoder 2 conv1d_fused_gelu", 336, 128);
    conv1d_row<192, 384, 8, 4, 2, true>("freq encoder 3 conv1d_fused_gelu", 336, 32);
    conv1d_row<48, 96, 1, 1, 0, false>("freq encoder 0 rewrite conv1d 1x1", 336, 512);
    // Lengths chain through the encoder. 343980 + 4 − 8 = 343976, divided by 4 is 85994, and plus
    // one gives the 85995 of the next row. Next, 85991 / 4 rounds up to 21498, giving 21499.
    conv1d_row<2, 48, 8, 4, 2, true>("time encoder 0 conv1d_fused_gelu", 1, 343980);
    conv1d_row<48, 96, 8, 4, 2, true>("time encoder 1 conv1d_fused_gelu", 1, 85995);
    conv1d_row<96, 192, 8, 4, 2, true>("time encoder 2 conv1d_fused_gelu", 1, 21499);
    conv1d_row<192, 384, 8, 4, 2, true>("time encoder 3 conv1d_fused_gelu", 1, 5375);
    conv1d_row<48, 6, 3, 1, 1, false>("freq dconv 0 conv1d k3", 512, 336);
    conv1d_row<384, 48, 3, 1, 1, false>("freq dconv 3 conv1d k3", 8, 336);
    conv1d_row<6, 96, 1, 1, 0, false>("freq dconv 0 conv1d 1x1", 512, 336);
    rewrite3x3_row<384, 768>("freq decoder 0 rewrite conv2d 3x3", 8, 336);
    rewrite3x3_row<96, 192>("freq decoder 2 rewrite conv2d 3x3", 128, 336);
    rewrite3x3_row<48, 96>("freq decoder 3 rewrite conv2d 3x3", 512, 336);
    conv1d_row<48, 96, 3, 1, 1, false>("time decoder 3 rewrite conv1d k3", 1, 85995);
    conv2d_tr_row<96, 48, true>("freq decoder 2 conv2d_tr_fused_gelu", 128, 336);
    conv2d_tr_row<48, 16, false>("freq decoder 3 conv2d_tr (4 sources)", 512, 336);
    conv2d_tr_row<48, 24, false>("freq decoder 3 conv2d_tr (6 sources)", 512, 336);
    conv1d_tr_row<96, 48, true>("time decoder 2 conv1d_tr_fused_gelu", 21499);
    conv1d_tr_row<48, 8, false>("time decoder 3 conv1d_tr (4 sources)", 85995);
    conv1d_tr_row<48, 12, false>("time decoder 3 conv1d_tr (6 sources)", 85995);
    if (dense) {
        dense_tr_row<48, 16>("freq decoder 3 dense patch product (4 src)", 512, 336);
        // The one-dimensional time decoder is posed as an H of 85995 and a W of 1.
        dense_tr_row<48, 8>("time decoder 3 dense patch product (4 src)", 85995, 1);
    }
    return 0;
}
