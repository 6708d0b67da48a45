// Benchmark (not a test): building one feedback message around a 2 MiB
// screenshot (the HTML allow-list, then the MIME message with its encodings),
// next to nodemailer's MailComposer building a message of the same parts in
// the same run, and mailparser reading it back. peer.js writes the inputs.
//
//   feedback_bench [iterations]    (default 10; best times)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/product.hpp"
#include "feedback/feedback.hpp"
#include "feedback/message.hpp"
#include "feedback/sanitize.hpp"
#include "peer_bench.hpp"
#include "report.hpp"

using namespace zoduraz::feedback;
using peerbench::bestMs;
using peerbench::jsonField;
using peerbench::readFile;

int main(int argc, char** argv) {
    int iterations = argc > 1 ? std::atoi(argv[1]) : 10;
    std::string out = FEEDBACK_BENCH_OUT;
    std::string cmd =
        "node '" + std::string(FEEDBACK_BENCH_DIR) + "/peer.js' '" + out + "' " + std::to_string(iterations);
    std::string peer = peerbench::runPeer(cmd, "smtp");
    if (peer.empty()) return 1;
    std::string html = readFile(out + "/body.html");
    std::string settings = readFile(out + "/settings.json");

    MessageSpec spec;
    spec.from = {zoduraz::base::kProductTitle, {"feedback", "zoduraz.test"}};
    spec.to = spec.from;
    spec.reply_to = Mailbox{"Jörg Müller, Acme AG", {"op", "example.org"}};
    spec.subject = "Korvane Zoduraz: Report a bug";
    std::string message;
    double sanitizeMs = bestMs(iterations, [&] {
        spec.parts = {{"text/html; charset=utf-8", "", false, sanitize_html(html)}};
    });
    spec.parts.push_back({"application/json; charset=utf-8", "settings.json", true, settings});
    double composeMs = bestMs(iterations, [&] { message = compose_message(spec); });
    if (spec.parts[0].body != html) {
        std::fprintf(stderr, "the allow-list changed the benchmark's HTML\n");
        return 1;
    }

    auto mbps = [&](double ms) { return html.size() / 1e6 / (ms / 1e3); };
    std::printf("Feedback message with a %.1f MB HTML body (2 MiB image): ours %zu bytes, nodemailer %.0f bytes\n",
                html.size() / 1e6, message.size(), jsonField(peer, "bytes"));
    std::printf("%-44s %10s %10s\n", "", "ms (best)", "MB/s");
    std::printf("%-44s %10.2f %10.1f\n", "ours  HTML allow-list", sanitizeMs, mbps(sanitizeMs));
    std::printf("%-44s %10.2f %10.1f\n", "ours  MIME message (quoted-printable)", composeMs, mbps(composeMs));
    std::printf("%-44s %10.2f %10.1f\n", "ours  both", sanitizeMs + composeMs, mbps(sanitizeMs + composeMs));
    double nm = jsonField(peer, "composeMs"), mp = jsonField(peer, "parseMs");
    std::printf("%-44s %10.2f %10.1f\n", "nodemailer  MailComposer build", nm, mbps(nm));
    zoduraz::bench::report("feedback MIME message", "ms", composeMs, "nodemailer MailComposer", nm);
    std::printf("%-44s %10.2f %10.1f\n", "mailparser  simpleParser (its message)", mp, mbps(mp));
    return 0;
}
