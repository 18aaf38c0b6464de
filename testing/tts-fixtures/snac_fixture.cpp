/*
 * Builds a small SNAC model folder from a seed: a JSON config plus a PyTorch checkpoint that is
 * written byte by byte, without PyTorch. seeded_snac draws the named tensors, state_dict_pickle
 * describes them as a pickle program, and storage_bytes gives their raw values. encode_torch_file
 * lays these out as records, which encode_zip packs into one archive. A tensor's position in the
 * list is the only link between its pickle entry and its data record, so both must be made from
 * the same list in the same order.
 */
#include "orvane/testing/snac_fixture.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tts/neural/half.h"

namespace tts_fixtures {

namespace {

void op(std::string& out, char c) { out.push_back(c); }
void u32(std::string& out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}
// Protocol 2 has no short opcode for unicode strings, so even "cpu" gets a four-byte length: X, 3,
// 0, 0, 0, then the letters. The length counts bytes, not characters.
void text(std::string& out, const std::string& s) {
    op(out, 'X');
    u32(out, static_cast<uint32_t>(s.size()));
    out += s;
}
void global(std::string& out, const std::string& module, const std::string& name) {
    op(out, 'c');
    out += module + "\n" + name + "\n";
}
// Integers as the pickler writes them: BININT1, BININT2, BININT or LONG1.
void integer(std::string& out, int64_t v) {
    // The shortest form that fits wins: 300 is 0x012c and becomes M, 0x2c, 0x01. Negative values
    // fail both unsigned tests and go on to the signed J form.
    if (v >= 0 && v < 256) {
        op(out, 'K');
        out.push_back(static_cast<char>(v));
    } else if (v >= 0 && v < 65536) {
        op(out, 'M');
        out.push_back(static_cast<char>(v & 0xff));
        out.push_back(static_cast<char>(v >> 8));
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
        op(out, 'J');
        u32(out, static_cast<uint32_t>(static_cast<int32_t>(v)));
    } else {
        // LONG1 carries its own length byte, here 8, followed by the two's complement value with
        // the low byte first.
        out += "\x8a\x08";
        for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * k)) & 0xff));
    }
}
void int_tuple(std::string& out, const std::vector<int64_t>& values) {
    if (values.empty()) {
        op(out, ')');
        return;
    }
    // Tuples of one to three items have opcodes that take a fixed number of items off the stack,
    // so only longer ones need a mark. {4, 3, 7} ends in \x87, while four values start with ( and
    // end in t.
    if (values.size() > 3) op(out, '(');
    for (int64_t v : values) integer(out, v);
    static const char small[] = {'\x85', '\x86', '\x87'};
    op(out, values.size() > 3 ? 't' : small[values.size() - 1]);
}
// Calls the class without arguments: c pushes the class, ) pushes an empty tuple, and R replaces
// both with the result.
void empty_ordered_dict(std::string& out) {
    global(out, "collections", "OrderedDict");
    op(out, ')');
    op(out, 'R');
}

const char* storage_name(orvane::tts::neural::WeightType t) {
    switch (t) {
        case orvane::tts::neural::WeightType::F32: return "FloatStorage";
        case orvane::tts::neural::WeightType::F16: return "HalfStorage";
        case orvane::tts::neural::WeightType::BF16: return "BFloat16Storage";
        case orvane::tts::neural::WeightType::Q8_0: break;  // only ever made in memory
    }
    return "FloatStorage";
}

}  // namespace

// The 16-bit types are put out low byte first by hand, but F32 is copied in host order. The
// byteorder record in encode_torch_file says little, so F32 relies on a little-endian host.
std::string storage_bytes(const FixtureTensor& t) {
    std::string out;
    for (float v : t.values) {
        if (t.dtype == orvane::tts::neural::WeightType::F32) {
            char b[4];
            std::memcpy(b, &v, 4);
            out.append(b, 4);
        } else {
            const uint16_t h = t.dtype == orvane::tts::neural::WeightType::F16 ? orvane::tts::neural::f32_to_f16(v) : orvane::tts::neural::f32_to_bf16(v);
            out.push_back(static_cast<char>(h & 0xff));
            out.push_back(static_cast<char>(h >> 8));
        }
    }
    return out;
}

// The output is a program for the unpickler's stack machine. The dict goes on the stack first,
// then a mark, then a key and a finished tensor for each entry, and one u at the end moves all the
// pairs into the dict. Each entry must therefore leave exactly two items on the stack.
std::string state_dict_pickle(const std::vector<FixtureTensor>& tensors, const PickleOptions& options) {
    const bool as_parameters = options.as_parameters;
    std::string p = "\x80\x02";
    if (options.ordered) {
        empty_ordered_dict(p);
    } else {
        op(p, '}');
    }
    p.push_back('q');  // BINPUT 0
    // The memo index is a raw zero byte; it is pushed on its own because a zero inside a C string
    // literal would end the string.
    p.push_back('\0');
    op(p, '(');
    for (size_t i = 0; i < tensors.size(); ++i) {
        const FixtureTensor& t = tensors[i];
        text(p, t.name);
        // The wrapper function is pushed before the tensor is built, so that the tensor lands
        // directly above it as its first argument.
        if (as_parameters) global(p, "torch._utils", "_rebuild_parameter");
        global(p, "torch._utils", "_rebuild_tensor_v2");
        op(p, '(');
        // This inner mark collects the persistent id, a tuple of the word storage, the storage
        // class, the key, the device and the number of values. Q passes it to the reader, which
        // looks up the storage. The key is the index i and has to match the record name
        // archive/data/i.
        op(p, '(');
        text(p, "storage");
        global(p, "torch", storage_name(t.dtype));
        text(p, std::to_string(i));
        text(p, "cpu");
        integer(p, static_cast<int64_t>(t.values.size()));
        op(p, 't');
        op(p, 'Q');
        // The storage offset is 0 because no two tensors share a storage.
        integer(p, 0);
        int_tuple(p, t.shape);
        std::vector<int64_t> stride(t.shape.size(), 1);
        // Row-major strides, counted in values and filled from the back: shape {4, 3, 7} gives
        // {21, 7, 1}. A scalar or a one-dimensional shape skips the loop.
        for (size_t d = t.shape.size(); d > 1; --d) stride[d - 2] = stride[d - 1] * t.shape[d - 1];
        int_tuple(p, stride);
        // The last two arguments of _rebuild_tensor_v2: requires_grad is false and there are no
        // backward hooks.
        op(p, '\x89');
        empty_ordered_dict(p);
        op(p, 't');
        op(p, 'R');
        if (as_parameters) {
            // With the tensor already on the stack, true and an empty dict complete the three
            // arguments of _rebuild_parameter.
            op(p, '\x88');
            empty_ordered_dict(p);
            op(p, '\x87');
            op(p, 'R');
        }
    }
    op(p, 'u');
    if (options.with_metadata) {
        // The state dict's attribute dict, as torch writes its _metadata.
        op(p, '}');
        text(p, "_metadata");
        empty_ordered_dict(p);
        text(p, "");
        op(p, '}');
        text(p, "version");
        integer(p, 1);
        // The three s opcodes store from the inside out: the version into the innermost dict, that
        // dict into the ordered one, and the ordered one under _metadata. Then b applies the
        // result to the state dict below.
        op(p, 's');
        op(p, 's');
        op(p, 's');
        op(p, 'b');
    }
    op(p, '.');
    return p;
}

std::string encode_zip(const std::vector<std::pair<std::string, std::string>>& records) {
    std::string out;
    // Declared after out so that it is destroyed first: when an exception is thrown, freeing the
    // archive may still write through the callback into out.
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
    archive_write_set_format_zip(a.get());
    archive_write_zip_set_compression_store(a.get());
    // Without this, libarchive would pad the last block to its full block size and leave extra
    // bytes after the end of the zip.
    archive_write_set_bytes_in_last_block(a.get(), 1);
    auto writer = [](archive*, void* ctx, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
    };
    if (archive_write_open(a.get(), &out, nullptr, writer, nullptr) != ARCHIVE_OK) {
        throw std::runtime_error(archive_error_string(a.get()));
    }
    for (const auto& [name, bytes] : records) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
        archive_entry_set_pathname(e.get(), name.c_str());
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(bytes.size()));
        if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK ||
            archive_write_data(a.get(), bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size())) {
            throw std::runtime_error(archive_error_string(a.get()));
        }
    }
    // Closing writes the zip's central directory, so it must come before the return, and its
    // failure counts as a failed file.
    if (archive_write_close(a.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
    return out;
}

std::string encode_torch_file(const std::vector<FixtureTensor>& tensors, const PickleOptions& options) {
    std::vector<std::pair<std::string, std::string>> records;
    records.emplace_back("archive/data.pkl", state_dict_pickle(tensors, options));
    for (size_t i = 0; i < tensors.size(); ++i) records.emplace_back("archive/data/" + std::to_string(i), storage_bytes(tensors[i]));
    records.emplace_back("archive/version", "3\n");
    records.emplace_back("archive/byteorder", "little");
    return encode_zip(records);
}

// All tensors draw from one generator in turn, so adding, removing or reordering a draw changes
// the values of everything after it.
std::vector<FixtureTensor> seeded_snac(uint64_t seed, const SnacShape& s) {
    SeededValues rng(seed);
    std::vector<FixtureTensor> out;
    auto add = [&](const std::string& name, std::vector<int64_t> shape, std::vector<float> values) {
        out.push_back({name, orvane::tts::neural::WeightType::F32, std::move(shape), std::move(values)});
    };
    auto numel = [](const std::vector<int64_t>& shape) {
        size_t n = 1;
        for (int64_t d : shape) n *= static_cast<size_t>(d);
        return n;
    };
    // A weight-normed layer: g around 0.8 per output row, v uniform.
    auto conv = [&](const std::string& prefix, std::vector<int64_t> shape, bool bias, int64_t bias_len) {
        // Draws lie in -0.3 to 0.3, so g ends up between 0.5 and 1.1. The bias length is passed
        // apart from the shape because the upsampling layer has its input width first, while its
        // bias follows the output width.
        std::vector<float> g = rng.take(static_cast<size_t>(shape[0]), 0.3f);
        for (float& v : g) v += 0.8f;
        const std::string g_name = s.parametrized ? prefix + "parametrizations.weight.original0" : prefix + "weight_g";
        const std::string v_name = s.parametrized ? prefix + "parametrizations.weight.original1" : prefix + "weight_v";
        add(g_name, {shape[0], 1, 1}, std::move(g));
        add(v_name, shape, rng.take(numel(shape), 1.0f));
        if (bias) add(prefix + "bias", {bias_len}, rng.take(static_cast<size_t>(bias_len), 0.1f));
    };
    auto alpha = [&](const std::string& name, int64_t channels) {
        std::vector<float> a = rng.take(static_cast<size_t>(channels), 0.5f);
        for (float& v : a) v += 1.0f;
        add(name, {1, channels, 1}, std::move(a));
    };
    for (size_t i = 0; i < s.vq_strides.size(); ++i) {
        const std::string q = "quantizer.quantizers." + std::to_string(i) + ".";
        conv(q + "in_proj.", {s.codebook_dim, s.latent_dim, 1}, true, s.codebook_dim);
        conv(q + "out_proj.", {s.latent_dim, s.codebook_dim, 1}, true, s.latent_dim);
        add(q + "codebook.weight", {s.codebook_size, s.codebook_dim},
            rng.take(static_cast<size_t>(s.codebook_size * s.codebook_dim), 1.0f));
    }
    // m counts positions in the decoder's layer list. With depthwise and four rates, 0 and 1 are
    // the input convolutions, 2 to 5 the blocks, 6 the last alpha and 7 the output convolution;
    // without depthwise everything after 0 moves down by one.
    int m = 0;
    auto layer = [&](int index) { return "decoder.model." + std::to_string(index) + "."; };
    if (s.depthwise) {
        conv(layer(m++), {s.latent_dim, 1, 7}, true, s.latent_dim);
        conv(layer(m++), {s.decoder_dim, s.latent_dim, 1}, true, s.decoder_dim);
    } else {
        conv(layer(m++), {s.decoder_dim, s.latent_dim, 7}, true, s.decoder_dim);
    }
    int64_t out_dim = s.decoder_dim;
    for (size_t b = 0; b < s.decoder_rates.size(); ++b) {
        const int64_t in_dim = s.decoder_dim >> b;
        // Each block halves the width: a decoder_dim of 1024 goes to 512, then 256. It has to be
        // large enough to stay above zero for every rate.
        out_dim = s.decoder_dim >> (b + 1);
        const int64_t rate = s.decoder_rates[b];
        const std::string p = layer(m++) + "block.";
        alpha(p + "0.alpha", in_dim);
        conv(p + "1.", {in_dim, out_dim, 2 * rate}, true, out_dim);
        // Without the noise layer the three residual units take 2 to 4, with it 3 to 5.
        int next = 2;
        if (s.noise) conv(p + std::to_string(next++) + ".linear.", {out_dim, out_dim, 1}, false, 0);
        for (int r = 0; r < 3; ++r) {
            const std::string u = p + std::to_string(next++) + ".block.";
            alpha(u + "0.alpha", out_dim);
            conv(u + "1.", {out_dim, s.depthwise ? 1 : out_dim, 7}, true, out_dim);
            alpha(u + "2.alpha", out_dim);
            conv(u + "3.", {out_dim, out_dim, 1}, true, out_dim);
        }
    }
    alpha(layer(m++) + "alpha", out_dim);
    conv(layer(m++), {1, out_dim, 7}, true, 1);
    return out;
}

std::string snac_config_json(const SnacShape& s) {
    // latent_dim appears only through encoder_dim, by integer division: 768 gives 48, but a value
    // that is not a multiple of 16 is rounded down and cannot be recovered from the config.
    nlohmann::json cfg = {
        {"sampling_rate", 24000},
        {"encoder_dim", s.latent_dim / 16},
        {"encoder_rates", {2, 4, 8, 8}},
        {"decoder_dim", s.decoder_dim},
        {"decoder_rates", s.decoder_rates},
        {"attn_window_size", nullptr},
        {"codebook_size", s.codebook_size},
        {"codebook_dim", s.codebook_dim},
        {"vq_strides", s.vq_strides},
        {"noise", s.noise},
        {"depthwise", s.depthwise},
    };
    return cfg.dump(2) + "\n";
}

void write_snac_fixture(uint64_t seed, const std::filesystem::path& folder, const SnacShape& shape) {
    std::filesystem::create_directories(folder);
    write_file(folder / "config.json", snac_config_json(shape));
    write_file(folder / "pytorch_model.bin", encode_torch_file(seeded_snac(seed, shape)));
}

}  // namespace tts_fixtures
