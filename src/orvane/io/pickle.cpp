/*
 * Turns a tree of values into a pickle stream and back, with the opcodes, globals and storage
 * forms that tensor files need. Writer walks the tree recursively and appends opcodes; in the
 * archive form tensor bytes go to separate records, in the plain form each tensor carries its
 * storage inline as a nested stream. Unpickler::run is a stack machine that fills tables of nodes,
 * and to_value then copies the object it returned into a tree, so run has to come first. An inline
 * storage is parsed by a second Unpickler, which takes its parts in the fixed order legacy_stream
 * writes them. Malformed input ends in a FileError that gives the byte position.
 */
#include "orvane/io/pickle.h"

#include <ATen/ATen.h>

#include <bit>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "orvane/core/errors.h"
#include "orvane/core/fmt.h"

namespace orvane::pickle {
namespace {

// Storage bytes are copied straight between memory and stream in both directions, with no
// swapping, so a big-endian build would write and read wrong element values.
static_assert(std::endian::native == std::endian::little, "tensor bytes are stored little-endian");

// The element types the files carry, with the storage class that names each in a pickle stream.
struct Dtype {
  at::ScalarType type;
  const char* storage;
};
// A dtype is passed around in this file as its position in this table. The position itself is not
// written to a stream, only the storage name is, so entries can be reordered but both columns have
// to stay matched.
constexpr Dtype kDtypes[] = {
    {at::kFloat, "FloatStorage"}, {at::kDouble, "DoubleStorage"}, {at::kHalf, "HalfStorage"},
    {at::kBFloat16, "BFloat16Storage"}, {at::kLong, "LongStorage"}, {at::kInt, "IntStorage"},
    {at::kShort, "ShortStorage"}, {at::kChar, "CharStorage"}, {at::kByte, "ByteStorage"},
    {at::kBool, "BoolStorage"},
};
constexpr int kDtypeCount = static_cast<int>(std::size(kDtypes));

int dtype_index(at::ScalarType t) {
  for (int i = 0; i < kDtypeCount; ++i)
    if (kDtypes[i].type == t) return i;
  // The writer turns -1 into a ValueError before it indexes the table with it.
  return -1;
}

int64_t element_size(int dtype) { return static_cast<int64_t>(c10::elementSize(kDtypes[dtype].type)); }

// A one-storage legacy stream opens with these two pickles: the magic number
// 0x1950a86a20f9469cfc6c and the protocol version 1001, then a pickled system-information map.
constexpr std::string_view kLegacyMagic("\x80\x02\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19.", 15);
constexpr std::string_view kLegacyVersion("\x80\x02M\xe9\x03.", 6);
constexpr char kSysInfoPickle[] =
    "\x80\x02}q\x00(X\x10\x00\x00\x00protocol_versionq\x01M\xe9\x03X\r\x00\x00\x00little_endianq\x02"
    "\x88X\n\x00\x00\x00type_sizesq\x03}q\x04(X\x05\x00\x00\x00shortq\x05K\x02X\x03\x00\x00\x00intq"
    "\x06K\x04X\x04\x00\x00\x00longq\x07K\x04uu.";
// The length comes from sizeof because the literal holds zero bytes, at which a view built from
// the bare pointer would end. The 1 taken off is the literal's own terminator.
constexpr std::string_view kLegacySysInfo(kSysInfoPickle, sizeof kSysInfoPickle - 1);

// ---------------------------------------------------------------------------------------------
// Writing

class Writer {
 public:
  // The plain form uses the protocol 4 opcodes for short texts and globals and puts storages
  // inline; otherwise globals are written as text lines and storages as persistent ids with
  // separate records.
  explicit Writer(bool plain) : plain_(plain) {}

  std::string out;
  // Record name and raw bytes of each storage, filled by tensor() in the archive form and left
  // empty in the plain form.
  std::vector<std::pair<std::string, std::string>> records;

  // Callers start at depth 0, so a value at depth kMaxDepth is still written and one below it
  // throws. Unpickler::convert applies the same limit, which keeps written trees readable.
  void value(const Value& v, int depth) {
    if (depth > kMaxDepth)
      throw ValueError("cannot write lists and maps nested deeper than " + std::to_string(kMaxDepth) +
                       " levels");
    switch (v.kind()) {
      case Value::Kind::None: op('N'); break;
      case Value::Kind::Bool: op(v.as_bool() ? '\x88' : '\x89'); break;
      case Value::Kind::Int: integer(v.as_int()); break;
      case Value::Kind::Text: text(v.as_text()); break;
      case Value::Kind::Tensor: tensor(v.as_tensor()); break;
      case Value::Kind::List: {
        op(']');
        const ValueList& l = v.as_list();
        // The list is already on the reader's stack when its items follow, and 'a' or 'e' adds
        // them to it, so the empty list has to be emitted first.
        batched(l.size(), 'a', 'e', [&](size_t i) { value(l[i], depth + 1); });
        break;
      }
      case Value::Kind::Map: {
        op('}');
        std::vector<const ValueMap::Entry*> entries;
        for (const auto& e : v.as_map()) entries.push_back(&e);
        // One item here is a key followed by its value, two stack entries, which 's' and 'u' take
        // as a pair. The entries were gathered as pointers so that batched can reach them by
        // index.
        batched(entries.size(), 's', 'u', [&](size_t i) {
          const ValueKey& k = entries[i]->first;
          if (const auto* s = std::get_if<std::string>(&k)) text(*s);
          else integer(std::get<int64_t>(k));
          value(entries[i]->second, depth + 1);
        });
        break;
      }
    }
  }

  // A whole legacy stream of one storage: what torch.storage._load_from_bytes reads.
  static std::string legacy_stream(int dtype, int64_t numel, std::string_view data) {
    Writer w(false);
    w.out.append(kLegacyMagic);
    w.out.append(kLegacyVersion);
    w.out.append(kLegacySysInfo);
    // Opens a mark for the six-part persistent id: the word "storage", the storage type, the key,
    // the location, the element count and None. Unpickler::persistent expects exactly this order
    // in Legacy mode.
    w.out.append("\x80\x02(", 3);
    w.binunicode("storage");
    w.op('c');
    w.out.append("torch\n").append(kDtypes[dtype].storage).append("\n");
    w.binunicode("0");
    w.binunicode("cpu");
    w.integer(numel);
    w.out.append("NtQ.");  // no view, TUPLE, BINPERSID, STOP
    // The third pickle of the stream lists the storage keys, here the single key "0".
    // load_from_bytes refuses the stream unless this entry equals the key in the persistent id
    // above.
    w.out.append("\x80\x02]", 3);
    w.binunicode("0");
    w.out.append("a.");
    // The element count stands again as 8 raw bytes outside any pickle, directly before the data;
    // the reader compares it with the count in the persistent id.
    w.fixed(static_cast<uint64_t>(numel), 8);
    w.out.append(data);
    return std::move(w.out);
  }

 private:
  bool plain_;
  // Maps a storage to its record key. Tensors that are views of one CPU storage find the same
  // entry, so its bytes go into records once and the views share memory again after loading.
  std::unordered_map<const void*, std::string> keys_;

  void op(char c) { out.push_back(c); }
  void fixed(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }

  // Python's own batching: one item with APPEND/SETITEM, more in marked runs of at most 1000.
  template <class F>
  void batched(size_t n, char one, char many, F&& item) {
    // An empty container writes nothing here. With 2,001 items the runs are 1000 and 1000 in
    // marks, and the last item goes out alone with the single-item opcode.
    for (size_t start = 0; start < n; start += 1000) {
      size_t stop = std::min(n, start + 1000);
      if (stop - start == 1) {
        item(start);
        op(one);
        continue;
      }
      op('(');
      for (size_t i = start; i < stop; ++i) item(i);
      op(many);
    }
  }

  // Picks the shortest opcode that holds the value: 255 takes 'K' and one byte, 256 takes 'M' and
  // two, 65,536 or -1 takes 'J' and four signed bytes. Negative numbers skip the first two forms
  // because the reader takes those as unsigned.
  void integer(int64_t v) {
    if (v >= 0 && v < 256) {
      op('K');
      fixed(static_cast<uint64_t>(v), 1);
    } else if (v >= 0 && v < 65536) {
      op('M');
      fixed(static_cast<uint64_t>(v), 2);
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
      op('J');
      fixed(static_cast<uint32_t>(static_cast<int32_t>(v)), 4);
    } else {
      // LONG1: the shortest little-endian two's complement form.
      unsigned char b[8];
      // A top byte can go only while the byte below it still carries the sign. 2^31 has the low
      // bytes 00 00 00 80 and then zeros: one zero byte has to stay, or the 80 would read as
      // negative, so n ends at 5.
      for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(static_cast<uint64_t>(v) >> (8 * i));
      int n = 8;
      while (n > 1 && ((b[n - 1] == 0x00 && !(b[n - 2] & 0x80)) || (b[n - 1] == 0xFF && (b[n - 2] & 0x80)))) --n;
      op('\x8a');
      fixed(static_cast<uint64_t>(n), 1);
      out.append(reinterpret_cast<const char*>(b), n);
    }
  }

  void binunicode(std::string_view s) {
    op('X');
    fixed(s.size(), 4);
    out.append(s);
  }

  // The one-byte length form exists only from protocol 4 on, hence the check of plain_; the other
  // stream keeps to the four-byte form for short texts too.
  void text(std::string_view s) {
    if (s.size() > 0xFFFFFFFFu) {
      op('\x8d');
      fixed(s.size(), 8);
      out.append(s);
    } else if (plain_ && s.size() < 256) {
      op('\x8c');
      fixed(s.size(), 1);
      out.append(s);
    } else {
      binunicode(s);
    }
  }

  void bytes(std::string_view b) {
    if (b.size() < 256) {
      op('C');
      fixed(b.size(), 1);
    } else if (b.size() <= 0xFFFFFFFFu) {
      op('B');
      fixed(b.size(), 4);
    } else {
      op('\x8e');
      fixed(b.size(), 8);
    }
    out.append(b);
  }

  // Both forms leave one function or type on the reader's stack: the plain one pushes module and
  // name as texts and joins them, the other spells them out as two lines ended by newlines.
  void global(std::string_view module, std::string_view name) {
    if (plain_) {
      text(module);
      text(name);
      op('\x93');
    } else {
      op('c');
      out.append(module).append("\n").append(name).append("\n");
    }
  }

  // Up to three values need no mark, since the opcode itself tells how many to take: sizes {3, 4}
  // become two integers and 0x86. Four or more are closed by 't', which needs the '(' written
  // before them. No dimensions give ')'.
  void int_tuple(at::IntArrayRef v) {
    if (v.size() > 3) op('(');
    for (int64_t x : v) integer(x);
    static const char kSmall[] = {')', '\x85', '\x86', '\x87'};
    op(v.size() <= 3 ? kSmall[v.size()] : 't');
  }

  void tensor(const at::Tensor& given) {
    if (!given.defined()) throw ValueError("cannot write an undefined tensor");
    if (given.layout() != at::kStrided || given.is_quantized())
      throw ValueError("cannot write a tensor that is not dense");
    int dtype = dtype_index(given.scalar_type());
    if (dtype < 0) throw ValueError(std::string("cannot write a tensor of type ") + c10::toString(given.scalar_type()));
    at::Tensor t = given.device().is_cpu() ? given : given.cpu();
    const at::Storage& storage = t.storage();
    // Counts the elements of the whole storage, not of the tensor: a view of 4 floats in a storage
    // of 40 bytes gives 10. The offset, sizes and strides written below only make sense against
    // the full storage.
    int64_t numel = static_cast<int64_t>(storage.nbytes()) / element_size(dtype);
    std::string_view data;
    if (numel > 0) data = std::string_view(static_cast<const char*>(storage.data()), numel * element_size(dtype));

    global("torch._utils", "_rebuild_tensor_v2");
    op('(');
    if (plain_) {
      global("torch.storage", "_load_from_bytes");
      // Each tensor embeds its full storage here, so two views of one storage write its bytes
      // twice and no longer share memory after loading.
      bytes(legacy_stream(dtype, numel, data));
      op('\x85');
      op('R');
    } else {
      // The key text is built from the map's size before the insertion, so storages are numbered
      // "0", "1", "2" in the order they are first met.
      auto [it, fresh] = keys_.emplace(storage.unsafeGetStorageImpl(), std::to_string(keys_.size()));
      if (fresh) records.emplace_back("data/" + it->second, std::string(data));
      op('(');
      binunicode("storage");
      global("torch", kDtypes[dtype].storage);
      binunicode(it->second);
      binunicode("cpu");
      integer(numel);
      op('t');
      op('Q');
    }
    // With the storage already on the stack, this and the lines below complete the six arguments
    // that rebuild_tensor checks: offset, sizes, strides, false for requires_grad and an empty
    // ordered map for the hooks.
    integer(t.storage_offset());
    int_tuple(t.sizes());
    int_tuple(t.strides());
    op('\x89');
    global("collections", "OrderedDict");
    op(')');
    op('R');
    op('t');
    op('R');
  }
};

// ---------------------------------------------------------------------------------------------
// Reading
//
// Objects live in tables owned by the reader and refer to each other by index, so shared and even
// cyclic references (through the memo) cost nothing while parsing and are freed without
// recursion; only the final conversion into a value tree recurses, within the depth limit.
// What a shared reference still copies (a text, as a map key or a value) is charged to a budget
// of a fixed multiple of the stream's size, and an inline storage stream is read once only, so a
// memo reference repeated in a few bytes cannot multiply the memory the file backs.

enum class Kind : uint8_t { Scalar, List, Dict, Tuple, Global, Storage, Bytes };
// These stand for the permitted globals. Nothing is looked up or called by name: reduce switches
// on the value and runs code of this file.
enum class Callable : uint8_t { OrderedDict, RebuildTensor, RebuildParameter, LoadFromBytes, StorageType };
// Decides what a pickle may contain. Archive takes storages by persistent id, Plain takes them
// through _load_from_bytes, Legacy is the one storage pickle inside such a stream, and Bare
// permits neither globals nor persistent ids.
enum class Mode { Archive, Plain, Legacy, Bare };

// An id used on the stack, in the memo and inside containers is an index into the table of these
// nodes, so sharing an object copies four bytes.
struct Node {
  Kind kind;
  // For example, HalfStorage is entry 2 of kDtypes and StorageType is 4, so its index is 4 | 2 <<
  // 8 = 516; persistent takes the two apart again.
  uint32_t index;  // into the table of its kind; for a global, Callable | dtype << 8
  uint64_t at;     // where it was made, for messages
};

// The entries keep the order of first insertion and hold node ids as values; the index gives a
// key's position among them, so repeated keys are found without a scan.
struct Dict {
  std::vector<std::pair<ValueKey, uint32_t>> entries;
  std::unordered_map<ValueKey, size_t> index;
  bool ordered = false;
};

struct Stor {
  int dtype;
  int64_t numel;
  std::string key;
  at::Storage storage;  // empty until its bytes are read
};

bool mul_ok(int64_t a, int64_t b, int64_t* r) { return !__builtin_mul_overflow(a, b, r); }
bool add_ok(int64_t a, int64_t b, int64_t* r) { return !__builtin_add_overflow(a, b, r); }

// Where only a stream's first bytes are walked, the point where they end before the stream does:
// what follows them decides the rest.
struct HeadEnds {};

// The tables grow over the reader's whole life, while the stack, the marks and the memo belong to
// one run. Node ids from an earlier run therefore stay valid, which load_from_bytes uses when it
// runs several pickles through one reader.
class Unpickler {
 public:
  // `head`: the bytes are the first bytes of a longer stream, whose end they do not hold.
  Unpickler(std::string_view bytes, std::string part, uint64_t base, const ArchiveSource* source, bool head = false)
      : b_(bytes), part_(std::move(part)), base_(base), source_(source), head_(head),
        text_budget_(64 * static_cast<uint64_t>(bytes.size()) + (uint64_t{1} << 20)) {}

  // Parses one pickle that starts at `start`; returns its value's object and sets `end` past it.
  uint32_t run(size_t start, Mode mode, size_t* end);
  // Bounds the values one conversion may produce, since a shared node is copied at each place that
  // refers to it. Twenty lists that each hold the one before twice would expand to over a million
  // values, while 20 nodes allow 64 * 20 + 4096 = 5,376.
  Value to_value(uint32_t id) {
    converted_ = 0;
    limit_ = 64 * static_cast<uint64_t>(nodes_.size()) + 4096;
    return convert(id, 0);
  }
  const Node& node(uint32_t id) const { return nodes_[id]; }
  Stor& storage(uint32_t id) { return stors_[nodes_[id].index]; }

  // For a nested stream, base_ is the place of its first byte in the outer one, so the position
  // reported counts from the start of the outermost stream.
  [[noreturn]] void fail_at(uint64_t at, const std::string& what) const {
    throw FileError(what + " at byte " + std::to_string(base_ + at) + " of " + part_);
  }
  [[noreturn]] void fail(const std::string& what) const { fail_at(op_at_, what); }
  // The one pickle the bytes hold, with nothing after its end mark.
  uint32_t run_whole(Mode mode) {
    size_t end = 0;
    uint32_t top = run(0, mode, &end);
    if (end != b_.size()) fail_at(end, "bytes after the end mark");
    return top;
  }
  // The stream needs bytes past the end of those given: truncated, unless they are its head.
  [[noreturn]] void ran_out(const std::string& what) const {
    // Thrown only when the input was declared a head; check_plain_start catches it and takes it as
    // no objection so far.
    if (head_) throw HeadEnds{};
    fail(what);
  }

 private:
  std::string_view b_;
  std::string part_;
  uint64_t base_;
  const ArchiveSource* source_;
  bool head_;
  Mode mode_ = Mode::Bare;
  size_t pos_ = 0, op_at_ = 0;

  std::vector<Node> nodes_;
  std::vector<Value> scalars_;
  std::vector<std::vector<uint32_t>> seqs_;
  std::vector<Dict> dicts_;
  std::vector<Stor> stors_;
  // Views into b_ with their offsets, not copies, so the caller's buffer has to stay alive until
  // parsing is done.
  std::vector<std::pair<std::string_view, uint64_t>> bytes_;
  std::unordered_map<std::string, uint32_t> archive_keys_;

  std::vector<uint32_t> stack_;
  // The stack height at each open '('. Pops stop at the newest mark, so the stack cannot shrink
  // below a recorded height and pop_mark always cuts a valid range.
  std::vector<size_t> marks_;
  std::unordered_map<uint64_t, uint32_t> memo_;
  uint64_t converted_ = 0, limit_ = 0;
  // Set at construction and not refilled by run or to_value, so parsing and converting draw on the
  // same amount. A stream of 100 bytes may copy 6,400 bytes plus 1 MiB.
  uint64_t text_budget_;                     // bytes of texts still to be copied
  std::unordered_set<uint32_t> streams_read_;  // bytes objects read as storage streams

  void charge_text(uint64_t at, size_t n) {
    if (n > text_budget_) fail_at(at, "shared texts that expand beyond any sound size");
    text_budget_ -= n;
  }

  uint32_t make(Kind kind, size_t index) {
    if (nodes_.size() >= UINT32_MAX) fail("too many objects");
    nodes_.push_back(Node{kind, static_cast<uint32_t>(index), op_at_});
    return static_cast<uint32_t>(nodes_.size() - 1);
  }
  uint32_t scalar(Value v) {
    scalars_.push_back(std::move(v));
    return make(Kind::Scalar, scalars_.size() - 1);
  }
  uint32_t seq(Kind kind, std::vector<uint32_t> items = {}) {
    seqs_.push_back(std::move(items));
    return make(kind, seqs_.size() - 1);
  }
  uint32_t dict(bool ordered) {
    dicts_.emplace_back();
    dicts_.back().ordered = ordered;
    return make(Kind::Dict, dicts_.size() - 1);
  }

  // The lowest stack height the current opcode may reach: values under an open mark belong to the
  // enclosing construction.
  size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
  void push(uint32_t id) { stack_.push_back(id); }
  uint32_t pop() {
    if (stack_.size() <= floor()) fail("an opcode takes more values than the stack holds");
    uint32_t id = stack_.back();
    stack_.pop_back();
    return id;
  }
  uint32_t top() const {
    if (stack_.size() <= floor()) fail("an opcode needs a value the stack does not hold");
    return stack_.back();
  }
  // Takes what was pushed since the newest mark, in push order. With A on the stack, then '(' and
  // B, C, the mark is 1, the result is B, C and A is on top again.
  std::vector<uint32_t> pop_mark() {
    if (marks_.empty()) fail("no mark to close");
    size_t m = marks_.back();
    marks_.pop_back();
    std::vector<uint32_t> items(stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
    stack_.resize(m);
    return items;
  }

  // Reads n bytes, at most 8, least significant first: E9 03 gives 0x03E9 = 1001. As pos_ never
  // passes the end, the subtraction in the check cannot wrap.
  uint64_t rd(int n) {
    if (b_.size() - pos_ < static_cast<size_t>(n)) ran_out("the stream is truncated");
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b_[pos_ + i]);
    pos_ += n;
    return v;
  }
  std::string_view take(uint64_t n) {
    // n comes from the stream and can be close to 2^64, so it is compared with what is left; pos_
    // + n could overflow and pass. The check also comes before any caller copies the text into a
    // string.
    if (b_.size() - pos_ < n) ran_out("the stream is truncated: a length runs past its end");
    std::string_view s = b_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::string line() {
    // A name may have up to 256 bytes before its newline. With no newline in sight and 256 bytes
    // or fewer left, the name could still end in bytes not given, which is left to ran_out; with
    // more left it is already too long.
    size_t nl = b_.find('\n', pos_);
    // A name may end in the byte after the last one given.
    if (nl == std::string_view::npos && b_.size() - pos_ <= 256) ran_out("a global name is not terminated");
    if (nl == std::string_view::npos || nl - pos_ > 256) fail("a global name is not terminated");
    std::string s(b_.substr(pos_, nl - pos_));
    pos_ = nl + 1;
    return s;
  }

  const Value& scalar_of(uint32_t id) const { return scalars_[nodes_[id].index]; }
  bool is_scalar(uint32_t id, Value::Kind k) const {
    return nodes_[id].kind == Kind::Scalar && scalar_of(id).kind() == k;
  }
  const std::string& text_of(uint32_t id, const char* what) const {
    if (!is_scalar(id, Value::Kind::Text)) fail(std::string("expected a text for ") + what);
    return scalar_of(id).as_text();
  }
  int64_t int_of(uint32_t id, const char* what) const {
    if (!is_scalar(id, Value::Kind::Int)) fail(std::string("expected an integer for ") + what);
    return scalar_of(id).as_int();
  }

  // Only node ids are stored, so a map may even contain itself at this stage. A repeated key keeps
  // its first place and takes the later value.
  void set_item(uint32_t target, uint32_t key, uint32_t value) {
    if (nodes_[target].kind != Kind::Dict) fail("a map entry is set on something that is not a map");
    ValueKey k;
    if (is_scalar(key, Value::Kind::Text)) {
      // Charged before the copy: the key may be a memo reference of two bytes to a long text,
      // repeated many times.
      charge_text(op_at_, scalar_of(key).as_text().size());
      k = scalar_of(key).as_text();
    } else if (is_scalar(key, Value::Kind::Int)) k = scalar_of(key).as_int();
    else fail("a map key that is neither a text nor an integer");
    Dict& d = dicts_[nodes_[target].index];
    auto it = d.index.find(k);
    if (it != d.index.end()) {
      d.entries[it->second].second = value;
    } else {
      d.index.emplace(k, d.entries.size());
      d.entries.emplace_back(std::move(k), value);
    }
  }

  void append(uint32_t target, uint32_t value) {
    if (nodes_[target].kind != Kind::List) fail("an item is appended to something that is not a list");
    seqs_[nodes_[target].index].push_back(value);
  }

  // The complete list of accepted globals, each tied to the modes that may use it. A known name in
  // the wrong mode fails with the same message as an unknown one.
  uint32_t resolve(const std::string& module, const std::string& name) {
    auto allow = [&](Callable c, std::initializer_list<Mode> modes, int dtype = 0) -> uint32_t {
      for (Mode m : modes)
        if (m == mode_) return make(Kind::Global, static_cast<size_t>(c) | static_cast<size_t>(dtype) << 8);
      fail("refused global '" + shown_text(module + "." + name) + "'");
    };
    if (module == "collections" && name == "OrderedDict")
      return allow(Callable::OrderedDict, {Mode::Archive, Mode::Plain});
    if (module == "torch._utils" && name == "_rebuild_tensor_v2")
      return allow(Callable::RebuildTensor, {Mode::Archive, Mode::Plain});
    if (module == "torch._utils" && name == "_rebuild_parameter")
      return allow(Callable::RebuildParameter, {Mode::Archive, Mode::Plain});
    if (module == "torch.storage" && name == "_load_from_bytes")
      return allow(Callable::LoadFromBytes, {Mode::Plain});
    if (module == "torch")
      for (int i = 0; i < kDtypeCount; ++i)
        if (name == kDtypes[i].storage) return allow(Callable::StorageType, {Mode::Archive, Mode::Legacy}, i);
    fail("refused global '" + shown_text(module + "." + name) + "'");
  }

  // The data must be empty or exactly numel elements long, because the copy takes its length from
  // the data and not from the buffer; callers compare the sizes first. The returned storage keeps
  // the memory alive after buf is gone.
  at::Storage new_storage(int dtype, int64_t numel, std::string_view data) {
    try {
      at::Tensor buf = at::empty({numel}, at::TensorOptions().dtype(kDtypes[dtype].type));
      if (!data.empty()) std::memcpy(buf.data_ptr(), data.data(), data.size());
      return buf.storage();
    } catch (const std::bad_alloc&) {
    } catch (const c10::Error&) {
    }
    fail("not enough memory for a tensor storage of " + std::to_string(data.size()) + " bytes");
  }

  int64_t storage_bytes(int dtype, int64_t numel) const {
    int64_t n;
    // 2^60 doubles would need 2^63 bytes, one more than int64 holds, so the multiplication is
    // checked instead of trusting the count.
    if (numel < 0 || !mul_ok(numel, element_size(dtype), &n)) fail("a storage size out of range");
    return n;
  }

  // Turns a storage reference into a storage node. In an archive the bytes are fetched at once
  // through source_; in a legacy stream they follow later, so the node is made without them and
  // load_from_bytes supplies them.
  uint32_t persistent(uint32_t pid) {
    if (mode_ != Mode::Archive && mode_ != Mode::Legacy) fail("a persistent id, which this stream does not hold");
    const Node& p = nodes_[pid];
    // The legacy form has a sixth part for a view of another storage, accepted below only when it
    // is None.
    size_t want = mode_ == Mode::Archive ? 5 : 6;
    if (p.kind != Kind::Tuple || seqs_[p.index].size() != want) fail("a persistent id of an unknown form");
    std::vector<uint32_t> f = seqs_[p.index];
    if (text_of(f[0], "the persistent id") != "storage") fail("a persistent id that names no storage");
    const Node& type = nodes_[f[1]];
    if (type.kind != Kind::Global || static_cast<Callable>(type.index & 0xFF) != Callable::StorageType)
      fail("a persistent id without a storage type");
    int dtype = static_cast<int>(type.index >> 8);
    std::string key = text_of(f[2], "the storage key");
    const std::string& location = text_of(f[3], "the storage location");
    // The location is checked but does not place anything: a storage marked "cuda:1" is loaded
    // into CPU memory like the others.
    if (location != "cpu" && location.rfind("cuda", 0) != 0) fail("a storage on the unknown device '" + shown_text(location) + "'");
    int64_t numel = int_of(f[4], "the storage size");
    int64_t nbytes = storage_bytes(dtype, numel);
    if (mode_ == Mode::Legacy) {
      if (!is_scalar(f[5], Value::Kind::None)) fail("a storage view, which these files do not hold");
      stors_.push_back(Stor{dtype, numel, key, {}});
      return make(Kind::Storage, stors_.size() - 1);
    }
    // A second reference to a key returns the node made for the first, so the tensors share memory
    // and the record is read once. Type and count have to agree, since the later reference would
    // otherwise be read with the wrong element size.
    auto it = archive_keys_.find(key);
    if (it != archive_keys_.end()) {
      const Stor& s = stors_[nodes_[it->second].index];
      if (s.dtype != dtype || s.numel != numel) fail("storage '" + shown_text(key) + "' is named with two types or sizes");
      return it->second;
    }
    std::string_view data;
    try {
      data = source_->storage_record(key);
    } catch (const FileError& e) {
      fail(e.what());
    }
    // Compared before memory is taken: 10 elements of FloatStorage need exactly 40 bytes, and a
    // shorter or longer record is refused.
    if (static_cast<int64_t>(data.size()) != nbytes)
      fail("storage record 'data/" + shown_text(key) + "' holds " + std::to_string(data.size()) + " bytes where its " +
           std::to_string(numel) + " elements need " + std::to_string(nbytes));
    stors_.push_back(Stor{dtype, numel, key, new_storage(dtype, numel, data)});
    uint32_t id = make(Kind::Storage, stors_.size() - 1);
    archive_keys_.emplace(key, id);
    return id;
  }

  std::vector<int64_t> int_tuple(uint32_t id, const char* what) {
    if (nodes_[id].kind != Kind::Tuple) fail(std::string("expected a tuple for ") + what);
    const std::vector<uint32_t>& items = seqs_[nodes_[id].index];
    if (items.size() > static_cast<size_t>(kMaxDims)) fail(std::string("too many dimensions in ") + what);
    std::vector<int64_t> out;
    for (uint32_t i : items) out.push_back(int_of(i, what));
    return out;
  }

  // Builds a view on a storage that is already loaded. All bounds are proved here from the file's
  // numbers before set_ attaches them to the memory.
  uint32_t rebuild_tensor(const std::vector<uint32_t>& a) {
    if (a.size() != 6) fail("a tensor rebuilt from " + std::to_string(a.size()) + " arguments");
    if (nodes_[a[0]].kind != Kind::Storage) fail("a tensor without a storage");
    const Stor& s = stors_[nodes_[a[0]].index];
    if (!s.storage) fail("a tensor on a storage whose bytes are missing");
    int64_t offset = int_of(a[1], "the storage offset");
    std::vector<int64_t> sizes = int_tuple(a[2], "the tensor size");
    std::vector<int64_t> strides = int_tuple(a[3], "the tensor strides");
    // Only the type is checked; the flag's value is dropped.
    if (!is_scalar(a[4], Value::Kind::Bool)) fail("expected a boolean for requires_grad");
    if (nodes_[a[5]].kind != Kind::Dict || !dicts_[nodes_[a[5]].index].entries.empty())
      fail("a tensor with backward hooks");
    if (sizes.size() != strides.size()) fail("a tensor whose size and strides differ in length");
    if (offset < 0) fail("a negative storage offset");
    // last becomes the highest element index the view touches: offset 2, sizes {3, 4} and strides
    // {4, 1} give 2 + 2 * 4 + 3 * 1 = 13, so the storage needs at least 14 elements. Refusing
    // negative strides makes the offset the lowest index.
    int64_t numel = 1, last = offset;
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (sizes[i] < 0 || strides[i] < 0) fail("a negative tensor size or stride");
      if (!mul_ok(numel, sizes[i], &numel)) fail("a tensor size out of range");
    }
    // An empty tensor touches no element, and sizes[i] - 1 would be -1 for its zero dimension, so
    // only its offset is checked; an offset equal to the storage's count is accepted.
    if (numel > 0) {
      for (size_t i = 0; i < sizes.size(); ++i) {
        int64_t step;
        if (!mul_ok(sizes[i] - 1, strides[i], &step) || !add_ok(last, step, &last)) fail("a tensor view out of range");
      }
      if (last >= s.numel)
        fail("a tensor view reaches element " + std::to_string(last) + " of a storage of " + std::to_string(s.numel));
    } else if (offset > s.numel) {
      fail("a storage offset past its storage");
    }
    // Starts from an empty tensor of the right type and points it at the storage, so tensors on
    // one storage node share its memory and no element is copied.
    at::Tensor t = at::empty({0}, at::TensorOptions().dtype(kDtypes[s.dtype].type));
    t.set_(s.storage, offset, sizes, strides);
    return scalar(Value(std::move(t)));
  }

  uint32_t reduce(uint32_t fn, uint32_t args) {
    if (nodes_[fn].kind != Kind::Global) fail("a call of something that is not a permitted function");
    if (nodes_[args].kind != Kind::Tuple) fail("a call whose arguments are not a tuple");
    std::vector<uint32_t> a = seqs_[nodes_[args].index];
    switch (static_cast<Callable>(nodes_[fn].index & 0xFF)) {
      case Callable::OrderedDict:
        if (!a.empty()) fail("an ordered map built from arguments");
        return dict(true);
      case Callable::RebuildTensor:
        return rebuild_tensor(a);
      case Callable::RebuildParameter:
        if (a.size() != 3 || !is_scalar(a[0], Value::Kind::Tensor)) fail("a parameter of an unknown form");
        // A parameter loads as the very tensor it wraps; its other two arguments are ignored.
        return a[0];
      case Callable::LoadFromBytes:
        if (a.size() != 1 || nodes_[a[0]].kind != Kind::Bytes) fail("a storage stream of an unknown form");
        // Tensors in a plain stream can still share a storage, through a memo entry for the result
        // of this call; only repeating the call on the same bytes object fails.
        if (!streams_read_.insert(a[0]).second) fail("a storage stream read a second time");
        return load_from_bytes(a[0]);
      case Callable::StorageType:
        break;
    }
    fail("a call of a storage type");
  }

  uint32_t load_from_bytes(uint32_t id);

  // Makes a fresh copy of the node and all below it. A list that contains itself parses without
  // trouble and ends here, at the depth limit or the count limit, whichever comes first.
  Value convert(uint32_t id, int depth) {
    const Node& n = nodes_[id];
    if (depth > kMaxDepth)
      fail_at(n.at, "lists and maps nested deeper than " + std::to_string(kMaxDepth) + " levels");
    if (++converted_ > limit_) fail_at(n.at, "shared values that expand beyond any sound size");
    switch (n.kind) {
      case Kind::Scalar:
        if (scalars_[n.index].is_text()) charge_text(n.at, scalars_[n.index].as_text().size());
        return scalars_[n.index];
      case Kind::List: {
        ValueList l;
        l.reserve(seqs_[n.index].size());
        for (uint32_t item : seqs_[n.index]) l.push_back(convert(item, depth + 1));
        return Value(std::move(l));
      }
      case Kind::Dict: {
        ValueMap m;
        for (const auto& [k, v] : dicts_[n.index].entries) {
          if (const auto* s = std::get_if<std::string>(&k)) charge_text(n.at, s->size());
          m.set(k, convert(v, depth + 1));
        }
        return Value(std::move(m));
      }
      // These four kinds serve as arguments while parsing and have no counterpart in a value tree,
      // so they are an error only if they are still reachable from the final result.
      case Kind::Tuple: fail_at(n.at, "a tuple outside a tensor, which these files do not hold");
      case Kind::Global: fail_at(n.at, "a bare global outside a call");
      case Kind::Storage: fail_at(n.at, "a storage outside a tensor");
      case Kind::Bytes: fail_at(n.at, "a bytes object outside a tensor, which these files do not hold");
    }
    fail_at(n.at, "an unknown object");
  }
};

// Runs one pickle opcode by opcode until its end mark and returns the id of the value left. Bytes
// after the mark are not looked at: run_whole refuses them, while load_from_bytes goes on from
// *end.
uint32_t Unpickler::run(size_t start, Mode mode, size_t* end) {
  mode_ = mode;
  pos_ = start;
  stack_.clear();
  marks_.clear();
  memo_.clear();
  for (;;) {
    // Remembered before any argument is read, so errors and new nodes point at the opcode and not
    // at the byte where reading stopped.
    op_at_ = pos_;
    if (pos_ >= b_.size()) ran_out("the stream is truncated before its end mark");
    unsigned char code = static_cast<unsigned char>(b_[pos_++]);
    switch (code) {
      case 0x80: {  // PROTO
        uint64_t v = rd(1);
        if (v < 2 || v > 5) fail("pickle protocol " + std::to_string(v) + ", which these files do not use");
        break;
      }
      case 0x95:  // FRAME: a hint for buffered reading only
        if (rd(8) > b_.size() - pos_) ran_out("a frame runs past the end of the stream");
        break;
      case '.': {  // STOP
        // A leftover value or an open mark means the opcodes did not balance, and the top of the
        // stack could then be the wrong object.
        if (stack_.size() != 1 || !marks_.empty()) fail("the stream does not end with exactly one value");
        *end = pos_;
        return stack_.back();
      }
      case '(': marks_.push_back(stack_.size()); break;
      case '}': push(dict(false)); break;
      case ']': push(seq(Kind::List)); break;
      case ')': push(seq(Kind::Tuple)); break;
      case 't': push(seq(Kind::Tuple, pop_mark())); break;
      case 0x85: case 0x86: case 0x87: {  // TUPLE1..3
        size_t n = code - 0x84;
        // Measured from the newest mark and not from the bottom of the stack, so the tuple cannot
        // take values that belong to an enclosing construction.
        if (stack_.size() - floor() < n) fail("a tuple of more values than the stack holds");
        std::vector<uint32_t> items(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
        stack_.resize(stack_.size() - n);
        push(seq(Kind::Tuple, std::move(items)));
        break;
      }
      case 'a': {
        uint32_t v = pop();
        append(top(), v);
        break;
      }
      case 'e': {
        std::vector<uint32_t> items = pop_mark();
        // The list lies directly under the mark, so it can be reached only after pop_mark; it
        // stays on the stack for a further run of up to 1000 items.
        uint32_t list = top();
        for (uint32_t v : items) append(list, v);
        break;
      }
      case 's': {
        // The value was pushed last, so it has to be popped before its key.
        uint32_t v = pop(), k = pop();
        set_item(top(), k, v);
        break;
      }
      case 'u': {
        std::vector<uint32_t> items = pop_mark();
        if (items.size() % 2) fail("a map update with a key and no value");
        uint32_t d = top();
        for (size_t i = 0; i < items.size(); i += 2) set_item(d, items[i], items[i + 1]);
        break;
      }
      case 'N': push(scalar(Value())); break;
      case 0x88: push(scalar(Value(true))); break;
      case 0x89: push(scalar(Value(false))); break;
      // Passing through int32_t restores the sign: FF FF FF FF becomes -1 instead of 4294967295.
      case 'J': push(scalar(Value(static_cast<int64_t>(static_cast<int32_t>(rd(4)))))); break;
      case 'K': push(scalar(Value(static_cast<int64_t>(rd(1))))); break;
      case 'M': push(scalar(Value(static_cast<int64_t>(rd(2))))); break;
      case 0x8a: {  // LONG1: little-endian two's complement of n bytes
        uint64_t n = rd(1);
        if (n > 8) fail("an integer beyond 64 bits");
        uint64_t v = n ? rd(static_cast<int>(n)) : 0;
        // Copies the sign bit into the unused upper bytes: one byte FF sets bits 8 to 63 and gives
        // -1. Lengths 0 and 8 are left out, as their shifts would go outside the 64 bits.
        if (n > 0 && n < 8 && (v >> (8 * n - 1)) & 1) v |= ~uint64_t{0} << (8 * n);
        push(scalar(Value(static_cast<int64_t>(v))));
        break;
      }
      case 'X': push(scalar(Value(std::string(take(rd(4)))))); break;
      case 0x8c: push(scalar(Value(std::string(take(rd(1)))))); break;
      case 0x8d: push(scalar(Value(std::string(take(rd(8)))))); break;
      case 'B': case 'C': case 0x8e: {
        uint64_t n = rd(code == 'C' ? 1 : code == 'B' ? 4 : 8);
        // Taken before take moves pos_, so it is the offset of the first content byte; the nested
        // reader uses it as its base for positions in messages.
        uint64_t at = pos_;
        bytes_.emplace_back(take(n), at);
        push(make(Kind::Bytes, bytes_.size() - 1));
        break;
      }
      case 'q': memo_[rd(1)] = top(); break;
      case 'r': memo_[rd(4)] = top(); break;
      // This opcode has no argument: the entry's number is the count of entries stored so far,
      // beginning at 0. Clearing the memo at the start of run keeps the numbers of separate
      // pickles apart.
      case 0x94: memo_[memo_.size()] = top(); break;
      case 'h': case 'j': {
        uint64_t i = rd(code == 'h' ? 1 : 4);
        auto it = memo_.find(i);
        if (it == memo_.end()) fail("memo entry " + std::to_string(i) + " was never stored");
        push(it->second);
        break;
      }
      case 'c': {
        std::string module = line();
        std::string name = line();
        push(resolve(module, name));
        break;
      }
      case 0x93: {  // STACK_GLOBAL
        uint32_t name = pop(), module = pop();
        push(resolve(text_of(module, "a global's module"), text_of(name, "a global's name")));
        break;
      }
      case 'R': {
        uint32_t args = pop(), fn = pop();
        push(reduce(fn, args));
        break;
      }
      case 'b': {  // BUILD: only the metadata of an ordered map, which carries nothing we keep
        // The state is dropped and the map stays on the stack, as though the opcode had not been
        // there.
        pop();
        uint32_t target = top();
        if (nodes_[target].kind != Kind::Dict || !dicts_[nodes_[target].index].ordered)
          fail("object state set on something that is not an ordered map");
        break;
      }
      case 'Q': push(persistent(pop())); break;
      case 'G': case 'F': fail("a floating-point number, which these files do not hold");
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", code);
        fail(std::string("refused opcode ") + hex);
      }
    }
  }
}

uint32_t Unpickler::load_from_bytes(uint32_t id) {
  auto [data, at] = bytes_[nodes_[id].index];
  // The nested reader has its own tables, and no archive source because its modes do not ask for
  // one. It is not marked as a head: the bytes object is complete, so running out inside it is an
  // error even when the outer stream is only a head. _load_from_bytes is refused in its modes, so
  // the nesting stops at one level.
  Unpickler sub(data, part_, base_ + at, nullptr);
  auto bad = [&](size_t where, const std::string& what) { sub.fail_at(where, what); };
  if (data.substr(0, kLegacyMagic.size()) != kLegacyMagic ||
      data.substr(kLegacyMagic.size(), kLegacyVersion.size()) != kLegacyVersion)
    bad(0, "a storage stream without its magic number and version");
  size_t p = kLegacyMagic.size() + kLegacyVersion.size();
  size_t q = p;
  // The system information may hold only plain values. Of its entries just little_endian is
  // examined, and a missing one is refused like a false one.
  Value info = sub.to_value(sub.run(p, Mode::Bare, &q));
  const Value* little = info.is_map() ? info.find("little_endian") : nullptr;
  if (!little || !little->is_bool() || !little->as_bool()) bad(p, "a storage stream that is not little-endian");
  p = q;
  uint32_t sid = sub.run(p, Mode::Legacy, &q);
  if (sub.node(sid).kind != Kind::Storage) bad(p, "a storage stream that holds no storage");
  // Copied out because the node id means nothing in this reader's tables; the copy gets its bytes
  // below and is then entered here under a new id.
  Stor s = sub.storage(sid);
  p = q;
  // The key list has to name exactly the storage just read, which rules out streams of several
  // storages.
  Value keys = sub.to_value(sub.run(p, Mode::Bare, &q));
  if (!keys.is_list() || keys.as_list().size() != 1 || !keys.as_list()[0].is_text() ||
      keys.as_list()[0].as_text() != s.key)
    bad(p, "a storage stream whose key list does not match its storage");
  p = q;
  if (data.size() - p < 8) bad(p, "a storage stream truncated before its element count");
  uint64_t count = 0;
  for (int i = 7; i >= 0; --i) count = (count << 8) | static_cast<unsigned char>(data[p + i]);
  if (count != static_cast<uint64_t>(s.numel)) bad(p, "a storage stream whose element count disagrees");
  p += 8;
  int64_t nbytes = storage_bytes(s.dtype, s.numel);
  // The data must fill the rest of the bytes object exactly, so both missing bytes and trailing
  // ones are refused, and this before new_storage takes memory.
  if (static_cast<uint64_t>(nbytes) != data.size() - p)
    bad(p, "a storage stream with " + std::to_string(data.size() - p) + " data bytes where its " +
               std::to_string(s.numel) + " elements need " + std::to_string(nbytes));
  s.storage = new_storage(s.dtype, s.numel, data.substr(p));
  stors_.push_back(std::move(s));
  return make(Kind::Storage, stors_.size() - 1);
}

// More bytes than the plain stream of `v` takes: every tensor's storage with its legacy stream's
// head and the opcodes around it, every text, and a few opcodes for each other value.
uint64_t plain_stream_bound(const Value& v, int depth) {
  // The bound is generous for small values: a list of one 40-byte text counts 16 + 16 + 40 = 72
  // where the writer emits 44 bytes. The slack also covers the protocol header and the end mark.
  constexpr uint64_t kPerValue = 16, kPerTensor = 512;
  if (depth > kMaxDepth) return 0;  // refused by the writer
  switch (v.kind()) {
    case Value::Kind::Text: return kPerValue + v.as_text().size();
    case Value::Kind::Tensor: {
      const at::Tensor& t = v.as_tensor();
      // The whole storage is counted for each tensor, shared or not, because the plain form writes
      // it out each time. An undefined tensor counts no bytes, and the writer refuses it.
      return kPerTensor + (t.defined() ? t.storage().nbytes() : 0);
    }
    case Value::Kind::List: {
      uint64_t n = kPerValue;
      for (const Value& item : v.as_list()) n += plain_stream_bound(item, depth + 1);
      return n;
    }
    case Value::Kind::Map: {
      uint64_t n = kPerValue;
      for (const auto& [key, item] : v.as_map()) {
        n += kPerValue + (std::holds_alternative<std::string>(key) ? std::get<std::string>(key).size() : 0);
        n += plain_stream_bound(item, depth + 1);
      }
      return n;
    }
    default: return kPerValue;
  }
}

}  // namespace

// The returned stream refers to its storages by key alone, so it can be loaded only together with
// the records returned beside it.
ArchiveParts dump_archive(const Value& value) {
  Writer w(false);
  // Declares protocol 2, which matches a Writer that is not plain: its globals and short texts
  // avoid the opcodes of protocol 4.
  w.out.append("\x80\x02", 2);
  w.value(value, 0);
  w.out.push_back('.');
  return ArchiveParts{std::move(w.out), std::move(w.records)};
}

std::string dump_plain(const Value& value) {
  Writer w(true);
  // A bundle's stream holds every network's weights: built in a buffer that doubles as it grows,
  // it would for a moment take up to three times its size.
  w.out.reserve(plain_stream_bound(value, 0));
  w.out.append("\x80\x04", 2);
  w.value(value, 0);
  w.out.push_back('.');
  return std::move(w.out);
}

// The reader works on views of data_pkl, but texts and storage bytes are copied, so the result
// does not depend on the buffer after the return.
Value load_archive(std::string_view data_pkl, const ArchiveSource& storages) {
  Unpickler u(data_pkl, "data.pkl", 0, &storages);
  return u.to_value(u.run_whole(Mode::Archive));
}

// Parses as much as the head holds and builds no value tree, so an unwanted stream can be refused
// early. A quiet return means only that nothing wrong came up so far. If the end mark already lies
// within the head, bytes after it are an error as in load_plain.
void check_plain_start(std::string_view head) {
  try {
    Unpickler(head, "the pickle stream", 0, nullptr, true).run_whole(Mode::Plain);
  } catch (const HeadEnds&) {
  }
}

Value load_plain(std::string_view bytes) {
  // Without an archive source, tensors can come only from storage streams held inline in these
  // bytes; a persistent id is refused in Plain mode.
  Unpickler u(bytes, "the pickle stream", 0, nullptr);
  return u.to_value(u.run_whole(Mode::Plain));
}

}  // namespace orvane::pickle
