/*
 * Turns a torch.save zip archive into named float32 tensors by interpreting its pickle program,
 * without calling any Python. The work takes two rounds: read_zip gets the program and the small
 * records, a first Machine run notes the bytes each storage declares, a second read_zip fetches
 * the storage records under those limits, and a second Machine run copies the tensors out of them.
 * Each Machine keeps references to the program, the records and the label, so these must outlive
 * it. Bad archives and programs are reported as PickleError, prefixed with the label. The last
 * functions print tensors as text lines.
 */
#include "tts/neural/pickle_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>

#include "tts/neural/half.h"

namespace orvane::tts::neural {

static_assert(std::endian::native == std::endian::little, "the storage records are read as little-endian");

// The product starts at 1, so a scalar with no axes counts as one element, while an extent of 0
// gives 0.
int64_t StoredTensor::numel() const {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    return n;
}

namespace {

// ---- zip records ------------------------------------------------------------

struct Records {
    std::string prefix;  // the archive's top folder, e.g. "archive"
    // Record bytes by full zip name. The first read_zip fills this with the small records and the
    // second with storage records; read_state_dict_bytes merges the two.
    std::map<std::string, std::string> files;
    // Storage records ("<prefix>/data/<key>") present in the archive; their
    // bytes are in `files` only once they have been read up to what the
    // pickle declares.
    std::set<std::string> data_records;
};

// Storage bytes the pickle declares, per storage key.
using DeclaredStorage = std::map<std::string, int64_t>;

// Everything inflated from one archive beyond what its tensors declare: the
// pickle program and the archive's small files together (a real archive's
// are a few kilobytes). Storage records are read only up to what the pickle
// declares for them, and only as stored, so none of them can inflate either.
constexpr int64_t kBesideTensorsMaxBytes = int64_t{32} << 20;

// libarchive returns null when it has no message set, and a null must not be made into a
// std::string.
std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

// The first slash must be followed by "data/" and must not open the name: "archive/data/0"
// matches, while "archive/data.pkl" and "data/0" do not.
bool is_storage_record(const std::string& name) {
    const auto slash = name.find('/');
    return slash != std::string::npos && slash > 0 && name.compare(slash, 6, "/data/") == 0;
}

// Whether the current entry is stored without compression. The reader names
// the entry's compression only in the format name it gives for that entry
// ("ZIP 2.0 (uncompressed)", "ZIP 2.0 (deflation)", ...).
bool stored_uncompressed(archive* a) {
    const char* name = archive_format_name(a);
    // An entry without a format name answers false, so a storage record in that state is refused,
    // not read.
    return name != nullptr && std::string_view(name).ends_with("(uncompressed)");
}

// Inflates the current entry, at most `limit` bytes: more is refused with
// `too_much` (given the limit), so a record that inflates far beyond what it
// may hold never reaches memory.
template <class TooMuch>
std::string inflate_entry(archive* a, archive_entry* entry, const std::string& name, int64_t limit, const std::string& label,
                          const TooMuch& too_much) {
    std::string data;
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
        // The size in the header is a mere claim, so the memory reserved for it is capped at
        // `limit`.
        data.reserve(static_cast<size_t>(std::min(archive_entry_size(entry), limit)));
    }
    char buffer[1 << 16];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            throw PickleError(label + ": damaged or truncated zip in '" + name + "': " + archive_text(a));
        }
        // Tested before the append, so `data` holds at most `limit` bytes and the excess gets no
        // further than the 64 KiB buffer.
        if (static_cast<int64_t>(data.size()) + n > limit) throw PickleError(label + ": " + too_much(limit));
        data.append(buffer, static_cast<size_t>(n));
    }
    // Catches a record that ends early without a read error, as long as the archive states its
    // size.
    if (archive_entry_size_is_set(entry) && static_cast<int64_t>(data.size()) != archive_entry_size(entry)) {
        throw PickleError(label + ": truncated zip record '" + name + "'");
    }
    return data;
}

// Reads the archive. Without `declared`, storage records are only noted;
// with it, each declared one is read up to its declared size and the others
// are skipped.
Records read_zip(const std::string& bytes, const std::string& label, const DeclaredStorage* declared = nullptr,
                 const std::string& known_prefix = {}) {
    // The bytes must open with a zip local file header, which also turns away an empty archive,
    // since that starts with another signature. A first byte of 0x80 is the PROTO opcode, the
    // start of a bare pickle stream.
    if (bytes.size() < 4 || bytes.compare(0, 4, "PK\x03\x04") != 0) {
        if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0x80) {
            throw PickleError(label + ": legacy (non-zip) torch.save format is not supported");
        }
        throw PickleError(label + ": not a zip archive");
    }
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
    if (!a) throw PickleError(label + ": cannot start the zip reader");
    archive_read_support_format_zip(a.get());
    // libarchive reads `bytes` in place, so the string has to outlive the handle; the unique_ptr
    // frees the handle when one of the checks throws.
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        throw PickleError(label + ": damaged zip: " + archive_text(a.get()));
    }
    Records out;
    int64_t beside_tensors = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // Anything but ARCHIVE_OK ends the load, including a header that libarchive would accept
        // with a warning.
        if (rc != ARCHIVE_OK) {
            throw PickleError(label + ": damaged or truncated zip: " +
                              archive_text(a.get()));
        }
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        if (!is_storage_record(name)) {
            // With `declared` given, the small records are already held from the first round, so
            // they are passed over.
            if (declared == nullptr) {
                // The limit is what remains of one shared budget, so many small records cannot add
                // up past it: after 30 MiB the next may hold 2 MiB. The message names the whole
                // budget, because the remainder would mislead, and so ignores its argument.
                std::string data = inflate_entry(a.get(), entry, name, kBesideTensorsMaxBytes - beside_tensors, label, [](int64_t) {
                    return "the zip records beside the tensors hold more than " +
                           std::to_string(kBesideTensorsMaxBytes >> 20) + " MiB";
                });
                beside_tensors += static_cast<int64_t>(data.size());
                // A repeated name replaces the earlier bytes, though both copies have been counted
                // against the budget.
                out.files[name] = std::move(data);
            }
            continue;
        }
        if (!stored_uncompressed(a.get())) {
            throw PickleError(label + ": storage record '" + name + "' is compressed; weights are read only as stored");
        }
        out.data_records.insert(name);
        if (declared == nullptr) continue;
        const std::string data_folder = known_prefix + "/data/";
        // The pickle refers to storages in its own top folder, so data records under another
        // folder are noted but not read.
        if (name.rfind(data_folder, 0) != 0) continue;
        const auto it = declared->find(name.substr(data_folder.size()));
        if (it == declared->end()) continue;  // no tensor reads it
        // A record longer than declared is refused here. A shorter one passes and is caught by
        // persistent_load in the second run, which compares the declared element count with the
        // bytes actually read.
        out.files[name] = inflate_entry(a.get(), entry, name, it->second, label, [&name](int64_t limit) {
            return "zip record '" + name + "' holds more than " + std::to_string(limit) + " bytes (what its storage declares)";
        });
    }
    // data.pkl was skipped in this round, so the search for it below would find nothing; the
    // caller passes the prefix in.
    if (declared != nullptr) {
        out.prefix = known_prefix;
        return out;
    }
    for (const auto& [name, _] : out.files) {
        const auto slash = name.find('/');
        // The first slash must lead straight to data.pkl: "archive/data.pkl" gives the prefix
        // "archive", while "a/b/data.pkl" is ignored. Matches in two top folders would leave open
        // which program to run, so that is an error.
        if (slash != std::string::npos && slash > 0 && name.substr(slash) == "/data.pkl") {
            if (!out.prefix.empty()) throw PickleError(label + ": more than one data.pkl in the zip");
            out.prefix = name.substr(0, slash);
        }
    }
    if (out.prefix.empty()) throw PickleError(label + ": the zip holds no */data.pkl");
    const auto order = out.files.find(out.prefix + "/byteorder");
    // An archive without a byteorder record is accepted and read as little-endian.
    if (order != out.files.end() && order->second != "little") {
        throw PickleError(label + ": byte order '" + order->second + "' is not supported (little-endian only)");
    }
    return out;
}

// ---- the pickle machine -----------------------------------------------------

enum class StorageType { Float, Half, BFloat16 };

int storage_size(StorageType t) { return t == StorageType::Float ? 4 : 2; }

struct Value;
using ValuePtr = std::shared_ptr<Value>;

enum class Kind { None, Bool, Int, Float, Str, Tuple, List, Dict, Global, Storage, Tensor };

// One tagged struct for the objects a pickle can build; `kind` tells which fields carry meaning.
// Values are handled through shared pointers, so fetching one from the memo gives the same object,
// and an item appended later shows through each reference to it.
struct Value {
    Kind kind = Kind::None;
    // The number of an Int, or 0 or 1 for a Bool.
    int64_t i = 0;
    double f = 0;
    std::string s;                                   // text; global "module.name"; storage key
    std::vector<ValuePtr> items;                     // tuple, list
    std::vector<std::pair<ValuePtr, ValuePtr>> dict;  // dict, in insertion order
    StorageType storage = StorageType::Float;
    // The element count from the persistent id; rebuild_tensor holds each view against it.
    int64_t storage_numel = 0;
    // Has a shape but no values when it was built by the declaring run.
    std::shared_ptr<StoredTensor> tensor;
};

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::None: return "None";
        case Kind::Bool: return "bool";
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::Str: return "str";
        case Kind::Tuple: return "tuple";
        case Kind::List: return "list";
        case Kind::Dict: return "dict";
        case Kind::Global: return "global";
        case Kind::Storage: return "storage";
        case Kind::Tensor: return "tensor";
    }
    return "?";
}

// Both allowed_global and persistent_load consult this table, so an entry added here is let in by
// both; storage_size and the element decoding in rebuild_tensor must then know the new type too.
const std::map<std::string, StorageType>& storage_globals() {
    static const std::map<std::string, StorageType> m = {
        {"torch.FloatStorage", StorageType::Float},
        {"torch.HalfStorage", StorageType::Half},
        {"torch.BFloat16Storage", StorageType::BFloat16},
    };
    return m;
}

// These names are compared as text and imitated by reduce and persistent_load; nothing is imported
// or looked up by name.
bool allowed_global(const std::string& name) {
    return name == "collections.OrderedDict" || name == "torch._utils._rebuild_tensor_v2" ||
           name == "torch._utils._rebuild_parameter" || storage_globals().count(name) != 0;
}

// Interprets a fixed subset of pickle opcodes on a stack of values, with open marks kept as stack
// depths and a memo for values used again. One object serves one run(), since the position, stack
// and memo are not reset.
class Machine {
public:
    // With `declare`, the machine only collects how many bytes each storage
    // the tensors use must hold (the records are not read yet) and builds
    // tensors without values.
    Machine(const std::string& code, const Records& records, const std::string& label,
            DeclaredStorage* declare = nullptr)
        : code_(code), records_(records), label_(label), declare_(declare) {}
    // A copy would share the values in created_, and whichever machine was destroyed first would
    // empty the containers of the other.
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;
    // A hostile pickle can make a container hold itself (through the memo);
    // emptying every container breaks such cycles so nothing leaks.
    ~Machine() {
        for (const ValuePtr& v : created_) {
            v->items.clear();
            v->dict.clear();
        }
    }

    // Executes opcodes until STOP and returns the one value left. The destructor empties that
    // value's containers as well, so the result has to be read while the machine is alive.
    ValuePtr run() {
        for (;;) {
            if (pos_ >= code_.size()) fail("pickle ends without STOP");
            const size_t at = pos_;
            const auto op = static_cast<unsigned char>(code_[pos_++]);
            switch (op) {
                case 0x80: {  // PROTO
                    const int proto = byte();
                    if (proto > 2) fail("pickle protocol " + std::to_string(proto) + " is not supported (2 at most)");
                    break;
                }
                case '.': {  // STOP
                    if (stack_.size() != 1 || !marks_.empty()) fail("pickle stops with an unbalanced stack");
                    return stack_.back();
                }
                // MARK stores the current depth, not a marker object: with two values on the stack
                // it records 2, and pop_mark later takes everything from index 2 upward.
                case '(': marks_.push_back(stack_.size()); break;
                case ')': stack_.push_back(make(Kind::Tuple)); break;
                case ']': stack_.push_back(make(Kind::List)); break;
                case '}': stack_.push_back(make(Kind::Dict)); break;
                case 'N': stack_.push_back(make(Kind::None)); break;
                case 0x88: push_bool(true); break;
                case 0x89: push_bool(false); break;
                case 'K': push_int(byte()); break;
                case 'M': push_int(static_cast<int64_t>(unsigned_le(2))); break;
                // This operand is signed, unlike those of 'K' and 'M': bytes FF FF FF FF read as
                // 4294967295, and the cast through int32_t makes them -1.
                case 'J': push_int(static_cast<int32_t>(static_cast<uint32_t>(unsigned_le(4)))); break;
                case 0x8a: push_int(long1()); break;
                case 'G': {  // BINFLOAT, big-endian double
                    uint64_t bits = 0;
                    for (int k = 0; k < 8; ++k) bits = (bits << 8) | static_cast<uint64_t>(byte());
                    auto v = make(Kind::Float);
                    v->f = std::bit_cast<double>(bits);
                    stack_.push_back(v);
                    break;
                }
                case 'X': {  // BINUNICODE
                    const size_t n = unsigned_le(4);
                    auto v = make(Kind::Str);
                    v->s = take(n);
                    stack_.push_back(v);
                    break;
                }
                case 'c': global(); break;
                // The value stays on the stack and the memo gets a second reference to it; using
                // an index again replaces its entry.
                case 'q': memo_[unsigned_le(1)] = top(); break;
                case 'r': memo_[unsigned_le(4)] = top(); break;
                case 'h': get(unsigned_le(1)); break;
                case 'j': get(unsigned_le(4)); break;
                case 't': {
                    auto v = make(Kind::Tuple);
                    v->items = pop_mark();
                    stack_.push_back(v);
                    break;
                }
                case 0x85: tuple_of(1); break;
                case 0x86: tuple_of(2); break;
                case 0x87: tuple_of(3); break;
                case 'a': {  // APPEND
                    ValuePtr item = pop();
                    // pop() has taken the item alone, so the list is now on top and stays there
                    // for further appends.
                    expect(top(), Kind::List, "APPEND")->items.push_back(item);
                    break;
                }
                case 'e': {  // APPENDS
                    auto items = pop_mark();
                    // pop_mark has removed the items together with their mark, which leaves the
                    // list itself on top. The items are a separate vector, so extending the list
                    // with itself is no problem for the insert.
                    auto& list = expect(top(), Kind::List, "APPENDS")->items;
                    list.insert(list.end(), items.begin(), items.end());
                    break;
                }
                case 's': {  // SETITEM
                    ValuePtr value = pop();
                    ValuePtr key = pop();
                    set_item(expect(top(), Kind::Dict, "SETITEM"), key, value);
                    break;
                }
                case 'u': {  // SETITEMS
                    auto items = pop_mark();
                    // The marked values alternate key and value, and the loop below reads items[k
                    // + 1], so an odd count has to stop here.
                    if (items.size() % 2 != 0) fail("SETITEMS with an odd number of entries");
                    const ValuePtr& dict = expect(top(), Kind::Dict, "SETITEMS");
                    for (size_t k = 0; k < items.size(); k += 2) set_item(dict, items[k], items[k + 1]);
                    break;
                }
                case 'R': reduce(); break;
                case 'Q': persistent_load(); break;
                case 'b': {  // BUILD: only the attribute dict of a state dict (its _metadata)
                    // The state is checked to be a dict and then dropped; the object beneath it
                    // stays on the stack unchanged.
                    ValuePtr state = pop();
                    expect(state, Kind::Dict, "BUILD state");
                    expect(top(), Kind::Dict, "BUILD");
                    break;
                }
                default: {
                    // An opcode not handled above ends the load. The message gives it in hex, as a
                    // character if printable, and with its offset `at`, because pos_ has already
                    // moved on.
                    std::ostringstream text;
                    text << "pickle opcode 0x" << std::hex << static_cast<int>(op);
                    if (op >= 0x20 && op < 0x7f) text << " ('" << static_cast<char>(op) << "')";
                    text << std::dec << " at byte " << at << " is not allowed";
                    fail(text.str());
                }
            }
        }
    }

private:
    ValuePtr make(Kind k) {
        auto v = std::make_shared<Value>();
        v->kind = k;
        // Keeps a reference to each value even after it leaves the stack and the memo, so the
        // destructor can reach it; values therefore live at least as long as the machine.
        created_.push_back(v);
        return v;
    }

    [[noreturn]] void fail(const std::string& what) const { throw PickleError(label_ + ": " + what); }

    int byte() {
        if (pos_ >= code_.size()) fail("pickle is truncated");
        return static_cast<unsigned char>(code_[pos_++]);
    }
    // The least significant byte comes first: 34 12 gives 0x1234. At most 8 bytes fit the result.
    uint64_t unsigned_le(int bytes) {
        uint64_t v = 0;
        for (int k = 0; k < bytes; ++k) v |= static_cast<uint64_t>(byte()) << (8 * k);
        return v;
    }
    std::string take(size_t n) {
        // Comparing with the remaining length avoids forming pos_ + n, which could wrap, and
        // refuses a huge length before any allocation. pos_ does not pass the end of code_, so the
        // subtraction cannot go below zero.
        if (n > code_.size() - pos_) fail("pickle is truncated");
        std::string s = code_.substr(pos_, n);
        pos_ += n;
        return s;
    }
    // Returns the text before the next newline and moves past that newline; global() reads its
    // module and name this way.
    std::string line() {
        const size_t end = code_.find('\n', pos_);
        if (end == std::string::npos) fail("pickle is truncated");
        std::string s = code_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return s;
    }
    // Reads a length byte and then that many little-endian bytes in two's complement; a length of
    // 0 stands for the number 0.
    int64_t long1() {
        const int n = byte();
        if (n > 8) fail("integer of " + std::to_string(n) + " bytes is too large");
        if (n == 0) return 0;
        uint64_t v = unsigned_le(n);
        // For the single byte FE, bit 7 is set, so bits 8 and up are filled with ones and the
        // result is -2. Eight bytes already fill the word, and shifting by 64 would be undefined,
        // hence the n < 8 test.
        if (n < 8 && (v >> (8 * n - 1)) & 1) v |= ~uint64_t{0} << (8 * n);  // sign-extend
        return static_cast<int64_t>(v);
    }
    void push_int(int64_t i) {
        auto v = make(Kind::Int);
        v->i = i;
        stack_.push_back(v);
    }
    void push_bool(bool b) {
        auto v = make(Kind::Bool);
        v->i = b ? 1 : 0;
        stack_.push_back(v);
    }
    const ValuePtr& top() {
        // The latest open mark is the floor, so an opcode cannot take operands from beneath it:
        // with a mark at depth 2 and two values on the stack, this fails. It also keeps the stack
        // from shrinking below a mark, which pop_mark relies on for its iterator range.
        if (stack_.size() <= (marks_.empty() ? 0 : marks_.back())) fail("pickle stack underflow");
        return stack_.back();
    }
    ValuePtr pop() {
        // Copied before pop_back, because top() returns a reference into the stack.
        ValuePtr v = top();
        stack_.pop_back();
        return v;
    }
    std::vector<ValuePtr> pop_mark() {
        if (marks_.empty()) fail("pickle has no MARK to close");
        const size_t mark = marks_.back();
        marks_.pop_back();
        std::vector<ValuePtr> items(stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
        stack_.resize(mark);
        return items;
    }
    void tuple_of(size_t n) {
        auto v = make(Kind::Tuple);
        v->items.resize(n);
        // Values come off the stack in reverse, so the slots are filled from the back: after
        // pushing 1 and then 2, the tuple is (1, 2).
        for (size_t k = n; k > 0; --k) v->items[k - 1] = pop();
        stack_.push_back(v);
    }
    void get(uint64_t index) {
        const auto it = memo_.find(index);
        if (it == memo_.end()) fail("pickle memo entry " + std::to_string(index) + " is missing");
        stack_.push_back(it->second);
    }
    // Returns the reference it was given, so a check and its use fit in one expression. When that
    // came from top(), it is valid until the stack changes.
    const ValuePtr& expect(const ValuePtr& v, Kind k, const char* what) const {
        if (v->kind != k) fail(std::string(what) + " expects a " + kind_name(k) + ", got a " + kind_name(v->kind));
        return v;
    }
    void set_item(const ValuePtr& dict, const ValuePtr& key, const ValuePtr& value) {
        // Appends without comparing keys, so a repeated key stays as a second entry in program
        // order.
        dict->dict.emplace_back(key, value);
    }

    void global() {
        const std::string module = line();
        const std::string name = line();
        const std::string full = module + "." + name;
        // The joined name is what gets checked and stored, as in "torch.FloatStorage", and the
        // same spelling is compared later in reduce and persistent_load.
        if (!allowed_global(full)) fail("pickle global '" + module + " " + name + "' is not allowed");
        auto v = make(Kind::Global);
        v->s = full;
        stack_.push_back(v);
    }

    // Replaces a persistent id tuple with a Storage value that names a data record. The value
    // carries the key, type and element count but no bytes; rebuild_tensor looks those up by key.
    void persistent_load() {
        ValuePtr pid = pop();
        expect(pid, Kind::Tuple, "persistent id");
        const auto& t = pid->items;
        // The location, t[3], is not examined, so it has no effect on how the storage is loaded.
        if (t.size() != 5 || t[0]->kind != Kind::Str || t[0]->s != "storage" || t[1]->kind != Kind::Global ||
            t[2]->kind != Kind::Str || t[4]->kind != Kind::Int) {
            fail("persistent id is not a ('storage', type, key, location, numel) tuple");
        }
        const auto type = storage_globals().find(t[1]->s);
        // global() also lets through names that are not storages, such as collections.OrderedDict,
        // so the type needs its own check here.
        if (type == storage_globals().end()) fail("'" + t[1]->s + "' is not a storage type");
        const std::string& key = t[2]->s;
        const std::string name = records_.prefix + "/data/" + key;
        if (records_.data_records.count(name) == 0) fail("storage key '" + key + "' has no data record");
        const int64_t numel = t[4]->i;
        const int64_t size = storage_size(type->second);
        // With at most 2^40 elements of 4 bytes each, numel * size stays within 2^42 and cannot
        // overflow.
        constexpr int64_t kNumelLimit = int64_t{1} << 40;
        if (numel < 0 || numel > kNumelLimit) fail("storage '" + key + "' declares " + std::to_string(numel) + " elements");
        if (declare_ != nullptr) {
            int64_t& bytes = (*declare_)[key];
            // Several ids may name the same key, so the largest claim is kept: 10 Half elements
            // (20 bytes) and 8 Float elements (32 bytes) leave 32.
            bytes = std::max(bytes, numel * size);
        }
        const auto record = records_.files.find(name);
        const std::size_t record_size = record == records_.files.end() ? 0 : record->second.size();
        // The declaring run skips this test because the record has not been read yet. Dividing the
        // record size rounds down, so 10 bytes hold 2 Float elements and a claim of 3 fails.
        if (declare_ == nullptr && numel > static_cast<int64_t>(record_size) / size) {
            fail("storage '" + key + "' of " + std::to_string(numel) + " elements does not fit its record of " +
                 std::to_string(record_size) + " bytes");
        }
        auto v = make(Kind::Storage);
        v->s = key;
        v->storage = type->second;
        v->storage_numel = numel;
        stack_.push_back(v);
    }

    std::vector<int64_t> int_tuple(const ValuePtr& v, const char* what) const {
        // A list is accepted in place of a tuple. A bool among the items is refused, as it has a
        // kind of its own.
        if (v->kind != Kind::Tuple && v->kind != Kind::List) fail(std::string(what) + " is not a tuple");
        std::vector<int64_t> out;
        for (const auto& item : v->items) {
            if (item->kind != Kind::Int) fail(std::string(what) + " holds a " + kind_name(item->kind));
            out.push_back(item->i);
        }
        return out;
    }

    // Uses the first four arguments (storage, offset, size and stride, with offset and stride
    // counted in elements) and copies the view they describe into a dense row-major tensor. Later
    // arguments count toward the total but are not read. The view is checked in both runs, so a
    // bad one already fails before any storage record is read.
    ValuePtr rebuild_tensor(const std::vector<ValuePtr>& args) {
        if (args.size() < 6 || args.size() > 7) fail("_rebuild_tensor_v2 takes 6 or 7 arguments");
        const ValuePtr& storage = expect(args[0], Kind::Storage, "_rebuild_tensor_v2 storage");
        const int64_t offset = expect(args[1], Kind::Int, "_rebuild_tensor_v2 offset")->i;
        const std::vector<int64_t> size = int_tuple(args[2], "tensor size");
        const std::vector<int64_t> stride = int_tuple(args[3], "tensor stride");
        if (size.size() != stride.size()) fail("tensor size and stride differ in rank");
        const std::string where = "tensor in storage '" + storage->s + "'";
        if (offset < 0) fail(where + " has a negative offset");
        // Highest element index the view touches; every term is bounded so
        // that the sum cannot overflow before it is compared.
        constexpr int64_t kLimit = int64_t{1} << 40;
        int64_t numel = 1;
        int64_t last = offset;
        for (size_t d = 0; d < size.size(); ++d) {
            if (size[d] < 0 || stride[d] < 0) fail(where + " has a negative size or stride");
            if (size[d] > kLimit || stride[d] > kLimit) fail(where + " is too large");
            numel *= size[d];
            if (numel > kLimit) fail(where + " is too large");
        }
        // A view with an extent of 0 touches no element, so its offset and strides are not held
        // against the storage.
        if (numel > 0) {
            for (size_t d = 0; d < size.size(); ++d) {
                last += (size[d] - 1) * stride[d];
                if (last > kLimit) fail(where + " reaches beyond its storage");
            }
            // `last` is an index, so it must stay below the element count: offset 4, size (2, 3)
            // and stride (3, 1) reach 4 + 3 + 2 = 9 and need a storage of at least 10 elements.
            if (last >= storage->storage_numel) {
                fail(where + " reaches element " + std::to_string(last) + " of a storage of " +
                     std::to_string(storage->storage_numel));
            }
        }
        auto t = std::make_shared<StoredTensor>();
        t->shape = size;
        // The declaring run stops here, once the view is checked, because the storage bytes it
        // would copy are not loaded yet.
        if (declare_ != nullptr) {
            auto v = make(Kind::Tensor);
            v->tensor = std::move(t);
            return v;
        }
        t->values.resize(static_cast<size_t>(numel));
        // The lookup finds its record: persistent_load has matched the key against data_records,
        // and the second read_zip has fetched each declared key.
        const std::string& bytes = records_.files.at(records_.prefix + "/data/" + storage->s);
        const StorageType type = storage->storage;
        // Elements are fetched with memcpy because the bytes of a string need not be aligned for
        // float or uint16_t; both 16-bit types are widened to float32.
        auto element = [&](int64_t index) -> float {
            if (type == StorageType::Float) {
                float f;
                std::memcpy(&f, bytes.data() + index * 4, 4);
                return f;
            }
            uint16_t h;
            std::memcpy(&h, bytes.data() + index * 2, 2);
            return type == StorageType::Half ? f16_to_f32(h) : bf16_to_f32(h);
        };
        std::vector<int64_t> idx(size.size(), 0);
        for (int64_t n = 0; n < numel; ++n) {
            int64_t at = offset;
            // Strides make any stored order come out row-major: a transposed view of size (2, 3)
            // and stride (1, 2) reads elements 0, 2, 4, 1, 3, 5. A scalar has no axes and reads
            // just the element at `offset`.
            for (size_t d = 0; d < size.size(); ++d) at += idx[d] * stride[d];
            t->values[static_cast<size_t>(n)] = element(at);
            for (size_t d = size.size(); d > 0; --d) {
                if (++idx[d - 1] < size[d - 1]) break;
                idx[d - 1] = 0;
            }
        }
        auto v = make(Kind::Tensor);
        v->tensor = std::move(t);
        return v;
    }

    void reduce() {
        // The arguments were pushed after the callable, so they come off first.
        ValuePtr args = pop();
        ValuePtr callable = pop();
        expect(callable, Kind::Global, "REDUCE");
        expect(args, Kind::Tuple, "REDUCE arguments");
        if (callable->s == "collections.OrderedDict") {
            if (!args->items.empty()) fail("OrderedDict is only built empty");
            stack_.push_back(make(Kind::Dict));
        } else if (callable->s == "torch._utils._rebuild_tensor_v2") {
            stack_.push_back(rebuild_tensor(args->items));
        } else if (callable->s == "torch._utils._rebuild_parameter") {
            if (args->items.size() != 3) fail("_rebuild_parameter takes 3 arguments");
            // A parameter is represented by its tensor alone; the other two arguments are dropped.
            stack_.push_back(expect(args->items[0], Kind::Tensor, "_rebuild_parameter data"));
        } else {
            // Storage types get this far, since global() accepts them, but they serve as part of a
            // persistent id and are not callable.
            fail("'" + callable->s + "' cannot be called");
        }
    }

    const std::string& code_;
    const Records& records_;
    const std::string& label_;
    // Null in the run that builds values; otherwise the caller's map, which persistent_load fills.
    DeclaredStorage* declare_;
    size_t pos_ = 0;
    std::vector<ValuePtr> stack_;
    std::vector<size_t> marks_;
    std::map<uint64_t, ValuePtr> memo_;
    std::vector<ValuePtr> created_;
};

}  // namespace

StateDict read_state_dict_bytes(const std::string& bytes, const std::string& label) {
    // Two passes: the pickle first says how large each storage is, then each
    // storage record is inflated up to that size and no further, so an
    // archive cannot make the reader hold more than its tensors declare.
    Records records = read_zip(bytes, label);
    // A reference into the record map. Adding the storage records later inserts other names, and a
    // std::map does not move its existing entries, so the second machine can read the same text.
    const std::string& code = records.files.at(records.prefix + "/data.pkl");
    DeclaredStorage declared;
    {
        // The inner scope destroys this machine, and with it the values it built, before the
        // storage records are read into memory.
        Machine declaring(code, records, label, &declared);
        // The returned value is not needed; this run matters for what it leaves in `declared` and
        // for its checks.
        declaring.run();
    }
    Records storage = read_zip(bytes, label, &declared, records.prefix);
    for (auto& [name, data] : storage.files) records.files[name] = std::move(data);
    Machine machine(code, records, label);
    // `machine` must stay in scope until the loop below is done, since its destructor empties the
    // dict that `root` points to.
    const ValuePtr root = machine.run();
    if (root->kind != Kind::Dict) throw PickleError(label + ": the pickle holds a " + kind_name(root->kind) + ", not a state dict");
    StateDict out;
    out.reserve(root->dict.size());
    for (const auto& [key, value] : root->dict) {
        if (key->kind != Kind::Str) throw PickleError(label + ": state dict key is a " + std::string(kind_name(key->kind)));
        // The dict has to be flat: a nested dict or a plain number beside the tensors is an error
        // that names the entry.
        if (value->kind != Kind::Tensor) {
            throw PickleError(label + ": state dict entry '" + key->s + "' is a " + kind_name(value->kind) + ", not a tensor");
        }
        // Copied, not moved, because the memo can place one tensor under two names, as with tied
        // weights, and each entry needs its own values.
        out.emplace_back(key->s, *value->tensor);
    }
    return out;
}

// Loads the whole file into memory, since read_state_dict_bytes goes through the archive twice;
// the path serves as the label in errors.
StateDict read_state_dict(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw PickleError(path.string() + ": cannot open");
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (!in && !in.eof()) throw PickleError(path.string() + ": read error");
    return read_state_dict_bytes(buffer.str(), path.string());
}

// Adds in double, in stored order, which keeps rounding small over long tensors; an empty one sums
// to 0.
double tensor_sum(const std::vector<float>& values) {
    double s = 0;
    for (float v : values) s += static_cast<double>(v);
    return s;
}

std::string format_tensor_line(const std::string& name, const std::vector<int64_t>& shape, double sum) {
    std::ostringstream out;
    out << name << " [";
    for (size_t d = 0; d < shape.size(); ++d) out << (d ? ", " : "") << shape[d];
    // Nine significant digits in the default format, so a tensor "w" of shape (2, 3) with sum 1.5
    // prints as "w [2, 3] 1.5".
    out.precision(9);
    out << "] " << sum;
    return out.str();
}

std::string dump_state_dict(const StateDict& tensors) {
    std::string out;
    // Entries keep the order of the state dict, and each line ends in a newline, including the
    // last.
    for (const auto& [name, t] : tensors) out += format_tensor_line(name, t.shape, tensor_sum(t.values)) + "\n";
    return out;
}

}  // namespace orvane::tts::neural
