#pragma once
// Allow-list reader of PyTorch state-dict files (`pytorch_model.bin`, the
// zip written by torch.save). A general unpickler runs whatever callable the
// file names, so this one interprets only the protocol-2 opcodes a state dict
// uses and only these globals: collections.OrderedDict,
// torch._utils._rebuild_tensor_v2, torch._utils._rebuild_parameter and
// torch.{Float,Half,BFloat16}Storage. Anything else is refused with its name
// before any tensor is handed out.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane::tts::neural {

class PickleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A tensor of any rank, widened to float32 and made contiguous.
struct StoredTensor {
    std::vector<int64_t> shape;
    std::vector<float> values;
    int64_t numel() const;
};

// Name and tensor, in the order the file lists them.
using StateDict = std::vector<std::pair<std::string, StoredTensor>>;

// Reads the zip at `path`: its `*/data.pkl` and the `*/data/<key>` records.
// Refuses the legacy non-zip format, a damaged or truncated zip, big-endian
// data, and every storage that does not fit its record.
StateDict read_state_dict(const std::filesystem::path& path);
// The same from the bytes of a file.
StateDict read_state_dict_bytes(const std::string& bytes, const std::string& label = "<memory>");

// Sum of a tensor's values in double, element order.
double tensor_sum(const std::vector<float>& values);
// One line per tensor: "<name> [d0, d1, ...] <sum>", the sum with 9
// significant digits.
std::string format_tensor_line(const std::string& name, const std::vector<int64_t>& shape, double sum);
// Those lines for every tensor, in file order, each ending in a newline.
std::string dump_state_dict(const StateDict& tensors);

}  // namespace orvane::tts::neural
