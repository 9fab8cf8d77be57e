// One gene column of an AnnData expression matrix, read by varnu's reader from a directory store.
//
//   bench_gene_column STORE_DIR MATRIX_PATH COLUMN OUT_FILE REPEATS
//
// Reads the column REPEATS times (each read from the files, nothing kept between reads) and
// prints one JSON line: the fastest read in seconds, the chunk files one read opens and the chunk
// files the matrix has. The column of the last read is written to OUT_FILE as float32 values.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "adata_io.hpp"
#include "zarr.hpp"

namespace {

namespace fs = std::filesystem;

// Files below a directory; counts the chunk files read (metadata files are not counted).
class DirectoryStore final : public varnu::zarr::HostStore {
 public:
  explicit DirectoryStore(fs::path root) : HostStore("bench", true), root_(std::move(root)) {}

  mutable std::size_t chunk_reads = 0;

  varnu::zarr::ZarrPeekResult peek(const std::string&) const override { return varnu::zarr::ZarrPeekResult::Ready; }

  zarrlib::Task<std::optional<zarrlib::Bytes>> get(const std::string& key) const override {
    co_return read(key);
  }

  zarrlib::Task<std::vector<zarrlib::RangeResult>> get_partial_many(
      const std::string& key, const std::vector<zarrlib::ByteRange>& ranges) const override {
    std::vector<zarrlib::RangeResult> out;
    const std::optional<zarrlib::Bytes> whole = read(key);
    for (const auto& r : ranges) {
      if (!whole) {
        out.emplace_back(zarrlib::Absent{});
        continue;
      }
      const uint64_t size = whole->size();
      const uint64_t start = r.suffix ? size - std::min(r.length, size) : std::min(r.offset, size);
      const uint64_t end = r.suffix ? size : std::min(start + r.length, size);
      out.emplace_back(zarrlib::Bytes(whole->begin() + static_cast<std::ptrdiff_t>(start),
                                      whole->begin() + static_cast<std::ptrdiff_t>(end)));
    }
    co_return out;
  }

 private:
  std::optional<zarrlib::Bytes> read(const std::string& key) const {
    std::ifstream in(root_ / key, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const std::string name = key.substr(key.rfind('/') + 1);
    if (name != "zarr.json" && name.rfind('.', 0) != 0) ++chunk_reads;
    zarrlib::Bytes bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }

  fs::path root_;
};

template <class T>
T run(varnu::runtime::Task<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

std::size_t chunk_files(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    n += entry.is_regular_file() && name.rfind('.', 0) != 0 && name != "zarr.json";
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: bench_gene_column STORE_DIR MATRIX_PATH COLUMN OUT_FILE REPEATS\n";
    return 2;
  }
  const fs::path root = argv[1];
  const std::string matrix = argv[2];
  const uint64_t column = std::strtoull(argv[3], nullptr, 10);
  const int repeats = std::atoi(argv[5]);
  double best = 1e30;
  std::size_t reads = 0;
  std::vector<float> values;
  for (int i = 0; i < repeats; ++i) {
    auto store = std::make_shared<DirectoryStore>(root);
    const auto start = std::chrono::steady_clock::now();
    values = run(varnu_zarr::adata::read_matrix_column_f32(store, matrix, column));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    reads = store->chunk_reads;
  }
  std::ofstream(argv[4], std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
  std::printf("{\"seconds\": %.6f, \"chunk_reads\": %zu, \"matrix_chunks\": %zu}\n", best, reads,
              chunk_files(root / matrix.substr(1)));
  return 0;
}
