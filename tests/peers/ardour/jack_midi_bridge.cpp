// A JACK client with one MIDI input ("in") and one MIDI output ("out"),
// joined to standard input and output, for the end-to-end test against
// Ardour (whose session connects its Mackie Control ports to these): each
// line on standard input ("F0 00 66 ... F7", hexadecimal bytes) is one MIDI
// message written to the output port; each message that reaches the input
// port is written to standard output as one such line. Says "# ready" once
// its ports are up; ends at the end of standard input (exit 0) or when the
// server goes away (exit 3).
// usage: jack_midi_bridge CLIENT-NAME
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

jack_client_t* client = nullptr;
jack_port_t* inPort = nullptr;
jack_port_t* outPort = nullptr;
// Messages framed as a 16-bit length and the bytes, one ring each way.
jack_ringbuffer_t* toJack = nullptr;
jack_ringbuffer_t* fromJack = nullptr;
std::atomic<bool> serverGone{false};
constexpr size_t kMaxMessage = 65536;

int process(jack_nframes_t frames, void*) {
    void* in = jack_port_get_buffer(inPort, frames);
    const jack_nframes_t n = jack_midi_get_event_count(in);
    for (jack_nframes_t i = 0; i < n; ++i) {
        jack_midi_event_t e;
        if (jack_midi_event_get(&e, in, i) != 0 || e.size == 0 || e.size > kMaxMessage) continue;
        if (jack_ringbuffer_write_space(fromJack) < e.size + 2) continue;
        const uint16_t len = static_cast<uint16_t>(e.size);
        jack_ringbuffer_write(fromJack, reinterpret_cast<const char*>(&len), 2);
        jack_ringbuffer_write(fromJack, reinterpret_cast<const char*>(e.buffer), e.size);
    }
    void* out = jack_port_get_buffer(outPort, frames);
    jack_midi_clear_buffer(out);
    while (jack_ringbuffer_read_space(toJack) >= 2) {
        uint16_t len = 0;
        jack_ringbuffer_peek(toJack, reinterpret_cast<char*>(&len), 2);
        if (jack_ringbuffer_read_space(toJack) < len + 2u) break;
        jack_midi_data_t* slot = jack_midi_event_reserve(out, 0, len);
        if (slot == nullptr) break;  // the buffer of this cycle is full: next cycle
        jack_ringbuffer_read_advance(toJack, 2);
        jack_ringbuffer_read(toJack, reinterpret_cast<char*>(slot), len);
    }
    return 0;
}

void shutdown(void*) { serverGone = true; }

void printMessages() {
    std::vector<uint8_t> m;
    while (jack_ringbuffer_read_space(fromJack) >= 2) {
        uint16_t len = 0;
        jack_ringbuffer_read(fromJack, reinterpret_cast<char*>(&len), 2);
        m.resize(len);
        jack_ringbuffer_read(fromJack, reinterpret_cast<char*>(m.data()), len);
        std::string line;
        char hex[4];
        for (uint8_t b : m) {
            std::snprintf(hex, sizeof hex, "%02X ", b);
            line += hex;
        }
        if (!line.empty()) line.pop_back();
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
}

void queueLine(const std::string& line) {
    std::istringstream in(line);
    std::vector<uint8_t> m;
    std::string word;
    while (in >> word) m.push_back(static_cast<uint8_t>(std::strtoul(word.c_str(), nullptr, 16)));
    if (m.empty() || m.size() > kMaxMessage || jack_ringbuffer_write_space(toJack) < m.size() + 2) return;
    const uint16_t len = static_cast<uint16_t>(m.size());
    jack_ringbuffer_write(toJack, reinterpret_cast<const char*>(&len), 2);
    jack_ringbuffer_write(toJack, reinterpret_cast<const char*>(m.data()), m.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CLIENT-NAME\n", argv[0]);
        return 1;
    }
    jack_status_t status;
    client = jack_client_open(argv[1], JackNoStartServer, &status);
    if (client == nullptr) {
        std::fprintf(stderr, "no JACK server (status 0x%x)\n", static_cast<unsigned>(status));
        return 2;
    }
    toJack = jack_ringbuffer_create(1 << 20);
    fromJack = jack_ringbuffer_create(1 << 20);
    inPort = jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    outPort = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (inPort == nullptr || outPort == nullptr) return 2;
    jack_set_process_callback(client, process, nullptr);
    jack_on_shutdown(client, shutdown, nullptr);
    if (jack_activate(client) != 0) return 2;
    std::printf("# ready\n");
    std::fflush(stdout);

    std::string pending;
    char buf[4096];
    for (;;) {
        if (serverGone) return 3;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int r = ::poll(&p, 1, 20);
        if (r > 0) {
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                queueLine(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
        printMessages();
    }
    jack_client_close(client);
    return 0;
}
