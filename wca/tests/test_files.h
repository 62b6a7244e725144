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
