// Build tool: turns every file under the page's build folder into a Brotli-compressed table in a C++ source.
//   embed_assets <dist folder> <output .cpp>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_assets <dist> <out.cpp>\n");
    return 2;
  }
  fs::path dist = argv[1];
  std::vector<fs::path> files;
  if (fs::is_directory(dist))
    for (const auto &entry : fs::recursive_directory_iterator(dist))
      if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());

  std::string out = "// Generated from the page's build output. Do not edit.\n#include \"shell/assets.h\"\n\n"
                    "namespace shell::assets {\nnamespace {\n";
  std::string table;
  int index = 0;
  for (const auto &file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) size = data.size() + 1024;
    std::vector<uint8_t> packed(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t *>(data.data()), &size, packed.data())) {
      std::fprintf(stderr, "embed_assets: cannot compress %s\n", file.c_str());
      return 1;
    }
    out += "const unsigned char a" + std::to_string(index) + "[] = {";
    for (size_t i = 0; i < size; ++i) {
      if (i % 24 == 0) out += "\n";
      out += std::to_string(packed[i]) + ",";
    }
    out += "0};\n";
    std::string key = "/" + fs::relative(file, dist).generic_string();
    table += "  {\"" + key + "\", a" + std::to_string(index) + ", " + std::to_string(size) + ", " +
             std::to_string(data.size()) + "},\n";
    ++index;
  }
  out += "const Asset kTable[] = {\n" + table + "  {nullptr, nullptr, 0, 0}};\n}  // namespace\n\n"
         "const Asset *table() { return kTable; }\n}  // namespace shell::assets\n";
  std::ofstream(argv[2], std::ios::binary) << out;
  return 0;
}
