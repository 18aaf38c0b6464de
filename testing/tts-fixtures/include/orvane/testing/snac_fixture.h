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

struct PickleOptions {
    // An OrderedDict as module state dicts are; false gives a plain dict,
    // the only top level libtorch's own loader reads (it turns every
    // OrderedDict into None).
    bool ordered = true;
    // Every tensor wrapped in _rebuild_parameter.
    bool as_parameters = false;
    // The attribute dict (`_metadata`) that a module's state dict carries.
    bool with_metadata = false;
};

// The protocol-2 pickle of a state dict as torch.save writes it:
// _rebuild_tensor_v2 calls, storage i holding tensor i (F32 as FloatStorage,
// F16 as HalfStorage, BF16 as BFloat16Storage).
std::string state_dict_pickle(const std::vector<FixtureTensor>& tensors, const PickleOptions& options = {});
// The little-endian bytes of a tensor's storage, in its stored type.
std::string storage_bytes(const FixtureTensor& tensor);
// An uncompressed zip of `records` (name, bytes) in order.
std::string encode_zip(const std::vector<std::pair<std::string, std::string>>& records);
// A whole torch.save file: archive/data.pkl, archive/data/<i>, archive/version
// and archive/byteorder.
std::string encode_torch_file(const std::vector<FixtureTensor>& tensors, const PickleOptions& options = {});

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
