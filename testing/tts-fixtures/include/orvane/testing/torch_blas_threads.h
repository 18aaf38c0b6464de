#pragma once
// libtorch shares the process's OpenBLAS, which our code keeps at one thread
// (its float32 products are split over our own pools). A libtorch reference
// run holds OpenBLAS at libtorch's width for its scope, so that comparisons
// give libtorch all its threads.
#include <cblas.h>

namespace tts_fixtures {

class TorchBlasThreads {
public:
    explicit TorchBlasThreads(int threads) { openblas_set_num_threads(threads); }
    ~TorchBlasThreads() { openblas_set_num_threads(1); }
    TorchBlasThreads(const TorchBlasThreads&) = delete;
    TorchBlasThreads& operator=(const TorchBlasThreads&) = delete;
};

}  // namespace tts_fixtures
