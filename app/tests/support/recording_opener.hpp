// The desktop's default handler for web links and folders, of the test's own: a desktop entry in
// the test desktop's applications folder whose program writes each address or path it is given
// as a line. It stands for the browser and the file manager of the test process and of the
// programs it starts (they inherit its folders).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_desktop.hpp"

namespace vesk::test {

class RecordingOpener {
 public:
  // Installs the handler, with nothing opened yet.
  RecordingOpener() : file_(TestDesktop::get().root() / "opened.txt") {
    auto& d = TestDesktop::get();
    auto script = d.root() / "opener.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << file_.native() << "'\n";
    ::chmod(script.c_str(), 0755);
    std::filesystem::create_directories(d.data() / "applications");
    std::ofstream(d.data() / "applications" / "vesk-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" << script.native() << " %u\n"
        << "MimeType=x-scheme-handler/https;x-scheme-handler/http;inode/directory;\n";
    std::ofstream(d.config() / "mimeapps.list") << "[Default Applications]\n"
                                                   "x-scheme-handler/https=vesk-test-opener.desktop\n"
                                                   "x-scheme-handler/http=vesk-test-opener.desktop\n"
                                                   "inode/directory=vesk-test-opener.desktop\n";
    std::filesystem::remove(file_);
  }

  // The lines written so far.
  std::vector<std::string> lines() const {
    std::istringstream text(read_file(file_));
    std::vector<std::string> out;
    for (std::string l; std::getline(text, l);) out.push_back(l);
    return out;
  }

  // The lines, once there are n of them; fewer when the hang guard ran out first. The main loop
  // turns meanwhile.
  std::vector<std::string> opened(std::size_t n) const {
    std::vector<std::string> out;
    TestDesktop::pump_until([&] {
      out = lines();
      return out.size() >= n;
    });
    return out;
  }

 private:
  std::filesystem::path file_;
};

}  // namespace vesk::test
