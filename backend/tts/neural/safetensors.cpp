/*
 * Opens model weights stored as one safetensors file or as several shards listed by a JSON index,
 * and hands them out as float tensors or typed matrices. WeightStore::open picks the file to read;
 * read_header then maps it and checks each tensor entry against the data before adding it to the
 * store. With an index, open_index reads each distinct shard that way and confirms that every
 * listed tensor came from the shard named for it. Entries share ownership of their mapping, so
 * weight bytes are touched only when tensor() or matrix() asks for them. tensor() widens into
 * fresh memory, while matrix() points into the mapping when alignment permits.
 */
#include "tts/neural/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "orvane/common/json_limits.h"
#include "tts/neural/half.h"
#include "tts/neural/model_json.h"

namespace orvane::tts::neural {

// A read-only mapping of one weight file.
class MappedFile {
public:
    explicit MappedFile(const std::filesystem::path& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) fail("cannot be opened: " + std::string(std::strerror(errno)));
        struct stat st {};
        if (::fstat(fd_, &st) != 0) fail("cannot be read: " + std::string(std::strerror(errno)));
        // The size reported by fstat is used as the mapping length and as the bound for all later
        // checks, so directories, pipes and devices are turned away here.
        if (!S_ISREG(st.st_mode)) fail("is not a regular file");
        size_ = static_cast<size_t>(st.st_size);
        // mmap rejects a length of zero, so an empty file keeps data_ null; read_header refuses it
        // on size before looking at any byte.
        if (size_ > 0) {
            void* addr = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
            if (addr == MAP_FAILED) fail("cannot be mapped: " + std::string(std::strerror(errno)));
            data_ = static_cast<const unsigned char*>(addr);
        }
    }
    ~MappedFile() { close(); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const unsigned char* data() const { return data_; }
    size_t size() const { return size_; }
    size_t data_start() const { return data_start_; }
    // Called by read_header once the header length is known. Until then data_start_ is 0, and
    // offsets taken from entries would point into the header.
    void set_data_start(size_t start) { data_start_ = start; }

private:
    // A constructor that throws never gets its destructor run, so the descriptor must be released
    // here. Callers build the strerror text before the call, so close() cannot disturb the errno
    // they report.
    [[noreturn]] void fail(const std::string& what) {
        close();
        throw SafetensorsError(path_.string() + ": " + what);
    }
    // Resets both members after releasing them, so a second call does nothing.
    void close() {
        if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
        data_ = nullptr;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::filesystem::path path_;
    int fd_ = -1;
    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
    size_t data_start_ = 0;
};

namespace {

using Json = nlohmann::json;

// The format's own bound on the header, which the reference reader refuses
// beyond.
constexpr std::size_t kHeaderMaxBytes = 100'000'000;

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& what) {
    throw SafetensorsError(file.string() + ": " + what);
}

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& tensor, const std::string& what) {
    throw SafetensorsError(file.string() + ": tensor '" + tensor + "': " + what);
}

// Leaves `out` untouched and returns false for a dtype that is not read.
bool parse_dtype(const std::string& s, WeightType& out) {
    if (s == "F32") out = WeightType::F32;
    else if (s == "BF16") out = WeightType::BF16;
    else if (s == "F16") out = WeightType::F16;
    else return false;
    return true;
}

// Formats a shape for error messages: {2, 3} gives "(2, 3)" and a scalar's empty shape gives "()".
std::string shape_text(const std::vector<int64_t>& shape) {
    std::string s = "(";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + ")";
}

// Reads one file's header into `out` and checks every entry against the data.
void read_header(const std::shared_ptr<MappedFile>& file, std::map<std::string, TensorEntry>& out,
                 std::map<std::string, std::string>& metadata) {
    const auto& path = file->path();
    // Must come first: it keeps `size() - 8` below from wrapping around and keeps the loop from
    // reading through the null pointer of an empty file.
    if (file->size() < 8) fail(path, "too short for the 8-byte header length (" + std::to_string(file->size()) + " bytes)");
    uint64_t n = 0;
    // The length is little-endian, so the loop starts at the highest byte. Bytes 10 01 00 00 00 00
    // 00 00 (hex) give 0x0110 = 272, and the data then starts at byte 280.
    for (int i = 7; i >= 0; --i) n = (n << 8) | file->data()[i];
    if (n > file->size() - 8) {
        fail(path, "header length " + std::to_string(n) + " goes beyond the file of " + std::to_string(file->size()) +
                       " bytes");
    }
    file->set_data_start(8 + static_cast<size_t>(n));
    const size_t data_size = file->size() - file->data_start();
    Json header;
    const std::string_view header_text(reinterpret_cast<const char*>(file->data()) + 8, static_cast<size_t>(n));
    try {
        header = orvane::common::parse_json<Json>(header_text, {.max_bytes = kHeaderMaxBytes});
    } catch (const Json::exception& e) {
        fail(path, std::string("header is not valid JSON: ") + e.what());
    }
    if (!header.is_object()) fail(path, "header is not a JSON object");

    struct Range {
        size_t begin, end;
        std::string name;
    };
    std::vector<Range> ranges;
    // Entries are gathered here first and moved to `out` only after the whole header, including
    // the overlap check, has passed.
    std::map<std::string, TensorEntry> local;
    for (const auto& [name, value] : header.items()) {
        if (name == "__metadata__") {
            if (!value.is_object()) fail(path, "__metadata__ is not an object");
            for (const auto& [k, v] : value.items()) {
                if (!v.is_string()) fail(path, "__metadata__ value of '" + k + "' is not a string");
                // All shards write to the same map, so for a repeated key the file read last wins.
                metadata[k] = v.get<std::string>();
            }
            continue;
        }
        if (!value.is_object() || !value.contains("dtype") || !value.contains("shape") ||
            !value.contains("data_offsets")) {
            fail(path, name, "entry lacks dtype, shape or data_offsets");
        }
        const Json& dt = value["dtype"];
        const Json& sh = value["shape"];
        const Json& off = value["data_offsets"];
        TensorEntry e;
        if (!dt.is_string()) fail(path, name, "dtype is not a string");
        if (!parse_dtype(dt.get<std::string>(), e.dtype)) {
            fail(path, name, "unknown dtype '" + dt.get<std::string>() + "' (F32, BF16 and F16 are read)");
        }
        if (!sh.is_array()) fail(path, name, "shape is not a list");
        // Starting at 1 gives a scalar, whose shape is empty, exactly one element.
        uint64_t numel = 1;
        for (const Json& d : sh) {
            if (!d.is_number_unsigned()) fail(path, name, "shape holds " + d.dump() + ", not a whole number");
            const auto dim = d.get<uint64_t>();
            // Keeps the product at or below a sixteenth of the uint64 range, so that multiplying
            // by the element size below cannot wrap and match a small byte range by accident. The
            // test for zero avoids a division by zero.
            if (dim != 0 && numel > std::numeric_limits<uint64_t>::max() / 16 / dim) {
                fail(path, name, "shape is too large");
            }
            numel *= dim;
            e.shape.push_back(static_cast<int64_t>(dim));
        }
        if (!off.is_array() || off.size() != 2 || !off[0].is_number_unsigned() || !off[1].is_number_unsigned()) {
            fail(path, name, "data_offsets is not a pair of whole numbers");
        }
        const auto begin = off[0].get<uint64_t>();
        const auto end = off[1].get<uint64_t>();
        // The order check also protects the subtraction `end - begin` below. Both offsets count
        // from the start of the data section, not of the file.
        if (begin > end || end > data_size) {
            fail(path, name, "data_offsets [" + std::to_string(begin) + ", " + std::to_string(end) +
                                 "] lie outside the " + std::to_string(data_size) + " data bytes");
        }
        // The byte range must match exactly: shape [2, 3] needs 24 bytes as F32 and 12 as BF16.
        // tensor() and matrix() rely on this and do no bounds checks of their own.
        const uint64_t expected = numel * static_cast<uint64_t>(weight_type_size(e.dtype));
        if (end - begin != expected) {
            fail(path, name, std::to_string(end - begin) + " data bytes do not match shape " + shape_text(e.shape) +
                                 " × " + dt.get<std::string>() + " = " + std::to_string(expected) + " bytes");
        }
        e.begin = static_cast<size_t>(begin);
        e.end = static_cast<size_t>(end);
        // Each entry holds a share of the mapping, which therefore stays alive after this function
        // returns.
        e.file = file;
        ranges.push_back({e.begin, e.end, name});
        local.emplace(name, std::move(e));
    }
    // Once sorted by start, comparing each range with the previous non-empty one is enough to find
    // any overlap. [0, 8) and [8, 16) pass, while [0, 8) and [4, 12) fail because 4 < 8. Gaps
    // between ranges are accepted.
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
    const Range* prev = nullptr;
    for (const auto& r : ranges) {
        if (r.begin == r.end) continue;  // an empty tensor takes no bytes
        if (prev != nullptr && r.begin < prev->end) fail(path, r.name, "data overlaps tensor '" + prev->name + "'");
        prev = &r;
    }
    for (auto& [name, e] : local) {
        // `out` may already hold tensors of earlier shards; a name found in two files is an error
        // rather than a silent replacement.
        const auto it = out.find(name);
        if (it != out.end()) {
            fail(path, name, "also stored in " + it->second.file->path().string());
        }
        out.emplace(name, std::move(e));
    }
}

// Turns ModelJsonError into the SafetensorsError raised elsewhere here, with the path in front.
Json read_json_file(const std::filesystem::path& path) {
    try {
        return read_model_json<Json>(path);
    } catch (const ModelJsonError& e) {
        if (e.kind() == ModelJsonError::Kind::unreadable) fail(path, "cannot be opened");
        fail(path, std::string("is not valid JSON: ") + e.what());
    }
}

// A shard named by the index must be a plain file name or a path below the
// index's folder; anything leading elsewhere is refused.
std::filesystem::path shard_path(const std::filesystem::path& index, const std::string& shard) {
    const std::filesystem::path rel(shard);
    bool plain = !shard.empty() && rel.is_relative() && !rel.has_root_name();
    // Refuses any ".." or "." component, even where the path would end up inside the folder, as in
    // "a/../b".
    for (const auto& part : rel) plain = plain && part != ".." && part != ".";
    if (!plain) fail(index, "shard name '" + shard + "' leaves the model folder");
    // Both sides are resolved before comparing, so a symlink inside the folder that points out of
    // it is refused as well. An index given as a bare file name has an empty parent, which stands
    // for the current directory.
    const auto folder = std::filesystem::weakly_canonical(index.parent_path().empty() ? "." : index.parent_path());
    const auto full = std::filesystem::weakly_canonical(folder / rel);
    // Compares whole path components, not characters: for folder /m/a, the path /m/ab/x differs at
    // "ab", although "/m/a" is a prefix of it as text.
    const auto [f, _] = std::mismatch(folder.begin(), folder.end(), full.begin(), full.end());
    if (f != folder.end()) fail(index, "shard name '" + shard + "' leaves the model folder");
    return full;
}

void open_index(const std::filesystem::path& index, std::map<std::string, TensorEntry>& entries,
                std::map<std::string, std::string>& metadata) {
    const Json j = read_json_file(index);
    if (!j.is_object() || !j.contains("weight_map") || !j["weight_map"].is_object()) {
        fail(index, "has no weight_map object");
    }
    std::map<std::string, std::filesystem::path> shards;  // shard name -> path, in name order
    for (const auto& [tensor, shard] : j["weight_map"].items()) {
        if (!shard.is_string()) fail(index, tensor, "weight_map entry is not a file name");
        const auto name = shard.get<std::string>();
        // Many tensors usually share a shard, so each name is resolved and later mapped only once.
        if (!shards.count(name)) shards.emplace(name, shard_path(index, name));
    }
    for (const auto& [name, path] : shards) {
        read_header(std::make_shared<MappedFile>(path), entries, metadata);
    }
    // Runs after all shards are read, since it looks tensors up in the merged entries. The paths
    // compare equal because each MappedFile keeps the very path stored in `shards`. Tensors
    // present in a shard but absent from the index are kept without complaint.
    for (const auto& [tensor, shard] : j["weight_map"].items()) {
        const auto it = entries.find(tensor);
        const auto& path = shards.at(shard.get<std::string>());
        if (it == entries.end() || it->second.file->path() != path) {
            fail(index, tensor, "listed for " + shard.get<std::string>() + " but missing there");
        }
    }
}

}  // namespace

// A path that is not a directory is used as given, so a missing file is reported when it is opened
// or parsed.
WeightStore WeightStore::open(const std::filesystem::path& path) {
    WeightStore store;
    store.source_ = path;
    std::filesystem::path target = path;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        std::vector<std::filesystem::path> indexes;
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
            const std::string name = e.path().filename().string();
            if (name.ends_with(".safetensors.index.json")) indexes.push_back(e.path());
            else if (name.ends_with(".safetensors")) files.push_back(e.path());
        }
        // Directory iteration has no defined order; sorting makes the choice among several indexes
        // repeatable.
        std::sort(indexes.begin(), indexes.end());
        std::sort(files.begin(), files.end());
        // An index outranks a single file, and the standard name outranks others of its kind.
        // Without an index or model.safetensors, a lone file is accepted, but several are refused
        // because nothing tells which belong together.
        if (std::filesystem::exists(path / "model.safetensors.index.json")) target = path / "model.safetensors.index.json";
        else if (!indexes.empty()) target = indexes.front();
        else if (std::filesystem::exists(path / "model.safetensors")) target = path / "model.safetensors";
        else if (files.size() == 1) target = files.front();
        else if (files.empty()) fail(path, "holds no safetensors file");
        else fail(path, "holds several safetensors files but no index");
    }
    if (target.filename().string().ends_with(".index.json")) {
        open_index(target, store.entries_, store.metadata_);
    } else {
        read_header(std::make_shared<MappedFile>(target), store.entries_, store.metadata_);
    }
    return store;
}

std::vector<std::string> WeightStore::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [name, _] : entries_) out.push_back(name);
    return out;
}

// The reference points into the store's own map, so it must not outlive the store. An unknown name
// throws.
const TensorEntry& WeightStore::entry(const std::string& name) const {
    const auto it = entries_.find(name);
    if (it == entries_.end()) fail(source_, name, "missing");
    return it->second;
}

// Returns an independent float32 copy that does not depend on the mapping.
Tensor WeightStore::tensor(const std::string& name) const {
    const TensorEntry& e = entry(name);
    if (e.shape.size() > static_cast<size_t>(kMaxRank)) {
        fail(e.file->path(), name, "has " + std::to_string(e.shape.size()) + " axes; at most 4 are read");
    }
    // A scalar becomes a one-element tensor of shape {1}.
    const Shape shape = e.shape.empty() ? Shape{1} : Shape(e.shape);
    Tensor t = Tensor::zeros(shape);
    const unsigned char* src = e.file->data() + e.file->data_start() + e.begin;
    const auto n = static_cast<size_t>(t.numel());
    float* dst = t.data();
    if (e.dtype == WeightType::F32) {
        if (n > 0) std::memcpy(dst, src, n * sizeof(float));
    } else {
        for (size_t i = 0; i < n; ++i) {
            uint16_t h = 0;
            // Copied through memcpy because the header length can leave the data at an odd
            // address, where a direct uint16_t read would be invalid.
            std::memcpy(&h, src + 2 * i, 2);
            dst[i] = e.dtype == WeightType::BF16 ? bf16_to_f32(h) : f16_to_f32(h);
        }
    }
    return t;
}

// Keeps the stored dtype instead of widening. A one-axis tensor becomes a single row, so shape [5]
// gives 1 × 5; scalars and higher ranks are refused.
Matrix WeightStore::matrix(const std::string& name) const {
    const TensorEntry& e = entry(name);
    if (e.shape.empty() || e.shape.size() > 2) {
        fail(e.file->path(), name, "shape " + shape_text(e.shape) + " is not a matrix");
    }
    const int64_t rows = e.shape.size() == 2 ? e.shape[0] : 1;
    const int64_t cols = e.shape.back();
    const unsigned char* src = e.file->data() + e.file->data_start() + e.begin;
    const auto align = static_cast<uintptr_t>(weight_type_size(e.dtype));
    // The mapping starts on a page boundary, so the header length decides alignment. With a
    // 10-byte header the data starts at byte 18: an F32 tensor at offset 0 is misaligned (18 % 4 =
    // 2) and gets copied, while a BF16 one is used in place.
    if (reinterpret_cast<uintptr_t>(src) % align == 0) {
        // This shared_ptr points at the tensor's bytes but shares ownership of the MappedFile, so
        // the matrix stays valid after the store is gone.
        return Matrix(e.dtype, rows, cols, src, std::shared_ptr<const void>(e.file, src));
    }
    // A header whose length is not a multiple of the element size leaves the
    // data unaligned; such a tensor gets an aligned copy.
    auto copy = std::shared_ptr<unsigned char[]>(new unsigned char[e.end - e.begin]);
    std::memcpy(copy.get(), src, e.end - e.begin);
    const void* data = copy.get();
    // Ownership passes to the matrix in the same way; the buffer is still released as an array
    // when the last share goes.
    return Matrix(e.dtype, rows, cols, data, std::shared_ptr<const void>(copy, data));
}

}  // namespace orvane::tts::neural
