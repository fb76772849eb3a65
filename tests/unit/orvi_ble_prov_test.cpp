// The BLE provisioning service against a recording host (fake_bt_host.h):
// the advertising bytes, the status and send timers driven by firing the
// host's timers, the chunking of long replies and the reassembly of chunked
// requests, the receive path from the app's writes to the request queue, and
// the provisioning handlers' checks.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ble_cp_packets.h"
#include "fake_bt_host.h"
#include "intake_test_support.h"
#include "orvi_ble_cp.h"
#include "orvi_ble_prov.h"
#include "orvi_json.h"
#include "orvi_timer.h"
#include "pending_calls.h"

using namespace intake_test;

namespace {

// The host MAC the fixture stores in the device info before setup. The advertising, address and
// scan-response expectations below are all derived from these six bytes, and "8c1f64a03c7e" is the
// same MAC written as lowercase hex.
const uint8_t kMac[6] = {0x8c, 0x1f, 0x64, 0xa0, 0x3c, 0x7e};

// Turns a literal list of ints into bytes so expectations can be written inline. Each int is cast
// to uint8_t, so a value above 255 would wrap rather than fail.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int b : v)
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

using ble_cp_packets::cp;
using ble_cp_packets::cp_field;
using ble_cp_packets::parse;
using ble_cp_packets::reply_of;

// ---- Advertising bytes and the random address -------------------------------------------

TEST(BleAdvertising, AdvertisingAndScanResponseBytes) {
    // The six MAC bytes appear unchanged at indices 10 to 15 of the expected advertising data.
    const std::vector<uint8_t> adv = orvi_ble_adv_data(kMac);
    EXPECT_EQ(bytes({0x02, 0x01, 0x06, 0x12, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x8c, 0x1f, 0x64, 0xa0, 0x3c,
                     0x7e, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}),
              adv);
    // Ties the builder's output length to the constant the service uses elsewhere, so a change to
    // one without the other fails here.
    ASSERT_EQ(ORVI_BLE_ADV_LEN, adv.size());

    // 0x1C is 28: one for the byte after it plus the 27 characters of the name, which together
    // fill the rest of the response.
    const std::vector<uint8_t> rsp = orvi_ble_scan_response("8c1f64a03c7e");
    ASSERT_EQ(ORVI_BLE_SCAN_RSP_LEN, rsp.size());
    EXPECT_EQ(0x1C, rsp[0]);
    EXPECT_EQ(0x09, rsp[1]);
    // The name with the MAC's last four hex digits in place of "8c37".
    EXPECT_EQ("ZQ-HCenter_70502_10_3c7e_FC", std::string(rsp.begin() + 2, rsp.end()));
}

// Each case gives a MAC and the exact address expected. The last two cases show that an all-zero
// or all-one remainder is altered in its final byte, not only in its top bits.
TEST(BleAdvertising, StaticRandomAddressFromMac) {
    struct Case {
        const char *name;
        std::vector<uint8_t> mac;
        std::vector<uint8_t> want;
    } cases[] = {
        {"top bits set, rest kept", bytes({0x0c, 0x1f, 0x64, 0xa0, 0x3c, 0x7e}),
         bytes({0xcc, 0x1f, 0x64, 0xa0, 0x3c, 0x7e})},
        {"already static", bytes({0xd2, 0x00, 0x00, 0x00, 0x00, 0x10}), bytes({0xd2, 0x00, 0x00, 0x00, 0x00, 0x10})},
        {"all zero random part", bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
         bytes({0xc0, 0x00, 0x00, 0x00, 0x00, 0x01})},
        {"all one random part", bytes({0x3f, 0xff, 0xff, 0xff, 0xff, 0xff}),
         bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xfe})},
    };
    // Each case writes into a fresh local buffer, so no case can pass on bytes left by the one
    // before.
    for (const Case &c : cases) {
        uint8_t out[6];
        orvi_ble_static_address(c.mac.data(), out);
        EXPECT_EQ(c.want, std::vector<uint8_t>(out, out + 6)) << c.name;
        // Checked apart from the exact bytes: whatever the input, the two top bits of the first
        // byte come out set, e.g. 0x0c becomes 0xcc.
        EXPECT_EQ(0xC0, out[0] & 0xC0) << c.name;
    }
}

// What the service asked of Wi-Fi and the lighting module, recorded.
WifiConnectionState g_wifi_state = WIFI_UNKNOWN_STATE;
// A recording Wi-Fi table: the calls that matter append to the pending-call log, and both state
// getters return g_wifi_state, so a test picks the Wi-Fi outcome by assigning that global before
// the handler asks.
const orvi_wifi_ops_t kWifiRecorder = {
    [] {
        pending_record("wifi_on", {});
        return 0;
    },
    [] { return 0; },
    [](const char *ssid, const char *psw) {
        pending_record("wifi_connect", {ssid, psw});
        return 0;
    },
    [] { return g_wifi_state; },
    [] {
        pending_record("wifi_confirm", {});
        return 0;
    },
    [] { return g_wifi_state; },
};
// Records each key handed to the peer module as "tovra_key <key>", which the QnetDev test expects
// ahead of the Wi-Fi calls.
const orvi_ble_prov_peers_t kPeersRecorder = {
    [](const char *key) {
        pending_record("tovra_key", {key});
        return 0;
    },
};


// ---- The service with a recording host ------------------------------------------------------

class BleProvTest : public IntakeFixture {
  protected:
    // Order matters: the MAC and hid are stored before prov.setup(), since setup derives the
    // random address from the stored MAC. Timers and service state are reset before the link,
    // Wi-Fi and peer tables are installed, so nothing from a previous test fires into this one.
    void SetUp() override {
        IntakeFixture::SetUp();
        {
            // The device info is shared with the service, so it is written only under its mutex.
            orvi::MutexLock lk(orvi_dev_info_mutex());
            std::memcpy(orvi_dev_info.host_mac, kMac, 6);
            // The hid here is what the FD06 read test expects to be served back.
            orvi_field_set(orvi_dev_info.hid, "OH7050200+HC01V1.0.3.img");
        }
        orvi_timer_service_stop();
        orvi_ble_prov_reset_for_test();
        orvi_bt_link_set(&orvi_ble_prov_link);
        orvi_wifi_install(&kWifiRecorder);
        orvi_ble_prov_set_peers(&kPeersRecorder);
        g_wifi_state = WIFI_UNKNOWN_STATE;
        request_task_init(&task_);
        // Fatal on failure, so no test body runs against a service that did not set up.
        ASSERT_EQ(0, prov.setup());
    }
    // Undoes SetUp's installs, with service and peers first and link last, then stops timers and
    // resets the service before the status is forced to idle and disabled.
    void TearDown() override {
        orvi_ble_service_install(nullptr);
        orvi_ble_prov_set_peers(nullptr);
        orvi_wifi_install(nullptr);
        orvi_bt_link_set(nullptr);
        orvi_timer_service_stop();
        orvi_ble_prov_reset_for_test();
        orvi_bt_status_set(BT_TOIDLE);  // no pairing window left open for the next test
        orvi_bt_status_set(BT_DISABLE);
        IntakeFixture::TearDown();
    }
    // Reports the controller as working, which lets the next status tick carry out a pending
    // advertising request.
    void ready() { prov.on_state(ORVI_BT_HOST_WORKING); }
    // The app connects, agrees an MTU and subscribes to notifications. The
    // controller stops advertising once a central connects.
    void connect(uint16_t mtu = 185) {
        // The host is told the MTU before the service hears of it, so a later notification is
        // sized against the same value on both sides.
        host.set_mtu(mtu);
        host.advertising = false;
        // Connection handle 0x40 is used by every helper here. A test that uses another handle
        // does so to show its events are kept apart.
        prov.on_connected(0x40);
        prov.on_mtu(0x40, mtu);
        // Writing 0x0001 little-endian to the client configuration descriptor subscribes to
        // notifications. Without it, replies are dropped (see RepliesThatCannotLeaveAreDropped).
        const uint8_t on[2] = {1, 0};
        ASSERT_EQ(ORVI_ATT_OK, prov.on_write(0x40, ORVI_ATT_FD04_CCC, ORVI_ATT_WRITE_REQUEST, 0, on, 2));
    }
    // Writes one piece to the FD03 value as a write command on connection 0x40 and returns the ATT
    // status. A nonzero offset is refused by the service.
    uint8_t write(const std::string &piece, uint16_t offset = 0) {
        return prov.on_write(0x40, ORVI_ATT_FD03_VALUE, ORVI_ATT_WRITE_COMMAND, offset,
                             reinterpret_cast<const uint8_t *>(piece.data()), piece.size());
    }
    // The receive thread's work for everything written so far.
    void receive() {
        // Steps the receive side until it reports no more work, so every piece written so far has
        // been joined and any whole packet queued.
        while (rx.step()) {
        }
    }
    // Draining empties the request queue, so each call sees only what was queued since the last
    // one. Every entry must come from BLE and carry the host MAC as its context text.
    std::vector<std::string> queued() {
        std::vector<std::string> out;
        for (const request_type_t &r : drain_requests()) {
            EXPECT_EQ(SOCKET_CONNECT_TYPE_BLE, r.sockinfo.type);
            EXPECT_EQ(kHostMac, r.ctx.text);
            out.push_back(r.data);
        }
        return out;
    }
    // Returns every notification since the test began or since the list was last cleared, as
    // strings. Each must have gone to the FD04 value.
    std::vector<std::string> notified() {
        std::vector<std::string> out;
        for (const FakeBtHost::Notification &n : host.notifications) {
            EXPECT_EQ(ORVI_ATT_FD04_VALUE, n.att_handle);
            out.push_back(n.value);
        }
        return out;
    }

    // Runs the board's clocks together for `ms`, 100 ms at a time: the
    // timer service's tick, the send timer every 500 ms and the status timer
    // every 1000 ms. `each` sees the time since the test began after every
    // step.
    void run_clocks(long ms, const std::function<void(long)> &each = nullptr) {
        // now_ms_ keeps running across calls, so the send and status periods stay aligned to the
        // test's start, not to the call. From 0 with ms 1000 that is ten 100 ms steps, the send
        // timer firing at 500 and 1000 and the status timer at 1000. An ms that is not a multiple
        // of the tick runs on to the next whole tick.
        for (const long end = now_ms_ + ms; now_ms_ < end;) {
            now_ms_ += ORVI_TIMER_TICK_MS;
            orvi_timer_tick_once();
            if (now_ms_ % ORVI_BLE_SEND_PERIOD_MS == 0) host.fire(ORVI_BLE_SEND_PERIOD_MS);
            if (now_ms_ % ORVI_BLE_STATUS_PERIOD_MS == 0) host.fire(ORVI_BLE_STATUS_PERIOD_MS);
            if (each) each(now_ms_);
        }
    }
    // Processes everything on the request queue as the request task does.
    void serve_requests() {
        // The ASSERT inside the loop returns only from this helper, which is why callers wrap it
        // in ASSERT_NO_FATAL_FAILURE.
        for (request_type_t &r : drain_requests())
            ASSERT_EQ(0, request_task_process(&task_, &r)) << r.data;
    }

    // Records power, timers, address, advertising state, parameters and notifications, and fires
    // armed timers on demand.
    FakeBtHost host;
    // The service under test, built on the recording host.
    OrviBleProv prov{&host};
    // The receive side whose step() turns written pieces into queued requests.
    OrviBleRx rx;
    // Request-task state shared by serve_requests, initialised in SetUp.
    request_task_t task_;
    // Simulated time in ms, advanced only by run_clocks.
    long now_ms_ = 0;
};

// The messages the app has whole from `sent`: chunk packets joined per tag
// in pin order (a message with a chunk missing is not whole), others as they
// came, each envelope opened with `key`.
std::vector<std::string> whole_messages(const std::vector<std::string> &sent, const char *key) {
    // Envelopes, whole messages before decryption.
    std::vector<std::string> envelopes;
    // tag is the chunk tag being joined (empty when none) and joined is its payload so far.
    std::string tag, joined;
    // pins is the chunk count the current message declared and next_pin is the pin expected next.
    int pins = 0, next_pin = 1;
    // Packets whose "t" is not "CP" are taken as whole envelopes. Chunks are joined by tag, and a
    // run of pins 1..pins makes one envelope.
    for (const std::string &n : sent) {
        if (cp_field(n, "t") != "CP") {
            envelopes.push_back(n);
            continue;
        }
        // A new tag, or a pin out of sequence, abandons what was joined and starts over. For three
        // pins where pin 2 never arrived, pin 3 arrives when 2 is expected and the message is
        // lost.
        if (cp_field(n, "tag") != tag || std::to_string(next_pin) != cp_field(n, "pin")) {
            tag = cp_field(n, "tag");
            pins = std::stoi(cp_field(n, "pins"));
            joined.clear();
            next_pin = 1;
            // A restart on any pin but 1 cannot begin a message, so that chunk is skipped.
            if (cp_field(n, "pin") != "1") continue;
        }
        joined += cp_field(n, "CP");
        // The post-increment compares before counting up, so a one-pin message is whole at its
        // first chunk.
        if (next_pin++ == pins) {
            envelopes.push_back(joined);
            // Clearing the tag makes a later message that reuses the same tag start afresh.
            tag.clear();
        }
    }
    std::vector<std::string> out;
    for (const std::string &e : envelopes) {
        std::string inner = member_str(e, "pack");
        // An envelope that does not decrypt with key is left out, not reported.
        if (orvi_aes_decrypt(key, inner) != 0) continue;
        // Strips trailing newlines and NULs so the result compares as plain JSON text.
        while (!inner.empty() && (inner.back() == '\n' || inner.back() == '\0'))
            inner.pop_back();
        out.push_back(inner);
    }
    return out;
}

// 0x8c with its top two bits set is 0xcc, the rest of kMac kept, so the address set on the host
// comes from the stored MAC.
TEST_F(BleProvTest, SetupArmsTimersSetsAddressAndPowersOn) {
    EXPECT_TRUE(host.powered);
    EXPECT_TRUE(host.armed(ORVI_BLE_SEND_PERIOD_MS));
    EXPECT_TRUE(host.armed(ORVI_BLE_STATUS_PERIOD_MS));
    EXPECT_EQ(bytes({0xcc, 0x1f, 0x64, 0xa0, 0x3c, 0x7e}), host.random_address);
}

// Each step acts, then fires the status timer once: requests are carried out on that tick, not
// when made. After every tick, status and advertising must match and the timer must be armed
// again.
TEST_F(BleProvTest, StatusTimerCarriesOutRequests) {
    struct Step {
        const char *what;
        std::function<void()> act;
        bt_status_t want;
        bool advertising;
    };
    // The steps run in order on one service, and each starts from the state the previous one left.
    const std::vector<Step> steps = {
        {"advertising asked before the controller is ready", [] { orvi_ble_advertise(1); }, BT_TOADV, false},
        {"the controller comes up", [&] { ready(); }, BT_ADV, true},
        {"pairing asked again while advertising", [] { orvi_ble_advertise(1); }, BT_ADV, true},
        {"the app connects", [&] { connect(); }, BT_CONNECTED, false},
        {"the app drops the link while pairing", [&] { prov.on_disconnected(0x40, 0x13); }, BT_ADV, true},
        {"pairing ends", [] { orvi_ble_advertise(0); }, BT_IDLE, false},
        {"a late disconnection does not restart advertising",
         [&] {
             // A connection other than the app's, opened and dropped after pairing ended. It
             // leaves status BT_DISCONNECT with advertising off.
             prov.on_connected(0x41);
             prov.on_disconnected(0x41, 0x13);
         },
         BT_DISCONNECT, false},
        {"pairing again", [] { orvi_ble_advertise(1); }, BT_ADV, true},
    };
    for (const Step &s : steps) {
        s.act();
        // Only one status period passes per step, so each expected state must be reached within a
        // single tick.
        host.fire(ORVI_BLE_STATUS_PERIOD_MS);
        EXPECT_EQ(s.want, orvi_bt_status_get()) << s.what;
        EXPECT_EQ(s.advertising, host.advertising) << s.what;
        EXPECT_TRUE(host.armed(ORVI_BLE_STATUS_PERIOD_MS)) << s.what;
        // Parameters change only while the controller does not advertise.
        EXPECT_EQ(std::vector<std::string>{}, host.refused) << s.what;
    }
    // What the host last received for data, scan response and parameters, after all the
    // advertising the steps caused.
    EXPECT_EQ(orvi_ble_adv_data(kMac), host.adv_data);
    EXPECT_EQ(orvi_ble_scan_response("8c1f64a03c7e"), host.scan_response);
    EXPECT_EQ(48, host.adv_params.interval_min);
    EXPECT_EQ(48, host.adv_params.interval_max);
    EXPECT_EQ(7, host.adv_params.channel_map);
    EXPECT_EQ(0, host.adv_params.type);
}

// Start-up opens the pairing window of a host without a home while the
// Bluetooth thread may not have started yet: the thread's own start must
// not forget it.
TEST_F(BleProvTest, PairingAskedBeforeTheBluetoothThreadStartsIsKept) {
    // Asked before the second setup below, which stands for the Bluetooth thread's own start.
    orvi_ble_advertise(1);
    ASSERT_EQ(0, prov.setup());
    // The request survives setup and is acted on once the controller is working and the status
    // timer ticks.
    ready();
    host.fire(ORVI_BLE_STATUS_PERIOD_MS);
    EXPECT_EQ(BT_ADV, orvi_bt_status_get());
    EXPECT_TRUE(host.advertising);
}

// A controller that never answers must not write its complaint once a
// second for ever: once when the wait starts, then once a minute; a
// controller that comes and goes starts the wait afresh.
TEST_F(BleProvTest, NotReadyIsSaidWhenTheWaitStartsThenOnceAMinute) {
    // Fires one status tick with stdout captured and says whether that tick printed the not-ready
    // line.
    auto tick_says = [&] {
        testing::internal::CaptureStdout();
        host.fire(ORVI_BLE_STATUS_PERIOD_MS);
        return testing::internal::GetCapturedStdout().find("bluetooth isn't ready!!!!!!") != std::string::npos;
    };
    // A stretch of status ticks with no working controller, and the ticks, counted from 1, that
    // must print.
    struct Stretch {
        const char *what;
        int ticks;
        std::vector<int> says_at;  // ticks of the stretch (from 1) that write the line
    } stretches[] = {
        {"no controller for two minutes", 121, {1, 61, 121}},
        {"the controller came and went", 3, {1}},
    };
    // 121 ticks print at 1, 61 and 121: once when the wait begins, then every 60 ticks.
    for (const Stretch &st : stretches) {
        for (int t = 1; t <= st.ticks; ++t) {
            const bool want = std::find(st.says_at.begin(), st.says_at.end(), t) != st.says_at.end();
            EXPECT_EQ(want, tick_says()) << st.what << ", tick " << t;
        }
        // Between stretches the controller comes up for one tick and goes off again, so the next
        // stretch prints again at its first tick.
        ready();
        host.fire(ORVI_BLE_STATUS_PERIOD_MS);
        prov.on_state(ORVI_BT_HOST_OFF);
    }
}

// At MTU 185 a 121-byte reply is cut into three chunks and a 120-byte one goes whole, one
// notification per send tick in queue order.
TEST_F(BleProvTest, SendTimerNotifiesOnePacketPerTickInOrder) {
    ready();
    connect(185);
    const std::string long_reply = reply_of(121);
    const std::string short_reply = reply_of(120);
    // A nonzero return here means the service is not installed as the data channel.
    ASSERT_EQ(0, orvi_bt_data_send(long_reply.data(), long_reply.size())) << "not installed as the channel";
    ASSERT_EQ(0, orvi_bt_data_send(short_reply.data(), short_reply.size()));
    std::vector<size_t> per_tick;
    // Six ticks for four packets: the last two must send nothing, and the send timer must be armed
    // again after every tick, idle or not.
    for (int tick = 0; tick < 6; ++tick) {
        const size_t before = host.notifications.size();
        host.fire(ORVI_BLE_SEND_PERIOD_MS);
        per_tick.push_back(host.notifications.size() - before);
        EXPECT_TRUE(host.armed(ORVI_BLE_SEND_PERIOD_MS));
    }
    EXPECT_EQ((std::vector<size_t>{1, 1, 1, 1, 0, 0}), per_tick);
    const std::vector<std::string> sent = notified();
    ASSERT_EQ(4u, sent.size());
    // The long reply's three chunks first, with one tag, then the short one whole.
    std::string joined;
    // Every chunk of the long reply carries the first chunk's tag, and their payloads rejoin to
    // the original text.
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(cp_field(sent[0], "tag"), cp_field(sent[j], "tag"));
        joined += cp_field(sent[j], "CP");
    }
    EXPECT_EQ(long_reply, joined);
    EXPECT_EQ(short_reply, sent[3]);
}

// Each case queues a reply that cannot go out, then fires the send timer four times and expects no
// notification.
TEST_F(BleProvTest, RepliesThatCannotLeaveAreDropped) {
    struct Case {
        const char *name;
        uint16_t mtu;
        bool subscribed;
        size_t len;
    } cases[] = {
        {"short reply wider than the MTU's payload", 23, true, 60},
        {"long reply at MTU 23", 23, true, 121},
        {"no subscription to notifications", 185, false, 60},
    };
    for (const Case &c : cases) {
        // notified() reads the whole list, so it is cleared so each case sees only its own sends.
        host.notifications.clear();
        ready();
        host.set_mtu(c.mtu);
        prov.on_connected(0x40);
        if (c.subscribed) {
            const uint8_t on[2] = {1, 0};
            prov.on_write(0x40, ORVI_ATT_FD04_CCC, ORVI_ATT_WRITE_REQUEST, 0, on, 2);
        }
        const std::string text = reply_of(c.len);
        // Queuing succeeds even though sending cannot; the reply is dropped later, not refused
        // here.
        ASSERT_EQ(0, orvi_ble_prov_data_send(text.data(), text.size()));
        for (int tick = 0; tick < 4; ++tick)
            host.fire(ORVI_BLE_SEND_PERIOD_MS);
        std::vector<std::string> sent = notified();
        // At MTU 23 a short reply goes out as chunks only if one fits: none does.
        EXPECT_TRUE(sent.empty()) << c.name;
        // Ends the connection so the next case connects and subscribes afresh.
        prov.on_disconnected(0x40, 0x13);
    }
}

TEST_F(BleProvTest, ReceivePathJoinsWritesInOrderAndDropsJunk) {
    ready();
    connect();
    // A whole packet of type "pack", used as the well-formed input in every case.
    const std::string pkt = R"({"t":"pack","i":1,"pack":"QUJDREVGR0g="})";
    struct Case {
        const char *name;
        std::vector<std::string> writes;
        std::vector<std::string> queued;
    } cases[] = {
        {"whole packet", {pkt}, {pkt}},
        {"split write joined in order", {pkt.substr(0, 10), pkt.substr(10, 15), pkt.substr(25)}, {pkt}},
        {"\"abc\" discarded, the next write taken", {"abc", pkt}, {pkt}},
        {"neither pack nor CP dropped", {R"({"t":"hb"})", pkt}, {pkt}},
        {"a flood of { is bounded and the next packet still taken",
         std::vector<std::string>(ORVI_BLE_LIST_MAX - 1, std::string(40, '{')), {}},
        {"chunked request", {cp(2, 2, "tagAAA", pkt.substr(20)), cp(2, 1, "tagAAA", pkt.substr(0, 20))}, {pkt}},
    };
    // The cases run in order on one connection, so whatever one leaves gathered is still there
    // when the next begins. This is how the flood case's leftovers reach the check after the loop.
    for (const Case &c : cases) {
        for (const std::string &w : c.writes)
            ASSERT_EQ(ORVI_ATT_OK, write(w)) << c.name;
        receive();
        EXPECT_EQ(c.queued, queued()) << c.name;
    }
    // After the flood: what is left gathered stays within the bound, and a
    // whole packet once the junk is dropped goes through.
    ASSERT_EQ(ORVI_ATT_OK, write(std::string(ORVI_BLE_RX_MAX - 10, '{')));
    ASSERT_EQ(ORVI_ATT_OK, write(pkt));
    receive();
    EXPECT_EQ(std::vector<std::string>{pkt}, queued());
}

// Pieces at a nonzero offset get the invalid-offset status. ORVI_BLE_LIST_MAX pieces not yet taken
// by the receive side are accepted, and one more is refused.
TEST_F(BleProvTest, WritesAtAnOffsetAndPastTheListBoundAreRefused) {
    ready();
    connect();
    EXPECT_EQ(ORVI_ATT_ERR_INVALID_OFFSET, write("{\"a\":1}", 5));
    for (int i = 0; i < ORVI_BLE_LIST_MAX; ++i)
        ASSERT_EQ(ORVI_ATT_OK, write("x"));
    EXPECT_NE(ORVI_ATT_OK, write("x"));
    // Single "x" pieces join into no packet, so nothing is queued.
    receive();
    EXPECT_TRUE(queued().empty());
}

// If the first 12 characters were kept across the disconnection, they would join with the next
// write and pkt would not be queued alone.
TEST_F(BleProvTest, ADisconnectionForgetsWhatWasHalfWritten) {
    ready();
    connect();
    const std::string pkt = R"({"t":"pack","i":1,"pack":"QUJDREVGR0g="})";
    ASSERT_EQ(ORVI_ATT_OK, write(pkt.substr(0, 12)));
    receive();
    prov.on_disconnected(0x40, 0x13);
    connect();
    ASSERT_EQ(ORVI_ATT_OK, write(pkt));
    receive();
    EXPECT_EQ(std::vector<std::string>{pkt}, queued());
}

// FD06 serves the stored hid from the given offset, cut to the buffer's size. The hid is 24
// characters, so a cap of 10 gives "OH7050200+" and offset 10 gives the remaining 14. Offset 200
// lies past the end and gets the invalid-offset error with no bytes. An FD05 read returns nothing
// and no error.
TEST_F(BleProvTest, ReadsServeTheHidFromAnOffset) {
    struct Case {
        uint16_t handle;
        uint16_t offset;
        size_t cap;
        std::string want;
        uint8_t err;
    } cases[] = {
        {ORVI_ATT_FD06_VALUE, 0, 64, "OH7050200+HC01V1.0.3.img", 0},
        {ORVI_ATT_FD06_VALUE, 0, 10, "OH7050200+", 0},
        {ORVI_ATT_FD06_VALUE, 10, 64, "HC01V1.0.3.img", 0},
        {ORVI_ATT_FD06_VALUE, 200, 64, "", ORVI_ATT_ERR_INVALID_OFFSET},
        {ORVI_ATT_FD05_VALUE, 0, 64, "", 0},
    };
    for (const Case &c : cases) {
        // Zeroed, and only the returned count n is compared, so bytes beyond n do not matter.
        uint8_t out[64] = {0};
        uint8_t err = 0;
        const size_t n = prov.on_read(0x40, c.handle, c.offset, out, c.cap, &err);
        EXPECT_EQ(c.want, std::string(reinterpret_cast<char *>(out), n)) << c.handle << "@" << c.offset;
        EXPECT_EQ(c.err, err) << c.handle << "@" << c.offset;
    }
}

// ---- Handlers -----------------------------------------------------------------------------

struct HandlerResult {
    // The handler's return code: 0 taken, -1 refused.
    int rc;
    // The first rsp_size bytes of the response, or empty when the handler set none.
    std::string rsp;
    // The key type the handler chose for sealing the response.
    aes_key_t key;
};

// Calls a handler the way the request task would: a request marked with conn, the parsed packet
// and an empty sub-device list. Connection type defaults to BLE.
HandlerResult run_handler(request_handle_fn fn, const std::string &packet,
                          connect_type_t conn = SOCKET_CONNECT_TYPE_BLE) {
    request_data_t req;
    req.conn = conn;
    orvi_json::json_ptr j = parse(packet);
    EXPECT_TRUE(j) << packet;
    const int rc = fn(j.get(), &req, std::make_shared<orvi_subdev_list_t>());
    return {rc, req.rsp_size ? req.rsp_data.substr(0, req.rsp_size) : "", req.rsp_key};
}

// Each field's length is checked before anything is stored. A refused case must leave the identity
// set_identity gave it, and produce no response.
TEST_F(BleProvTest, HomeBindChecksEveryLengthBeforeStoring) {
    const std::string key16 = "K123456789abcdef";
    struct Case {
        const char *name;
        std::string packet;
        bool taken;
        std::string home_mac;
        std::string home_key;
    } cases[] = {
        {"joins a home", R"({"t":"homeBind","homeId":12,"homeMac":"001AB60400000077","homeKey":")" + key16 + "\"}",
         true, "001AB60400000077", key16},
        {"first host", R"({"t":"homeBind","homeId":4321,"homeMac":"","homeKey":""})", true, "001AB60400004321",
         kRandomKey},
        {"homeKey of 15", R"({"t":"homeBind","homeId":1,"homeMac":"001AB60400000077","homeKey":"K123456789abcde"})",
         false, kHomeMac, kHomeKey},
        {"homeKey of 17", R"({"t":"homeBind","homeId":1,"homeMac":"001AB60400000077","homeKey":"K123456789abcdefg"})",
         false, kHomeMac, kHomeKey},
        {"homeId of 9 digits", R"({"t":"homeBind","homeId":123456789,"homeMac":"","homeKey":""})", false,
         kHomeMac, kHomeKey},
        {"negative homeId", R"({"t":"homeBind","homeId":-1,"homeMac":"","homeKey":""})", false, kHomeMac,
         kHomeKey},
        {"homeMac of 17", R"({"t":"homeBind","homeId":1,"homeMac":"001AB604000000771","homeKey":")" + key16 + "\"}",
         false, kHomeMac, kHomeKey},
        {"homeId missing", R"({"t":"homeBind","homeMac":"","homeKey":""})", false, kHomeMac, kHomeKey},
        {"domain of 64", R"({"t":"homeBind","homeId":1,"homeMac":"","homeKey":"","domain":")" +
                             std::string(64, 'd') + "\"}",
         false, kHomeMac, kHomeKey},
    };
    // Restores the identity before each case, so a refusal is compared against kHomeMac and
    // kHomeKey, not the previous case's results.
    for (const Case &c : cases) {
        set_identity();
        const HandlerResult r = run_handler(orvi_ble_request_homeBind, c.packet);
        EXPECT_EQ(c.taken ? 0 : -1, r.rc) << c.name;
        // In "first host", with empty homeMac and homeKey, the stored MAC ends in the homeId's
        // digits (4321) and the key becomes kRandomKey.
        EXPECT_EQ(c.home_mac, product_get_mac_str()) << c.name;
        EXPECT_EQ(c.home_key, product_get_home_key()) << c.name;
        if (c.taken) {
            EXPECT_EQ(AES_KEY_TYPE_RANDOM, r.key) << c.name;
            // The members are compared in order, not as a set.
            EXPECT_EQ((std::vector<std::string>{"t", "homeMac", "homeKey", "homeMid"}), members(r.rsp)) << c.name;
            EXPECT_EQ(c.home_mac, member_str(r.rsp, "homeMac")) << c.name;
        } else {
            EXPECT_TRUE(r.rsp.empty()) << c.name;
        }
    }
}

// Limits shown by the cases: key of 8 taken and 9 refused, SSID of 32 taken and 33 or empty
// refused, empty password taken and 65 refused, host of 33 refused.
TEST_F(BleProvTest, QnetDevChecksEveryLengthBeforeStoring) {
    auto packet = [](const std::string &key, const std::string &ssid, const std::string &psw,
                     const std::string &host) {
        return R"({"t":"QnetDev","QnetID":77,"QnetKey":")" + key + R"(","BleinfoSend":1,"ssid":")" + ssid +
               R"(","psw":")" + psw + R"(","host":")" + host + "\"}";
    };
    struct Case {
        const char *name;
        std::string packet;
        bool taken;
    } cases[] = {
        {"valid", packet("12345678", std::string(32, 's'), "secret-pass", "dis.example.org"), true},
        {"open network", packet("12345678", "home", "", "dis.example.org"), true},
        {"QnetKey of 9", packet("123456789", "home", "secret-pass", "dis.example.org"), false},
        {"SSID of 33", packet("12345678", std::string(33, 's'), "secret-pass", "dis.example.org"), false},
        {"empty SSID", packet("12345678", "", "secret-pass", "dis.example.org"), false},
        {"password of 65", packet("12345678", "home", std::string(65, 'p'), "dis.example.org"), false},
        {"host of 33", packet("12345678", "home", "secret-pass", std::string(33, 'h')), false},
        {"psw missing", R"({"t":"QnetDev","QnetID":77,"QnetKey":"1","BleinfoSend":1,"ssid":"a","host":"h"})", false},
        {"psw not a string", R"({"t":"QnetDev","QnetID":77,"QnetKey":"1","BleinfoSend":1,"ssid":"a","psw":5,"host":"h"})",
         false},
        {"QnetID not whole", R"({"t":"QnetDev","QnetID":7.5,"QnetKey":"1","BleinfoSend":1,"ssid":"a","psw":"","host":"h"})",
         false},
    };
    for (const Case &c : cases) {
        // Known old values and an empty call log before each case, so a refused one can be shown
        // to change nothing and call nothing.
        ASSERT_EQ(0, product_set_Qnetkey("oldkey01"));
        ASSERT_EQ(0, product_set_ssid("old-ssid"));
        pending_calls_clear();
        const HandlerResult r = run_handler(orvi_ble_request_QnetDev, c.packet);
        EXPECT_EQ(c.taken ? 0 : -1, r.rc) << c.name;
        if (c.taken) {
            orvi_json::json_ptr p = parse(c.packet);
            EXPECT_EQ(orvi_json::str_of(p.get(), "QnetKey"), product_get_Qnetkey()) << c.name;
            EXPECT_EQ(orvi_json::str_of(p.get(), "ssid"), product_get_ssid()) << c.name;
            EXPECT_EQ(orvi_json::str_of(p.get(), "host"), product_get_dis_host()) << c.name;
            // The packet has no port, yet 1812 is expected after any accepted case.
            EXPECT_EQ(1812, product_get_dis_port()) << c.name;
            EXPECT_EQ((std::vector<std::string>{"t", "QNetID", "mac", "mid", "ver"}), members(r.rsp)) << c.name;
            EXPECT_EQ("77", member_str(r.rsp, "QNetID")) << c.name;
            // The module takes the key, then Wi-Fi is switched on, joined and confirmed.
            EXPECT_EQ((std::vector<std::string>{"tovra_key " + std::string(orvi_json::str_of(p.get(), "QnetKey")),
                                                "wifi_on",
                                                "wifi_connect " + std::string(orvi_json::str_of(p.get(), "ssid")) +
                                                    " " + orvi_json::str_of(p.get(), "psw"),
                                                "wifi_confirm"}),
                      pending_calls())
                << c.name;
        } else {
            EXPECT_TRUE(pending_calls().empty()) << c.name;
            EXPECT_EQ("oldkey01", product_get_Qnetkey()) << c.name;
            EXPECT_EQ("old-ssid", product_get_ssid()) << c.name;
            EXPECT_TRUE(r.rsp.empty()) << c.name;
        }
    }
}

// Three candidates are listed as "mac|6001" joined by '#', starting from index i. i equal to the
// count (3) gives an empty list and is taken; 4, a negative, a missing or a string index is
// refused.
TEST_F(BleProvTest, SubBDevChecksItsIndex) {
    ASSERT_EQ(0, product_linkinglist_init());
    for (const char *mac : {"a1a1a1a1a1a1", "b2b2b2b2b2b2", "c3c3c3c3c3c3"})
        ASSERT_GE(product_linkinglist_candev_add(mac, "6001"), 0);
    struct Case {
        const char *name;
        std::string packet;
        int rc;
        std::string list;
    } cases[] = {
        {"from 0", R"({"t":"subBDev","i":0})", 0, "a1a1a1a1a1a1|6001#b2b2b2b2b2b2|6001#c3c3c3c3c3c3|6001"},
        {"from 2", R"({"t":"subBDev","i":2})", 0, "c3c3c3c3c3c3|6001"},
        {"at the end", R"({"t":"subBDev","i":3})", 0, ""},
        {"past the end", R"({"t":"subBDev","i":4})", -1, ""},
        {"negative", R"({"t":"subBDev","i":-1})", -1, ""},
        {"missing", R"({"t":"subBDev"})", -1, ""},
        {"not a number", R"({"t":"subBDev","i":"1"})", -1, ""},
    };
    for (const Case &c : cases) {
        const HandlerResult r = run_handler(orvi_ble_request_subBDev, c.packet);
        EXPECT_EQ(c.rc, r.rc) << c.name;
        if (c.rc == 0) {
            // The response's "i" is "0" for every accepted index, including 2 and 3.
            EXPECT_EQ("0", member_str(r.rsp, "i")) << c.name;
            EXPECT_EQ(c.list, member_str(r.rsp, "list")) << c.name;
            EXPECT_EQ(AES_KEY_TYPE_RANDOM, r.key) << c.name;
        }
    }
}

// Each provisioning handler is tried over UDP, TCP and MQTT and must refuse with no response, then
// be taken over BLE.
TEST_F(BleProvTest, ProvisioningPacketsAreTakenOverBleOnly) {
    struct Case {
        const char *name;
        request_handle_fn fn;
        std::string packet;
    } cases[] = {
        {"bind", orvi_ble_request_bind, R"({"t":"bind"})"},
        {"subBDev", orvi_ble_request_subBDev, R"({"t":"subBDev","i":0})"},
        {"homeBind", orvi_ble_request_homeBind, R"({"t":"homeBind","homeId":1,"homeMac":"","homeKey":""})"},
        {"QnetDev", orvi_ble_request_QnetDev,
         R"({"t":"QnetDev","QnetID":1,"QnetKey":"1","BleinfoSend":1,"ssid":"a","psw":"","host":"h"})"},
    };
    ASSERT_EQ(0, product_linkinglist_init());
    for (const Case &c : cases) {
        for (connect_type_t conn : {SOCKET_CONNECT_TYPE_UDP, SOCKET_CONNECT_TYPE_TCP, SOCKET_CONNECT_TYPE_MQTT}) {
            const HandlerResult r = run_handler(c.fn, c.packet, conn);
            EXPECT_EQ(-1, r.rc) << c.name << " over " << conn;
            EXPECT_TRUE(r.rsp.empty()) << c.name << " over " << conn;
        }
        // Checked after the three refusals and before the BLE run, which may change the identity.
        EXPECT_EQ(kHomeMac, product_get_mac_str()) << c.name << ": stored though refused";
        EXPECT_EQ(0, run_handler(c.fn, c.packet).rc) << c.name << " over BLE";
        // homeBind taken over BLE changes the stored identity, so it is restored before the next
        // handler.
        set_identity();
    }
}

// Unlike the other handlers, bind's response is sealed with the default key type, and it carries
// the random key for later packets.
TEST_F(BleProvTest, BindAnswersWithTheRandomKeyUnderTheDefaultKey) {
    ASSERT_EQ(0, product_linkinglist_init());
    const HandlerResult r = run_handler(orvi_ble_request_bind, R"({"t":"bind"})");
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ(AES_KEY_TYPE_DEFAULT, r.key);
    EXPECT_EQ((std::vector<std::string>{"t", "key", "mac", "IsCP", "subCnt", "Qnet"}), members(r.rsp));
    EXPECT_EQ(kRandomKey, member_str(r.rsp, "key"));
    EXPECT_EQ(kHostMac, member_str(r.rsp, "mac"));
    EXPECT_EQ("1", member_str(r.rsp, "IsCP"));
    EXPECT_EQ("2", member_str(r.rsp, "Qnet"));
}

// The app's "bind" from its write to the notifications that carry the
// answer: gathered, queued on the request queue, opened and dispatched by the
// request task, answered through the BLE channel, cut into chunks and sent
// one per tick.
TEST_F(BleProvTest, BindFromWriteToNotificationsThroughTheIntake) {
    // Installs the service as the BLE channel, so the request task's answer reaches the send
    // queue.
    orvi_ble_service_install(&orvi_ble_prov_ops);
    ASSERT_EQ(0, product_linkinglist_init());
    ready();
    connect(185);
    // Sealed under the default key, which is what bind is answered with.
    const std::string packet = seal(R"({"t":"bind"})", ORVI_DEFAULT_KEY, AES_KEY_TYPE_DEFAULT, "", kHomeMac, 0,
                                    SOCKET_CONNECT_TYPE_BLE);
    // Written in two pieces, as an app at a small MTU would.
    ASSERT_EQ(ORVI_ATT_OK, write(packet.substr(0, 30)));
    ASSERT_EQ(ORVI_ATT_OK, write(packet.substr(30)));
    // The two pieces are joined into one packet and queued.
    receive();
    std::vector<request_type_t> reqs = drain_requests();
    ASSERT_EQ(1u, reqs.size());
    request_task_t task;
    request_task_init(&task);
    // A separate task processes it, so the answer goes through the installed channel, not through
    // the fixture's task_.
    ASSERT_EQ(0, request_task_process(&task, &reqs[0]));

    // The answer leaves in chunks, one per tick, until the message is whole.
    std::string joined;
    int pins = -1;
    // The pin count is read from the first chunk, then ticks continue until that many
    // notifications arrived, capped at 40 ticks so a stalled send fails instead of looping.
    for (int tick = 0; tick < 40 && (pins < 0 || static_cast<int>(host.notifications.size()) < pins); ++tick) {
        host.fire(ORVI_BLE_SEND_PERIOD_MS);
        if (pins < 0 && !host.notifications.empty()) pins = std::stoi(cp_field(host.notifications[0].value, "pins"));
    }
    ASSERT_GT(pins, 0);
    for (const std::string &n : notified()) {
        // MTU 185 less the 3-byte notification header leaves 182 bytes per notification.
        EXPECT_LE(n.size(), 182u);
        joined += cp_field(n, "CP");
    }
    // Joined chunks must open with the default key into a "blekey" answer carrying the random key
    // and the host MAC.
    const std::string inner = orvictl_open(joined, ORVI_DEFAULT_KEY);
    EXPECT_EQ("blekey", member_str(inner, "t")) << joined;
    EXPECT_EQ(kRandomKey, member_str(inner, "key"));
    EXPECT_EQ(kHostMac, member_str(inner, "mac"));
}

// "bleinfo" carries the Wi-Fi outcome; a success ends pairing three seconds
// after the result left for the app, however long it waited for its turn.
TEST_F(BleProvTest, BleinfoReportsTheWifiOutcomeAndEndsPairingThreeSecondsAfterItLeft) {
    // match_before is the match status set before the result is sent. A connected result while
    // pairing (3 or 2) must move it to 1; outside pairing (0), or on a failed or unknown state, it
    // must stay.
    struct Case {
        const char *name;
        WifiConnectionState state;
        uint8_t match_before;
        int wificon;
        bool pairing_ends;
    } cases[] = {
        {"connected while pairing from unmatched", WIFI_CONNECTED, 3, 1, true},
        {"connected while pairing from matched", WIFI_CONNECTED, 2, 1, true},
        {"connected outside pairing", WIFI_CONNECTED, 0, 1, false},
        {"failed", WIFI_CONNECTION_FAILED, 3, -1, false},
        {"state unknown", WIFI_UNKNOWN_STATE, 3, -1, false},
    };
    ready();
    for (const Case &c : cases) {
        pending_calls_clear();
        // Each case starts pairing afresh: status set, advertising requested, carried out on one
        // status tick, then the app connects.
        product_set_match_status(c.match_before);
        orvi_ble_advertise(1);
        host.fire(ORVI_BLE_STATUS_PERIOD_MS);
        connect();
        g_wifi_state = c.state;
        request_data_t req;
        req.conn = SOCKET_CONNECT_TYPE_BLE;
        // Builds the response from g_wifi_state: "wificon" is 1 when connected, -1 otherwise.
        ASSERT_EQ(0, orvi_ble_send_bleinfo(&req, std::make_shared<orvi_subdev_list_t>())) << c.name;
        const std::string rsp = req.rsp_data.substr(0, req.rsp_size);
        EXPECT_EQ((std::vector<std::string>{"t", "mac", "mid", "ver", "wificon"}), members(rsp)) << c.name;
        EXPECT_EQ(std::to_string(c.wificon), member_str(rsp, "wificon")) << c.name;
        EXPECT_EQ(AES_KEY_TYPE_RANDOM, req.rsp_key) << c.name;
        // The request task queues it for the app.
        ASSERT_EQ(0, orvi_bt_data_send(rsp.data(), rsp.size())) << c.name;
        auto unchanged = [&](const char *when) {
            EXPECT_EQ(c.match_before, product_get_match_status()) << c.name << when;
            EXPECT_EQ(BT_CONNECTED, orvi_bt_status_get()) << c.name << when;
        };
        // Twice the delay passes with the result still queued and nothing changes, showing the
        // delay counts from sending, not from building.
        for (long ms = 0; ms < 2 * ORVI_BLE_MATCH_DONE_DELAY_MS; ms += ORVI_TIMER_TICK_MS)
            orvi_timer_tick_once();
        unchanged(", the result still queued");
        // One send tick sends the whole result as a single notification.
        host.fire(ORVI_BLE_SEND_PERIOD_MS);
        ASSERT_FALSE(host.notifications.empty()) << c.name;
        EXPECT_EQ(rsp, host.notifications.back().value) << c.name;
        // One tick short of the delay after sending, still unchanged.
        for (long ms = 0; ms < ORVI_BLE_MATCH_DONE_DELAY_MS - ORVI_TIMER_TICK_MS; ms += ORVI_TIMER_TICK_MS)
            orvi_timer_tick_once();
        unchanged(", short of three seconds after the result left");
        // Five more ticks pass the delay, so a pairing meant to end has ended by now.
        for (int i = 0; i < 5; ++i)
            orvi_timer_tick_once();
        EXPECT_EQ(c.pairing_ends ? 1 : c.match_before, product_get_match_status()) << c.name;
        // BT_TOIDLE, not idle: no status tick fires after the delay here to carry the request out.
        EXPECT_EQ(c.pairing_ends ? BT_TOIDLE : BT_CONNECTED, orvi_bt_status_get()) << c.name;
        bool success_published = false;
        for (const std::string &call : pending_calls())
            if (call.find("publish /host") == 0 && call.find("success") != std::string::npos) success_published = true;
        EXPECT_EQ(c.pairing_ends, success_published) << c.name;
        // Drops the link so the next case starts without a connection.
        prov.on_disconnected(0x40, 0x13);
    }
}

// The network joined at the first poll: "bleinfo" is built right after
// "QnetOK" and waits behind its chunks, one chunk leaving per tick. The app
// gets every chunk of both, and pairing ends (advertising off) three seconds
// after the last one left.
TEST_F(BleProvTest, AResultRightBehindQnetOKReachesTheAppWholeBeforePairingEnds) {
    orvi_ble_service_install(&orvi_ble_prov_ops);
    product_set_match_status(3);
    g_wifi_state = WIFI_CONNECTED;
    ready();
    orvi_ble_advertise(1);
    host.fire(ORVI_BLE_STATUS_PERIOD_MS);
    connect(185);
    // Sealed with the random key, as the app would after bind. Serving it queues the chunked
    // "QnetOK" reply.
    const std::string qnet = seal(R"({"t":"QnetDev","QnetID":77,"QnetKey":"qk123456","BleinfoSend":1,)"
                                  R"("ssid":"HomeNet","psw":"secret-pass","host":"192.0.2.1"})",
                                  kRandomKey, AES_KEY_TYPE_RANDOM, "", kHomeMac, 0, SOCKET_CONNECT_TYPE_BLE);
    ASSERT_EQ(ORVI_ATT_OK, write(qnet));
    receive();
    ASSERT_NO_FATAL_FAILURE(serve_requests());
    // What the confirmation queues when its first poll finds the network joined.
    request_ctx_t joined;
    joined.value = WIFI_CONNECTED;
    ASSERT_EQ(0, orvi_send_packet("bleinfo", SOCKET_CONNECT_TYPE_BLE, joined));
    ASSERT_NO_FATAL_FAILURE(serve_requests());

    long last_sent_ms = -1, ended_ms = -1;
    size_t sent = 0;
    // Runs every clock to the bound, noting when the last notification left and when the match
    // status first became 1.
    run_clocks(ORVI_BLE_MATCH_DONE_BOUND_MS, [&](long now) {
        if (host.notifications.size() != sent) last_sent_ms = now;
        sent = host.notifications.size();
        if (ended_ms < 0 && product_get_match_status() == 1) ended_ms = now;
    });
    // Both messages must arrive whole and in order; one chunk lost would leave only one.
    const std::vector<std::string> got = whole_messages(notified(), kRandomKey);
    ASSERT_EQ(2u, got.size()) << sent << " notifications";
    EXPECT_EQ("QnetOK", member_str(got[0], "t"));
    EXPECT_EQ("bleinfo", member_str(got[1], "t"));
    EXPECT_EQ("1", member_str(got[1], "wificon"));
    EXPECT_GT(sent, 4u) << "both in chunks";
    ASSERT_LE(0, ended_ms) << "pairing did not end";
    // Pairing must end within one tick either side of the delay after the last notification, not
    // after the result was built.
    EXPECT_LE(ORVI_BLE_MATCH_DONE_DELAY_MS - ORVI_TIMER_TICK_MS, ended_ms - last_sent_ms);
    EXPECT_GE(ORVI_BLE_MATCH_DONE_DELAY_MS + ORVI_TIMER_TICK_MS, ended_ms - last_sent_ms);
    // By the end, a status tick has carried the idle request out and advertising is off.
    EXPECT_EQ(BT_IDLE, orvi_bt_status_get());
    EXPECT_FALSE(host.advertising);
}

// A result that cannot leave does not hold pairing open: an app that leaves
// takes what was queued for it along, and a result nobody sends ends pairing
// at the bound.
TEST_F(BleProvTest, PairingEndsWhenTheResultCannotLeave) {
    // The delay counts from when the result leaves, so these cases show a result that never leaves
    // does not hold pairing open for ever.
    struct Case {
        const char *name;
        bool app_leaves;
        bool bluetooth_runs;  // its send and status timers tick
        long ends_from_ms, ends_by_ms;
    } cases[] = {
        {"the app leaves with the result queued", true, true, ORVI_BLE_MATCH_DONE_DELAY_MS,
         ORVI_BLE_MATCH_DONE_DELAY_MS + ORVI_BLE_SEND_PERIOD_MS},
        {"the result is never sent", false, false, ORVI_BLE_MATCH_DONE_BOUND_MS, ORVI_BLE_MATCH_DONE_BOUND_MS},
    };
    ready();
    for (const Case &c : cases) {
        product_set_match_status(3);
        orvi_ble_advertise(1);
        host.fire(ORVI_BLE_STATUS_PERIOD_MS);
        connect();
        g_wifi_state = WIFI_CONNECTED;
        // A long reply ahead of the result keeps it queued.
        const std::string ahead = reply_of(400);
        ASSERT_EQ(0, orvi_bt_data_send(ahead.data(), ahead.size()));
        request_data_t req;
        req.conn = SOCKET_CONNECT_TYPE_BLE;
        ASSERT_EQ(0, orvi_ble_send_bleinfo(&req, std::make_shared<orvi_subdev_list_t>())) << c.name;
        ASSERT_EQ(0, orvi_bt_data_send(req.rsp_data.data(), req.rsp_size)) << c.name;
        // When the app leaves, the end must come at the delay or within one send period after it,
        // which the case's bounds allow.
        if (c.app_leaves) prov.on_disconnected(0x40, 0x13);
        long ended_ms = -1;
        // Elapsed time is measured from here, since now_ms_ carries over from earlier cases.
        const long from = now_ms_;
        // Stops at the first tick where pairing has ended, or at twice the bound if it never does.
        for (long ms = ORVI_TIMER_TICK_MS; ms <= 2 * ORVI_BLE_MATCH_DONE_BOUND_MS && ended_ms < 0;
             ms += ORVI_TIMER_TICK_MS) {
            // With Bluetooth running, the send and status timers fire on their periods; otherwise
            // only the timer service ticks, so nothing is ever sent.
            if (c.bluetooth_runs)
                run_clocks(ORVI_TIMER_TICK_MS);
            else
                orvi_timer_tick_once();
            // Both branches give ms since the loop began: now_ms_ - from when the clocks run, the
            // loop's own count otherwise.
            if (product_get_match_status() == 1) ended_ms = c.bluetooth_runs ? now_ms_ - from : ms;
        }
        EXPECT_LE(c.ends_from_ms, ended_ms) << c.name;
        EXPECT_GE(c.ends_by_ms, ended_ms) << c.name;
        // Drops the link so the next case connects from scratch.
        prov.on_disconnected(0x40, 0x13);
    }
}

}  // namespace
