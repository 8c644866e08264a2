// Writes the application's icon as a PNG file of the size given, for the installed hicolor theme.
//   vesk-render-icon SIZE FILE
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "icons.hpp"

int main(int argc, char** argv) {
  const int size = argc == 3 ? std::atoi(argv[1]) : 0;
  const std::string png = vesk::icons::encode_png(vesk::icons::app_icon(size), size, size);
  if (png.empty()) {
    std::fprintf(stderr, "usage: vesk-render-icon SIZE FILE (SIZE from 1 to 1024)\n");
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "vesk-render-icon: can't write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
