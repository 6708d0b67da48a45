// Download and verify of a 100 MiB installer over loopback HTTPS: our
// client (http_download + sha256_hex) against curl + sha256sum on the same
// file from the same server, best of three runs each.
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <random>

#include "http/http.hpp"
#include "peers.hpp"

namespace fs = std::filesystem;
using zoduraz::testing::Peer;
using zoduraz::testing::TempFolder;

namespace {

double seconds_of(auto&& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    TempFolder dir;
    zoduraz::testing::make_certs(dir.path / "certs");
    ::setenv("SSL_CERT_FILE", (dir.path / "certs" / "ca.pem").c_str(), 1);
    const size_t size = size_t{100} << 20;
    std::string bytes(size, '\0');
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= size; i += 8) {
        auto v = rng();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    // Served by s_server -HTTP: the file carries its own header with a
    // Content-Length, as a real web server sends it.
    zoduraz::testing::write_file(dir.path / "www" / "installer.deb",
                                 "HTTP/1.0 200 ok\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                     std::to_string(size) + "\r\n\r\n" + bytes);
    const std::string expected = zoduraz::http::sha256_hex(bytes);
    bytes = {};

    Peer server = zoduraz::testing::openssl_www(dir.path / "www", dir.path / "certs" / "server.pem",
                                                dir.path / "certs" / "server.key", {"-HTTP"});
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/installer.deb";

    double ours = 1e9, theirs = 1e9;
    for (int run = 0; run < 3; ++run) {
        bool ok = false;
        ours = std::min(ours, seconds_of([&] {
                            auto d = zoduraz::http::http_download(url);
                            ok = d.ok() && d.body.size() == size && zoduraz::http::sha256_hex(d.body) == expected;
                        }));
        if (!ok) {
            std::fprintf(stderr, "update_bench: our download failed or did not verify\n");
            return 1;
        }
        fs::path out = dir.path / "curl.deb";
        std::string cmd = "curl -sS --cacert '" + (dir.path / "certs" / "ca.pem").string() + "' -o '" + out.string() +
                          "' '" + url + "' && sha256sum '" + out.string() + "' > '" + out.string() + ".sum'";
        int status = 0;
        theirs = std::min(theirs, seconds_of([&] { status = std::system(cmd.c_str()); }));
        if (status != 0 || zoduraz::testing::read_file(out.string() + ".sum").substr(0, 64) != expected) {
            std::fprintf(stderr, "update_bench: curl + sha256sum failed\n");
            return 1;
        }
    }
    double mib = static_cast<double>(size) / (1 << 20);
    std::printf("download+verify 100 MiB over loopback HTTPS (best of 3)\n");
    std::printf("  zoduraz http_download + sha256_hex: %.3f s (%.0f MiB/s)\n", ours, mib / ours);
    std::printf("  curl + sha256sum:                   %.3f s (%.0f MiB/s)\n", theirs, mib / theirs);
    std::printf("  ratio: %.2f (aim: at most 1.50)\n", ours / theirs);
    return 0;
}
