#include "base/log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zoduraz::log {
namespace {
namespace fs = std::filesystem;

TEST(LogRecords, ControlCharactersAreEscapedSoOneRecordIsOneLine) {
    EXPECT_EQ(record_text("core\n2026-01-01 00:00:00.000 error [x] forged"),
              "core\\n2026-01-01 00:00:00.000 error [x] forged");
    EXPECT_EQ(record_text(std::string("a\r\t\x1b[31m\x7f\0z", 11)), "a\\r\\t\\x1b[31m\\x7f\\x00z");
    EXPECT_EQ(record_text("Studio \xC3\xA4 \xF0\x9F\x98\x80"), "Studio \xC3\xA4 \xF0\x9F\x98\x80");
}

TEST(LogRecords, LongRecordsAreCutAtACharacterBoundary) {
    std::string big(kMaxRecordBytes - 1, 'x');
    big += "\xC3\xA4";  // the cut falls inside this character
    big += std::string(1 << 20, 'y');
    std::string out = record_text(big);
    EXPECT_EQ(out.substr(kMaxRecordBytes - 1, 2), "\xC3\xA4");
    EXPECT_EQ(out.substr(kMaxRecordBytes + 1), " [1048576 more bytes cut]");
}

TEST(LogRecords, TheFileGetsEscapedRecordsAndIsRotated) {
    std::string tmpl = (fs::temp_directory_path() / "zoduraz-log-XXXXXX").string();
    fs::path dir = ::mkdtemp(tmpl.data());
    fs::path file = dir / "korvane-surface.log";
    init(file.string());
    auto logger = get(kDhd);
    logger->warn("coreId {} refused", "a\nb");
    logger->flush();
    {
        std::ifstream in(file);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        EXPECT_NE(text.find("warning [korvane_zoduraz_lib::dhd] coreId a\\nb refused\n"), std::string::npos) << text;
    }
    const std::string line(kMaxRecordBytes, 'r');
    for (size_t written = 0; written < kLogFileBytes * (kLogFiles + 1); written += line.size()) logger->info("{}", line);
    logger->flush();
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        ++files;
        EXPECT_LE(fs::file_size(e.path()), kLogFileBytes + 2 * kMaxRecordBytes) << e.path();
    }
    EXPECT_EQ(files, kLogFiles);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zoduraz::log
