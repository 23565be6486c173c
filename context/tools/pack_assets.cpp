// Build-time tool: configures the page's files, packs them as Brotli streams in an exact-match
// table, computes the page scripts' hashes, and embeds the window shell's global script texts.
// Writes one C++ source with the constant data and the configured copies of the page's files.
//
// Usage:
//   brimvale_pack_assets --page-dir DIR --configured-dir DIR --output FILE.cpp
//                        --set NAME=VALUE ... --global-script FILE ...
//
// Bytes are copied exactly: the only change made to a page file is the replacement of the
// @NAME@ tokens of the known build values; line ends and everything else stay as they are.

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "script_hash.hpp"

namespace fs = std::filesystem;

namespace {

// The page's files, in table order (ascending byte order of their keys).
constexpr std::array<const char*, 4> kPageFiles = {"config.js", "index.html", "main.js", "style.css"};
// The page's two scripts, whose hashes the store carries, in this order.
constexpr std::array<const char*, 2> kHashedScripts = {"config.js", "main.js"};
// The build values a page file may refer to as @NAME@.
constexpr std::array<const char*, 5> kValueNames = {
    "BRIMVALE_CLOUDKIT_ENDPOINT", "BRIMVALE_CK_CONTAINER", "BRIMVALE_CK_ENVIRONMENT",
    "BRIMVALE_CK_API_TOKEN", "BRIMVALE_POLL_INTERVAL_SECONDS"};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "brimvale_pack_assets: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file_if_changed(const fs::path& path, const std::string& content) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (old == content) {
      // Keep the content but refresh the time stamp, so the build sees the output as current.
      fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
      return;
    }
  }
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) die("cannot write " + path.string());
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) die("cannot write " + path.string());
}

// Replaces every @NAME@ whose NAME is a known build value; any other '@' stays as it is.
std::string configure(const std::string& text, const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '@') {
      bool replaced = false;
      for (const auto& [name, value] : values) {
        const std::size_t end = i + 1 + name.size();
        if (end < text.size() && text.compare(i + 1, name.size(), name) == 0 && text[end] == '@') {
          out += value;
          i = end + 1;
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    out += text[i++];
  }
  return out;
}

std::string brotli_compress(const std::string& input) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) size = input.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, input.size(),
                             reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    die("brotli compression failed");
  out.resize(size);
  return out;
}

// Decodes the stream once more so that a broken encoder can never reach the program.
void verify_roundtrip(const std::string& compressed, const std::string& original) {
  std::string decoded(original.size(), '\0');
  std::size_t decoded_size = decoded.size();
  const auto result = BrotliDecoderDecompress(compressed.size(),
                                              reinterpret_cast<const std::uint8_t*>(compressed.data()),
                                              &decoded_size, reinterpret_cast<std::uint8_t*>(decoded.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != original.size() || decoded != original)
    die("brotli round trip does not give the original bytes");
}

// ---- C++ emission ----
std::string byte_array(const std::string& name, const std::string& bytes) {
  std::ostringstream out;
  out << "alignas(16) constexpr std::uint8_t " << name << "[" << (bytes.empty() ? 1 : bytes.size()) << "] = {";
  char buf[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n   ";
    std::snprintf(buf, sizeof buf, " 0x%02x,", static_cast<unsigned char>(bytes[i]));
    out << buf;
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n";
  return out.str();
}

// A string literal for any bytes: printable ASCII as is, everything else as a three-digit octal
// escape (which can never run into the next character).
std::string string_literal(const std::string& bytes) {
  std::ostringstream out;
  out << "\"";
  std::size_t column = 0;
  char buf[8];
  for (unsigned char c : bytes) {
    if (column >= 100) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      ++column;
    } else {
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      column += 4;
    }
  }
  out << "\"";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path page_dir, configured_dir, output;
  std::vector<fs::path> global_scripts;
  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--page-dir") {
      page_dir = next();
    } else if (arg == "--configured-dir") {
      configured_dir = next();
    } else if (arg == "--output") {
      output = next();
    } else if (arg == "--global-script") {
      global_scripts.emplace_back(next());
    } else if (arg == "--set") {
      const std::string kv = next();
      const auto eq = kv.find('=');
      if (eq == std::string::npos) die("--set expects NAME=VALUE, got " + kv);
      const std::string name = kv.substr(0, eq);
      bool known = false;
      for (const char* n : kValueNames) known = known || name == n;
      if (!known) die("unknown build value " + name);
      values[name] = kv.substr(eq + 1);
    } else {
      die("unknown argument " + arg);
    }
  }
  if (page_dir.empty() || configured_dir.empty() || output.empty()) die("--page-dir, --configured-dir and --output are required");
  for (const char* n : kValueNames)
    if (!values.count(n)) die(std::string("missing --set ") + n + "=VALUE");
  if (global_scripts.size() != 3) die("expected exactly three --global-script files");

  std::vector<std::string> keys;
  std::vector<std::string> configured;
  std::vector<std::string> compressed;
  for (const char* name : kPageFiles) {
    const std::string text = configure(read_file(page_dir / name), values);
    write_file_if_changed(configured_dir / name, text);
    std::string packed = brotli_compress(text);
    verify_roundtrip(packed, text);
    keys.push_back(std::string("/") + name);
    configured.push_back(text);
    compressed.push_back(std::move(packed));
  }
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::size_t j = i + 1; j < keys.size(); ++j)
      if (keys[i] == keys[j]) die("duplicate asset key " + keys[i]);

  std::ostringstream src;
  src << "// Generated by brimvale_pack_assets from the page's files and the shell's global scripts.\n"
         "// Do not edit.\n"
         "#include <cstdint>\n#include <string_view>\n#include <utility>\n#include <vector>\n\n"
         "#include \"context/assets.hpp\"\n\nnamespace context {\nnamespace {\n\n";
  for (std::size_t i = 0; i < compressed.size(); ++i)
    src << "// " << keys[i] << ": " << configured[i].size() << " bytes, " << compressed[i].size()
        << " stored\n" << byte_array("kStream" + std::to_string(i), compressed[i]) << "\n";

  src << "constexpr AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < keys.size(); ++i)
    src << "    {" << string_literal(keys[i]) << ", {kStream" << i << ", " << compressed[i].size() << "}},\n";
  src << "};\n\n";

  src << "constexpr ScriptHash kScriptHashes[] = {\n";
  for (const char* name : kHashedScripts) {
    std::size_t index = 0;
    while (std::string(kPageFiles[index]) != name) ++index;
    const std::string hash = context::script_hash::of(configured[index]);
    if (hash.size() != 53) die("script hash of unexpected length");
    src << "    {0, " << string_literal(hash) << "},  // " << name << "\n";
  }
  src << "};\n\n";

  for (std::size_t i = 0; i < global_scripts.size(); ++i) {
    const std::string text = read_file(global_scripts[i]);
    src << "// " << global_scripts[i].filename().string() << "\n"
        << "constexpr std::string_view kGlobalScript" << i << "{\n    " << string_literal(text) << ",\n    "
        << text.size() << "};\n\n";
  }

  src << "}  // namespace\n\n"
         "EmbeddedAssetStore embedded_assets() {\n"
         "  return EmbeddedAssetStore(kEntries, kScriptHashes, {});\n"
         "}\n\n"
         "std::vector<std::string_view> global_script_texts() {\n"
         "  return {kGlobalScript0, kGlobalScript1, kGlobalScript2};\n"
         "}\n\n"
         "}  // namespace context\n";

  write_file_if_changed(output, src.str());
  return 0;
}
