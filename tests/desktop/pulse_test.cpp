// The desktop mixer against a private PulseAudio server: null sinks as PGM
// and PFL, remapped sources as inputs, tones played in with pacat and the
// outputs measured on the sinks' monitors with parec. Each test has a
// server of its own.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "desktop/desktop.hpp"
#include "harness.hpp"

namespace {

using namespace desktoptest;
namespace dm = zoduraz::desktop;

const std::string kId = "desktop-1";

class PulseMixer : public ::testing::Test {
protected:
    PulseServer pulse;
    Recorder& rec = Recorder::installed();

    void SetUp() override { dm::desktop_set_host(zoduraz::platform::audio::pulse_host()); }
    void TearDown() override { dm::desktop_disconnect(kId); }

    // Connects and waits for the full state, then for the first PGM block.
    json connect(const std::string& pgm, const std::string& pfl = "", bool pgmOnPfl = false, unsigned frames = 0) {
        auto m = rec.mark();
        auto err = dm::desktop_connect(kId, pgm, pfl, pgmOnPfl, frames);
        EXPECT_FALSE(err) << *err;
        json first = rec.wait_for(m, [](const json& e) { return e.value("type", "") == "state" && !e["scanning"]; });
        if (!first.is_object() || !first["connected"]) return first;
        json playing = rec.wait_for(m, [](const json& e) {
            return is_state(e, true) && e["output"]["block"].get<unsigned>() > 0;
        });
        EXPECT_TRUE(playing.is_object()) << "no PGM block reported";
        return playing.is_object() ? playing : first;
    }

    void send(const std::string& type, unsigned ch, const json& value) {
        auto err = dm::desktop_send(kId, json{{"type", type}, {"ch", ch}, {"value", value}}.dump());
        ASSERT_FALSE(err) << *err;
    }

    // Time for the FIFOs to prime and the device buffers to pass the tone.
    static void settle() { std::this_thread::sleep_for(400ms); }
};

// -- levels on PGM --

struct LevelCase {
    const char* name;
    double tone_db;
    bool on;
    double fader;
    double master;
    double expect_db;  // NAN: silence
    double tolerance;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class PgmLevels : public PulseMixer, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(PgmLevels, ToneReachesPgmAtTheMixedLevel) {
    const LevelCase& c = GetParam();
    pulse.null_sink("pgm", "PGM");
    pulse.input("mic", "Mic");
    Tone tone(pulse, "mic_feed", 1000, c.tone_db);
    json st = connect("PGM");
    ASSERT_TRUE(st["connected"]) << st.dump();
    ASSERT_EQ(st["faders"].size(), 2u);  // Mic and the master
    send("setOn", 0, c.on);
    send("setFader", 0, c.fader);
    send("setFader", 1, c.master);
    settle();
    Take t = record(pulse, "pgm.monitor", 0.5);
    ASSERT_GT(t.left.size(), 20000u);
    if (std::isnan(c.expect_db)) {
        EXPECT_LT(t.peak_db(), -90.0);
    } else {
        EXPECT_NEAR(t.peak_db(), c.expect_db, c.tolerance);
        EXPECT_LE(t.peak_db(), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PgmLevels,
    ::testing::Values(LevelCase{"unity", -6, true, 0, 0, -6, 0.5}, LevelCase{"fader_minus20", -6, true, -20, 0, -26, 0.5},
                      LevelCase{"on_off", -6, false, 0, 0, NAN, 0}, LevelCase{"master_minus10", -6, true, 0, -10, -16, 0.5},
                      // +10 dB on a -3 dBFS tone would be +7 dBFS: the soft clip holds it below full scale.
                      LevelCase{"loud_tone_clipped", -3, true, 10, 0, -0.1, 0.3}),
    [](const auto& info) { return std::string(info.param.name); });

// -- PFL --

TEST_F(PulseMixer, PflOfAStripWithOnOffReachesPflOnly) {
    pulse.null_sink("pgm", "PGM");
    pulse.null_sink("pfl", "PFL");
    pulse.input("mic", "Mic");
    Tone tone(pulse, "mic_feed", 1000, -6);
    json st = connect("PGM", "PFL");
    ASSERT_TRUE(st["connected"]) << st.dump();
    EXPECT_EQ(st["pfl"]["route"], "device");
    EXPECT_EQ(st["pfl"]["name"], "PFL");
    send("setFader", 0, -60);
    send("setPfl", 0, true);
    settle();
    EXPECT_NEAR(record(pulse, "pfl.monitor", 0.4).peak_db(), -6.0, 0.5);
    EXPECT_LT(record(pulse, "pgm.monitor", 0.3).peak_db(), -90.0);
}

TEST_F(PulseMixer, PgmOnPflPlaysTheProgrammeOnPflUntilAKeyIsLit) {
    pulse.null_sink("pgm", "PGM");
    pulse.null_sink("pfl", "PFL");
    pulse.input("mic", "Mic");
    pulse.input("line", "Line");
    Tone tone(pulse, "mic_feed", 1000, -6);
    json st = connect("PGM", "PFL", true);
    ASSERT_TRUE(st["connected"]) << st.dump();
    EXPECT_TRUE(st["pfl"]["pgmOnPfl"]);
    send("setOn", 0, true);
    send("setFader", 2, -10);  // master
    settle();
    EXPECT_NEAR(record(pulse, "pfl.monitor", 0.4).peak_db(), -16.0, 0.5);
    send("setPfl", 1, true);  // the silent line: PFL carries it alone
    settle();
    EXPECT_LT(record(pulse, "pfl.monitor", 0.3).peak_db(), -90.0);
    EXPECT_NEAR(record(pulse, "pgm.monitor", 0.3).peak_db(), -16.0, 0.5);
}

TEST_F(PulseMixer, RoutingStatesOfPflAndPgm) {
    pulse.null_sink("pgm", "PGM");
    pulse.input("mic", "Mic");
    json st = connect("PGM", "PGM");
    ASSERT_TRUE(st["connected"]) << st.dump();
    EXPECT_EQ(st["pfl"]["route"], "conflict");
    dm::desktop_disconnect(kId);

    st = connect("PGM", "Nowhere");
    EXPECT_EQ(st["pfl"]["route"], "missing");
    EXPECT_EQ(st["pfl"]["name"], "Nowhere");
    dm::desktop_disconnect(kId);

    auto m = rec.mark();
    st = connect("Not There");
    EXPECT_FALSE(st["connected"]);
    EXPECT_EQ(st["error"], "pgm-missing");
    for (const auto& e : rec.since(m)) EXPECT_FALSE(e.value("connected", false)) << "no full state after pgm-missing";
}

TEST_F(PulseMixer, PflSinkAt44100KeepsTheToneAndHasNoGaps) {
    pulse.null_sink("pgm", "PGM");
    pulse.null_sink("pfl", "PFL 44k", 44100);
    pulse.input("mic", "Mic");
    Tone tone(pulse, "mic_feed", 1000, -6);
    json st = connect("PGM", "PFL 44k", false, 2048);
    ASSERT_TRUE(st["connected"]) << st.dump();
    EXPECT_EQ(st["pfl"]["rate"], 44100);
    send("setPfl", 0, true);
    settle();
    // pacat and parec themselves drop audio now and then on a loaded
    // machine; the mixer must give one clean take of three (a fault of its
    // own would spoil every take).
    Take t;
    for (int i = 0; i < 3; ++i) {
        t = record(pulse, "pfl.monitor", 1.0, 44100);
        if (t.worst_window_db() > -1.0 && std::fabs(t.frequency() - 1000.0) < 3.0 &&
            std::fabs(t.peak_db() + 6.0) < 0.5)
            break;
    }
    EXPECT_NEAR(t.frequency(), 1000.0, 3.0);
    EXPECT_NEAR(t.peak_db(), -6.0, 0.5);
    EXPECT_GT(t.worst_window_db(), -1.0) << "a gap in the resampled tone";
}

// -- devices that go away --

TEST_F(PulseMixer, LosingPflGivesOneLostWhilePgmPlaysOn) {
    pulse.null_sink("pgm", "PGM");
    int pfl = pulse.null_sink("pfl", "PFL");
    pulse.input("mic", "Mic");
    Tone tone(pulse, "mic_feed", 1000, -6);
    auto m = rec.mark();
    json st = connect("PGM", "PFL");
    ASSERT_EQ(st["pfl"]["route"], "device");
    // Both outputs have reported their block: no block event can come later.
    ASSERT_TRUE(rec.wait_for(m, [](const json& e) { return is_state(e, true) && e["pfl"]["block"] > 0; }).is_object());
    send("setOn", 0, true);
    m = rec.mark();
    pulse.unload(pfl);
    json lost = rec.wait_for(m, [](const json& e) { return is_state(e, true) && e["pfl"]["route"] == "lost"; });
    ASSERT_TRUE(lost.is_object());
    EXPECT_EQ(lost["pfl"]["name"], "PFL");
    settle();
    EXPECT_NEAR(record(pulse, "pgm.monitor", 0.3).peak_db(), -6.0, 0.5);
    int losts = 0;
    for (const auto& e : rec.since(m))
        if (is_state(e, true) && e["pfl"]["route"] == "lost" && e["output"]["block"] == lost["output"]["block"] &&
            e["pfl"]["block"] == lost["pfl"]["block"])
            ++losts;
    EXPECT_EQ(losts, 1);
    EXPECT_TRUE(dm::desktop_engine_running());
}

TEST_F(PulseMixer, LosingPgmEndsTheEngineWithOutputLost) {
    int pgm = pulse.null_sink("pgm", "PGM");
    pulse.input("mic", "Mic");
    json st = connect("PGM");
    ASSERT_TRUE(st["connected"]);
    auto m = rec.mark();
    pulse.unload(pgm);
    json end = rec.wait_for(m, [](const json& e) { return is_state(e, false); });
    EXPECT_EQ(end["error"], "output-lost");
    EXPECT_TRUE(eventually([] { return !dm::desktop_engine_running(); }));
    // The session stays, and a new connect replaces it without "busy".
    EXPECT_TRUE(dm::desktop_session_stored());
    EXPECT_FALSE(dm::desktop_connect("desktop-2", "", "", false, 0));
    dm::desktop_disconnect("desktop-2");
}

TEST_F(PulseMixer, LosingAnInputMarksItOffline) {
    pulse.null_sink("pgm", "PGM");
    int mic = pulse.input("mic", "Mic");
    pulse.input("line", "Line");
    json st = connect("PGM");
    ASSERT_EQ(st["faders"].size(), 3u);
    EXPECT_FALSE(st["faders"][0]["offline"]);
    auto m = rec.mark();
    pulse.unload(mic);
    json off = rec.wait_for(m, [](const json& e) { return is_state(e, true) && e["faders"][0]["offline"] == true; });
    ASSERT_TRUE(off.is_object());
    EXPECT_FALSE(off["faders"][1]["offline"]);
    EXPECT_EQ(off["faders"][0]["label"], "Mic");
}

// -- device lists --

TEST_F(PulseMixer, DuplicateNamesAndTheDefaultMark) {
    pulse.null_sink("a", "Speakers");
    pulse.null_sink("b", "Speakers");
    pulse.null_sink("c", "Desk");
    pulse.input("m1", "Mic");
    pulse.input("m2", "Mic");
    pulse.input("m3", "Mic (2)");
    auto list = dm::desktop_output_devices();
    ASSERT_TRUE(list) << list.error;
    std::vector<std::string> names;
    for (const auto& d : *list) names.push_back(d["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Idle", "Speakers", "Speakers (2)", "Desk", "Feed Mic", "Feed Mic (3)",
                                               "Feed Mic (2)"}));
    EXPECT_TRUE((*list)[0]["isDefault"]);
    EXPECT_EQ((*list)[1]["rate"], 48000);
    EXPECT_EQ((*list)[1]["channels"], 2);
    EXPECT_EQ(list->dump().find("monitor"), std::string::npos);

    // The default is marked by the name the device gives, so of two
    // "Speakers" only the first can carry the mark.
    pulse.pactl({"set-default-sink", "b"});
    list = dm::desktop_output_devices();
    ASSERT_TRUE(list);
    for (const auto& d : *list) EXPECT_EQ(d["isDefault"], d["name"] == "Speakers") << d.dump();
    pulse.pactl({"set-default-sink", "c"});
    list = dm::desktop_output_devices();
    ASSERT_TRUE(list);
    for (const auto& d : *list) EXPECT_EQ(d["isDefault"], d["name"] == "Desk") << d.dump();

    // Inputs: every source but the monitors, named uniquely; PGM "" plays
    // on the default output.
    json st = connect("");
    ASSERT_TRUE(st["connected"]) << st.dump();
    EXPECT_EQ(st["output"]["name"], "Desk");
    std::vector<std::string> labels;
    for (const auto& f : st["faders"]) labels.push_back(f["label"]);
    EXPECT_EQ(labels, (std::vector<std::string>{"Mic", "Mic (3)", "Mic (2)", "Master"}));
}

TEST(PulseAbsent, NoServerGivesNoOutput) {
    Recorder& rec = Recorder::installed();
    ::setenv("PULSE_SERVER", "unix:/nonexistent/zoduraz/native", 1);
    dm::desktop_set_host(zoduraz::platform::audio::pulse_host());
    auto list = dm::desktop_output_devices();
    ASSERT_TRUE(list) << list.error;
    EXPECT_TRUE(list->empty());
    auto m = rec.mark();
    ASSERT_FALSE(dm::desktop_connect(kId, "", "", false, 0));
    json end = rec.wait_for(m, [](const json& e) { return is_state(e, false); });
    EXPECT_EQ(end["error"], "no-output");
    dm::desktop_disconnect(kId);
}

}  // namespace
