#pragma once
// Reader of safetensors model files: a u64 little-endian header length, a
// JSON header (dtype, shape, data_offsets per tensor, optional __metadata__)
// and the raw data. Files are mapped, not read, so weights kept as stored
// cost no copy. A folder may hold one file or shards listed by the
// `weight_map` of a `*.safetensors.index.json`.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tts/neural/matrix.h"
#include "tts/neural/tensor.h"

namespace orvane::tts::neural {

// Every problem with a weight file; the text names the file and, where one
// is concerned, the tensor.
class SafetensorsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MappedFile;

struct TensorEntry {
    WeightType dtype = WeightType::F32;
    std::vector<int64_t> shape;
    size_t begin = 0;  // byte range inside the file's data section
    size_t end = 0;
    std::shared_ptr<const MappedFile> file;
};

class WeightStore {
public:
    // `path` is a .safetensors file, a .safetensors.index.json file, or a
    // folder holding either (an index is preferred; `model.safetensors.index.json`
    // before any other). Every header is read and checked before this
    // returns, so a store either opens whole or not at all.
    static WeightStore open(const std::filesystem::path& path);

    bool contains(const std::string& name) const { return entries_.count(name) != 0; }
    std::vector<std::string> names() const;
    const TensorEntry& entry(const std::string& name) const;
    // The __metadata__ of every file read, joined.
    const std::map<std::string, std::string>& metadata() const { return metadata_; }

    // A tensor of at most four axes widened to float32.
    Tensor tensor(const std::string& name) const;
    // A 2-D tensor (a 1-D one as one row) as stored; it shares the mapping.
    Matrix matrix(const std::string& name) const;

private:
    std::filesystem::path source_;
    std::map<std::string, TensorEntry> entries_;
    std::map<std::string, std::string> metadata_;
};

}  // namespace orvane::tts::neural
