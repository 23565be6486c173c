// The application context: configuration, package identity, semantic versions, the icon, the
// embedded asset store and the global script texts.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "context/assets.hpp"
#include "context/context.hpp"
#include "context/version.hpp"
#include "script_hash.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the whole file as raw bytes. A failed open is only a non-fatal expectation and yields an
// empty vector, which callers then reject with their own emptiness checks.
Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path) {
  const Bytes b = read_bytes(path);
  return std::string(b.begin(), b.end());
}

// Files in the configured web directory are the reference copies that the embedded store must
// reproduce.
std::string configured(const std::string& name) { return std::string(BRIMVALE_CONFIGURED_WEB_DIR) + "/" + name; }

// Compresses at quality 5 with the default window. size is in and out: on entry it is the buffer
// capacity (the maximum bound plus 64 bytes of slack), on exit the stream length, which the resize
// then keeps.
Bytes brotli(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
  Bytes out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Semantic versions
// ---------------------------------------------------------------------------------------------

struct GoodVersion {
  // The input text; a successful parse must print back exactly this text.
  const char* text;
  std::uint64_t major, minor, patch;
  // Pre-release and build texts are held without their leading '-' and '+'; empty means absent.
  const char* pre;
  const char* build;
};

// Every case must parse and round-trip through to_string byte for byte, so identifiers are kept as
// written, including "001" in build metadata. The last case puts the largest 64-bit value in all
// three parts.
TEST(ContextSemVer, ParsesWellFormedVersions) {
  const GoodVersion cases[] = {
      {"1.0.0", 1, 0, 0, "", ""},
      {"0.0.0", 0, 0, 0, "", ""},
      {"10.20.30", 10, 20, 30, "", ""},
      {"1.2.3-alpha", 1, 2, 3, "alpha", ""},
      {"1.2.3-alpha.1", 1, 2, 3, "alpha.1", ""},
      {"1.2.3-0.3.7", 1, 2, 3, "0.3.7", ""},
      {"1.2.3-x.7.z.92", 1, 2, 3, "x.7.z.92", ""},
      {"1.2.3-alpha-beta", 1, 2, 3, "alpha-beta", ""},
      {"1.2.3--", 1, 2, 3, "-", ""},
      {"1.2.3-0a", 1, 2, 3, "0a", ""},  // not purely numeric, so a leading zero is fine
      {"1.2.3+build.5", 1, 2, 3, "", "build.5"},
      {"1.2.3+001", 1, 2, 3, "", "001"},  // build metadata may have leading zeros
      {"1.2.3-rc.1+build.1", 1, 2, 3, "rc.1", "build.1"},
      {"1.0.0+0.build.1-rc.10000aaa-kk-0.1", 1, 0, 0, "", "0.build.1-rc.10000aaa-kk-0.1"},
      {"18446744073709551615.18446744073709551615.18446744073709551615", 18446744073709551615ULL,
       18446744073709551615ULL, 18446744073709551615ULL, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = context::SemVer::parse(c.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
    EXPECT_EQ(v->build, c.build);
    EXPECT_EQ(v->to_string(), c.text);
  }
}

// Refused shapes: missing or extra parts, empty parts, surrounding or inner spaces, signs, an
// empty pre-release or build, empty identifiers, a second '+', '_' and non-ASCII bytes, leading
// zeros in numeric parts and numeric pre-release identifiers, values at or past 2^64, and an
// embedded NUL. The NUL cases use explicit lengths so the NUL is part of the text; a parser that
// stopped at the NUL would accept "1.0.0".
TEST(ContextSemVer, RejectsMalformedVersions) {
  const std::string cases[] = {
      "",
      "1",
      "1.0",
      "1.0.0.0",
      "1..0",
      ".1.0",
      "1.0.",
      "a.b.c",
      "1.x.0",
      "v1.0.0",
      " 1.0.0",
      "1.0.0 ",
      "1 .0.0",
      "-1.0.0",
      "+1.0.0",
      "1.-0.0",
      "1.0.0-",
      "1.0.0+",
      "1.0.0-+b",
      "1.0.0-a..b",
      "1.0.0-a.",
      "1.0.0+b..c",
      "1.0.0-a+b+c",
      "1.0.0-a_b",
      "1.0.0+b_",
      "1.0.0-\xC3\xA9",
      "01.0.0",  // leading zeros would make two texts name one version
      "1.01.0",
      "1.0.01",
      "00.0.0",
      "1.0.0-01",
      "18446744073709551616.0.0",  // 2^64
      "1.99999999999999999999.0",
      std::string("1.0.0\0", 6),
      std::string("1.0\0.0", 6),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE("\"" + text + "\"");
    EXPECT_FALSE(context::SemVer::parse(text).has_value());
  }
}

// The project's version is compiled in twice, as text and as numbers: both must name one version.
TEST(ContextSemVer, CompiledInNumbersNameTheCompiledInText) {
  // Pins the text itself as well; the lines that follow only show that the numbers agree with it.
  EXPECT_EQ(context::kProjectVersion, "1.0.0");
  const auto parsed = context::SemVer::parse(context::kProjectVersion);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->major, context::kProjectVersionMajor);
  EXPECT_EQ(parsed->minor, context::kProjectVersionMinor);
  EXPECT_EQ(parsed->patch, context::kProjectVersionPatch);
  EXPECT_TRUE(parsed->pre.empty());
  EXPECT_TRUE(parsed->build.empty());
}

// ---------------------------------------------------------------------------------------------
// The context's configuration and identity
// ---------------------------------------------------------------------------------------------

class ContextTest : public ::testing::Test {
 protected:
  // Builds the context once for the whole suite; every ContextTest reads the same instance, so no
  // test may change it. It is deleted in TearDownTestSuite.
  static void SetUpTestSuite() { ctx_ = new context::ApplicationContext(context::build_context(context::embedded_assets())); }
  static void TearDownTestSuite() {
    delete ctx_;
    ctx_ = nullptr;
  }
  static context::ApplicationContext* ctx_;
};
context::ApplicationContext* ContextTest::ctx_ = nullptr;

TEST_F(ContextTest, ConfigurationNamesTheProgram) {
  const auto& c = ctx_->config;
  EXPECT_EQ(c.product_name, "Brimvale");
  EXPECT_EQ(c.version, "1.0.0");
  EXPECT_EQ(c.identifier, "com.vesk.brimvale.desktop");
  // The length is pinned alongside the text.
  EXPECT_EQ(c.identifier.size(), 25u);
  EXPECT_EQ(c.identifier, context::kIdentifier);
  EXPECT_TRUE(c.with_global_script_interface);
}

TEST_F(ContextTest, NoContentSecurityPolicy) {
  // Every security setting is absent, empty or off.
  const auto& s = ctx_->config.security;
  EXPECT_FALSE(s.csp.has_value());
  EXPECT_FALSE(s.dev_csp.has_value());
  EXPECT_TRUE(s.headers.empty());
  EXPECT_FALSE(s.freeze_prototype);
}

TEST_F(ContextTest, OneWindowMainWithItsSizes) {
  ASSERT_EQ(ctx_->config.windows.size(), 1u);
  const auto& w = ctx_->config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Brimvale");
  // Exact comparisons of doubles hold because these small whole numbers are exactly representable.
  EXPECT_EQ(w.width, 420.0);
  EXPECT_EQ(w.height, 640.0);
  EXPECT_EQ(w.min_width, std::optional<double>(320.0));
  EXPECT_EQ(w.min_height, std::optional<double>(400.0));
}

TEST_F(ContextTest, EveryOtherWindowSettingIsTheShellDefault) {
  const auto& w = ctx_->config.windows[0];
  // A default-constructed WindowConfig gives the values each setting below is compared against.
  context::WindowConfig d;  // the shell's defaults
  EXPECT_EQ(w.max_width, d.max_width);
  EXPECT_EQ(w.max_height, d.max_height);
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.max_height.has_value());
  EXPECT_FALSE(w.x.has_value());
  EXPECT_FALSE(w.y.has_value());
  // Each entry pairs a setting's name with its configured and default values, so a failure names
  // the setting.
  const std::pair<const char*, std::pair<bool, bool>> flags[] = {
      {"center", {w.center, d.center}},
      {"resizable", {w.resizable, d.resizable}},
      {"maximizable", {w.maximizable, d.maximizable}},
      {"minimizable", {w.minimizable, d.minimizable}},
      {"closable", {w.closable, d.closable}},
      {"focus", {w.focus, d.focus}},
      {"visible", {w.visible, d.visible}},
      {"maximized", {w.maximized, d.maximized}},
      {"fullscreen", {w.fullscreen, d.fullscreen}},
      {"decorations", {w.decorations, d.decorations}},
      {"shadow", {w.shadow, d.shadow}},
      {"transparent", {w.transparent, d.transparent}},
      {"always_on_top", {w.always_on_top, d.always_on_top}},
      {"always_on_bottom", {w.always_on_bottom, d.always_on_bottom}},
      {"skip_taskbar", {w.skip_taskbar, d.skip_taskbar}},
      {"incognito", {w.incognito, d.incognito}},
  };
  for (const auto& [name, values] : flags) EXPECT_EQ(values.first, values.second) << name;
  // And the defaults themselves are the expected behaviour of the window.
  EXPECT_TRUE(w.visible && w.focus && w.resizable && w.decorations && w.closable);
  EXPECT_FALSE(w.center || w.maximized || w.fullscreen || w.transparent || w.skip_taskbar || w.incognito);
}

// The service map holds exactly one key. The value is compared both as JSON and as dumped text;
// the text comparison also fixes key order and formatting.
TEST_F(ContextTest, ServiceConfigurationHoldsOnlyTheUrlScheme) {
  const auto& services = ctx_->config.services;
  ASSERT_EQ(services.size(), 1u);
  ASSERT_EQ(services.count("deep-link"), 1u);
  const nlohmann::json expected = {{"desktop", {{"schemes", {"cloudkit-icloud.com.vesk.brimvale"}}}}};
  EXPECT_EQ(services.at("deep-link"), expected);
  EXPECT_EQ(services.at("deep-link").dump(), R"({"desktop":{"schemes":["cloudkit-icloud.com.vesk.brimvale"]}})");
  // The scheme constant's length is pinned separately from the configured text.
  EXPECT_EQ(context::kUrlScheme.size(), 33u);
}

TEST_F(ContextTest, PackageIdentity) {
  const auto& p = ctx_->package;
  EXPECT_EQ(p.name, "Brimvale");
  EXPECT_EQ(p.version.major, 1u);
  EXPECT_EQ(p.version.minor, 0u);
  EXPECT_EQ(p.version.patch, 0u);
  EXPECT_TRUE(p.version.pre.empty());
  EXPECT_TRUE(p.version.build.empty());
  EXPECT_EQ(p.version.to_string(), "1.0.0");
  // The package version, parsed and printed again, must equal the configuration's version text.
  EXPECT_EQ(p.version.to_string(), ctx_->config.version);
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "Brimvale desktop client");
  EXPECT_EQ(p.package_name, "brimvale-desktop");
}

// The table sizes are pinned as counts; the two caches must start empty.
TEST_F(ContextTest, AuthorityTablesAndEmptyCaches) {
  const auto& a = ctx_->authority;
  EXPECT_EQ(a.catalogue.size(), 12u);
  EXPECT_EQ(a.grants.allowed.size(), 94u);
  EXPECT_TRUE(a.grants.denied.empty());
  EXPECT_TRUE(a.grants.command_scopes.empty());
  EXPECT_FALSE(a.grants.app_permissions);
  EXPECT_EQ(a.plugin_scope.size(), 1u);
  EXPECT_TRUE(a.command_scope_cache.empty());
  EXPECT_TRUE(a.global_scope_cache.empty());
}

// Only the default window icon is present. The store has four entries and there are three global
// scripts, matching the tests below.
TEST_F(ContextTest, IconsAndScripts) {
  EXPECT_FALSE(ctx_->app_icon.has_value());
  EXPECT_FALSE(ctx_->tray_icon.has_value());
  ASSERT_TRUE(ctx_->default_window_icon.has_value());
  ASSERT_TRUE(ctx_->assets);
  EXPECT_EQ(ctx_->assets->asset_store_entries().size(), 4u);
  ASSERT_TRUE(ctx_->global_scripts.has_value());
  EXPECT_EQ(ctx_->global_scripts->size(), 3u);
}

TEST_F(ContextTest, GlobalScriptTextsAreTheShellScriptsByteForByte) {
  // The order of the script texts is fixed: this list must follow it.
  const char* files[] = {"core.js", "deep-link.js", "opener.js"};
  const auto texts = context::global_script_texts();
  ASSERT_EQ(texts.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(files[i]);
    const std::string expected = read_text(std::string(BRIMVALE_SOURCE_DIR) + "/shell/js/" + files[i]);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(std::string(texts[i]), expected);
    // Equal data pointers show the context's scripts use the same storage as
    // global_script_texts().
    EXPECT_EQ((*ctx_->global_scripts)[i].data(), texts[i].data()) << "referred to in place, not copied";
  }
}

// ---------------------------------------------------------------------------------------------
// The default window icon
// ---------------------------------------------------------------------------------------------

// Decodes an 8-bit RGBA, non-interlaced PNG (what icons/make-icons.py writes), with every row
// filter type, so the test does not depend on how the file was last written.
Bytes decode_png_rgba(const Bytes& png, std::uint32_t& width, std::uint32_t& height) {
  // Reads a big-endian 32-bit value. at() is bounds-checked, so a truncated file throws instead of
  // reading past the end.
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t{png.at(at)} << 24) | (std::uint32_t{png.at(at + 1)} << 16) |
           (std::uint32_t{png.at(at + 2)} << 8) | std::uint32_t{png.at(at + 3)};
  };
  // The eight-byte PNG signature.
  EXPECT_EQ(std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8), 0);
  Bytes idat;
  std::size_t at = 8;
  // Walks the chunks: each is a 4-byte length, a 4-byte type, len data bytes and a 4-byte CRC,
  // hence the step of 12 + len. CRCs are not checked. All IDAT data is joined, because the zlib
  // stream may be split across several chunks.
  while (at + 8 <= png.size()) {
    const std::uint32_t len = be32(at);
    const std::string type(png.begin() + at + 4, png.begin() + at + 8);
    // IHDR data starts at +8: width, height, then the bit depth at +16, colour type at +17 and
    // interlace method at +20.
    if (type == "IHDR") {
      width = be32(at + 8);
      height = be32(at + 12);
      EXPECT_EQ(png.at(at + 16), 8);  // bit depth
      EXPECT_EQ(png.at(at + 17), 6);  // RGBA
      EXPECT_EQ(png.at(at + 20), 0);  // no interlace
    } else if (type == "IDAT") {
      idat.insert(idat.end(), png.begin() + at + 8, png.begin() + at + 8 + len);
    }
    at += 12 + len;
  }
  // Each decompressed row is one filter byte followed by stride bytes. For a width of 256 that is
  // 1024 + 1 = 1025 bytes per row and 262400 in all; uncompress must fill the buffer exactly.
  const std::size_t stride = std::size_t{width} * 4;
  Bytes raw((stride + 1) * height);
  uLongf raw_size = raw.size();
  EXPECT_EQ(uncompress(raw.data(), &raw_size, idat.data(), idat.size()), Z_OK);
  EXPECT_EQ(raw_size, raw.size());
  Bytes out(stride * height);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    std::uint8_t* row = &out[y * stride];
    // Predictors read already decoded bytes from out, not the filtered input; the first row has no
    // row above.
    const std::uint8_t* up = y ? &out[(y - 1) * stride] : nullptr;
    for (std::size_t x = 0; x < stride; ++x) {
      // a is the same channel one pixel to the left (4 bytes, since each pixel is RGBA), b the
      // byte above and c the byte above-left. Each is 0 outside the image.
      const int a = x >= 4 ? row[x - 4] : 0;
      const int b = up ? up[x] : 0;
      const int c = (up && x >= 4) ? up[x - 4] : 0;
      int pred = 0;
      switch (filter) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = b; break;
        // Integer division gives the floor average; a + b is at most 510, so it cannot overflow.
        case 3: pred = (a + b) / 2; break;
        case 4: {
          // The Paeth predictor: ties go to a first, then to b.
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default: ADD_FAILURE() << "bad filter " << int(filter);
      }
      // The cast wraps the sum modulo 256, as PNG filters require.
      row[x] = static_cast<std::uint8_t>(in[x] + pred);
    }
  }
  return out;
}

TEST_F(ContextTest, DefaultWindowIconIsTheCompiledIn256PixelImage) {
  const context::Image& icon = *ctx_->default_window_icon;
  EXPECT_EQ(icon.width, 256u);
  EXPECT_EQ(icon.height, 256u);
  // 256 × 256 pixels × 4 bytes = 262144.
  ASSERT_EQ(icon.pixels.size(), 262144u);
  EXPECT_TRUE(icon.owned.empty()) << "the pixels are referred to in place";

  // Every pixel equals the packaging icon's 256 entry.
  std::uint32_t w = 0, h = 0;
  // The decoder fills w and h from IHDR.
  const Bytes png = decode_png_rgba(read_bytes(std::string(BRIMVALE_SOURCE_DIR) + "/icons/256x256.png"), w, h);
  ASSERT_EQ(w, 256u);
  ASSERT_EQ(h, 256u);
  ASSERT_EQ(png.size(), icon.pixels.size());
  EXPECT_TRUE(std::equal(png.begin(), png.end(), icon.pixels.begin()));
}

TEST_F(ContextTest, DefaultWindowIconIsAnOpaqueRoundedSquare) {
  const context::Image& icon = *ctx_->default_window_icon;
  // The alpha byte sits at offset 3 of pixel (x, y) in a 256-wide RGBA buffer.
  const auto alpha = [&](std::uint32_t x, std::uint32_t y) { return icon.pixels[(std::size_t{y} * 256 + x) * 4 + 3]; };
  // Transparent corners, opaque centre and opaque edge middles.
  const std::pair<int, int> transparent[] = {{0, 0}, {255, 0}, {0, 255}, {255, 255}, {3, 3}, {252, 252}};
  for (auto [x, y] : transparent) EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
  const std::pair<int, int> opaque[] = {{128, 128}, {128, 0}, {0, 128}, {255, 128}, {128, 255}, {64, 64}};
  for (auto [x, y] : opaque) EXPECT_EQ(alpha(x, y), 255) << x << "," << y;

  // Each pixel is counted once, as clear (alpha 0), solid (alpha 255) or partial (anything else).
  std::size_t clear = 0, partial = 0, solid = 0;
  for (std::uint32_t y = 0; y < 256; ++y)
    for (std::uint32_t x = 0; x < 256; ++x) {
      const auto a = alpha(x, y);
      (a == 0 ? clear : a == 255 ? solid : partial) += 1;
      // The picture is symmetric in its outline: the corners mirror one another.
      EXPECT_EQ(a, alpha(255 - x, y));
      EXPECT_EQ(a, alpha(x, 255 - y));
    }
  EXPECT_GT(clear, 0u);
  EXPECT_GT(partial, 0u) << "anti-aliased edge";
  // Fewer than a tenth of the pixels, 6553 of 65536, may be less than opaque.
  EXPECT_LT(clear + partial, 65536u / 10) << "only the corners are not opaque";
  EXPECT_EQ(clear + partial + solid, 65536u);
}

// borrowed() points pixels at the caller's array and owns nothing. clone() copies into owned and
// points pixels there, as does from_owned(). After a move, pixels must still point into the moved
// object's own buffer.
TEST(ContextImage, OwnedAndBorrowedPixels) {
  const std::uint8_t constant[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto b = context::Image::borrowed(constant, 2, 1);
  EXPECT_EQ(b.pixels.data(), constant);
  EXPECT_TRUE(b.owned.empty());

  const auto c = b.clone();
  EXPECT_NE(c.pixels.data(), constant);
  EXPECT_EQ(c.pixels.data(), c.owned.data());
  EXPECT_TRUE(std::equal(c.pixels.begin(), c.pixels.end(), constant));
  EXPECT_EQ(c.width, 2u);
  EXPECT_EQ(c.height, 1u);

  auto o = context::Image::from_owned(Bytes{9, 9, 9, 9}, 1, 1);
  EXPECT_EQ(o.pixels.data(), o.owned.data());
  const auto moved = std::move(o);
  EXPECT_EQ(moved.pixels.data(), moved.owned.data());
  EXPECT_EQ(moved.pixels.size(), 4u);
}

// ---------------------------------------------------------------------------------------------
// The embedded asset store
// ---------------------------------------------------------------------------------------------

TEST(AssetStore, EachKeyDecodesToItsConfiguredFile) {
  // Each lookup must decode to exactly the bytes of the reference file; keys carry a leading '/'.
  const auto store = context::embedded_assets();
  const char* names[] = {"config.js", "index.html", "main.js", "style.css"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const Bytes expected = read_bytes(configured(name));
    ASSERT_FALSE(expected.empty());
    const auto got = store.asset_store_get(std::string("/") + name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), expected.size());
    EXPECT_TRUE(*got == expected) << "decoded bytes differ from the configured copy";
  }
}

// Checks the reference files themselves: no BOM, every LF preceded by CR (including the last
// line), and no placeholder tokens left unreplaced.
TEST(AssetStore, ConfiguredFilesAreUtf8WithCrlfLinesAndNoTokensLeft) {
  const char* names[] = {"config.js", "index.html", "main.js", "style.css"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string text = read_text(configured(name));
    // This guard keeps substr(size() - 2) below in range.
    ASSERT_GE(text.size(), 2u);
    EXPECT_NE(text.compare(0, 3, "\xEF\xBB\xBF"), 0) << "no byte-order mark";
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "the last line ends in CRLF too";
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') {
        // The i > 0 test catches an LF at byte 0 and keeps text[i - 1] in range.
        ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at byte " << i;
      }
    for (const char* token : {"@BRIMVALE_CLOUDKIT_ENDPOINT@", "@BRIMVALE_CK_CONTAINER@", "@BRIMVALE_CK_ENVIRONMENT@",
                              "@BRIMVALE_CK_API_TOKEN@", "@BRIMVALE_POLL_INTERVAL_SECONDS@"})
      EXPECT_EQ(text.find(token), std::string::npos) << token;
  }
}

TEST(AssetStore, KeysMatchOnlyExactly) {
  const auto store = context::embedded_assets();
  // Near misses of real keys: a missing slash, case, whitespace, an extra or doubled slash, a
  // truncated name, a query, a dot segment, a backslash and an unknown name. One entry has length
  // 9, so "/main.js" followed by a NUL must not match.
  const std::string absent[] = {
      "index.html",   "config.js",    "/Index.html",  "/INDEX.HTML",       "/Style.css", "/",
      "",             "/index.html ", " /index.html", "/index.html/",      "//index.html",
      "/index",       "/index.htm",   "/main.js\n",   std::string("/main.js\0", 9), "/style.css?x",
      "/./style.css", "/config.JS",   "\\config.js",  "/missing.png",
  };
  for (const auto& key : absent) {
    SCOPED_TRACE("key \"" + key + "\"");
    EXPECT_FALSE(store.asset_store_get(key).has_value());
  }
}

TEST(AssetStore, TwoCallsGiveSeparateEqualBuffers) {
  const auto store = context::embedded_assets();
  auto first = store.asset_store_get("/index.html");
  auto second = store.asset_store_get("/index.html");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  // Each call returns a fresh buffer; after flipping a byte in the first, a third call still
  // equals the second.
  EXPECT_NE(first->data(), second->data());
  (*first)[0] ^= 0xFF;  // changing one leaves the next call's result alone
  EXPECT_EQ(*store.asset_store_get("/index.html"), *second);
}

// Entries come in table order with sorted keys. Each is stored as one compressed stream smaller
// than its text, and all together take under half the text size.
TEST(AssetStore, EntriesInTableOrderAsStoredStreams) {
  const auto store = context::embedded_assets();
  const auto entries = store.asset_store_entries();
  ASSERT_EQ(entries.size(), 4u);
  const char* keys[] = {"/config.js", "/index.html", "/main.js", "/style.css"};
  std::size_t stored_total = 0, text_total = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(entries[i].key, keys[i]);
    const Bytes text = read_bytes(configured(keys[i] + 1));
    EXPECT_LT(entries[i].value.size(), text.size()) << "kept compressed";
    stored_total += entries[i].value.size();
    text_total += text.size();
    // The stored value is one whole stream: it is what a lookup decodes.
    const auto decoded = store.asset_store_get(keys[i]);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, text);
  }
  EXPECT_LT(stored_total * 2, text_total);
  // Entries refer to the constant data: two stores share them.
  EXPECT_EQ(context::embedded_assets().asset_store_entries()[0].value.data(), entries[0].value.data());
}

// The same two hashes come back for every page argument tried, including an empty and an unknown
// one. Each is 53 characters: "'sha256-" (8), 44 base64 characters for 32 bytes, and a closing
// quote.
TEST(AssetStore, ScriptHashesAreThoseOfThePageScripts) {
  const auto store = context::embedded_assets();
  const char* scripts[] = {"config.js", "main.js"};
  for (const char* page : {"/index.html", "/", "/config.js", "", "/nothing"}) {
    SCOPED_TRACE(page);
    const auto hashes = store.asset_store_script_hashes(page);
    ASSERT_EQ(hashes.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(hashes[i].kind, 0u);
      EXPECT_EQ(hashes[i].text.size(), 53u);
      EXPECT_EQ(hashes[i].text.substr(0, 8), "'sha256-");
      EXPECT_EQ(hashes[i].text.back(), '\'');
      EXPECT_EQ(hashes[i].text, context::script_hash::of(read_text(configured(scripts[i]))));
    }
  }
}

TEST(AssetStore, Sha256AndBase64KnownAnswers) {
  // Prints each byte as two lowercase hex digits, high nibble first.
  const auto hex = [](const std::array<std::uint8_t, 32>& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto b : d) s += {digits[b >> 4], digits[b & 15]};
    return s;
  };
  EXPECT_EQ(hex(context::script_hash::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(context::script_hash::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(context::script_hash::sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // 55 and 56 bytes: either side of the padding block boundary.
  EXPECT_EQ(hex(context::script_hash::sha256(std::string(55, 'a'))),
            "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  EXPECT_EQ(hex(context::script_hash::sha256(std::string(56, 'a'))),
            "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
  // The digest of the empty input in base64 is 44 characters ending in one '=' pad, wrapped in the
  // same prefix and quotes as above.
  EXPECT_EQ(context::script_hash::of(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

// A store over test data of our own: one good page, one damaged stream, one cut-off stream.
struct TestStore {
  // The keys and streams are owned here so that the entries can refer to them for as long as the
  // TestStore lives.
  std::vector<std::string> keys;
  std::vector<Bytes> streams;
  std::vector<context::AssetEntry> entries;

  explicit TestStore(std::vector<std::pair<std::string, Bytes>> files) {
    for (auto& [k, v] : files) {
      keys.push_back(k);
      streams.push_back(std::move(v));
    }
    // Entries are built only after both vectors are complete, so a later push_back cannot
    // reallocate storage that an entry refers to.
    for (std::size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], streams[i]});
  }
  // The two empty arguments leave the store with no other tables; the script-hash checks below
  // rely on this.
  context::EmbeddedAssetStore store() const { return context::EmbeddedAssetStore(entries, {}, {}); }
};

TEST(AssetStore, DamagedOrCutStreamsAreAbsent) {
  const std::string page = "<!doctype html>\r\n<p>test</p>\r\n";
  const std::string script = std::string(2000, 'x') + "console.log('ok');\r\n";
  // The damaged stream has every third byte from index 2 flipped, and the cut stream keeps only
  // its first half; both start from the same valid script stream.
  Bytes damaged = brotli(script);
  for (std::size_t i = 2; i < damaged.size(); i += 3) damaged[i] ^= 0x5A;
  Bytes cut = brotli(script);
  cut.resize(cut.size() / 2);
  Bytes empty_stream;

  const TestStore t({{"/index.html", brotli(page)},
                     {"/ok.js", brotli(script)},
                     {"/damaged.js", damaged},
                     {"/cut.js", cut},
                     {"/empty.js", empty_stream},
                     {"/garbage.css", Bytes{0xFF, 0xFF, 0xFF, 0xFF}}});
  const auto store = t.store();

  const auto ok = store.asset_store_get("/ok.js");
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(ok->begin(), ok->end()), script);
  const auto index = store.asset_store_get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(std::string(index->begin(), index->end()), page);

  // Damaged, cut, empty and garbage streams give no value, the same as a missing key, rather than
  // partial bytes or an error.
  for (const char* key : {"/damaged.js", "/cut.js", "/empty.js", "/garbage.css", "/missing.js"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(store.asset_store_get(key).has_value());
  }
  // The table keeps the order it was given.
  ASSERT_EQ(store.asset_store_entries().size(), 6u);
  EXPECT_EQ(store.asset_store_entries()[2].key, "/damaged.js");
  // A store built without the other tables gives no script hashes, even for a page it holds.
  EXPECT_TRUE(store.asset_store_script_hashes("/index.html").empty());
}

TEST(AssetStore, EmptyTableFindsNothing) {
  const context::EmbeddedAssetStore store({}, {}, {});
  // setup() must run on an empty table, and later lookups, including the empty key, find nothing.
  store.asset_store_setup();
  EXPECT_FALSE(store.asset_store_get("/index.html").has_value());
  EXPECT_FALSE(store.asset_store_get("").has_value());
  EXPECT_TRUE(store.asset_store_entries().empty());
  EXPECT_TRUE(store.asset_store_script_hashes("/index.html").empty());
}

// The sets include the empty key and "/", and keys that are prefixes of one another.
TEST(AssetStore, EveryKeyFindsItsOwnEntryAndNothingElse) {
  // Key sets of several sizes, including keys that differ in one byte or only in length.
  const std::vector<std::vector<std::string>> sets = {
      {"/a"},
      {"/a", "/b"},
      {"/config.js", "/index.html", "/main.js", "/style.css"},
      {"/x", "/x/", "/x.html", "/x/index.html", "/y", "/z", "", "/"},
  };
  for (const auto& keys : sets) {
    std::vector<std::pair<std::string, Bytes>> files;
    for (const auto& key : keys) files.emplace_back(key, brotli("content of " + key));
    const TestStore t(files);
    const auto store = t.store();
    for (const auto& key : keys) {
      const auto got = store.asset_store_get(key);
      ASSERT_TRUE(got) << "\"" << key << "\"";
      EXPECT_EQ(std::string(got->begin(), got->end()), "content of " + key);
    }
    for (const char* near : {"/A", "/a ", "/x//", "/X.html", "/index.htm", "config.js"}) {
      // A near-miss key is skipped when the set actually contains it.
      if (std::find(keys.begin(), keys.end(), near) != keys.end()) continue;
      EXPECT_FALSE(store.asset_store_get(near).has_value()) << near;
    }
  }
}

}  // namespace
