/*
 * Tests ModelBundle, which opens a bundle directory through its manifest.json and exposes the
 * manifest fields, the tensor descriptors with their mapped bytes, and the artifact files. Each
 * case builds a bundle with the bundle_test_support helpers, which write the files and return the
 * manifest as an editable Node. The test then edits that manifest and writes it with
 * write_manifest before opening. Failures are compared by ModelBundleError's what() and, where
 * given, its notes(). Checksum rules take effect only when the constructor's verify flag is true.
 */
#include "core/model_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bundle_test_support.h"
#include "core/json.h"

namespace corvane {
namespace {

using testing::Node;
using testing::ScratchDirectory;
using testing::TensorSpec;
namespace fs = std::filesystem;

// Three tensors of different dtypes whose byte counts equal dtype size times element count: 24
// bytes for the 2x3 float32, 16 for two int64 and 6 for three bfloat16.
std::vector<TensorSpec> sample_tensors() {
  return {
      {"w", "float32", {2, 3}, testing::float_bytes({1, 2, 3, 4, 5, 6})},
      {"ids", "int64", {2}, std::string("\x07\0\0\0\0\0\0\0\x09\0\0\0\0\0\0\0", 16)},
      {"b", "bfloat16", {3}, std::string("\x80\x3f\x00\x40\x40\x40", 6)},
  };
}

// Tries to open the bundle and returns the ModelBundleError message, or "(opened)" when the
// constructor does not throw.
std::string open_error(const fs::path& dir, bool verify) {
  try {
    ModelBundle bundle(dir, verify);
  } catch (const ModelBundleError& e) {
    return e.what();
  }
  return "(opened)";
}

// The notes of the error that opening throws: what it knows beyond the message.
std::vector<std::string> open_notes(const fs::path& dir, bool verify) {
  try {
    ModelBundle bundle(dir, verify);
  } catch (const ModelBundleError& e) {
    return e.notes();
  }
  return {"(opened)"};
}

TEST(ModelBundle, OpensAValidBundleAndViewsTensorsInPlace) {
  ScratchDirectory scratch("bundle_open");
  const fs::path dir = scratch.path() / "pos";
  const auto tensors = sample_tensors();
  // Besides the tensors, the bundle carries one artifact in a subdirectory.
  const Node manifest =
      testing::write_bundle_files(dir, tensors, R"({"config": {}})", {{"sub/pkg.bin", "archive"}});
  testing::write_manifest(dir, manifest);

  // Opens the bundle by a relative name from the scratch directory, then restores the working
  // directory before any check, so a failing assertion cannot leave the process elsewhere. path()
  // must still come back absolute and equal to dir.
  const fs::path previous = fs::current_path();
  fs::current_path(scratch.path());
  ModelBundle bundle("pos", /*verify_checksums=*/true);
  fs::current_path(previous);

  EXPECT_EQ(bundle.path(), dir);
  EXPECT_TRUE(bundle.path().is_absolute());
  EXPECT_EQ(bundle.language(), "en");
  EXPECT_EQ(bundle.processor(), "pos");
  EXPECT_EQ(bundle.package(), "default");
  EXPECT_EQ(bundle.kestro_version(), "1.14.0");
  EXPECT_EQ(bundle.resources_version(), "1.14.0");
  EXPECT_TRUE(bundle.checksums_verified());
  EXPECT_EQ(bundle.assets(), R"({"config": {}})");
  // The offsets 0, 64 and 128 follow from 64-byte alignment. w ends at 24, so ids starts at the
  // next multiple, 64, and ends at 80. b then starts at 128, and the file ends at 128 + 6.
  EXPECT_EQ(bundle.tensor_file_size(), 128u + 6u);
  EXPECT_EQ(bundle.tensor_names(), (std::vector<std::string>{"w", "ids", "b"}));
  ASSERT_EQ(bundle.tensors().size(), 3u);
  for (const TensorSpec& spec : tensors) {
    const TensorDescriptor& descriptor = bundle.tensor(spec.name);
    // tensor(name) returns a reference into tensors(), which keeps manifest order. The index is
    // the spec's position in the sample vector.
    EXPECT_EQ(&descriptor, &bundle.tensors()[&spec - tensors.data()]);
    EXPECT_EQ(descriptor.dtype, spec.dtype);
    EXPECT_EQ(descriptor.shape, spec.shape);
    EXPECT_EQ(descriptor.nbytes, spec.bytes.size());
    EXPECT_EQ(descriptor.offset % 64, 0u);
    EXPECT_EQ(descriptor.sha256, sha256_hex(spec.bytes));
    EXPECT_EQ(std::memcmp(bundle.tensor_data(spec.name), spec.bytes.data(), spec.bytes.size()), 0);
  }
  EXPECT_EQ(bundle.tensor("ids").offset, 64u);
  ASSERT_EQ(bundle.artifacts().size(), 1u);
  EXPECT_EQ(bundle.artifacts()[0].path, "sub/pkg.bin");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bundle.artifacts()[0].file->data()),
                        bundle.artifacts()[0].file->size()),
            "archive");
  // Lookup is exact: a missing name, a case variant and the empty name all fail with the name
  // quoted, through tensor() and tensor_data() alike.
  for (const char* name : {"zz", "W", ""}) {
    for (const auto& lookup : std::vector<std::function<void()>>{
             [&] { bundle.tensor(name); }, [&] { bundle.tensor_data(name); }}) {
      try {
        lookup();
        ADD_FAILURE() << name;
      } catch (const ModelBundleError& e) {
        EXPECT_EQ(std::string(e.what()), "tensor is not present in bundle: '" + std::string(name) + "'");
      }
    }
  }

  // The mapping outlives the files: tensors stay readable after the directory is removed.
  fs::remove_all(dir);
  float first_row[3];
  std::memcpy(first_row, bundle.tensor_data("w"), sizeof first_row);
  EXPECT_EQ(first_row[2], 3.0f);
}

TEST(ModelBundle, EmptyFilesZeroSizedTensorsScalarsAndGapsAreValid) {
  ScratchDirectory scratch("bundle_edges");
  const fs::path empty = scratch.path() / "empty";
  // A bundle with no tensors opens, with a zero-sized tensor file.
  testing::write_manifest(empty, testing::write_bundle_files(empty, {}));
  ModelBundle none(empty, true);
  EXPECT_EQ(none.tensor_file_size(), 0u);
  EXPECT_TRUE(none.tensors().empty());

  // Zero-sized tensors sit at any aligned offset not below the previous end and not beyond
  // the file's end, including the end itself; a gap before a tensor is allowed.
  const fs::path dir = scratch.path() / "edges";
  // Alignment is 8 here. The helper's offsets are replaced below and the tensor file is rewritten
  // to match.
  Node manifest = testing::write_bundle_files(
      dir, {{"scalar", "float32", {}, testing::float_bytes({2.5f})},
            {"empty", "float32", {0, 7}, ""},
            {"after_gap", "uint8", {4}, "abcd"},
            {"at_end", "complex128", {3, 0}, ""}},
      "{}", {}, 8);
  // scalar fills 0..4, empty sits at 8 and ends there, after_gap starts at 16 after an 8-byte gap,
  // and at_end sits at 24, exactly the end of the 24-byte file.
  manifest["tensors"][1]["offset"] = Node::integer(8);
  manifest["tensors"][2]["offset"] = Node::integer(16);
  manifest["tensors"][3]["offset"] = Node::integer(24);
  std::string blob(24, '\0');
  std::memcpy(blob.data(), testing::float_bytes({2.5f}).data(), 4);
  std::memcpy(blob.data() + 16, "abcd", 4);
  testing::write_file(dir / "tensors.bin", blob);
  // The size and digest are updated to the new 24-byte blob so the verified open succeeds.
  manifest["tensor_file"]["size"] = Node::integer(24);
  manifest["tensor_file"]["sha256"] = Node::string(sha256_hex(blob));
  testing::write_manifest(dir, manifest);
  ModelBundle bundle(dir, true);
  EXPECT_TRUE(bundle.tensor("scalar").shape.empty());
  EXPECT_EQ(bundle.tensor("at_end").offset, 24u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bundle.tensor_data("after_gap")), 4), "abcd");
}

TEST(ModelBundle, WithoutVerificationFileDigestsMayBeAbsentAndOthersAreNotCompared) {
  ScratchDirectory scratch("bundle_noverify");
  const fs::path dir = scratch.path() / "b";
  Node manifest = testing::write_bundle_files(dir, sample_tensors(), "{}", {{"a.bin", "xyz"}});
  // With verify false, the assets and tensor file digests may be absent, and a tensor's or
  // artifact's digest is kept as text without being checked. The same directory opened with verify
  // true fails at the first missing digest.
  manifest["assets"].erase("sha256");
  manifest["tensor_file"].erase("sha256");
  manifest["tensors"][0]["sha256"] = Node::string("not a digest");
  manifest["artifacts"][0]["sha256"] = Node::string("");
  testing::write_manifest(dir, manifest);
  ModelBundle bundle(dir, false);
  EXPECT_FALSE(bundle.checksums_verified());
  EXPECT_EQ(bundle.tensor("w").sha256, "not a digest");
  EXPECT_EQ(open_error(dir, true), "missing JSON key 'sha256' at manifest.assets");
}

// One rule-breaking bundle: a label, an edit applied to the helper's manifest (some cases also
// change files in the directory), the expected message, whether checksums are verified, and
// optionally the expected notes.
struct BundleCase {
  const char* name;
  std::function<void(Node& manifest, const fs::path& dir)> edit;
  std::string message;  // "{dir}" stands for the bundle directory
  bool verify = false;
  // When given, the error's notes (the value's whole JSON path where the message names less, and
  // the file that was being read), "{dir}" as above.
  std::vector<std::string> notes = {};
};

TEST(ModelBundle, EveryRuleFailsWithItsMessage) {
  // Each builder returns an edit that captures key and value by value, so the lambdas stored in
  // the table stay valid after the builder returns.
  const auto set = [](std::string key, Node value) {
    return [key, value](Node& m, const fs::path&) { m[key] = value; };
  };
  const auto set_in = [](std::string key, std::string inner, Node value) {
    return [key, inner, value](Node& m, const fs::path&) { m[key][inner] = value; };
  };
  const auto set_tensor = [](std::size_t i, std::string key, Node value) {
    return [i, key, value](Node& m, const fs::path&) { m["tensors"][i][key] = value; };
  };
  const auto assets_path = [&](std::string path) {
    return set_in("assets", "path", Node::string(path));
  };
  // big - 63 is 2^63 - 64, a multiple of 64. The "huge offset" case therefore passes the alignment
  // check and can only fail because offset plus size goes past the int64 range.
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  // Type errors name the JSON path. Where the message carries less, as in "format type" and "name
  // type", the full path and the manifest file go into the notes. In "misaligned", 68 is not a
  // multiple of 64. "tensor file size" states 133 bytes against the real 134. "size overflow"
  // multiplies two dimensions of 2^62 and fails even though the trailing 0 makes the true element
  // count zero.
  const BundleCase cases[] = {
      {"format first", [](Node& m, const fs::path&) {
         // A manifest holding only a wrong format fails on the format, so the format is checked
         // before any other key.
         m = Node::object();
         m["format"] = Node::string("other");
       }, "unsupported model bundle format"},
      {"format type", set("format", Node::integer(1)), "expected JSON string", false,
       {"JSON path: manifest.format", "file: {dir}/manifest.json"}},
      {"format missing", [](Node& m, const fs::path&) { m.erase("format"); },
       "missing JSON key 'format' at manifest"},
      {"version", set("format_version", Node::integer(2)), "unsupported model bundle version"},
      {"version type", set("format_version", Node::raw("1.0")), "expected JSON integer"},
      {"byte order", set("byte_order", Node::string("big")), "only little-endian bundles are supported"},
      {"language type", set("language", Node::integer(5)), "expected JSON string"},
      {"language missing", [](Node& m, const fs::path&) { m.erase("language"); },
       "missing JSON key 'language' at manifest"},
      {"resources version null", set("resources_version", Node()), "expected JSON string"},
      {"alignment zero", set("tensor_alignment", Node::integer(0)),
       "tensor alignment must be a non-zero power of two"},
      {"alignment 24", set("tensor_alignment", Node::integer(24)),
       "tensor alignment must be a non-zero power of two"},
      {"alignment negative", set("tensor_alignment", Node::integer(-8)),
       "expected a non-negative integer at manifest.tensor_alignment"},
      {"alignment number", set("tensor_alignment", Node::raw("64.0")),
       "expected JSON integer at manifest.tensor_alignment"},
      {"not an object", [](Node& m, const fs::path&) { m = Node::array(); },
       "expected JSON object at manifest"},
      {"assets type", set("assets", Node::string("assets.json")), "expected JSON object at manifest.assets"},
      {"assets path missing", [](Node& m, const fs::path&) { m["assets"].erase("path"); },
       "missing JSON key 'path' at manifest.assets"},
      {"assets path type", set_in("assets", "path", Node::integer(3)),
       "expected JSON string at manifest.assets.path"},
      {"assets parent", assets_path("../x.json"), "bundle path may not traverse parents at manifest.assets.path"},
      {"assets inner parent", assets_path("a/../b.json"),
       "bundle path may not traverse parents at manifest.assets.path"},
      {"assets backslash parent", assets_path("a\\..\\b.json"),
       "bundle path may not traverse parents at manifest.assets.path"},
      {"assets absolute", assets_path("/abs.json"), "bundle path must be non-empty and relative at manifest.assets.path"},
      {"assets drive", assets_path("C:x.json"), "bundle path must be non-empty and relative at manifest.assets.path"},
      {"assets empty", assets_path(""), "bundle path must be non-empty and relative at manifest.assets.path"},
      {"assets backslash root", assets_path("\\x.json"),
       "bundle path must be non-empty and relative at manifest.assets.path"},
      {"assets NUL", set_in("assets", "path", Node::raw("\"..\\u0000\"")),
       "bundle path may not contain a NUL byte at manifest.assets.path"},
      {"assets missing file", assets_path("gone.json"), "cannot open JSON file: {dir}/gone.json"},
      {"assets directory", [](Node& m, const fs::path& dir) {
         fs::create_directories(dir / "sub");
         // A directory named as the assets path fails at reading, a different message from a file
         // that is missing.
         m["assets"]["path"] = Node::string("sub");
       }, "cannot read JSON file: {dir}/sub"},
      {"tensor file missing", set_in("tensor_file", "path", Node::string("none.bin")),
       "cannot open tensor file: {dir}/none.bin"},
      {"tensor file directory", [](Node& m, const fs::path& dir) {
         fs::create_directories(dir / "sub");
         // The tensor file has to map as a regular file: a directory named with a trailing slash
         // fails, and so does the named pipe in the next case.
         m["tensor_file"]["path"] = Node::string("sub/");
       }, "cannot map tensor file: {dir}/sub/"},
      {"tensor file pipe", [](Node& m, const fs::path& dir) {
         ::mkfifo((dir / "pipe").c_str(), 0600);
         m["tensor_file"]["path"] = Node::string("pipe");
       }, "cannot map tensor file: {dir}/pipe"},
      {"tensor file size", set_in("tensor_file", "size", Node::integer(133)), "tensor file size mismatch",
       false, {"file: {dir}/tensors.bin"}},
      {"tensor file size negative", set_in("tensor_file", "size", Node::integer(-1)),
       "expected a non-negative integer at manifest.tensor_file.size"},
      {"tensor file size missing", [](Node& m, const fs::path&) { m["tensor_file"].erase("size"); },
       "missing JSON key 'size' at manifest.tensor_file"},
      {"tensor file traversal", set_in("tensor_file", "path", Node::string("x/../../t.bin")),
       "bundle path may not traverse parents at manifest.tensor_file.path"},
      {"artifacts type", set("artifacts", Node::object()), "expected JSON array at manifest.artifacts"},
      {"artifact size", [](Node& m, const fs::path&) { m["artifacts"][0]["size"] = Node::integer(6); },
       "artifact file size mismatch: 'sub/pkg.bin'", false, {"file: {dir}/sub/pkg.bin"}},
      {"artifact digest missing", [](Node& m, const fs::path&) { m["artifacts"][0].erase("sha256"); },
       "missing JSON key 'sha256' at manifest.artifacts[0]"},
      {"artifact digest type", [](Node& m, const fs::path&) { m["artifacts"][0]["sha256"] = Node::integer(0); },
       "expected JSON string at manifest.artifacts[0].sha256"},
      {"artifact path", [](Node& m, const fs::path&) { m["artifacts"][0]["path"] = Node::string("../pkg.bin"); },
       "bundle path may not traverse parents at manifest.artifacts[0].path"},
      {"artifact size type", [](Node& m, const fs::path&) { m["artifacts"][0]["size"] = Node::raw("7e0"); },
       "expected JSON integer at manifest.artifacts[0].size"},
      {"tensors missing", [](Node& m, const fs::path&) { m.erase("tensors"); },
       "missing JSON key 'tensors' at manifest"},
      {"tensors type", set("tensors", Node::object()), "expected JSON array at manifest.tensors"},
      {"tensor not object", [](Node& m, const fs::path&) { m["tensors"][1] = Node::integer(3); },
       "expected JSON object at manifest.tensors[1]"},
      {"dtype missing", [](Node& m, const fs::path&) { m["tensors"][1].erase("dtype"); },
       "missing JSON key 'dtype' at manifest.tensors[1]"},
      {"name type", set_tensor(2, "name", Node::integer(1)), "expected JSON string at manifest.tensors[2]",
       false, {"JSON path: manifest.tensors[2].name", "file: {dir}/manifest.json"}},
      {"offset negative", set_tensor(0, "offset", Node::integer(-64)),
       "expected a non-negative integer at manifest.tensors[0].offset"},
      {"nbytes number", set_tensor(0, "nbytes", Node::raw("24.0")),
       "expected JSON integer at manifest.tensors[0].nbytes"},
      {"shape type", set_tensor(0, "shape", Node::integer(6)), "expected JSON array at manifest.tensors[0].shape"},
      {"shape dimension type", set_tensor(0, "shape", Node::raw("[2, \"3\"]")),
       "expected JSON integer at manifest.tensors[0].shape", false,
       {"JSON path: manifest.tensors[0].shape[1]", "file: {dir}/manifest.json"}},
      {"negative dimension", set_tensor(0, "shape", Node::raw("[-2, -3]")), "negative tensor dimension for 'w'"},
      {"misaligned", set_tensor(1, "offset", Node::integer(72 - 4)), "misaligned tensor: 'ids'"},
      {"out of order", [](Node& m, const fs::path&) {
         // Swapping puts b (offset 128) before ids (offset 64), so ids starts below the previous
         // tensor's end.
         std::swap(m["tensors"][1], m["tensors"][2]);
       }, "invalid tensor range: 'ids'"},
      {"overlap", set_tensor(1, "offset", Node::integer(0)), "invalid tensor range: 'ids'"},
      {"beyond the file", set_tensor(2, "offset", Node::integer(192)), "invalid tensor range: 'b'"},
      {"too long", set_tensor(2, "nbytes", Node::integer(7)), "invalid tensor range: 'b'"},
      {"huge offset", set_tensor(2, "offset", Node::integer(big - 63)), "invalid tensor range: 'b'"},
      {"huge size", set_tensor(2, "nbytes", Node::integer(big)), "invalid tensor range: 'b'"},
      {"unknown dtype", set_tensor(0, "dtype", Node::string("float8")), "unsupported tensor dtype: float8"},
      {"size overflow", set_tensor(0, "shape", Node::raw("[4611686018427387904, 4611686018427387904, 0]")),
       "tensor size overflow: 'w'"},
      {"byte size", set_tensor(0, "nbytes", Node::integer(23)),
       "tensor byte size does not match dtype and shape: 'w'"},
      {"zero dimension with bytes", set_tensor(0, "shape", Node::raw("[0, 3]")),
       "tensor byte size does not match dtype and shape: 'w'"},
      {"duplicate name", set_tensor(2, "name", Node::string("w")), "duplicate tensor name: 'w'"},
      {"manifest syntax", [](Node& m, const fs::path&) { m = Node::raw("{\"format\": "); },
       "unexpected end of JSON at JSON byte 11", false, {"file: {dir}/manifest.json"}},
      {"manifest missing", [](Node&, const fs::path& dir) { fs::create_directories(dir / "manifest.json"); },
       "cannot read JSON file: {dir}/manifest.json"},

      {"assets digest", set_in("assets", "sha256", Node::string(sha256_hex("{ }"))), "assets checksum mismatch", true,
       {"file: {dir}/assets.json"}},
      {"assets digest type", set_in("assets", "sha256", Node::integer(0)), "expected JSON string", true,
       {"JSON path: manifest.assets.sha256", "file: {dir}/manifest.json"}},
      {"tensor file digest uppercase", [](Node& m, const fs::path&) {
         // Upper-casing the stored hex digest makes it differ as text from the computed one, and
         // that fails the tensor file check.
         std::string digest = m["tensor_file"]["sha256"].text;
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["tensor_file"]["sha256"] = Node::raw(digest);
       }, "tensor file checksum mismatch", true},
      {"tensor digest", set_tensor(1, "sha256", Node::string(sha256_hex("x"))), "tensor checksum mismatch: 'ids'", true},
      {"artifact digest", [](Node& m, const fs::path&) {
         // "archive!" differs from the artifact's content "archive", so its digest mismatches.
         m["artifacts"][0]["sha256"] = Node::string(sha256_hex("archive!"));
       }, "artifact checksum mismatch: 'sub/pkg.bin'", true},
  };
  ScratchDirectory scratch("bundle_rules");
  int index = 0;
  for (const BundleCase& c : cases) {
    // Each case gets its own numbered directory, built fresh from sample_tensors, so one case's
    // edits cannot reach another.
    const fs::path dir = scratch.path() / std::to_string(index++);
    Node manifest = testing::write_bundle_files(dir, sample_tensors(), "{}", {{"sub/pkg.bin", "archive"}});
    c.edit(manifest, dir);
    // The manifest is written only if the edit did not create manifest.json itself. The "manifest
    // missing" case puts a directory there, which must stay.
    if (!fs::exists(dir / "manifest.json")) testing::write_manifest(dir, manifest);
    const auto placed = [&dir](std::string text) {
      // Only the first "{dir}" is replaced, which is enough because each expected string names the
      // directory at most once.
      if (const auto at = text.find("{dir}"); at != std::string::npos) text.replace(at, 5, dir.string());
      return text;
    };
    EXPECT_EQ(open_error(dir, c.verify), placed(c.message)) << c.name;
    // Notes are compared only for cases that list them.
    if (c.notes.empty()) continue;
    std::vector<std::string> notes;
    for (const std::string& note : c.notes) notes.push_back(placed(note));
    EXPECT_EQ(open_notes(dir, c.verify), notes) << c.name;
  }
}

TEST(ModelBundle, TheDirectoryMustExist) {
  ScratchDirectory scratch("bundle_dir");
  testing::write_file(scratch.path() / "file", "x");
  // An absent path and a regular file both fail as not being a directory, with the path in the
  // message. An existing empty directory gets past that check and fails at opening manifest.json.
  for (const fs::path& path : {scratch.path() / "missing", scratch.path() / "file"})
    EXPECT_EQ(open_error(path, false), "model bundle is not a directory: " + path.string());
  EXPECT_EQ(open_error(scratch.path(), false),
            "cannot open JSON file: " + (scratch.path() / "manifest.json").string());
}

TEST(ModelBundle, RelativePathsMayUseCurrentDirectoryAndSubdirectories) {
  ScratchDirectory scratch("bundle_paths");
  // Each path is relative and has no ".." component; in "a..b" the two dots are only part of a
  // name.
  for (const std::string path : {"./assets.json", "sub/assets.json", "sub//./assets.json", "a..b/x.json"}) {
    // Hashing the path gives each case its own directory name.
    const fs::path dir = scratch.path() / std::to_string(std::hash<std::string>{}(path));
    Node manifest = testing::write_bundle_files(dir, {}, "{\"k\": 1}");
    // The file at the new path holds the same bytes the helper wrote as assets, so the manifest's
    // digest still matches under verification.
    testing::write_file(dir / path, "{\"k\": 1}");
    manifest["assets"]["path"] = Node::string(path);
    testing::write_manifest(dir, manifest);
    EXPECT_EQ(ModelBundle(dir, true).assets(), "{\"k\": 1}") << path;
  }
}

TEST(ModelBundle, DtypeSizes) {
  // Bytes per element for each accepted dtype name.
  const std::pair<const char*, std::size_t> sizes[] = {
      {"bool", 1},     {"uint8", 1},     {"int8", 1},     {"float16", 2},   {"bfloat16", 2},
      {"int16", 2},    {"uint16", 2},    {"float32", 4},  {"int32", 4},     {"uint32", 4},
      {"float64", 8},  {"int64", 8},     {"uint64", 8},   {"complex64", 8}, {"complex128", 16}};
  for (const auto& [dtype, size] : sizes) EXPECT_EQ(tensor_dtype_size(dtype), size) << dtype;
  // Names must match exactly. Wrong case, a near name, the empty string and an unlisted name each
  // fail with the name in the message.
  for (const char* dtype : {"Float32", "float", "", "qint8"}) {
    try {
      tensor_dtype_size(dtype);
      ADD_FAILURE() << dtype;
    } catch (const ModelBundleError& e) {
      EXPECT_EQ(std::string(e.what()), "unsupported tensor dtype: " + std::string(dtype));
    }
  }
}

}  // namespace
}  // namespace corvane
