#pragma once
// Writers of PyTorch state-dict files (the torch.save zip with a protocol-2
// pickle) and a tiny seeded SNAC decoder folder in that format.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "orvane/testing/tts_fixtures.h"

namespace tts_fixtures {

// The protocol-2 pickle of a state dict as torch.save writes it: an
// OrderedDict of _rebuild_tensor_v2 calls, storage i holding tensor i
// (F32 as FloatStorage, F16 as HalfStorage, BF16 as BFloat16Storage).
// `as_parameters` wraps every tensor in _rebuild_parameter.
std::string state_dict_pickle(const std::vector<FixtureTensor>& tensors, bool as_parameters = false);
// The little-endian bytes of a tensor's storage, in its stored type.
std::string storage_bytes(const FixtureTensor& tensor);
// An uncompressed zip of `records` (name, bytes) in order.
std::string encode_zip(const std::vector<std::pair<std::string, std::string>>& records);
// A whole torch.save file: archive/data.pkl, archive/data/<i>, archive/version
// and archive/byteorder.
std::string encode_torch_file(const std::vector<FixtureTensor>& tensors, bool as_parameters = false);

// The shape of the tiny SNAC decoder: real rates and codebook size, small widths.
struct SnacShape {
    int64_t decoder_dim = 32;
    int64_t latent_dim = 16;
    std::vector<int64_t> decoder_rates = {8, 8, 4, 2};
    int64_t codebook_size = 4096;
    int64_t codebook_dim = 4;
    std::vector<int64_t> vq_strides = {4, 2, 1};
    bool noise = true;
    bool depthwise = true;
    // Weight-norm pairs as "weight_g"/"weight_v" (false) or as
    // "parametrizations.weight.original0"/"original1" (true).
    bool parametrized = false;
};

// Every tensor of the decoder under its real name, seeded.
std::vector<FixtureTensor> seeded_snac(uint64_t seed, const SnacShape& shape);
// config.json of the shape.
std::string snac_config_json(const SnacShape& shape);
// Writes config.json and pytorch_model.bin into `folder`.
void write_snac_fixture(uint64_t seed, const std::filesystem::path& folder, const SnacShape& shape = {});

}  // namespace tts_fixtures
