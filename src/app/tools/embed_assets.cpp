// Build-time tool: compresses every file of the page's build output with
// brotli and writes a C++ source holding them as a constant map, together
// with the content-security-policy hashes of index.html's inline scripts.
//
//   embed_assets <dist folder> <output .cpp>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

static std::string compress(const std::string& data) {
    size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
    std::string out(out_size ? out_size : 16, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        std::cerr << "brotli compression failed\n";
        std::exit(1);
    }
    out.resize(out_size);
    return out;
}

static std::string sha256_base64(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[128];
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: embed_assets <dist> <out.cpp>\n";
        return 2;
    }
    fs::path dist = argv[1];
    std::vector<fs::path> files;
    for (auto& e : fs::recursive_directory_iterator(dist))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());

    std::ostringstream out;
    out << "// Generated at build time from the page's build output. Do not edit.\n"
        << "#include \"app/page_files.hpp\"\n\nnamespace zoduraz::app {\nnamespace {\n";
    std::vector<std::pair<std::string, size_t>> entries;
    std::vector<std::string> script_hashes;
    size_t index = 0;
    for (const auto& p : files) {
        std::string key = "/" + fs::relative(p, dist).generic_string();
        std::string raw = read_file(p);
        if (key == "/index.html") {
            std::regex inline_script("<script>([\\s\\S]*?)</script>");
            for (std::sregex_iterator it(raw.begin(), raw.end(), inline_script), end; it != end; ++it)
                script_hashes.push_back("'sha256-" + sha256_base64((*it)[1].str()) + "'");
        }
        std::string packed = compress(raw);
        out << "const unsigned char f" << index << "[] = {";
        for (size_t i = 0; i < packed.size(); ++i) {
            if (i % 24 == 0) out << "\n";
            out << static_cast<unsigned>(static_cast<unsigned char>(packed[i])) << ',';
        }
        out << "};\n";
        entries.emplace_back(key, packed.size());
        ++index;
    }
    out << "}  // namespace\n\nconst std::map<std::string, PageFile>& page_files() {\n"
        << "    static const std::map<std::string, PageFile> files = {\n";
    for (size_t i = 0; i < entries.size(); ++i)
        out << "        {\"" << entries[i].first << "\", {f" << i << ", " << entries[i].second << "}},\n";
    out << "    };\n    return files;\n}\n\nconst char* inline_script_hashes() {\n    return \"";
    for (size_t i = 0; i < script_hashes.size(); ++i) out << (i ? " " : "") << script_hashes[i];
    out << "\";\n}\n\n}  // namespace zoduraz::app\n";

    std::string text = out.str();
    if (fs::exists(argv[2]) && read_file(argv[2]) == text) return 0;  // keep the timestamp
    std::ofstream(argv[2], std::ios::binary) << text;
    return 0;
}
