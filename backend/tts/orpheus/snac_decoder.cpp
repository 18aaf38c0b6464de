#include "tts/orpheus/snac_decoder.h"

namespace fs = std::filesystem;

namespace orvane::tts::orpheus {

bool snac_complete(const fs::path& path) {
    // fs::status follows links and reports a missing entry as not_found
    // rather than throwing; permission and I/O errors still throw.
    if (!fs::is_regular_file(fs::status(path / "config.json"))) return false;
    const fs::path weights = path / "pytorch_model.bin";
    if (!fs::is_regular_file(fs::status(weights))) return false;
    return fs::file_size(weights) > 0;
}

}  // namespace orvane::tts::orpheus
