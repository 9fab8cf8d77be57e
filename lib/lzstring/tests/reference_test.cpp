// Compares with the reference implementation, lz-string 1.5.0, run by node. Both must be
// present (`make test` installs them), so a missing one fails these tests.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "lzstring/lzstring.hpp"
#include "test_inputs.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads a request of unit arrays and answers with the reference's view of them:
//   compressed[i]   = compress(texts[i])
//   decompressed[i] = decompress(ours[i]), null when it fails
//   utf8[i]         = TextDecoder's UTF-16 units for the bytes utf8[i]
constexpr const char* kScript = R"js(
const [lzPath, inPath, outPath] = process.argv.slice(2);
const LZString = require(lzPath);
const fs = require('fs');
const req = JSON.parse(fs.readFileSync(inPath, 'utf8'));
const toStr = (units) => {
  let s = '';
  for (let i = 0; i < units.length; i += 8192) s += String.fromCharCode.apply(null, units.slice(i, i + 8192));
  return s;
};
const toUnits = (s) => Array.from({length: s.length}, (_, i) => s.charCodeAt(i));
const decoder = new TextDecoder('utf-8', {ignoreBOM: true});
fs.writeFileSync(outPath, JSON.stringify({
  compressed: req.texts.map((t) => toUnits(LZString.compress(toStr(t)))),
  decompressed: req.ours.map((c) => {
    const d = LZString.decompress(toStr(c));
    return d === null ? null : toUnits(d);
  }),
  utf8: req.utf8.map((b) => toUnits(decoder.decode(Uint8Array.from(b)))),
}));
)js";

// Owns a fresh directory for one exchange with node and deletes it with its contents on scope
// exit, so early returns and exceptions clean up too.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and the
    // final name is in pattern afterwards.
    std::string pattern = (fs::temp_directory_path() / "lzstring_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  // Also catches a file that could not be opened, because the stream is then already in a failed
  // state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Single quotes make the shell take everything literally except a single quote itself, which is
// written by closing the quotes, adding an escaped quote and reopening them: a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& s) {
  std::string quoted = "'";
  for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs the reference on `request`; an empty json (with a test failure) when it cannot run.
json ask_reference(const json& request) {
  const fs::path lz = LZSTRING_REFERENCE_JS;
  if (!fs::exists(lz)) {
    ADD_FAILURE() << "reference missing: " << lz << " (run tools/setup.sh)";
    // An empty json is null, which is what callers test for, since ADD_FAILURE records the failure
    // without ending the test.
    return {};
  }
  // Must outlive the reading of the answer: the files lie in this directory, which goes away when
  // the function returns.
  TempDir dir;
  const fs::path script = dir.path() / "reference.js";
  const fs::path in = dir.path() / "request.json";
  const fs::path out = dir.path() / "answer.json";
  write_file(script, kScript);
  write_file(in, request.dump());
  // The order of the arguments must match the script, which takes the library, request and answer
  // paths in turn. Sending stderr to the pipe lets node's error messages reach the log.
  const std::string command = "node " + shell_quote(script.string()) + " " +
                              shell_quote(lz.string()) + " " + shell_quote(in.string()) + " " +
                              shell_quote(out.string()) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start: " << command;
    return {};
  }
  std::string log;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) log.append(buffer, n);
  // The pipe is drained first so that node cannot block on a full one; pclose then waits for it to
  // exit, so the answer file is no longer being written when it is read.
  const int status = pclose(pipe);
  // The exit code is meaningful only after a normal exit. A failed pclose or a death by signal is
  // reported as -1.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "node failed (exit code "
                  << (status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1)
                  << "): " << command << "\n" << log;
    return {};
  }
  std::ifstream answer(out, std::ios::binary);
  return json::parse(answer);
}

json units_json(std::u16string_view s) {
  // Starting from an array makes an empty text [] rather than null, whose length the script could
  // not read. Numbers also carry lone surrogates, which a UTF-8 JSON string cannot.
  json a = json::array();
  for (char16_t c : s) a.push_back(static_cast<unsigned>(c));
  return a;
}

std::u16string units_text(const json& a) {
  std::u16string s;
  for (const auto& v : a) s.push_back(static_cast<char16_t>(v.get<unsigned>()));
  return s;
}

// Each sample is checked three ways: equal units from both compressors, our stream read by the
// reference, and the reference's stream read by our decompress.
TEST(LzStringReference, SameCompressionBothWays) {
  const auto inputs = lzstring_test::sample_inputs();
  // The script maps over all three arrays, so even the unused one has to be present.
  json request{{"texts", json::array()}, {"ours", json::array()}, {"utf8", json::array()}};
  std::vector<std::vector<std::uint16_t>> ours;
  for (const auto& input : inputs) {
    ours.push_back(lzstring::compress(input.text));
    request["texts"].push_back(units_json(input.text));
    request["ours"].push_back(json(ours.back()));
  }
  const json answer = ask_reference(request);
  ASSERT_FALSE(answer.is_null());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i].name);
    const auto theirs = answer["compressed"][i].get<std::vector<std::uint16_t>>();
    if (inputs[i].same_units_as_reference) {
      EXPECT_EQ(ours[i], theirs) << "ours " << ours[i].size() << " units, theirs " << theirs.size();
    } else {
      // Requiring a difference keeps the flag honest: a sample marked as differing fails once the
      // streams agree. Both decoders must still recover its text.
      EXPECT_NE(ours[i], theirs);
    }
    const json& decoded = answer["decompressed"][i];
    // Null means that the reference rejected our stream.
    ASSERT_FALSE(decoded.is_null());
    EXPECT_TRUE(units_text(decoded) == inputs[i].text);
    const auto ours_of_theirs = lzstring::decompress(theirs);
    ASSERT_TRUE(ours_of_theirs.has_value());
    EXPECT_TRUE(*ours_of_theirs == inputs[i].text);
  }
}

TEST(LzStringReference, Utf8ConversionMatchesTextDecoder) {
  // Byte strings pieced from valid sequences, fragments of them and bytes that never occur.
  std::mt19937 rng(11);
  // Neighbouring pieces can combine: "\xE2\x82" followed by "\xBF" is a valid U+20BF, but followed
  // by "a" it gives U+FFFD and then "a". The piece "\xEF\xBB\xBF" is a byte order mark, kept as
  // U+FEFF on both sides because the script sets ignoreBOM.
  const std::vector<std::string> pieces = {
      "a",           "<",           "\xC3\xA9",    "\xE2\x82\xAC",     "\xF0\x9F\x98\x80",
      "\xEF\xBB\xBF", "\xF4\x8F\xBF\xBF", "\x80",   "\xBF",             "\xC0",
      "\xC1\x81",    "\xE0\x9F\x80", "\xED\xA0\x80", "\xED\x9F\xBF",   "\xF0\x8F",
      "\xF4\x90",    "\xF5",        "\xFF",        "\xE2\x82",         "\xF0\x9F\x98",
      std::string(1, '\0'),
  };
  std::vector<std::string> samples;
  json request{{"texts", json::array()}, {"ours", json::array()}, {"utf8", json::array()}};
  for (int i = 0; i < 400; ++i) {
    std::string s;
    // The length is drawn once, from 0 to 11 pieces, so empty strings occur as well.
    for (unsigned n = rng() % 12; n > 0; --n) s += pieces[rng() % pieces.size()];
    json bytes = json::array();
    // The cast keeps bytes from 0x80 up positive where char is signed.
    for (char c : s) bytes.push_back(static_cast<unsigned char>(c));
    request["utf8"].push_back(bytes);
    samples.push_back(std::move(s));
  }
  const json answer = ask_reference(request);
  ASSERT_FALSE(answer.is_null());
  // Answers are matched to samples by position, so both lists must be filled in the same order.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(samples[i]));
    EXPECT_TRUE(lzstring::utf8_to_utf16(samples[i]) == units_text(answer["utf8"][i]));
  }
}

}  // namespace
