#include "machine_info/machine_info.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/text.hpp"
#include "zoduraz_text/utf8.hpp"

namespace zoduraz::machine_info {
namespace fs = std::filesystem;
namespace {

bool read_file(const fs::path& file, std::string& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    out = ss.str();
    return true;
}

std::string clean(std::string_view raw) { return std::string(base::trim_unicode(text::utf8_lossy(raw))); }

fs::path under(const fs::path& root, const char* rel) { return root / rel; }

std::string read_cpu(const fs::path& root) {
    std::string text;
    if (!read_file(under(root, "proc/cpuinfo"), text)) return {};
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key(base::trim_unicode(line.substr(0, colon)));
        if (key == "model name") return clean(std::string_view(line).substr(colon + 1));
    }
    return {};
}

bool is_placeholder(const std::string& serial) {
    if (serial.empty()) return true;
    std::string lower = serial;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("to be filled") != std::string::npos || lower.find("default string") != std::string::npos;
}

std::string read_mainboard(const fs::path& root) {
    std::string serial, name;
    if (read_file(under(root, "sys/class/dmi/id/board_serial"), serial)) serial = clean(serial);
    else serial.clear();
    if (!is_placeholder(serial)) return serial;
    if (read_file(under(root, "sys/class/dmi/id/board_name"), name)) return clean(name);
    return {};
}

std::string read_mac(const fs::path& root) {
    struct Iface {
        long index;
        std::string name, mac;
    };
    std::vector<Iface> found;
    std::error_code ec;
    for (fs::directory_iterator it(under(root, "sys/class/net"), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path dir = it->path();
        if (fs::symlink_status(dir / "device", ec).type() == fs::file_type::not_found)
            continue;  // virtual: lo, bridges, veth
        std::string index_text, address;
        if (!read_file(dir / "ifindex", index_text) || !read_file(dir / "address", address)) continue;
        address = clean(address);
        bool nonzero = std::any_of(address.begin(), address.end(), [](char c) { return c != '0' && c != ':'; });
        if (address.empty() || !nonzero) continue;
        std::transform(address.begin(), address.end(), address.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        long index = std::strtol(index_text.c_str(), nullptr, 10);
        found.push_back({index, dir.filename().string(), address});
    }
    if (found.empty()) return {};
    auto best = std::min_element(found.begin(), found.end(), [](const Iface& a, const Iface& b) {
        return a.index != b.index ? a.index < b.index : a.name < b.name;
    });
    return best->mac;
}

}  // namespace

MachineInfo collect_machine_info(const fs::path& root) {
    return {read_cpu(root), read_mainboard(root), read_mac(root)};
}

std::string machine_id(const std::string& cpu, const std::string& mainboard, const std::string& mac) {
    std::string joined = cpu + "|" + mainboard + "|" + mac;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out.substr(0, 24);
}

const std::string& SerialCell::get() {
    std::call_once(once_, [this] { value_ = compute_(); });
    return value_;
}

std::string machine_serial() {
    static SerialCell cell([] {
        MachineInfo info = collect_machine_info("/");
        return "SURF" + machine_id(info.cpu, info.mainboard, info.mac);
    });
    return cell.get();
}

}  // namespace zoduraz::machine_info
