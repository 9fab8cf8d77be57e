// Gene columns and dot-plot data read from stores that python3-anndata writes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adata_io.hpp"
#include "dotplot_data.hpp"
#include "run_test_util.hpp"
#include "zarr_test_util.hpp"

using namespace varnu::testing;
using namespace varnu_zarr;

namespace {

// One random 8 x 6 matrix (an empty row, about half zeros) written dense, CSR and CSC, with a
// categorical obs column holding a missing value and an unused category, a duplicate var name and
// a var column of symbols; the CSC store's var index is a nullable string array. X.f32 holds the
// matrix row by row.
const char* kWriter = R"PY(
import sys, warnings
import numpy as np, pandas as pd, scipy.sparse as sp, anndata as ad, zarr, numcodecs
warnings.filterwarnings("ignore")
out = sys.argv[1]
rng = np.random.default_rng(3)
X = rng.random((8, 6)).astype(np.float32)
X[X < 0.5] = 0
X[2, :] = 0
X.tofile(out + "/X.f32")
obs = pd.DataFrame({"cell_type": pd.Categorical(["a", "b", None, "a", "c", "b", "a", "c"],
                                                categories=["a", "b", "c", "unused"]),
                    "kind": pd.Categorical(["x"] * 8)}, index=["c%d" % i for i in range(8)])
var = pd.DataFrame({"symbol": ["S0", "S1", "S2", "S3", "S4", "S5"],
                    "family": pd.Categorical(["f", "f", "h", "h", "f", "h"])},
                   index=["g0", "g1", "g2", "g1", "g4", "g5"])
for name, m in [("dense", X), ("csr", sp.csr_matrix(X)), ("csc", sp.csc_matrix(X))]:
    a = ad.AnnData(X=m, obs=obs, var=var)
    a.layers["double"] = (2 * X).astype(np.float64)
    a.write_zarr(out + "/" + name + ".zarr")
var_group = zarr.open_group(out + "/csc.zarr/var")
del var_group["_index"]
index = var_group.create_group("_index")
index.attrs.update({"encoding-type": "nullable-string-array", "encoding-version": "0.1.0"})
index.create_dataset("values", data=np.array(["g0", "g1", "g2", "g1", "g4", "g5"], dtype=object),
                     object_codec=numcodecs.VLenUTF8())
index.create_dataset("mask", data=np.zeros(6, dtype=bool))
)PY";

// Holds the three stores and the source matrix for the whole suite, so the Python writer runs once
// and not once per test. The members are static because GoogleTest makes a new fixture object for
// each test.
class AnnDataStores : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("varnu_adata_" + std::to_string(getpid()));
    // Process ids are reused, so a directory left by an earlier run that stopped early is cleared
    // first.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string script = (dir / "write.py").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python opens it.
    std::ofstream(script) << kWriter;
    // The absolute path picks the system interpreter and not the first python3 on PATH, so
    // anndata, zarr and the other imports must be installed for that one.
    const std::string cmd = "/usr/bin/python3 " + script + " " + dir.string();
    // A failure returns from the setup at once, so nothing is loaded from stores that were not
    // written. The directory then stays in place, and the printed command can be run again by
    // hand.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    for (const char* layout : {"dense", "csr", "csc"}) {
      auto store = std::make_shared<TestStore>("memory");
      zarrlib::load_directory(store->data, (dir / (std::string(layout) + ".zarr")).string());
      stores_[layout] = store;
    }
    std::ifstream in(dir / "X.f32", std::ios::binary);
    // read() fills existing elements and does not grow the vector, so it needs its 48 floats
    // before the raw float32 bytes are read into it.
    matrix_.resize(8 * 6);
    in.read(reinterpret_cast<char*>(matrix_.data()), static_cast<std::streamsize>(matrix_.size() * sizeof(float)));
    // The files go before the first test starts, so the tests depend on what was loaded into the
    // stores above.
    std::filesystem::remove_all(dir);
  }
  static void TearDownTestSuite() { stores_.clear(); }

  // The expected values of column j, picked from the row-major matrix: for j = 4 the indexes are
  // 4, 10, 16 and so on up to 46. The factor 2 gives the values of the "double" layer.
  static std::vector<float> numpy_column(std::size_t j, float factor = 1.0f) {
    std::vector<float> out;
    for (std::size_t i = 0; i < 8; ++i) out.push_back(matrix_[i * 6 + j] * factor);
    return out;
  }

  static inline std::map<std::string, std::shared_ptr<TestStore>> stores_;
  static inline std::vector<float> matrix_;
};

// The comparison is exact because no arithmetic lies between the float32 matrix and the column.
// Zeros that CSR and CSC do not store must come back as 0, including the whole of row 2. The layer
// is written from the dense array in all three stores, so only /X changes with the layout.
TEST_F(AnnDataStores, EveryGeneGivesTheNumpyColumnFromEveryLayout) {
  for (const auto& [layout, store] : stores_) {
    for (uint64_t j = 0; j < 6; ++j) {
      EXPECT_EQ(run_here(adata::read_matrix_column_f32(store, "/X", j)), numpy_column(j)) << layout << " column " << j;
      // The float64 layer, rounded to f32 (2x is exact).
      EXPECT_EQ(run_here(adata::read_matrix_column_f32(store, "/layers/double", j)), numpy_column(j, 2.0f))
          << layout << " column " << j;
    }
  }
}

TEST_F(AnnDataStores, VarNamesFromTheIndexOrAColumn) {
  const std::vector<std::string> genes{"g0", "g1", "g2", "g1", "g4", "g5"};
  // A string-array index (dense store) and a nullable-string-array index (CSC store).
  EXPECT_EQ(*run_here(dotplot_data::load_var_names(stores_["dense"], "dense", std::nullopt, false)), genes);
  EXPECT_EQ(*run_here(dotplot_data::load_var_names(stores_["csc"], "csc", std::nullopt, false)), genes);
  EXPECT_EQ(*run_here(dotplot_data::load_var_names(stores_["csr"], "csr", "symbol", false)),
            (std::vector<std::string>{"S0", "S1", "S2", "S3", "S4", "S5"}));
  // A categorical var column is refused instead of being turned into its labels, and the message
  // carries the debug text of the encoding it found.
  EXPECT_EQ(failure_of([&] { run_here(dotplot_data::load_var_names(stores_["csr"], "csr", "family", false)); }),
            "Unsupported var column encoding at \"/var/family\": Categorical { ordered: false, encoding_version: "
            "V0_2_0 }");
  EXPECT_EQ(failure_of([&] { run_here(adata::read_dataframe_index(stores_["csr"], "/X")); }),
            "Expected a dataframe encoding at \"/X\", got CsrMatrix { shape: [8, 6], encoding_version: V0_1_0 }");
  // The gene that occurs twice resolves to its last column.
  const auto columns = dotplot_data::resolve_gene_columns(genes, {"g1", "missing", "g5", "g1"});
  // The result follows the request, not the column order: the repeated "g1" appears twice, and the
  // unknown "missing" is dropped without an error.
  EXPECT_EQ(columns, (dotplot_data::GeneColumns{{"g1", 3}, {"g5", 5}, {"g1", 3}}));
}

TEST_F(AnnDataStores, CategoriesGroupTheRows) {
  const auto obs = run_here(dotplot_data::load_obs_categorical(stores_["csr"], "csr", "cell_type", false));
  EXPECT_EQ(*obs.categories, (std::vector<std::string>{"a", "b", "c", "unused"}));
  // Codes index the category list, and the missing value in row 2 has the code -1. Code 3 does not
  // occur because no cell is "unused".
  EXPECT_EQ(obs.codes->as_f32(), (std::vector<float>{0, 1, -1, 0, 2, 1, 0, 2}));
  // Row 2 belongs to no group because of its -1. "nope" is not a category and gets no entry, while
  // "unused" is one and gets an empty list, so the two cases stay distinguishable.
  const auto rows = dotplot_data::group_rows_by_category(*obs.codes, *obs.categories, {"c", "a", "nope", "unused"});
  EXPECT_EQ(rows, (dotplot_data::RowsByCategory{{"a", {0, 3, 6}}, {"c", {4, 7}}, {"unused", {}}}));
}

TEST(GeneSummaries, StrictCutoffAndEmptyCategories) {
  // Only the listed rows count, so the 9.0 in row 3 is left out. The sum is 0 + 0.5 + 2 = 2.5 over
  // 3 cells, and 2 of them express the gene, because a value equal to the cutoff 0 does not pass.
  const auto s = dotplot_data::summarize_gene_category({0.0f, 0.5f, 2.0f, 9.0f}, {0, 1, 2}, 0.0f, "index", "g", "o", "a");
  EXPECT_EQ(s.sum, 2.5f);
  EXPECT_EQ(s.n_cells, 3u);
  EXPECT_EQ(s.n_expressing, 2u);
  EXPECT_EQ(s.fraction_expressing(), 2.0f / 3.0f);
  // With no rows, the mean and the fraction are 0 and not the NaN that 0 / 0 would give.
  const auto none = dotplot_data::summarize_gene_category({1.0f}, {}, 0.0f, "index", "g", "o", "a");
  EXPECT_EQ(none.mean(), 0.0f);
  EXPECT_EQ(none.fraction_expressing(), 0.0f);
  EXPECT_EQ(failure_of([] { dotplot_data::summarize_gene_category({1.0f}, {1}, 0.0f, "", "", "", ""); }),
            "index out of bounds: the len is 1 but the index is 1");
}

TEST_F(AnnDataStores, SummariesAreRememberedPerStoreAndMatrix) {
  const auto obs = run_here(dotplot_data::load_obs_categorical(stores_["csr"], "csr", "cell_type", false));
  const std::vector<std::string> selected{"a", "unused"};
  const auto rows = std::make_shared<const dotplot_data::RowsByCategory>(
      dotplot_data::group_rows_by_category(*obs.codes, *obs.categories, selected));
  // Loads gene g4 (column 4) for the chosen store and layer and returns one sum per selected
  // category. Gene, categories and rows stay the same between calls, so only the store and the
  // matrix can tell the remembered summaries apart.
  const auto sums = [&](const std::string& layout, const std::string& store_name, std::optional<std::string> layer) {
    dotplot_data::GeneRequest request{"index", "g4", 4, std::move(layer), "cell_type", 0.0f};
    const auto summaries =
        run_here(dotplot_data::load_gene_summaries_for_gene(stores_[layout], store_name, request, selected, rows, true));
    EXPECT_TRUE(summaries.has_value());
    std::vector<float> out;
    for (const auto& s : *summaries) out.push_back(s.sum);
    return out;
  };
  const std::vector<float> column = numpy_column(4);
  // Rows 0, 3 and 6 are the "a" cells. They are added as floats in row order, because the sums are
  // compared exactly and float addition depends on the order.
  const float a = column[0] + column[3] + column[6];
  EXPECT_EQ(sums("csr", "memo", std::nullopt), (std::vector<float>{a, 0.0f}));
  // The same gene and category from another matrix of the store, or another store, is not the
  // remembered summary.
  EXPECT_EQ(sums("csr", "memo", "double"), (std::vector<float>{2 * column[0] + 2 * column[3] + 2 * column[6], 0.0f}));
  auto other = std::make_shared<TestStore>("memory");
  other->data = stores_["dense"]->data;
  other->put_group("X", {{"encoding-type", "csr_matrix"}, {"encoding-version", "0.1.0"}, {"shape", {8, 6}}});
  // Nine offsets describe eight rows: row 0 owns the entry from 0 to 1 and the other rows are
  // empty. With column index 4 and value 100, the "a" sum becomes 100, which a summary remembered
  // from "memo" would not match.
  other->put_array<int32_t>("X/indptr", {0, 1, 1, 1, 1, 1, 1, 1, 1});
  other->put_array<int32_t>("X/indices", {4});
  other->put_array<float>("X/data", {100.0f});
  stores_["other"] = other;
  EXPECT_EQ(sums("other", "other", std::nullopt), (std::vector<float>{100.0f, 0.0f}));
}

// Data that is still pending gives an empty optional, not an error and not summaries of 0, so a
// caller can tell "not yet" from "no expression".
TEST_F(AnnDataStores, AColumnThatIsNotReadyGivesNoSummaries) {
  auto pending = std::make_shared<TestStore>("memory");
  pending->data = stores_["csr"]->data;
  pending->set_chunks_not_ready();
  const auto rows = std::make_shared<const dotplot_data::RowsByCategory>();
  dotplot_data::GeneRequest request{"index", "g0", 0, std::nullopt, "cell_type", 0.0f};
  EXPECT_FALSE(run_here(dotplot_data::load_gene_summaries_for_gene(pending, "pending", request, {"a"}, rows, false)));
}

}  // namespace
