// Font selection, the built-in files, the "__fonts__" store outcomes and their effect on the
// text layer's prepared data.

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <asio.hpp>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "layers/text/fonts.hpp"
#include "layers/text/layout.hpp"
#include "run_test_util.hpp"

using namespace varnu;
using namespace varnu::text;
using namespace std::chrono_literals;

namespace {

using varnu::testing::run_here;

// Copies the built-in file into a vector of its own, because the fake store's value has to be
// owned bytes, while builtin_font_bytes returns a view.
zarr::Bytes file_bytes(BuiltinFontFile file) {
  auto bytes = builtin_font_bytes(file);
  return {bytes.begin(), bytes.end()};
}

// A "__fonts__" store with one answer for every key; records what was asked. An answer of
// none makes the peek fail.
struct FakeFontStore : zarr::HostStore {
  FakeFontStore() : HostStore("__fonts__", true) {}
  // With the defaults a peek says ready but get returns none. A test that expects a served font
  // must therefore set value as well.
  std::optional<zarr::ZarrPeekResult> answer = zarr::ZarrPeekResult::Ready;
  std::optional<zarr::Bytes> value;
  std::chrono::milliseconds delay{0};
  // peek and get are const overrides, so the two logs have to be mutable for the calls to be
  // recorded.
  mutable std::vector<std::string> peeked;
  mutable std::vector<std::string> fetched;

  // The key is logged before the possible throw, so a failing peek still shows up in peeked.
  zarr::ZarrPeekResult peek(const std::string& store_key) const override {
    peeked.push_back(store_key);
    if (!answer) throw std::runtime_error("the host failed to answer");
    return *answer;
  }
  runtime::Task<std::optional<zarr::Bytes>> get(const std::string& store_key) const override {
    // Logged before the wait, so a fetch that the caller gives up on still counts as one.
    fetched.push_back(store_key);
    if (delay.count() > 0) {
      // The timer runs on the coroutine's own executor and suspends instead of blocking the
      // thread, which leaves that executor free to run a caller's time limit meanwhile. A sleep
      // here would hold it up for the whole delay.
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return value;
  }
  runtime::Task<std::vector<zarrlib::RangeResult>> get_partial_many(
      const std::string&, const std::vector<zarrlib::ByteRange>&) const override {
    // Throwing turns a ranged read of a font into a test failure instead of a silently empty
    // result.
    throw std::logic_error("fonts are read whole");
  }
};

}  // namespace

// The font key is ordered family, style, weight, although select_font takes weight before style.
// Italic and Oblique of a built-in family share one file but keep separate keys, and Symbol and
// ZapfDingbats have one file for the weights and styles listed. Family names match exactly:
// "helvetica" and "Helvetica " with a trailing space both become store keys, the font key plus
// ".ttf".
TEST(TextFonts, FamilyWeightAndStyleChooseTheFontFile) {
  using W = FontWeight;
  using S = FontStyle;
  struct Case {
    std::string family;
    W weight;
    S style;
    std::string font_key;
    std::string file_or_store_key;  // built-in file name, or the "__fonts__" key
  };
  const Case cases[] = {
      {"Helvetica", W::Normal, S::Normal, "Helvetica/Normal/Normal", "NimbusSans-Regular.otf"},
      {"Helvetica", W::Normal, S::Oblique, "Helvetica/Oblique/Normal", "NimbusSans-Italic.otf"},
      {"Helvetica", W::Bold, S::Normal, "Helvetica/Normal/Bold", "NimbusSans-Bold.otf"},
      {"Helvetica", W::Bold, S::Italic, "Helvetica/Italic/Bold", "NimbusSans-BoldItalic.otf"},
      {"Times", W::Normal, S::Normal, "Times/Normal/Normal", "NimbusRoman-Regular.otf"},
      {"Times", W::Normal, S::Italic, "Times/Italic/Normal", "NimbusRoman-Italic.otf"},
      {"Times-Roman", W::Bold, S::Oblique, "Times-Roman/Oblique/Bold", "NimbusRoman-BoldItalic.otf"},
      {"Times-Roman", W::Bold, S::Normal, "Times-Roman/Normal/Bold", "NimbusRoman-Bold.otf"},
      {"Courier", W::Normal, S::Normal, "Courier/Normal/Normal", "NimbusMonoPS-Regular.otf"},
      {"Courier", W::Bold, S::Oblique, "Courier/Oblique/Bold", "NimbusMonoPS-BoldItalic.otf"},
      {"Symbol", W::Bold, S::Italic, "Symbol/Italic/Bold", "StandardSymbolsPS.otf"},
      {"ZapfDingbats", W::Normal, S::Oblique, "ZapfDingbats/Oblique/Normal", "D050000L.otf"},
      {"helvetica", W::Normal, S::Normal, "helvetica/Normal/Normal", "helvetica/Normal/Normal.ttf"},
      {"Helvetica ", W::Normal, S::Normal, "Helvetica /Normal/Normal", "Helvetica /Normal/Normal.ttf"},
      {"Fira Sans", W::Bold, S::Italic, "Fira Sans/Italic/Bold", "Fira Sans/Italic/Bold.ttf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.font_key);
    const FontSelection s = select_font(c.family, c.weight, c.style);
    EXPECT_EQ(s.font_key, c.font_key);
    // No separate check of which branch is right is needed. If "helvetica" were wrongly taken as
    // built-in, a file name ending in ".otf" would be compared with "helvetica/Normal/Normal.ttf"
    // and fail.
    if (s.builtin) {
      EXPECT_EQ(builtin_font_file_name(*s.builtin), c.file_or_store_key);
      EXPECT_EQ(s.store_key, "");
    } else {
      EXPECT_EQ(s.store_key, c.file_or_store_key);
    }
  }
}

// Parses each listed file with FreeType and compares the names stored inside the font, so two
// files swapped in the built-in table would be noticed even though their file names look right.
TEST(TextFonts, EveryBuiltinFileIsTheFaceItNames) {
  struct Case {
    BuiltinFontFile file;
    const char* family;
    const char* style;
  };
  using F = BuiltinFontFile;
  const Case cases[] = {
      {F::NimbusSansRegular, "Nimbus Sans", "Regular"},
      {F::NimbusSansItalic, "Nimbus Sans", "Italic"},
      {F::NimbusSansBold, "Nimbus Sans", "Bold"},
      {F::NimbusSansBoldItalic, "Nimbus Sans", "Bold Italic"},
      {F::NimbusRomanRegular, "Nimbus Roman", "Regular"},
      {F::NimbusRomanItalic, "Nimbus Roman", "Italic"},
      {F::NimbusRomanBold, "Nimbus Roman", "Bold"},
      {F::NimbusRomanBoldItalic, "Nimbus Roman", "Bold Italic"},
      {F::NimbusMonoPsRegular, "Nimbus Mono PS", "Regular"},
      {F::NimbusMonoPsItalic, "Nimbus Mono PS", "Italic"},
      {F::NimbusMonoPsBold, "Nimbus Mono PS", "Bold"},
      {F::NimbusMonoPsBoldItalic, "Nimbus Mono PS", "Bold Italic"},
      {F::StandardSymbolsPs, "Standard Symbols PS", "Regular"},
      {F::D050000L, "D050000L", "Regular"},
  };
  for (const Case& c : cases) {
    const std::string name(builtin_font_file_name(c.file));
    SCOPED_TRACE(name);
    // The atlas outlives a single test, and a key already present is answered without looking at
    // the new bytes. The "test-builtin/" prefix keeps these entries apart from those of other
    // tests.
    const FontLease font = font_atlas_get({"test-builtin/" + name, builtin_font_bytes(c.file), nullptr});
    EXPECT_STREQ(font->face->family_name, c.family);
    EXPECT_STREQ(font->face->style_name, c.style);
    // The baseline test further down relies on this value when it divides by 1000 to scale font
    // units.
    EXPECT_EQ(font->units_per_em, 1000);
  }
}

// FONT_ATLAS is one map for the process: a font parsed on one thread is the one every thread
// gets, whatever bytes they bring; a key dropped for newer ones is parsed again from its bytes.
TEST(TextFonts, FontAtlasIsSharedByThreadsAndBounded) {
  // Returns the name as a string of its own, since the lease is a temporary that ends with the
  // statement. Passing a different file under a known key shows whether the atlas found an entry
  // (the old name comes back) or parsed anew (the new file's name does).
  const auto family_of = [](const std::string& key, BuiltinFontFile file) {
    return std::string(font_atlas_get({key, builtin_font_bytes(file), nullptr})->face->family_name);
  };
  const std::string key = "test-shared/Normal/Normal";
  ASSERT_EQ(family_of(key, BuiltinFontFile::NimbusMonoPsRegular), "Nimbus Mono PS");
  std::string on_other_thread;
  // Joined at once, so on_other_thread is written before it is read. The thread brings Nimbus
  // Roman bytes, and getting Nimbus Mono PS back shows that the key decides, not the bytes.
  std::thread([&] { on_other_thread = family_of(key, BuiltinFontFile::NimbusRomanRegular); }).join();
  EXPECT_EQ(on_other_thread, "Nimbus Mono PS");

  // A font in use stays usable while newer keys push it out of the map.
  const FontLease held = font_atlas_get({"test-held", builtin_font_bytes(BuiltinFontFile::D050000L), nullptr});
  // As many new keys as the atlas holds fonts, enough to push out both earlier entries. The
  // fillers share one file, but each key takes an entry of its own.
  for (std::size_t i = 0; i < kFontAtlasFonts; ++i) {
    family_of("test-filler/" + std::to_string(i), BuiltinFontFile::NimbusSansRegular);
  }
  // The same key and bytes gave Nimbus Mono PS on the other thread; Nimbus Roman now proves that
  // the old entry was dropped and the key parsed again.
  EXPECT_EQ(family_of(key, BuiltinFontFile::NimbusRomanRegular), "Nimbus Roman");
  EXPECT_STREQ(held->face->family_name, "D050000L");
}

// Fetched files count against the atlas's bytes: one of more than its share drops the others.
TEST(TextFonts, FontAtlasKeepsFetchedFilesWithinItsBytes) {
  const std::string key = "test-bytes/Normal/Normal";
  font_atlas_get({key, builtin_font_bytes(BuiltinFontFile::NimbusMonoPsRegular), nullptr});
  const auto sans = builtin_font_bytes(BuiltinFontFile::NimbusSansRegular);
  // One byte above the whole byte limit, zero-filled, with a real font copied to the front so that
  // it still parses. The buffer must be at least as long as that font for the copy to fit.
  auto large = std::make_shared<zarr::Bytes>(kFontAtlasBytes + 1, 0);
  std::memcpy(large->data(), sans.data(), sans.size());
  // The span covers just the font, while the owner is the oversized buffer. The expected eviction
  // therefore depends on counting what the owner keeps in memory, not the length of the span.
  font_atlas_get({"test-bytes-large", std::span<const uint8_t>(large->data(), sans.size()), large});
  EXPECT_STREQ(font_atlas_get({key, builtin_font_bytes(BuiltinFontFile::NimbusRomanRegular), nullptr})->face->family_name,
               "Nimbus Roman");
}

// Fonts the "__fonts__" store chose are forgotten when it is registered again; a font read under
// the earlier registration is lent but not kept.
TEST(TextFonts, FontAtlasForgetsTheFontsOfAStoreRegisteredAgain) {
  const std::string store = "test-atlas-fonts";
  // Like the helper of the shared-atlas test, but the source also carries a store stamp, which
  // ties the entry to one registration of that store.
  const auto family_of = [&](const std::string& key, BuiltinFontFile file, const zarr::StoreStamp& stamp) {
    FontSource source{key, builtin_font_bytes(file), nullptr};
    source.source = stamp;
    return std::string(font_atlas_get(source)->face->family_name);
  };
  const zarr::StoreStamp first{store, zarr::current_registration(store)};
  const std::string key = "test-store-font/Normal/Normal";
  // Entered without a stamp, so it belongs to no store and has to survive the forgetting below.
  const std::string built_in = "test-built-in-font/Normal/Normal";
  ASSERT_EQ(family_of(key, BuiltinFontFile::NimbusMonoPsRegular, first), "Nimbus Mono PS");
  font_atlas_get({built_in, builtin_font_bytes(BuiltinFontFile::NimbusMonoPsRegular), nullptr});

  forget_store(store, true);
  // Read after forget_store, because the stamp has to carry the new, higher registration number.
  const zarr::StoreStamp second{store, zarr::current_registration(store)};
  EXPECT_GT(second.registration, first.registration);
  EXPECT_EQ(family_of(key, BuiltinFontFile::NimbusRomanRegular, first), "Nimbus Roman");  // late: not kept
  // Nimbus Sans here rules out two entries at once: Nimbus Mono PS from the first registration and
  // the Nimbus Roman lent to the late request just before.
  EXPECT_EQ(family_of(key, BuiltinFontFile::NimbusSansRegular, second), "Nimbus Sans");
  // This time the key is found, so the Nimbus Roman bytes are ignored: a font read under the
  // current registration is kept.
  EXPECT_EQ(family_of(key, BuiltinFontFile::NimbusRomanRegular, second), "Nimbus Sans");
  EXPECT_STREQ(font_atlas_get({built_in, builtin_font_bytes(BuiltinFontFile::NimbusRomanRegular), nullptr})
                   ->face->family_name,
               "Nimbus Mono PS");

  // Counted but not yet forgotten (the host is registering the store again): a request whose
  // handle is of the new registration does not find the font of the earlier one.
  zarr::count_registration(store, true);
  const zarr::StoreStamp third{store, zarr::current_registration(store)};
  // The Nimbus Sans entry of the second registration has not been forgotten yet. Had the atlas
  // matched on the key alone, it would have answered Nimbus Sans.
  EXPECT_EQ(family_of(key, BuiltinFontFile::NimbusMonoPsRegular, third), "Nimbus Mono PS");
  forget_store(store, true);
}

TEST(TextFonts, BytesThatAreNoFontFailWithLoadFont) {
  auto bytes = std::make_shared<const zarr::Bytes>(zarr::Bytes{'n', 'o', 't', ' ', 'a', ' ', 'f'});
  try {
    font_atlas_get({"test-garbage/Normal/Normal", *bytes, bytes});
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // text after "load font: " is left open.
    EXPECT_EQ(std::string(e.what()).rfind("load font: ", 0), 0u) << e.what();
  }
}

// A font that is not ready gives no source at all, which callers can tell apart from the fallback
// given for an absent one. "Ready but gone" covers a file that disappears between peek and get:
// the fetch is made, returns none, and the fallback steps in.
TEST(TextFonts, StoreStatusDecidesTheFontSource) {
  const auto courier = file_bytes(BuiltinFontFile::NimbusMonoPsRegular);
  const auto fallback = builtin_font_bytes(BuiltinFontFile::NimbusSansRegular);
  struct Case {
    const char* name;
    zarr::ZarrPeekResult status;
    // Set to real font bytes even for "not ready" and "absent", so that a resolver that fetched
    // anyway would return Courier and be caught.
    std::optional<zarr::Bytes> value;
    bool expect_font;
    bool expect_fallback_bytes;
    size_t expect_fetches;
  };
  const Case cases[] = {
      {"not ready", zarr::ZarrPeekResult::NotReady, courier, false, false, 0},
      {"ready", zarr::ZarrPeekResult::Ready, courier, true, false, 1},
      {"ready but gone", zarr::ZarrPeekResult::Ready, std::nullopt, true, true, 1},
      {"absent", zarr::ZarrPeekResult::Absent, courier, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFontStore store;
    store.answer = c.status;
    store.value = c.value;
    // Lower-case "helvetica" is not a built-in family, so the request has to go through the store.
    // The fake answers without delay, which keeps the 10 s limit out of play.
    auto font = run_here(resolve_font(select_font("helvetica", FontWeight::Bold, FontStyle::Normal), 10s, store));
    EXPECT_EQ(store.peeked, std::vector<std::string>{"helvetica/Normal/Bold.ttf"});
    EXPECT_EQ(store.fetched.size(), c.expect_fetches);
    ASSERT_EQ(font.has_value(), c.expect_font);
    if (!font) continue;
    // The fallback too is filed under the requested family's key, not under one of its own.
    EXPECT_EQ(font->key, "helvetica/Normal/Bold");
    if (c.expect_fallback_bytes) {
      // Compares addresses: the fallback is the built-in data itself, not a copy. Store bytes are
      // compared by content below.
      EXPECT_EQ(font->bytes.data(), fallback.data());
    } else {
      EXPECT_EQ(zarr::Bytes(font->bytes.begin(), font->bytes.end()), courier);
    }
  }
}

TEST(TextFonts, BuiltinFamiliesNeverTouchTheStoreAndAFailingPeekFails) {
  FakeFontStore store;
  auto font = run_here(resolve_font(select_font("Times-Roman", FontWeight::Bold, FontStyle::Oblique), 10s, store));
  ASSERT_TRUE(font);
  // The store would have answered Ready, so an empty log means it was not consulted, rather than
  // consulted in vain.
  EXPECT_TRUE(store.peeked.empty());
  EXPECT_EQ(font->bytes.data(), builtin_font_bytes(BuiltinFontFile::NimbusRomanBoldItalic).data());

  // From here peek throws. The error has to come out of resolve_font unchanged and must not be
  // turned into the fallback, which would hide a broken host.
  store.answer = std::nullopt;
  try {
    run_here(resolve_font(select_font("Other", FontWeight::Normal, FontStyle::Normal), 10s, store));
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the host failed to answer");
  }
}

// Every face of a built-in family places its labels by the family's line metrics: those of its
// regular face (hhea ascent and descent, OS/2 x-height, as the files state them), whatever the
// face's own. An "H" sits on the baseline in every face, so its quad's bottom is the baseline.
// A font the store serves is placed by its own metrics.
TEST(TextFonts, FacesOfAFamilyStandOnTheFamilysLines) {
  struct Family {
    const char* name;
    double ascent, descent, x_height;  // font units, 1000 per em
  };
  const Family families[] = {{"Helvetica", 729, 271, 516}, {"Times", 683, 317, 450}, {"Courier", 603, 397, 417}};
  const std::vector<std::string> labels{"H"};
  const std::vector<float> anchor{0.0f};
  // The anchor lies at 0, so the bottom of the "H" quad is directly the distance from the anchor
  // to the baseline. It is negative when the baseline is below the anchor, as with Top.
  const auto baseline_of = [&](const FontSource& font, TextBaselineMode mode) {
    return build_internal_text_layer_data(font, {labels, anchor, anchor, 50.0f, TextAlignMode::Start, mode})
        .instance_data.at(0)
        .bottom;
  };
  FakeFontStore store;
  for (const Family& family : families) {
    // Layout units per font unit at size 50, which is 0.05. For Helvetica, Top gives -729 * 0.05 =
    // -36.45, Middle -258 * 0.05 = -12.9 and Bottom 271 * 0.05 = 13.55.
    const double em = 50.0 / 1000;
    for (FontWeight weight : {FontWeight::Normal, FontWeight::Bold}) {
      for (FontStyle style : {FontStyle::Normal, FontStyle::Italic, FontStyle::Oblique}) {
        auto font = run_here(resolve_font(select_font(family.name, weight, style), 10s, store));
        ASSERT_TRUE(font);
        SCOPED_TRACE(font->key);
        // Compared exactly, as the alphabetic mode adds no offset that could round; the other
        // modes need a tolerance.
        EXPECT_EQ(baseline_of(*font, TextBaselineMode::Alphabetic), 0.0f);
        EXPECT_NEAR(baseline_of(*font, TextBaselineMode::Top), -family.ascent * em, 1e-4);
        EXPECT_NEAR(baseline_of(*font, TextBaselineMode::Middle), -family.x_height / 2 * em, 1e-4);
        EXPECT_NEAR(baseline_of(*font, TextBaselineMode::Bottom), family.descent * em, 1e-4);
      }
    }
  }
  EXPECT_TRUE(store.peeked.empty());

  // Served by the store, Nimbus Sans Italic stands on its own lines: ascent 900, descent 250.
  store.answer = zarr::ZarrPeekResult::Ready;
  store.value = file_bytes(BuiltinFontFile::NimbusSansItalic);
  // The bytes are those of the built-in italic face, but the family name is unknown, so the source
  // carries no family_metrics. Top thus moves from -729 * 0.05 = -36.45 to -900 * 0.05 = -45.
  const auto served =
      run_here(resolve_font(select_font("test-served-italic", FontWeight::Normal, FontStyle::Italic), 10s, store));
  ASSERT_TRUE(served && !served->family_metrics);
  EXPECT_NEAR(baseline_of(*served, TextBaselineMode::Top), -900 * 0.05, 1e-4);
  EXPECT_NEAR(baseline_of(*served, TextBaselineMode::Bottom), 250 * 0.05, 1e-4);
  EXPECT_NEAR(baseline_of(*served, TextBaselineMode::Middle), -516 / 2 * 0.05, 1e-4);
  EXPECT_EQ(baseline_of(*served, TextBaselineMode::Alphabetic), 0.0f);
}

// The prepared data of one label "iW" for a family, through the memo and the store.
class TextPrepare : public ::testing::Test {
 protected:
  // Runs one whole preparation to its end. The memo and the atlas outlive the call, so tests that
  // must not see each other's results use their own layer ids and family names; repeating both is
  // how a test asks whether something was remembered. Weight defaults to bold, so "StatusZero" is
  // looked up as "StatusZero/Normal/Bold".
  PreparedTextData prepare(const std::string& layer_id, std::optional<std::string> family, FakeFontStore& store,
                           bool cache_enabled = true, uint32_t timeout_ms = 10000,
                           FontWeight weight = FontWeight::Bold, FontStyle style = FontStyle::Normal) {
    TextDataRequest request;
    request.layer_id = layer_id;
    request.layout = {labels_, xs_, ys_, 12.0f, TextAlignMode::Start, TextBaselineMode::Alphabetic};
    // These texts spell out the same values as xs_ and ys_ and have to change along with them.
    request.position_x_text = "Float32([1.0])";
    request.position_y_text = "Float32([2.0])";
    request.font_family = std::move(family);
    request.font_weight = weight;
    request.font_style = style;
    ViewParams view;
    view.timeout = timeout_ms;
    view.cache_enabled = cache_enabled;
    return run_here(prepare_text_layer_data(request, view, store));
  }
  // Builds the expected instances without the memo or the store. The layout leaves out size,
  // alignment and baseline, so its defaults must equal the values that prepare passes, or the
  // comparisons fail. A key must go with the same bytes on every call, since the atlas would
  // otherwise return the font it parsed first.
  std::vector<GlyphInstance> built_with(std::span<const uint8_t> bytes, const std::string& key) {
    return build_internal_text_layer_data({key, bytes, nullptr}, {labels_, xs_, ys_}).instance_data;
  }
  // The label drawn with Nimbus Mono PS (the bytes a store serves in these tests).
  std::vector<GlyphInstance> courier_instances() {
    return built_with(builtin_font_bytes(BuiltinFontFile::NimbusMonoPsRegular), "test-courier");
  }
  static bool same(const std::vector<GlyphInstance>& a, const std::vector<GlyphInstance>& b) {
    // Sizes are compared first, so memcmp does not read past the shorter vector. The match is bit
    // for bit, without a tolerance for the floats.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(GlyphInstance)) == 0;
  }

  // A narrow and a wide letter: their advances differ in Nimbus Sans but are equal in the
  // monospaced Nimbus Mono PS, so the instances reveal which font was used.
  std::vector<std::string> labels_{"iW"};
  std::vector<float> xs_{1.0f};
  std::vector<float> ys_{2.0f};
};

// Without a family: the fallback font, or for a bold or slanted label the fallback family's face
// for it; never the store.
TEST_F(TextPrepare, NoFamilyUsesTheFallbackFamilyWithoutTheStore) {
  using W = FontWeight;
  using S = FontStyle;
  using F = BuiltinFontFile;
  const struct {
    W weight;
    S style;
    F file;
  } cases[] = {
      {W::Normal, S::Normal, F::NimbusSansRegular}, {W::Bold, S::Normal, F::NimbusSansBold},
      {W::Normal, S::Italic, F::NimbusSansItalic},  {W::Normal, S::Oblique, F::NimbusSansItalic},
      {W::Bold, S::Oblique, F::NimbusSansBoldItalic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(weight_word(c.weight)) + "/" + std::string(style_word(c.style)));
    FakeFontStore store;
    // The layer id stays the same for all cases. The memo has to tell them apart by weight and
    // style, or the bold case would get the regular data of the case before it.
    auto out = prepare("prep-none", std::nullopt, store, true, 10000, c.weight, c.style);
    EXPECT_EQ(out.result, PrepareResult::Complete);
    EXPECT_TRUE(store.peeked.empty());
    const std::string key(builtin_font_file_name(c.file));
    EXPECT_TRUE(same(out.data->instance_data, built_with(builtin_font_bytes(c.file), key)));
  }
}

TEST_F(TextPrepare, NotReadyDrawsTheFallbackIncompleteAndAsksAgain) {
  FakeFontStore store;
  store.answer = zarr::ZarrPeekResult::NotReady;
  auto first = prepare("prep-status0", "StatusZero", store);
  EXPECT_EQ(first.result, PrepareResult::Incomplete);
  EXPECT_TRUE(same(first.data->instance_data, built_with(fallback_font().bytes, "_default")));
  auto second = prepare("prep-status0", "StatusZero", store);
  EXPECT_EQ(second.result, PrepareResult::Incomplete);
  // Two identical requests made two peeks, so an incomplete result is not served from the memo.
  EXPECT_EQ(store.peeked.size(), 2u);

  // Once the file is there it is used, and the result is remembered.
  const auto courier = file_bytes(BuiltinFontFile::NimbusMonoPsRegular);
  store.answer = zarr::ZarrPeekResult::Ready;
  store.value = courier;
  auto ready = prepare("prep-status0", "StatusZero", store);
  EXPECT_EQ(ready.result, PrepareResult::Complete);
  EXPECT_TRUE(same(ready.data->instance_data, courier_instances()));
  prepare("prep-status0", "StatusZero", store);
  // Four requests but three peeks: the last one was answered from the memo, which the Complete
  // result had filled.
  EXPECT_EQ(store.peeked.size(), 3u);
}

TEST_F(TextPrepare, AbsentDrawsTheFallbackCompleteAndIsRemembered) {
  FakeFontStore store;
  store.answer = zarr::ZarrPeekResult::Absent;
  auto out = prepare("prep-status2", "StatusTwo", store);
  EXPECT_EQ(out.result, PrepareResult::Complete);
  EXPECT_TRUE(same(out.data->instance_data, built_with(fallback_font().bytes, "_default")));
  auto again = prepare("prep-status2", "StatusTwo", store);
  // Compares the data pointers, so the second request has to return the very same object and not
  // an equal one built again.
  EXPECT_EQ(again.data, out.data);
  EXPECT_EQ(store.peeked.size(), 1u);
}

TEST_F(TextPrepare, ATimedOutFetchDoesNotPinTheFallbackFont) {
  const auto courier = file_bytes(BuiltinFontFile::NimbusMonoPsRegular);
  FakeFontStore slow;
  slow.value = courier;
  // Far longer than the 20 ms limit passed below. The 4 s bound lies under this delay, so it fails
  // if the fetch is waited out, yet leaves ample room for a slow machine.
  slow.delay = 5s;
  const auto start = std::chrono::steady_clock::now();
  auto out = prepare("prep-timeout", "SlowFamily", slow, true, 20);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(out.result, PrepareResult::Incomplete);
  EXPECT_TRUE(same(out.data->instance_data, built_with(fallback_font().bytes, "_default")));

  // Neither the prepared data nor the parsed font was kept under the family's key.
  FakeFontStore fast;
  fast.value = courier;
  // Same layer, family and limit as before, so anything kept from the timed-out attempt would be
  // found here. With no delay in this store, the short limit is no obstacle.
  auto later = prepare("prep-timeout", "SlowFamily", fast, true, 20);
  EXPECT_EQ(later.result, PrepareResult::Complete);
  EXPECT_EQ(fast.fetched.size(), 1u);
  // Also checks the atlas: had the fallback been parsed under "SlowFamily/Normal/Bold", the
  // freshly fetched bytes would be ignored and Nimbus Sans drawn.
  EXPECT_TRUE(same(later.data->instance_data, courier_instances()));
}

TEST_F(TextPrepare, DisabledCacheAsksTheStoreEveryTime) {
  FakeFontStore store;
  store.value = file_bytes(BuiltinFontFile::NimbusMonoPsRegular);
  prepare("prep-nocache", "NoCacheFamily", store, false);
  prepare("prep-nocache", "NoCacheFamily", store, false);
  // Counts fetches and not just peeks: the first call's font is not reused in place of reading the
  // file again.
  EXPECT_EQ(store.fetched.size(), 2u);
}
