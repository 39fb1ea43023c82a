/*
 * Checks that value trees and parameter maps survive being written and read back, and that
 * malformed or foreign bytes are refused with a FileError whose text is compared. One sample tree,
 * random in its weights, goes through both writers and is compared recursively with what the
 * reader returns, directly or after a trip through Python. Committed fixtures cover streams that
 * Python wrote. The refusal tests build pickle opcodes and ZIP fields by hand or damage good
 * files, so their byte offsets depend on the exact layout. The last test makes whole-file writes
 * fail and checks that the old file stays.
 */
#include "orvane/io/archive.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <torch/torch.h>

#include "orvane/core/errors.h"
#include "orvane/io/files.h"
#include "orvane/io/pickle.h"
#include "orvane/io/zipstore.h"
#include "test_util.h"

namespace orvane {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Entries go in one by one through set, so the map has the order of the braces, and a key given
// twice would keep its first place with its last value.
ValueMap map_of(std::initializer_list<std::pair<ValueKey, Value>> entries) {
  ValueMap m;
  for (const auto& [k, v] : entries) m.set(k, v);
  return m;
}

// Walks both trees side by side and extends `where` at each step, so a failure names its path from
// "$". ASSERT_* returns from the current call only: a mismatch of kind or size ends that subtree,
// while its siblings are still compared.
void expect_equal(const Value& a, const Value& b, const std::string& where = "$") {
  // The kinds must agree before any as_...() call on `b`, because asking a value for another kind
  // throws and would hide the path.
  ASSERT_EQ(a.kind(), b.kind()) << where;
  switch (a.kind()) {
    case Value::Kind::None: break;
    case Value::Kind::Bool: EXPECT_EQ(a.as_bool(), b.as_bool()) << where; break;
    case Value::Kind::Int: EXPECT_EQ(a.as_int(), b.as_int()) << where; break;
    case Value::Kind::Text: EXPECT_EQ(a.as_text(), b.as_text()) << where; break;
    case Value::Kind::Tensor: {
      const at::Tensor &x = a.as_tensor(), &y = b.as_tensor();
      EXPECT_TRUE(y.device().is_cpu()) << where;
      EXPECT_EQ(x.scalar_type(), y.scalar_type()) << where;
      EXPECT_EQ(x.sizes(), y.sizes()) << where;
      // torch::equal looks at sizes and elements only. Strides and offset are compared apart from
      // it so that a view has to come back as the same view, not as a compact copy with equal
      // numbers.
      EXPECT_EQ(x.strides(), y.strides()) << where;
      EXPECT_EQ(x.storage_offset(), y.storage_offset()) << where;
      EXPECT_TRUE(torch::equal(x, y)) << where;
      break;
    }
    case Value::Kind::List: {
      ASSERT_EQ(a.as_list().size(), b.as_list().size()) << where;
      for (size_t i = 0; i < a.as_list().size(); ++i)
        expect_equal(a.as_list()[i], b.as_list()[i], where + "[" + std::to_string(i) + "]");
      break;
    }
    case Value::Kind::Map: {
      ASSERT_EQ(a.as_map().size(), b.as_map().size()) << where;
      // The second iterator needs no end check, since the sizes were asserted equal just above.
      auto it = b.as_map().begin();
      for (const auto& [k, v] : a.as_map()) {
        EXPECT_EQ(k, it->first) << where;  // same key, same kind of key, same place
        expect_equal(v, it->second, where + "[" + key_text(k) + "]");
        ++it;
      }
      break;
    }
  }
}

// A tree shaped like the model bundle, with the awkward cases around it: integer keys, a one-entry
// map, a one-item list, integers beyond 32 bits, a long text, views with offsets and strides,
// element types of the networks, and a list past Python's batch of 1000.
Value sample_tree() {
  // The views "transposed" and "tail" below both look into these 12 floats: the first has sizes
  // {4, 3} and strides {1, 4}, the second has 4 elements from offset 8.
  at::Tensor base = torch::arange(12, torch::kFloat);
  ValueMap forest = map_of({{"state_dict", map_of({{"conv.weight", torch::randn({3, 2, 1, 1})},
                                                   {"bn.num_batches_tracked", torch::tensor(int64_t{4})}})},
                            {"global_to_local", map_of({{3, 1}, {7, 2}})},
                            {"local_to_global", map_of({{1, 3}, {2, 7}})},
                            {"num_classes", 3}});
  ValueMap node = map_of({{"forests", ValueList{forest}},
                          {"router_state", Value()},
                          {"node_classes", ValueList{3, 7}}});
  ValueList long_list;
  // 1001 items make one full batch of 1000 and one item left over, the edge where a batching
  // writer or reader could lose or repeat an item.
  for (int i = 0; i < 1001; ++i) long_list.push_back(i * 1000);
  // The integers sit on both sides of the limits where pickle changes its encoding: 255 and 256
  // for one byte, 65535 and 65536 for two, INT32_MAX and the next number for four. The long text
  // is 300 letters and one character of three bytes, 303 bytes in all, so a single length byte
  // cannot count it.
  ValueMap extras = map_of({{"one", map_of({{"k", ValueList{int64_t{1} << 40}}})},
                            {"ints", ValueList{0, 255, 256, 65535, 65536, -1, -129, INT32_MIN, INT32_MAX,
                                               int64_t{INT32_MAX} + 1, -(int64_t{1} << 40), INT64_MIN,
                                               INT64_MAX}},
                            {"flags", ValueList{true, false}},
                            {"long_text", std::string(300, 'x') + "\xe2\x86\x92"},
                            {"empty", ValueList{}},
                            {"empty_map", ValueMap{}},
                            {"long_list", long_list},
                            {"transposed", base.reshape({3, 4}).t()},
                            {"tail", base.slice(0, 8)},
                            {"types", ValueList{torch::rand({2}, torch::kDouble), torch::ones({2}, torch::kHalf),
                                                torch::ones({2}, torch::kBFloat16), torch::tensor({1, 2}, torch::kInt),
                                                torch::tensor({true, false}), torch::zeros({0, 3})}}});
  // Some tensors are drawn at random, so two calls give two different trees. A test that compares
  // must keep one tree and use it on both sides.
  return Value(map_of({{"trained_models", map_of({{"root", node}})},
                       {"tree", map_of({{"classes", ValueList{3, 7}}, {"left", map_of({{"classes", ValueList{3}}})},
                                        {"right", Value()}})},
                       {"ssm_state", map_of({{"ssm.w", torch::randn({2, 2})}})},
                       {"d_model", 64},
                       {"extras", extras}}));
}

// The integer 5 and the text "5" are different keys, and setting "b" again changes its value but
// not its place at the front.
TEST(ValueTree, MapKeepsInsertionOrderAndReplacesInPlace) {
  ValueMap m;
  m.set("b", 1);
  m.set(5, "five");
  m.set("5", "text five");
  m.set("b", 2);
  std::vector<ValueKey> keys;
  for (const auto& e : m) keys.push_back(e.first);
  EXPECT_EQ(keys, (std::vector<ValueKey>{"b", int64_t{5}, "5"}));
  EXPECT_EQ(m.at("b").as_int(), 2);
  EXPECT_EQ(m.at(5).as_text(), "five");
  EXPECT_THROW(m.at(6), KeyError);
  EXPECT_THROW(Value(3).as_text(), TypeError);
  EXPECT_TRUE(Value().is_none());
  // A char pointer turns into bool by a built-in conversion, which overload resolution prefers to
  // building a std::string. This guards against a literal being stored as true.
  EXPECT_TRUE(Value("x").is_text());  // not a bool
}

// read_bytes is not told which writer made the bytes; it has to tell the two formats apart by
// their content.
TEST(FileRoundTrip, BothWritersKeepKeysOrderKindsAndTensors) {
  Value tree = sample_tree();
  expect_equal(tree, read_bytes(archive_bytes(tree)));
  expect_equal(tree, read_bytes(pickle_bytes(tree)));
}

// The two slices cover elements 0 to 2 and 3 to 5 of one storage. Equal data pointers after
// reading show that they still share it, and offset 3 shows that the second was not cut out into a
// storage of its own.
TEST(FileRoundTrip, ArchiveWritesASharedStorageOnce) {
  at::Tensor base = torch::arange(6, torch::kFloat);
  Value v(ValueList{base.slice(0, 0, 3), base.slice(0, 3)});
  Value back = read_bytes(archive_bytes(v));
  const ValueList& l = back.as_list();
  EXPECT_EQ(l[0].as_tensor().storage().data(), l[1].as_tensor().storage().data());
  EXPECT_EQ(l[1].as_tensor().storage_offset(), 3);
}

TEST(ParamMapFile, SavesAndLoadsByFile) {
  testing::TempDir dir;
  ParamMap p;
  p.insert("ssm.proj.weight", torch::randn({4, 3}));
  p.insert("ssm.norm.num_batches_tracked", torch::tensor(int64_t{7}));
  save_param_map(dir.file("w.pt"), p);
  ParamMap q = load_param_map(dir.file("w.pt"));
  ASSERT_EQ(q.keys(), p.keys());
  EXPECT_TRUE(torch::equal(q["ssm.proj.weight"], p["ssm.proj.weight"]));
  EXPECT_EQ(q["ssm.norm.num_batches_tracked"].scalar_type(), torch::kLong);

  // This is a readable pickle but no parameter map, so the refusal comes from the conversion after
  // reading. The message must still name both the file and the entry.
  write_pickle(dir.file("b.pkl"), Value(map_of({{"ssm.w", Value(ValueList{})}})));
  try {
    load_param_map(dir.file("b.pkl"));
    FAIL();
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("b.pkl': entry 'ssm.w' of a parameter map is a list"), std::string::npos)
        << e.what();
  }
}

TEST(FileWriter, RefusesWhatTheFormatCannotHold) {
  // An undefined tensor has neither an element type nor a storage to write.
  EXPECT_THROW(archive_bytes(Value(at::Tensor())), ValueError);
  EXPECT_THROW(pickle_bytes(Value(torch::ones({2}, torch::kComplexFloat))), ValueError);
  Value deep;
  // Each turn wraps the value in one more list, so the nesting ends beyond kMaxDepth and the
  // writer must refuse it itself.
  for (int i = 0; i < pickle::kMaxDepth + 2; ++i) deep = Value(ValueList{deep});
  EXPECT_THROW(archive_bytes(deep), ValueError);
}

// ---------------------------------------------------------------------------------------------
// Files that Python wrote (committed fixtures, made by tests/fixtures/gen/py_files.py).

at::Tensor numbered(at::IntArrayRef shape, int64_t start, at::ScalarType type = at::kFloat) {
  // Counts up from `start` in row-major order: shape {3, 2, 1, 1} with start 200 holds 200 to 205.
  // The numbers are made as 64-bit integers and converted last. They must match those stored in
  // the fixtures, so each tensor there can be told from the others.
  int64_t n = 1;
  for (int64_t s : shape) n *= s;
  return (torch::arange(n, torch::kLong) + start).reshape(shape).to(type);
}

TEST(PythonFiles, ReadsATorchSaveOfAStateDict) {
  ParamMap p = load_param_map(testing::fixture("py_state_dict.pt"));
  ASSERT_EQ(p.keys(), (std::vector<std::string>{"0.weight", "0.bias", "1.weight", "1.bias", "1.running_mean",
                                                "1.running_var", "1.num_batches_tracked"}));
  EXPECT_TRUE(torch::equal(p["0.weight"], numbered({3, 2, 1, 1}, 0)));
  EXPECT_TRUE(torch::equal(p["1.running_var"], numbered({3}, 50)));
  EXPECT_EQ(p["1.num_batches_tracked"].scalar_type(), torch::kLong);
  EXPECT_EQ(p["1.num_batches_tracked"].item<int64_t>(), 60);
}

TEST(PythonFiles, ReadsATorchSaveOfAPlainDict) {
  Value d = read_file(testing::fixture("py_dict.pt"));
  EXPECT_EQ(d.at("one").at("k").as_list().at(0).as_int(), int64_t{1} << 40);
  EXPECT_EQ(d.at("neg").as_int(), -(int64_t{1} << 40));
  at::Tensor base = torch::arange(12, torch::kFloat);
  const at::Tensor& t = d.at("t").as_tensor();
  // Stride 1 down the rows and 4 along the columns is what transposing a 3 by 4 tensor gives, so
  // the reader kept the view of the Python side.
  EXPECT_EQ(t.strides(), (std::vector<int64_t>{1, 4}));
  EXPECT_TRUE(torch::equal(t, base.reshape({3, 4}).t()));
  const at::Tensor& tail = d.at("tail").as_tensor();
  EXPECT_EQ(tail.storage_offset(), 8);
  // Both entries look into one storage of the file, and reading must not split it in two.
  EXPECT_EQ(tail.storage().data(), t.storage().data());
  EXPECT_TRUE(torch::equal(tail, base.slice(0, 8)));
  EXPECT_TRUE(d.at("flag").as_bool());
  EXPECT_TRUE(d.at("none").is_none());
}

TEST(PythonFiles, ReadsAPickledBundleTree) {
  Value b = read_file(testing::fixture("py_bundle.pkl"));
  std::vector<ValueKey> keys;
  for (const auto& e : b.as_map()) keys.push_back(e.first);
  EXPECT_EQ(keys, (std::vector<ValueKey>{"trained_models", "tree", "ssm_state", "d_model", "d_state"}));
  const Value& root = b.at("trained_models").at("root");
  const Value& forest = root.at("forests").as_list().at(0);
  // The two maps are keyed by integers and must be found by integer: a reader that turned keys
  // into texts would fail here.
  EXPECT_EQ(forest.at("global_to_local").at(9).as_int(), 3);
  EXPECT_EQ(forest.at("local_to_global").at(2).as_int(), 7);
  EXPECT_TRUE(torch::equal(forest.at("state_dict").at("0.weight").as_tensor(), numbered({3, 2, 1, 1}, 200)));
  EXPECT_TRUE(torch::equal(root.at("router_state").at("0.bias").as_tensor(), numbered({1}, 310)));
  EXPECT_TRUE(b.at("trained_models").at("root_L").at("router_state").is_none());
  EXPECT_TRUE(b.at("trained_models").at("root_L").at("forests").as_list().empty());
  // node_classes and the tree's classes are one object in Python, written once and referred back to.
  EXPECT_EQ(b.at("tree").at("left").at("classes").as_list().size(), 2u);
  EXPECT_EQ(b.at("trained_models").at("root_L").at("node_classes").as_list().at(1).as_int(), 7);
  EXPECT_EQ(b.at("tree").at("right").at("classes").as_list().at(0).as_int(), 9);
  ParamMap ssm = to_param_map(b.at("ssm_state"));
  EXPECT_EQ(ssm.keys(), (std::vector<std::string>{"ssm.weight", "ssm.bias"}));
  EXPECT_TRUE(torch::equal(ssm["ssm.bias"], numbered({2}, 110)));
  EXPECT_EQ(b.at("d_model").as_int(), 2);
  EXPECT_EQ(b.at("d_state").as_int(), int64_t{1} << 40);
}

// ---------------------------------------------------------------------------------------------
// Python reads what we wrote (skipped where Debian's python3 with torch is absent).

// Python loads our file and writes what it read back with its own writer; we read that and
// compare it with what we wrote.
void python_round_trip(const std::string& load_and_dump, bool archive) {
  // GTEST_SKIP returns from this function only. The tests that call it do nothing afterwards, so
  // they end as skipped too; code added after the call would still run.
  if (!testing::python_with_torch()) GTEST_SKIP() << "no /usr/bin/python3 with torch";
  testing::TempDir dir;
  Value tree = sample_tree();
  if (archive) write_archive(dir.file("ours"), tree);
  else write_pickle(dir.file("ours"), tree);
  // kinds() compares exact types, so a subclass of dict or a number of another type fails the
  // script. `load_and_dump` runs after it is defined and has to read 'ours', call kinds and write
  // 'theirs'.
  std::ofstream(dir.file("check.py")) << "import pickle, sys, torch\n"
                                       << "def kinds(v):\n"
                                       << "    assert type(v) in (dict, list, str, int, bool, type(None), torch.Tensor), type(v)\n"
                                       << "    for x in (v.values() if type(v) is dict else v if type(v) is list else []): kinds(x)\n"
                                       << load_and_dump << "\nprint('ok')\n";
  // The script uses bare file names, so it has to start inside the temporary directory.
  testing::RunResult r = testing::run("cd " + dir.path() + " && /usr/bin/python3 check.py");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  expect_equal(tree, read_file(dir.file("theirs")));
}

// With weights_only=True torch.load accepts only a restricted set of globals, so this also checks
// that our archive names nothing outside that set.
TEST(PythonInterop, WeightsOnlyTorchLoadReadsOurArchive) {
  python_round_trip("d = torch.load('ours', weights_only=True)\nkinds(d)\ntorch.save(d, 'theirs')", true);
}

TEST(PythonInterop, PickleLoadReadsOurPickledBundle) {
  python_round_trip("d = pickle.load(open('ours', 'rb'))\nkinds(d)\npickle.dump(d, open('theirs', 'wb'))", false);
}

// ---------------------------------------------------------------------------------------------
// Refusals: every malformed or foreign file is a FileError that says what and where; none crashes.

std::string tensor_pkl(const std::string& storage_numel, const std::string& offset_size_stride) {
  // Both arguments are raw opcodes, so a test can state impossible numbers: "K\x04" pushes 4, and
  // "K\x00K\x04\x85K\x01\x85" pushes offset 0, size (4,) and stride (1,). The inner tuple names
  // storage "0", which is the record "data/0". Literals are split after a hex escape because a
  // following letter such as c would be read as one more hex digit, and the s suffix keeps the
  // zero bytes.
  return "\x80\x02" "ctorch._utils\n_rebuild_tensor_v2\n((X\x07\x00\x00\x00storage"
         "ctorch\nFloatStorage\nX\x01\x00\x00\x00" "0X\x03\x00\x00\x00" "cpu"s +
         storage_numel + "tQ" + offset_size_stride + "\x89" "ccollections\nOrderedDict\n)RtR.";
}

// The pickle and the storage bytes are passed separately, so a test can make them disagree while
// the ZIP around them, its checksums included, stays valid.
std::string archive_of(const std::string& data_pkl, const std::string& storage) {
  return zipstore::write({{"data.pkl", data_pkl}, {"data/0", storage}});
}

// The plain pickle of one tensor with its inline storage stream cut by `cut` data bytes.
std::string short_inline_storage(size_t cut) {
  std::string b = pickle_bytes(Value(torch::arange(4, torch::kFloat)));
  size_t at = b.find("\x80\x02\x8a\x0a");  // the stream opens with its magic number
  EXPECT_EQ(b[at - 2], 'C');               // SHORT_BINBYTES, one length byte
  // The length byte is lowered first, since the erase below uses the new length to find the last
  // `cut` bytes of the stream. The pickle around it stays well formed and only the storage inside
  // is short: a cut of 4 leaves 12 of the 16 data bytes.
  b[at - 1] = static_cast<char>(static_cast<unsigned char>(b[at - 1]) - cut);
  b.erase(at + static_cast<unsigned char>(b[at - 1]), cut);
  return b;
}

// Overwrites as many bytes as it is given, so the length and all later offsets stay the same as
// long as the patch ends inside `b`. Patches that contain zero bytes need the sv suffix.
std::string patched(std::string b, size_t at, std::string_view bytes) {
  b.replace(at, bytes.size(), bytes);
  return b;
}

// Pushes `depth` empty lists and then appends each to the one below it: depth 3 gives "]]]aa.",
// which is [[[]]]. `depth` must be at least 1.
std::string nested_lists(int depth) {
  std::string s = "\x80\x02";
  s += std::string(depth, ']');
  s += std::string(depth - 1, 'a');
  return s + ".";
}

// Forty lists, each holding the one before twice: a few bytes that would expand to 2**40 items.
std::string doubling_lists() {
  // Memo 0 is an empty list. Each turn makes a list of two references to memo i, stores it as memo
  // i + 1 and appends it to the outer list. Memo 1 thus holds memo 0 twice, memo 2 reaches it four
  // times, and memo 40 reaches it 2**40 times.
  std::string s = "\x80\x02]]q\x00" "a"s;
  for (int i = 0; i < 40; ++i) s += "](h"s + char(i) + "h" + char(i) + "eq" + char(i + 1) + "a";
  return s + ".";
}

// An archive of two equal storages whose directory is changed by `damage` (given the archive and
// where the entries of "data/0" and "data/1" begin).
std::string two_records(const std::function<void(std::string&, size_t, size_t)>& damage) {
  // Both storages are 64 zero bytes, so their sizes and checksums are equal. An entry pointed at
  // the other's record still matches it in both, and only a check for shared records can refuse
  // the file.
  std::string b = archive_bytes(Value(map_of({{"a", torch::zeros({16})}, {"b", torch::zeros({16})}})));
  damage(b, testing::zip_entry_at(b, "archive/data/0"), testing::zip_entry_at(b, "archive/data/1"));
  return b;
}

TEST(FileReader, RefusalTable) {
  std::string good_archive = archive_bytes(Value(map_of({{"w", torch::arange(4, torch::kFloat)}})));
  std::string floats16(16, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // Several rows sit right at a limit. The storage size 2**62 times 4 bytes is 2**64, which wraps
  // to 0 in 64 bits. With stride 2**62 the third element lies at 2**63, one more than an int64_t
  // holds. Offset 3 with two elements reaches element 4, where a storage of 4 ends at element 3.
  // The patch at size() - 6 hits the directory offset in the 22-byte end record, and the damaged
  // storage byte belongs to the float 1.0, so only the checksum can tell.
  const Case cases[] = {
      {"empty file", "", "neither a tensor archive nor a pickle stream"},
      {"not an archive", "hello, world", "neither a tensor archive nor a pickle stream"},
      {"legacy tensor file", std::string("\x80\x02\x8a\x0a\x6c\xfc", 6), "legacy format"},
      {"truncated archive", good_archive.substr(0, good_archive.size() / 2), "damaged archive"},
      {"zip without its end", good_archive.substr(0, 200), "damaged archive"},
      {"directory past the end", patched(good_archive, good_archive.size() - 6, "\xff\xff\xff\x7f"sv),
       "directory lies past the end"},
      {"damaged storage bytes", patched(good_archive, good_archive.find("\x00\x00\x80\x3f"s), "\x01"),
       "checksum mismatch"},
      // A record pays for its bytes with its own: one record under many names would make a small
      // file read as a large one.
      {"one record under two names",
       two_records([](std::string& b, size_t first, size_t second) { b.replace(second + 42, 4, b, first + 42, 4); }),
       "records 'archive/data/0' and 'archive/data/1' are one record under two names"},
      {"records that overlap",
       two_records([](std::string& b, size_t first, size_t) {
         // In a ZIP directory entry the stored size is at byte 20 and the plain size at byte 24,
         // low byte first. Both are changed alike, so the entry does not contradict itself.
         b[first + 20] = b[first + 24] = static_cast<char>(128);  // 128 bytes where the record holds 64
       }),
       "records 'archive/data/0' and 'archive/data/1' overlap"},
      {"truncated pickle", pickle_bytes(sample_tree()).substr(0, 500), "truncated"},
      {"short storage record", archive_of(tensor_pkl("K\x04", "K\x00K\x04\x85K\x01\x85"s), floats16.substr(4)),
       "storage record 'data/0' holds 12 bytes where its 4 elements need 16"},
      {"huge storage size", archive_of(tensor_pkl("\x8a\x08\x00\x00\x00\x00\x00\x00\x00\x40"s, "K\x00K\x04\x85K\x01\x85"s),
                                       floats16),
       "storage size out of range"},
      {"storage record missing", zipstore::write({{"data.pkl", tensor_pkl("K\x04", "K\x00K\x04\x85K\x01\x85"s)}}),
       "no record 'archive/data/0'"},
      {"view past its storage", archive_of(tensor_pkl("K\x04", "K\x00K\x05\x85K\x01\x85"s), floats16),
       "reaches element 4 of a storage of 4"},
      {"offset past its storage", archive_of(tensor_pkl("K\x04", "K\x03K\x02\x85K\x01\x85"), floats16),
       "reaches element 4 of a storage of 4"},
      {"stride overflow", archive_of(tensor_pkl("K\x04", "K\x00K\x03\x85\x8a\x08\x00\x00\x00\x00\x00\x00\x00\x40\x85"s),
                                     floats16),
       "view out of range"},
      {"negative size", archive_of(tensor_pkl("K\x04", "K\x00J\xff\xff\xff\xff\x85K\x01\x85"s), floats16),
       "negative tensor size"},
      {"short inline storage", short_inline_storage(4), "12 data bytes where its 4 elements need 16"},
      {"os.system", "\x80\x02" "cos\nsystem\nX\x02\x00\x00\x00lsR."s, "refused global 'os.system'"},
      {"builtins.eval", "\x80\x04\x8c\x08" "builtins\x8c\x04" "eval\x93.", "refused global 'builtins.eval'"},
      {"inline storage in an archive",
       archive_of("\x80\x02" "ctorch.storage\n_load_from_bytes\n.", ""), "refused global 'torch.storage._load_from_bytes'"},
      {"unknown opcode", "\x80\x02\xff.", "refused opcode 0xff"},
      {"object building", "\x80\x02" "ccollections\nOrderedDict\n)\x81.", "refused opcode 0x81"},
      {"a float", "\x80\x02}X\x01\x00\x00\x00" "aG?\xf0\x00\x00\x00\x00\x00\x00s."s, "floating-point"},
      {"a tuple", "\x80\x02K\x01K\x02\x86.", "a tuple outside a tensor"},
      {"bytes as a value", "\x80\x03" "C\x02hi.", "bytes object outside a tensor"},
      {"integer beyond 64 bits", "\x80\x02\x8a\x09" "123456789.", "integer beyond 64 bits"},
      {"text past the end", "\x80\x02X\xff\xff\xff\x7f" "abc.", "length runs past its end"},
      {"stack underflow", "\x80\x02\x61.", "more values than the stack holds"},
      {"unset memo entry", "\x80\x02h\x07.", "memo entry 7 was never stored"},
      {"a float map key", "\x80\x02}\x88K\x01s.", "neither a text nor an integer"},
      {"deep nesting", nested_lists(100000), "nested deeper than 500 levels"},
      {"a list holding itself", "\x80\x02]q\x00h\x00" "a."s, "nested deeper than 500 levels"},
      {"doubling shared lists", doubling_lists(), "expand beyond"},
      {"two values left", "\x80\x02K\x01K\x02.", "exactly one value"},
      {"bytes after the end", "\x80\x02K\x01.K", "bytes after the end mark"},
  };
  // A row that is accepted is reported and the loop goes on, so one run shows every failing row.
  // An exception of another type is not caught here and fails the test.
  for (const Case& c : cases) {
    try {
      read_bytes(c.bytes);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const FileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// Memo references let a few bytes stand for a value many times over; what each reference would
// copy or allocate anew must stay within what the file backs.
TEST(FileReader, RefusesReferencesThatMultiplyWhatTheBytesBack) {
  // One inline storage stream passed to the storage loader twice.
  std::string one = pickle_bytes(Value(torch::arange(4, torch::kFloat)));
  size_t at = one.find("\x80\x02\x8a\x0a");
  ASSERT_EQ(one[at - 2], 'C');
  // Takes the opcode, its length byte and the data, so the whole piece can be pasted into another
  // pickle.
  std::string stream = one.substr(at - 2, 2 + static_cast<unsigned char>(one[at - 1]));
  const std::string rest = "K\x00K\x04\x85K\x01\x85\x89" "ccollections\nOrderedDict\n)RtR"s;
  // Memo 1 is the tensor function, memo 2 the storage loader and memo 3 the stream. The second
  // tensor is built from these references alone, so a few bytes would ask for a whole new storage.
  std::string twice = "\x80\x02](ctorch._utils\n_rebuild_tensor_v2\nq\x01(ctorch.storage\n_load_from_bytes\nq\x02"s +
                      stream + "q\x03\x85R" + rest + "h\x01(h\x02h\x03\x85R" + rest + "e.";
  // A long text, once as the key of many maps and once as many items of a list.
  const std::string text = "X\x00\x40\x00\x00"s + std::string(16384, 'k') + "q\x00"s;
  std::string keys = "\x80\x02](}" + text + "Ns";
  // Each turn adds 5 bytes and refers to a key of 16384 bytes. 2000 turns stand for 32,768,000
  // bytes of text in a file of about 26,000.
  for (int i = 0; i < 2000; ++i) keys += "}h\x00Ns"s;
  keys += "e.";
  std::string items = "\x80\x02](" + text;
  for (int i = 0; i < 2000; ++i) items += "h\x00"s;
  items += "e.";
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  for (const Case& c : {Case{"a storage stream read twice", twice, "a storage stream read a second time"},
                        {"a text as the key of many maps", keys, "shared texts that expand beyond"},
                        {"a text as many list items", items, "shared texts that expand beyond"}}) {
    try {
      read_bytes(c.bytes);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const FileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // Shared short texts, as Python writes the repeated keys of a bundle, stay well within bounds.
  std::string shared = "\x80\x02](}X\x05\x00\x00\x00" "classq\x00Ns"s;
  // The counterpart that must pass: each turn takes 5 bytes and refers to a text of 5 bytes, so
  // nothing is multiplied. The first map and 2000 more make 2001.
  for (int i = 0; i < 2000; ++i) shared += "}h\x00Ns"s;
  EXPECT_EQ(read_bytes(shared + "e.").as_list().size(), 2001u);
}

// `n` copies of each file, the i-th changed by `damage(copy, i, rng)`, from a generator seeded with `seed`.
std::vector<std::string> damaged_copies(const std::vector<std::string>& files, unsigned seed, int n,
                                        const std::function<void(std::string&, int, std::mt19937&)>& damage) {
  // mt19937 gives the same numbers on every platform for a given seed, so a failure can be
  // repeated. One generator runs through all the files, so adding a file or changing `n` changes
  // the damage done to the files after it.
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (const std::string& file : files) {
    for (int i = 0; i < n; ++i) {
      out.push_back(file);
      damage(out.back(), i, rng);
    }
  }
  return out;
}

TEST(FileReader, RandomDamageGivesFileErrorsOnly) {
  std::vector<std::string> files = {pickle_bytes(sample_tree()), archive_bytes(sample_tree()),
                                    testing::read_text(testing::fixture("py_bundle.pkl")),
                                    testing::read_text(testing::fixture("py_state_dict.pt"))};
  int refused = 0;
  // In every file each fourth copy is cut at a random place and the others get one random byte:
  // 400 cuts and 1200 changes in all. A copy may still be readable, for instance when the new byte
  // equals the old one, so acceptance is no failure; any exception but FileError is.
  for (const std::string& b : damaged_copies(files, 7, 400, [](std::string& b, int i, std::mt19937& rng) {
         size_t at = rng() % b.size();
         if (i % 4 == 0) b.resize(at);
         else b[at] = static_cast<char>(rng());
       })) {
    try {
      read_bytes(b);
    } catch (const FileError&) {
      ++refused;
    }
  }
  // Keeps the loop from passing without testing much. The cuts alone number 400, so more refusals
  // than that must include changed bytes.
  EXPECT_GT(refused, 400);
}

TEST(FileReader, FollowsTheZip64EndRecord) {
  Value v(map_of({{"w", torch::arange(4, torch::kFloat)}}));
  std::string b = archive_bytes(v);
  // Entry counts of 0xFFFF in the classic end record send the reader to the zip64 record.
  expect_equal(v, read_bytes(patched(b, b.size() - 12, "\xff\xff\xff\xff"sv)));
}

TEST(FileReader, ErrorsNameThePathAndTheByte) {
  testing::TempDir dir;
  // The opcode that forms the global is at byte 14: 2 bytes of protocol, 4 for "os" with its
  // prefix and 8 for "system" with its prefix come before it.
  std::ofstream(dir.file("evil.pkl"), std::ios::binary) << "\x80\x04\x8c\x02os\x8c\x06system\x93.";
  try {
    read_file(dir.file("evil.pkl"));
    FAIL();
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot read '" + dir.file("evil.pkl") + "': refused global 'os.system' at byte 14 of the pickle stream");
  }
  EXPECT_THROW(read_file(dir.file("missing.pt")), FileError);
}

// A file is judged by its first bytes before it is read whole, and one larger than memory is never
// read: sparse files of 1 TiB, which a whole read could not hold, are refused at once, by their first
// bytes where those refuse them and by their size where they only run out.
TEST(FileReader, FirstBytesAndSizeAreJudgedBeforeTheFileIsRead) {
  testing::TempDir dir;
  struct Case {
    std::string head, says;
  };
  const Case cases[] = {
      {"", "neither a tensor archive nor a pickle stream"},
      {"\x80\x00"s, "pickle protocol 0, which these files do not use at byte 0 of the pickle stream"},
      {"\x80\x02\x8a\x0a"s, "a tensor file of the legacy format, which is not read"},
      {"\x80\x04"s, "refused opcode 0x00 at byte 2 of the pickle stream"},
      {"\x80\x04\x95"s, "refused opcode 0x00 at byte 11 of the pickle stream"},  // after an empty frame
      {"\x80\x04" "B\xff\xff\xff\x7f"s, "the file holds 1099.5 GB, more than this machine's memory ("},
      {"PK\x03\x04"s, "the file holds 1099.5 GB, more than this machine's memory ("},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("huge");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.head;
    // Growing the file adds zeros that take no disk space where the file system supports holes.
    // The reader sees them right after the head: after "\x80\x04" the next opcode is 0x00 at byte
    // 2, and after "\x95" eight zeros form the frame length, which puts it at byte 11. 2**40 bytes
    // are the 1099.5 GB of the messages, and those rows need a machine with less memory than that.
    std::filesystem::resize_file(path, uint64_t{1} << 40);
    try {
      read_file(path);
      ADD_FAILURE() << c.says;
    } catch (const FileError& e) {
      // rfind with position 0 tests for a prefix, because the size messages go on with this
      // machine's own memory.
      EXPECT_EQ(std::string(e.what()).rfind("cannot read '" + path + "': " + c.says, 0), 0u) << e.what();
    }
  }
}

// The first bytes of a plain stream refuse it where they alone decide the refusal, in the words of
// the whole reading, which walks the same opcodes; a head that ends before the stream needs more
// passes, and the whole reading decides.
TEST(FileReader, FirstBytesRefuseWhatTheirOpcodesRefuse) {
  struct Case {
    const char* name;
    std::string head;
    std::string says;  // at byte N of the pickle stream; "" where the head passes
  };
  // Rows with a message hold everything needed to decide within the head. Rows with "" stop in the
  // middle of something: a text that announces 64 bytes and gives 3, or a frame of 4096 bytes with
  // one byte of it present.
  const Case cases[] = {
      {"zeros after the protocol", "\x80\x04"s + std::string(62, '\0'), "refused opcode 0x00 at byte 2"},
      {"zeros after an empty frame", "\x80\x04\x95"s + std::string(61, '\0'), "refused opcode 0x00 at byte 11"},
      {"a protocol these files do not use", "\x80\x07", "pickle protocol 7, which these files do not use at byte 0"},
      {"an append to an empty stack", "\x80\x04" "a", "an opcode takes more values than the stack holds at byte 2"},
      {"a tuple of more values than the stack holds", "\x80\x04K\x01\x86",
       "a tuple of more values than the stack holds at byte 4"},
      {"a mark closed where none was set", "\x80\x04K\x01" "e", "no mark to close at byte 4"},
      {"a global by its stack", "\x80\x04\x8c\x02os\x8c\x06system\x93", "refused global 'os.system' at byte 14"},
      {"a global by its lines", "\x80\x04" "cos\nsystem\n", "refused global 'os.system' at byte 2"},
      {"a storage type outside a storage stream", "\x80\x04" "ctorch\nFloatStorage\n",
       "refused global 'torch.FloatStorage' at byte 2"},
      {"a float", "\x80\x04G", "a floating-point number, which these files do not hold at byte 2"},
      {"an unset memo entry", "\x80\x04h\x07", "memo entry 7 was never stored at byte 2"},
      {"an integer beyond 64 bits", "\x80\x04\x8a\x09", "an integer beyond 64 bits at byte 2"},
      {"bytes after the end mark", "\x80\x04K\x01.K", "bytes after the end mark at byte 5"},
      // A storage stream lies whole inside the head: running out inside it is a refusal.
      {"a storage stream cut short inside the head",
       "\x80\x04\x8c\x0dtorch.storage\x8c\x10_load_from_bytes\x93" "C\x02hi\x85R",
       "a storage stream without its magic number and version at byte 38"},
      {"the protocol alone", "\x80\x04", ""},
      {"a frame's length cut", "\x80\x04\x95\x10\x00"s, ""},
      {"a frame past the head", "\x80\x04\x95\x00\x10\x00\x00\x00\x00\x00\x00}"s, ""},
      {"a text past the head", "\x80\x04\x8c\x40" "abc", ""},
      {"a global's name past the head", "\x80\x04" "cos\nsys", ""},
      {"a list still open", "\x80\x04](K\x01K\x02", ""},
      {"a bundle we wrote", pickle_bytes(sample_tree()).substr(0, kHeadBytes), ""},
      {"a bundle Python wrote", testing::read_text(testing::fixture("py_bundle.pkl")).substr(0, kHeadBytes), ""},
  };
  for (const Case& c : cases) {
    const std::string head_says = testing::error_of([&] { pickle::check_plain_start(c.head); });
    const std::string whole_says = testing::error_of([&] { pickle::load_plain(c.head); });
    if (c.says.empty()) {
      EXPECT_EQ(head_says, "") << c.name;
      // Checks the row itself: a head that the whole reading accepts would be a finished stream
      // and show nothing about running out.
      EXPECT_NE(whole_says, "") << c.name << ": the head is a whole stream";
    } else {
      EXPECT_EQ(head_says, c.says + " of the pickle stream") << c.name;
      EXPECT_EQ(whole_says, head_says) << c.name;
    }
  }
}

// Whatever the damage to a stream's first bytes, a refusal the head gives is the whole reading's.
TEST(FileReader, FirstBytesRefuseAsTheWholeReadingDoesUnderRandomDamage) {
  const std::vector<std::string> files = {pickle_bytes(sample_tree()),
                                          testing::read_text(testing::fixture("py_bundle.pkl"))};
  int refused = 0;
  // One to three bytes changed after the protocol opcode, inside the head.
  for (const std::string& b : damaged_copies(files, 11, 2000, [](std::string& b, int, std::mt19937& rng) {
         // Positions start at 2, which leaves the protocol opcode and its number alone, and stay
         // below kHeadBytes, so each file must be at least that long.
         for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) b[2 + rng() % (kHeadBytes - 2)] = static_cast<char>(rng());
       })) {
    const std::string head_says =
        testing::error_of([&] { pickle::check_plain_start(std::string_view(b).substr(0, kHeadBytes)); });
    // The promise holds in one direction only: a head that passes says nothing about the rest,
    // which the whole reading may still refuse.
    if (head_says.empty()) continue;
    ++refused;
    EXPECT_EQ(testing::error_of([&] { pickle::load_plain(b); }), head_says);
  }
  EXPECT_GT(refused, 400);
}

// ---------------------------------------------------------------------------------------------
// Whole-file writes.

size_t entries_in(const std::string& dir) {
  // Counts names without a leading dot and those that begin with ".orvane". That leaves out "."
  // and ".." but still finds a hidden temporary file.
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.' || std::strncmp(e->d_name, ".orvane", 7) == 0;
  closedir(d);
  return n;
}

TEST(FileWriter, AFailedWriteLeavesTheOldFileIntact) {
  testing::TempDir dir;
  std::string path = dir.file("w.pt");
  ParamMap old;
  old.insert("w", torch::ones({2}));
  save_param_map(path, old);
  std::string before = testing::read_text(path);
  ParamMap big;
  // 2**20 floats are 4 MiB, far more than the 64 KiB limit set below, so the write must break off
  // partway.
  big.insert("w", torch::zeros({1 << 20}));

  // A temporary file that cannot grow (the file-size limit stands in for a full disk).
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored the write call returns an error instead, and that has to come out as a FileError.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit keeps its value, because a process without
  // privileges could not raise it again afterwards.
  struct rlimit small = {64 * 1024, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(save_param_map(path, big), FileError);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(testing::read_text(path), before);
  EXPECT_EQ(entries_in(dir.path()), 1u);  // no temporary file left behind

  EXPECT_THROW(save_param_map(dir.file("no/such/dir/w.pt"), old), FileError);
  if (geteuid() != 0) {  // root writes into read-only directories
    // Without write permission on the directory no file can be created in it, although w.pt itself
    // stays writable. The refusal therefore shows that saving goes through a new file and does not
    // overwrite the old one in place.
    chmod(dir.path().c_str(), 0500);
    EXPECT_THROW(save_param_map(path, big), FileError);
    chmod(dir.path().c_str(), 0700);
  }
  // After all the failed saves the first parameter map must still be readable from the path, not
  // merely present.
  expect_equal(param_map_value(old), read_file(path));
}

}  // namespace
}  // namespace orvane
