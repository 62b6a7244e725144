// Small file helpers for wca's tests: whole-file reads and writes of fixture files.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline std::string test_read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes text as the whole file, creating its folders.
inline void test_write_file(const std::filesystem::path &path, const std::string &text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Puts the board's factory data (the device fixture's WendroCA and sys trees) under the device
// root with the camera marked absent, and, when mibclient is given, that program as the
// device's /usr/bin/mibclient.
inline void test_install_board(const std::filesystem::path &root, const char *fixture,
                               const char *mibclient = nullptr)
{
    namespace fs = std::filesystem;
    const auto options = fs::copy_options::recursive | fs::copy_options::overwrite_existing;
    fs::copy(fs::path(fixture) / "WendroCA", root / "WendroCA", options);
    fs::copy(fs::path(fixture) / "sys", root / "sys", options);
    test_write_file(root / "WendroCA/opt/.hardware_conf/VIDEO_DISABLED", "");
    if (mibclient) {
        fs::create_directories(root / "usr/bin");
        fs::copy_file(mibclient, root / "usr/bin/mibclient", fs::copy_options::overwrite_existing);
    }
}
