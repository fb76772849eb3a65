// The request intake: the queue, the dispatch tables and their key rules,
// the target lookup by channel, the response envelope, and the guards that
// keep a forged or oversized packet from doing harm. The task is driven one
// request at a time on the test's thread; handlers are replaced by a
// recorder so each test decides what they answer.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "intake_test_support.h"
#include "orvi_handlers.h"
#include "orvi_request.h"
#include "orvi_testing.h"

using namespace intake_test;

namespace {

// One handler call as the recorders saw it. The record's fields are copied from a snapshot taken
// at call time, so later changes to the record do not alter what a test checks.
struct Call {
    // For a receive handler this is the packet's "t" member with its case kept; for a send handler
    // it is the whole request text.
    std::string t;
    std::string mac;
    int dev_type;
    std::string key;
};
// Every handler call in order. SetUp clears it, and so do the loops that count it per case, so its
// size tells whether one request was dispatched.
std::vector<Call> g_calls;
// What the recorder answers: nothing (-1) unless set.
bool g_answer = false;
// The text and key family that a recorder passes to orvi_request_set_response_text, but only while
// g_answer is true.
std::string g_answer_text;
aes_key_t g_answer_key = AES_KEY_TYPE_RANDOM;
// A shared reference lets a test compare the records of two requests after both are done. SetUp
// and TearDown reset it so no record is held across tests.
orvi_subdev_ptr g_kept;  // the last target a handler was given
// Stays -1 when the send request carried no context.
long g_ctx_value = -1;   // the context value a send handler was given

// Takes the type name straight from "t" without checking it.
// DispatchIgnoresCaseAndRefusesWhatNoRowTakes shows that packets whose "t" is missing or not a
// string never reach a handler. Returning -1 without setting a response is the "no answer"
// outcome; returning 0 after setting one makes the task write an envelope.
int recorder(cJSON *json, request_data_t *req, const orvi_subdev_ptr &dev) {
    const cJSON *t = cJSON_GetObjectItem(json, "t");
    orvi_subdev_fields_t f = orvi_subdev_snapshot(dev);
    // The snapshot comes before any response is set, so it shows the record as dispatch handed it
    // over.
    g_calls.push_back({t->valuestring, f.mac, f.dev_type, f.key});
    g_kept = dev;
    if (!g_answer) return -1;
    orvi_request_set_response_text(req, g_answer_text, g_answer_key);
    return 0;
}

// Send rows are picked by the whole request text, so req_data stands in for the type name here.
int send_recorder(request_data_t *req, const orvi_subdev_ptr &dev) {
    orvi_subdev_fields_t f = orvi_subdev_snapshot(dev);
    g_calls.push_back({req->req_data, f.mac, f.dev_type, f.key});
    // ctx is optional on a send request; a null one shows as -1.
    g_ctx_value = req->ctx ? req->ctx->value : -1;
    if (!g_answer) return -1;
    orvi_request_set_response_text(req, g_answer_text, g_answer_key);
    return 0;
}

// The receive table as the protocol defines it: name, weakest family,
// plain form only from local channels.
struct Row {
    // Matched case by case against the installed table by index, so the order of kRows matters.
    const char *name;
    // The highest key family number the row accepts: FlagMatrixOverFamiliesAndChannels dispatches
    // a family only when it is at most this value.
    int flag;
    // When set, family 2 is dispatched only from BLE or the event bus (UDS).
    bool local_plain;
};
// Must list the installed receive rows in the same order; TablesHoldEveryRowInOrderWithItsFlags
// compares row i with kRows[i].
const Row kRows[] = {
    {"UBind", 1, false},
    {"status", 0, false},
    {"binStatus", 2, false},
    {"dat", 2, false},
    {"connect", 2, false},
    {"cmd", 2, false},
    {"jsonCmd", 2, false},
    {"hb", 1, false},
    {"Utm", 0, false},
    {"ret", 0, false},
    {"res", 0, false},
    {"upgrade", 2, true},
    {"jsonStatus", 0, false},
    {"configStatus", 0, false},
    {"AddTiming", 2, false},
    {"DeleteTiming", 2, false},
    {"UpdateTiming", 2, false},
    {"upRoomInfo", 2, false},
    {"checksub", 2, false},
    {"devListPush", 0, false},
    {"roomListPush", 0, false},
    {"DevOnlineRes", 0, false},
    {"DevOnlineDone", 0, false},
    {"CheckResRes", 0, false},
    {"CheckResDone", 0, false},
    {"binSubStatus", 1, false},
    {"binSubEvent", 1, false},
    {"syncPersistent", 0, false},
    {"devListPushRes", 0, false},
    {"485Configure", 0, false},
    {"sceneSinglepush", 0, false},
    {"switchBindPush", 2, false},
    {"CheckSceneExe", 0, false},
    {"updownFlag", 0, false},
    {"getLoginInfo", 0, false},
    {"subDev", 0, false},
    {"statusCheckRes", 0, false},
    {"bind", 2, true},
    {"subBDev", 2, true},
    {"QnetDev", 2, true},
    {"bleCheck", 2, true},
    {"homeBind", 2, true},
};
// The installed send rows, in installed order; SetUp also swaps each of these to send_recorder.
const char *const kSendNames[] = {"scan",       "binCmd",    "jsonStatus",        "syncDev",
                                  "miniAppRes", "binStatus", "upDevList",         "jsonStatus_mqtt",
                                  "mulcastTst", "syncDone",  "sceneSingleSetRes", "soLoadState",
                                  "bleinfo"};

// Each test runs with every receive and send row answering through the recorders, and every write
// captured in `written` instead of going to a socket.
class RequestTest : public IntakeFixture {
  protected:
    // The replacements must all happen before install(). replace() returns false for a name the
    // tables do not hold, and the assertion names that row.
    void SetUp() override {
        IntakeFixture::SetUp();
        g_calls.clear();
        g_answer = false;
        g_kept.reset();
        for (const Row &r : kRows)
            ASSERT_TRUE(dispatch.replace(r.name, recorder)) << r.name;
        for (const char *n : kSendNames)
            ASSERT_TRUE(dispatch.replace_send(n, send_recorder)) << n;
        ASSERT_EQ(0, dispatch.install());
        // Every write the task makes lands in `written` and reports success, so a test can inspect
        // the envelope, its destination and its target record.
        request_wiring::writers_set(
            [this](const std::string &data, const dev_socket_t &to, const orvi_subdev_ptr &d) {
                // A write with no target record is recorded with an empty MAC.
                written.push_back({data, to, d ? std::string(d->mac) : ""});
                return 0;
            });
        // The task is set up after the tables are installed, so process() runs against the
        // recorders.
        request_task_init(&task);
    }
    // Drops the kept record before the fixture's own teardown runs.
    void TearDown() override {
        g_kept.reset();
        IntakeFixture::TearDown();
    }
    // Makes both recorders set a response and return 0, instead of returning -1.
    void answer(const std::string &text, aes_key_t key) {
        g_answer = true;
        g_answer_text = text;
        g_answer_key = key;
    }
    // Hands the task its own copy of the request and returns the task's result. Tests treat 0 as
    // "answered and written" and -1 as refused, unanswered or unwritten.
    int process(request_type_t r) { return request_task_process(&task, &r); }

    // The handlers' tables with every row answering through the recorders.
    request_wiring::dispatch dispatch;
    // Initialised in SetUp; the tests drive it one request at a time through process().
    request_task_t task;
    // Filled by the writer installed in SetUp, one entry per write.
    std::vector<Written> written;
};

// ---- Tables and dispatch ---------------------------------------------------

TEST_F(RequestTest, TablesHoldEveryRowInOrderWithItsFlags) {
    // Reinstalls the start-up tables, so the rows checked below carry real handlers rather than
    // the recorders.
    orvi_request_path_wire();  // the tables start-up installs, not the recorders'
    size_t n = 0;
    // The count returned excludes the closing row, which is why rows[n] is still readable.
    const request_handle_row_t *rows = request_handle_rows(&n);
    ASSERT_EQ(sizeof kRows / sizeof kRows[0], n);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_STREQ(kRows[i].name, rows[i].name);
        EXPECT_EQ(kRows[i].flag, rows[i].flag) << rows[i].name;
        EXPECT_EQ(kRows[i].local_plain, rows[i].plain_only_local) << rows[i].name;
        EXPECT_NE(nullptr, rows[i].handle) << rows[i].name;
    }
    EXPECT_EQ(nullptr, rows[n].name);  // the closing empty row
    const request_send_row_t *send = request_send_rows(&n);
    ASSERT_EQ(sizeof kSendNames / sizeof kSendNames[0], n);
    for (size_t i = 0; i < n; ++i)
        EXPECT_STREQ(kSendNames[i], send[i].name);
    EXPECT_EQ(nullptr, send[n].name);
}

// Every type under every family and every receiving channel: dispatched
// exactly when the family is allowed by the row's flag and, for the plain
// identity/firmware types, the channel is BLE or the event bus.
TEST_F(RequestTest, FlagMatrixOverFamiliesAndChannels) {
    // SOCKET_CONNECT_TYPE_NONE is included so a request with no channel is checked too; it is not
    // counted as local.
    const connect_type_t channels[] = {SOCKET_CONNECT_TYPE_UDP,  SOCKET_CONNECT_TYPE_TCP,
                                       SOCKET_CONNECT_TYPE_MQTT, SOCKET_CONNECT_TYPE_BLE,
                                       SOCKET_CONNECT_TYPE_UDS,  SOCKET_CONNECT_TYPE_NONE};
    // One empty record is shared by all requests; the matrix checks only whether dispatch
    // happened.
    auto dev = std::make_shared<orvi_subdev_list_t>();
    for (const Row &row : kRows) {
        for (int fam = 0; fam <= 2; ++fam) {
            for (connect_type_t ch : channels) {
                request_data_t work;
                work.data_type = DATA_TYPE_NEED_PARSE;
                work.conn = ch;
                work.req_data = std::string("{\"t\":\"") + row.name + "\"}";
                g_calls.clear();
                // Families 0, 1 and 2 are passed as their numeric key family values.
                int rc = request_handle(&work, static_cast<aes_key_t>(fam), dev);
                const bool local = ch == SOCKET_CONNECT_TYPE_BLE || ch == SOCKET_CONNECT_TYPE_UDS;
                // For example, "upgrade" (flag 2, local only) with family 2 is refused over UDP
                // but dispatched over BLE, and with family 0 it is dispatched anywhere. "hb" (flag
                // 1) with family 2 is refused on every channel.
                const bool expect = fam <= row.flag && !(fam == 2 && row.local_plain && !local);
                EXPECT_EQ(expect ? 1u : 0u, g_calls.size())
                    << row.name << " family " << fam << " channel " << ch;
                // The return code cannot tell a refusal from an unanswered call, so the test uses
                // only the call count.
                EXPECT_EQ(-1, rc);  // the recorder answers nothing; a refusal is -1 too
            }
        }
    }
}

// A row name matches whatever case the packet uses, and the handler still sees the text as sent.
TEST_F(RequestTest, DispatchIgnoresCaseAndRefusesWhatNoRowTakes) {
    auto dev = std::make_shared<orvi_subdev_list_t>();
    // Sets an answer so that the accepted request returns 0, which tells it apart from the
    // refusals below.
    answer("{\"t\":\"x\"}", AES_KEY_TYPE_DEFAULT);
    request_data_t work;
    work.req_data = "{\"t\":\"HB\"}";
    EXPECT_EQ(0, request_handle(&work, AES_KEY_TYPE_DEFAULT, dev));
    ASSERT_EQ(1u, g_calls.size());
    EXPECT_EQ("HB", g_calls[0].t);

    struct {
        const char *text;
        data_type_t type;
    } refused[] = {
        {"{\"t\":\"nosuch\"}", DATA_TYPE_NEED_PARSE},
        {"not json", DATA_TYPE_NEED_PARSE},
        {"{\"x\":1}", DATA_TYPE_NEED_PARSE},
        {"{\"t\":5}", DATA_TYPE_NEED_PARSE},
        {"nosuch", DATA_TYPE_ONLY_SEND},
    };
    g_calls.clear();
    // Each refusal returns -1: an unknown name, text that does not parse, no "t", a "t" that is
    // not a string, and an unknown send name. None of them reaches a recorder.
    for (const auto &c : refused) {
        request_data_t w;
        w.req_data = c.text;
        w.data_type = c.type;
        EXPECT_EQ(-1, request_handle(&w, AES_KEY_TYPE_RANDOM, dev)) << c.text;
    }
    EXPECT_TRUE(g_calls.empty());
    // A null request gives -2, apart from -1 for a request that is refused.
    EXPECT_EQ(-2, request_handle(nullptr, AES_KEY_TYPE_RANDOM, dev));

    // Send table: the whole text is the name, any case; a null record is
    // replaced by an empty one.
    request_data_t send;
    send.data_type = DATA_TYPE_ONLY_SEND;
    send.req_data = "SyncDone";
    // A send request is accepted without a record.
    EXPECT_EQ(0, request_handle(&send, AES_KEY_TYPE_NONE, nullptr));
    ASSERT_EQ(1u, g_calls.size());
    EXPECT_EQ("SyncDone", g_calls[0].t);
}

// Before start-up hands the tables in, nothing is dispatched and the request
// task does not start.
TEST_F(RequestTest, WithoutADispatchNothingRunsAndNothingStarts) {
    // Clearing the dispatch is accepted (0) and leaves the intake without tables.
    ASSERT_EQ(0, request_dispatch_set(nullptr));
    request_data_t work;
    work.req_data = "{\"t\":\"hb\"}";
    EXPECT_EQ(-1, request_handle(&work, AES_KEY_TYPE_DEFAULT, nullptr));
    work.data_type = DATA_TYPE_ONLY_SEND;
    work.req_data = "scan";
    EXPECT_EQ(-1, request_handle(&work, AES_KEY_TYPE_NONE, nullptr));
    // device_handle_create fails while no tables are installed, so the request task cannot be
    // started.
    EXPECT_EQ(-1, device_handle_create());
    // n starts at 1 so the check proves the lookup writes 0, rather than the count just staying at
    // its start value.
    size_t n = 1;
    EXPECT_EQ(nullptr, request_handle_rows(&n));
    EXPECT_EQ(0u, n);
}

// A table the intake could not walk safely is refused whole, and the tables
// in place stay.
TEST_F(RequestTest, TablesItCannotWalkAreRefusedAndTheInstalledOnesStay) {
    // A send table holding only its closing row.
    static const request_send_row_t no_sends[] = {{nullptr, nullptr}};
    // A named row with no handler, which makes the whole table unusable.
    static const request_handle_row_t no_handler[] = {{"hb", 1, false, nullptr},
                                                      {nullptr, 0, false, nullptr}};
    // `rows` named rows and the closing one; static, as an installed table
    // must outlive its installation.
    auto table = [](size_t rows) {
        // Every row is a usable "hb" row; the names repeat and the table is still accepted, so
        // only the row count decides between longest and too_long.
        std::vector<request_handle_row_t> t(rows, {"hb", 1, false, recorder});
        t.push_back({nullptr, 0, false, nullptr});
        return t;
    };
    // Exactly ORVI_REQUEST_ROWS_MAX named rows: the largest table accepted.
    static const std::vector<request_handle_row_t> longest = table(ORVI_REQUEST_ROWS_MAX);
    static const std::vector<request_handle_row_t> too_long = table(ORVI_REQUEST_ROWS_MAX + 1);
    size_t before = 0;
    // Remembered so each refusal below can be shown to leave both the pointer and the count
    // unchanged.
    const request_handle_row_t *installed = request_handle_rows(&before);
    // Three tables are refused: one with a null handler, one a row too long, and a null table
    // pointer.
    for (const request_handle_row_t *bad :
         {no_handler, too_long.data(), static_cast<const request_handle_row_t *>(nullptr)}) {
        const request_dispatch_t d = {bad, no_sends, nullptr, nullptr, nullptr};
        EXPECT_EQ(-1, request_dispatch_set(&d));
        size_t n = 0;
        EXPECT_EQ(installed, request_handle_rows(&n));
        EXPECT_EQ(before, n);
    }
    const request_dispatch_t full = {longest.data(), no_sends, nullptr, nullptr, nullptr};
    // The limit itself is accepted, so the bound is inclusive.
    ASSERT_EQ(0, request_dispatch_set(&full));
    size_t n = 0;
    request_handle_rows(&n);
    EXPECT_EQ(static_cast<size_t>(ORVI_REQUEST_ROWS_MAX), n);
    // Puts the handlers' own dispatch back instead of leaving the test table installed.
    ASSERT_EQ(0, request_dispatch_set(orvi_handlers_dispatch()));
}

// A fresh request starts at ORVI_REQUEST_BUF_SIZE. A need below that leaves it as it is, while a
// need equal to the size adds 1024, so the size counts as full at that point. Growing keeps the
// existing response text.
TEST_F(RequestTest, BufferExpandGrowsOnlyWhenNeeded) {
    request_data_t work;
    work.rsp_data = "kept";
    EXPECT_EQ(0, request_buffer_expand(&work, 100));
    EXPECT_EQ(static_cast<size_t>(ORVI_REQUEST_BUF_SIZE), work.rsp_bufSize);
    EXPECT_EQ(0, request_buffer_expand(&work, ORVI_REQUEST_BUF_SIZE));
    EXPECT_EQ(static_cast<size_t>(ORVI_REQUEST_BUF_SIZE + 1024), work.rsp_bufSize);
    EXPECT_EQ("kept", work.rsp_data);
    // A null request gives -2.
    EXPECT_EQ(-2, request_buffer_expand(nullptr, 1));

    // A long answer grows the buffer first.
    request_data_t w2;
    // 30000 bytes is more than the start size. The buffer becomes 30000 + 1024 = 31024 and
    // rsp_size is the text length.
    std::string big(30000, 'a');
    orvi_request_set_response_text(&w2, big, AES_KEY_TYPE_NONE);
    EXPECT_EQ(big.size(), w2.rsp_size);
    EXPECT_EQ(big.size() + 1024, w2.rsp_bufSize);
}

// ---- The queue -------------------------------------------------------------

TEST_F(RequestTest, QueueCarriesACopyAndOnlyTheCarriedFields) {
    // The queue copies the request's data, type, socket and context; cid and msgId are never
    // carried.
    auto dev = add_dev("aabbccddeeff");
    request_type_t r = received("{\"t\":\"hb\"}", sock(SOCKET_CONNECT_TYPE_TCP, 9, 5000));
    r.ctx.dev = dev;
    r.ctx.has_text = true;
    r.ctx.text = "target";
    // Stands for identifiers a sender might try to plant. They are dropped at the queue, and the
    // task fills them from the envelope later.
    std::strcpy(r.cid, "forged");
    r.msgId = 55;
    ASSERT_EQ(0, orvi_request_queue_send(&r));
    // Changing the original after sending does not change what was queued, so the queue holds its
    // own copy.
    r.data = "changed after send";

    request_type_t got;
    ASSERT_EQ(0, orvi_request_queue_try_recv(&got));
    EXPECT_EQ("{\"t\":\"hb\"}", got.data);
    EXPECT_EQ(DATA_TYPE_NEED_PARSE, got.data_type);
    EXPECT_EQ(9, got.sockinfo.fd);
    EXPECT_EQ(SOCKET_CONNECT_TYPE_TCP, got.sockinfo.type);
    EXPECT_EQ(dev, got.ctx.dev);
    EXPECT_EQ("target", got.ctx.text);
    EXPECT_STREQ("", got.cid);  // filled by the task from the envelope, never carried
    EXPECT_EQ(0u, got.msgId);
    // Receiving from an empty queue returns -1 and does not wait.
    EXPECT_EQ(-1, orvi_request_queue_try_recv(&got));  // empty

    // orvi_send_packet queues a send-only request by name, with no file descriptor (-1) and the
    // given channel and record.
    ASSERT_EQ(0, orvi_send_packet("scan", SOCKET_CONNECT_TYPE_BROADCAST, dev));
    std::vector<request_type_t> q = drain_requests();
    ASSERT_EQ(1u, q.size());
    EXPECT_EQ(DATA_TYPE_ONLY_SEND, q[0].data_type);
    EXPECT_EQ("scan", q[0].data);
    EXPECT_EQ(-1, q[0].sockinfo.fd);
    EXPECT_EQ(SOCKET_CONNECT_TYPE_BROADCAST, q[0].sockinfo.type);
    EXPECT_EQ(dev, q[0].ctx.dev);

    // Once the queue is gone, sending through it fails with -1.
    orvi_request_queue_delete_for_test();
    EXPECT_EQ(-1, orvi_send_packet("scan", SOCKET_CONNECT_TYPE_BROADCAST, dev));
}

// The request buffer is 20,480 bytes with its terminator: a longer text is
// refused by the queue and dropped by the task without reaching a handler.
TEST_F(RequestTest, OversizeRequestIsRefusedAndDropped) {
    // text(total) gives valid JSON of exactly total characters. The pad is 20 characters and the
    // closing quote and brace are 2, so text(100) is 20 + 78 'a' + 2.
    const std::string pad = "{\"t\":\"connect\",\"x\":\"";
    auto text = [&](size_t total) { return pad + std::string(total - pad.size() - 2, 'a') + "\"}"; };
    request_type_t fits = received(text(ORVI_REQUEST_MAX_LEN), sock(SOCKET_CONNECT_TYPE_UDS));
    request_type_t over = received(text(ORVI_REQUEST_MAX_LEN + 1), sock(SOCKET_CONNECT_TYPE_UDS));
    // Only the request at the limit is queued, and drain_requests shows that only one entry got
    // in.
    EXPECT_EQ(0, orvi_request_queue_send(&fits));
    EXPECT_EQ(-1, orvi_request_queue_send(&over));
    EXPECT_EQ(1u, drain_requests().size());

    // Handing the task the oversize request directly is refused with -1 before any handler runs.
    EXPECT_EQ(-1, process(over));
    EXPECT_TRUE(g_calls.empty());
    // The request at the limit runs its handler; "connect" in plain form is accepted over UDS.
    process(fits);
    EXPECT_EQ(1u, g_calls.size());
}

// ---- Target lookup ---------------------------------------------------------

// The context a cloud or bus request carries: the topic's device text.
request_ctx_t ctx_text(const std::string &t) {
    // No record is set; the task resolves the text to a record when it processes the request.
    request_ctx_t c;
    c.has_text = true;
    c.text = t;
    return c;
}

// Which record a received packet is handled against, by channel.
TEST_F(RequestTest, TargetLookupByChannel) {
    // Each case gives the channel and envelope, then whether a handler runs and which record it
    // sees: MAC, device type and key.
    const std::string dev_mac = "a1b2c3d4e5f6";
    add_dev(dev_mac, DEV_TYPE_UDP, kDevKey);
    const std::string stranger = "0f0e0d0c0b0a";
    struct Case {
        const char *what;
        request_type_t req;
        bool dispatched;
        std::string mac;  // target record's MAC
        int type;
        std::string key;  // target record's key
    };
    // "hb" (flag 1) and "ret" (flag 0) are chosen so that key family, not the row, decides most
    // cases.
    const std::string hb = "{\"t\":\"hb\"}";
    const std::string ret = "{\"t\":\"ret\"}";
    // For MQTT, the context text names the target: a subdevice's own record, a host record keyed
    // with the home key for either host MAC, an empty record with the home key when nothing is
    // named, and a refusal for an unknown MAC. On the LAN, the default key from an unknown MAC
    // gets a keyless record carrying that MAC, while a private key must open with the registered
    // record's key. Packets naming this host as sender, or another host as target, are refused.
    std::vector<Case> cases = {
        {"mqtt to a subdevice",
         received(seal(ret, kHomeKey, AES_KEY_TYPE_RANDOM, "cloud"), sock(SOCKET_CONNECT_TYPE_MQTT),
                  ctx_text(dev_mac)),
         true, dev_mac, DEV_TYPE_UDP, kDevKey},
        {"mqtt to the home host",
         received(seal(ret, kHomeKey, AES_KEY_TYPE_RANDOM, "cloud"), sock(SOCKET_CONNECT_TYPE_MQTT),
                  ctx_text(kHomeMac)),
         true, kHomeMac, DEV_TYPE_HOST, kHomeKey},
        {"mqtt to the host id",
         received(seal(ret, kHomeKey, AES_KEY_TYPE_RANDOM, "cloud"), sock(SOCKET_CONNECT_TYPE_MQTT),
                  ctx_text(kHostMac)),
         true, kHostMac, DEV_TYPE_HOST, kHomeKey},
        {"mqtt without target",
         received(seal(ret, kHomeKey, AES_KEY_TYPE_RANDOM, "cloud"), sock(SOCKET_CONNECT_TYPE_MQTT)), true,
         "", DEV_TYPE_NONE, kHomeKey},
        {"mqtt to an unregistered device",
         received(seal(hb, ORVI_DEFAULT_KEY, AES_KEY_TYPE_DEFAULT, "cloud"), sock(SOCKET_CONNECT_TYPE_MQTT),
                  ctx_text(stranger)),
         false, "", 0, ""},
        {"ble",
         received(seal(ret, kRandomKey, AES_KEY_TYPE_RANDOM, "", "", 0, SOCKET_CONNECT_TYPE_BLE),
                  sock(SOCKET_CONNECT_TYPE_BLE)),
         true, kHostMac, DEV_TYPE_HOST, kRandomKey},
        {"udp registered, private key",
         received(seal(ret, kDevKey, AES_KEY_TYPE_RANDOM, dev_mac), sock(SOCKET_CONNECT_TYPE_UDP)), true,
         dev_mac, DEV_TYPE_UDP, kDevKey},
        {"tcp registered, default key",
         received(seal(hb, ORVI_DEFAULT_KEY, AES_KEY_TYPE_DEFAULT, dev_mac),
                  sock(SOCKET_CONNECT_TYPE_TCP, 12)),
         true, dev_mac, DEV_TYPE_UDP, kDevKey},
        {"udp unregistered, default key",
         received(seal(hb, ORVI_DEFAULT_KEY, AES_KEY_TYPE_DEFAULT, stranger), sock(SOCKET_CONNECT_TYPE_UDP)),
         true, stranger, DEV_TYPE_NONE, ""},
        {"tcp unregistered, private key",
         received(seal(ret, kDevKey, AES_KEY_TYPE_RANDOM, stranger), sock(SOCKET_CONNECT_TYPE_TCP, 12)),
         false, "", 0, ""},
        {"udp registered, wrong private key",
         received(seal(ret, kHomeKey, AES_KEY_TYPE_RANDOM, dev_mac), sock(SOCKET_CONNECT_TYPE_UDP)), false,
         "", 0, ""},
        {"echo of the host's own packet",
         received(seal(hb, ORVI_DEFAULT_KEY, AES_KEY_TYPE_DEFAULT, kHomeMac), sock(SOCKET_CONNECT_TYPE_UDP)),
         false, "", 0, ""},
        {"for another host",
         received(seal(hb, ORVI_DEFAULT_KEY, AES_KEY_TYPE_DEFAULT, dev_mac, "OTHERHOST0000001"),
                  sock(SOCKET_CONNECT_TYPE_UDP)),
         false, "", 0, ""},
        {"plain over udp", received(R"({"t":"connect"})", sock(SOCKET_CONNECT_TYPE_UDP)), true, "",
         DEV_TYPE_NONE, ""},
        {"plain hb is refused", received(hb, sock(SOCKET_CONNECT_TYPE_UDP)), false, "", 0, ""},
    };
    // The cases run in order on one task. None of them changes the registry, so their order does
    // not matter.
    for (Case &c : cases) {
        g_calls.clear();
        // The request is moved because each case is used once.
        process(std::move(c.req));
        ASSERT_EQ(c.dispatched ? 1u : 0u, g_calls.size()) << c.what;
        if (!c.dispatched) continue;
        EXPECT_EQ(c.mac, g_calls[0].mac) << c.what;
        EXPECT_EQ(c.type, g_calls[0].dev_type) << c.what;
        EXPECT_EQ(c.key, g_calls[0].key) << c.what;
    }
}

// Over the event bus, a plain packet whose context carries a record is handled against that
// record.
TEST_F(RequestTest, PlainPacketFromTheEventBusRunsAgainstItsRecord) {
    auto dev = add_dev("a1b2c3d4e5f6", DEV_TYPE_CAN);
    request_ctx_t ctx;
    ctx.dev = dev;
    process(received(R"({"t":"jsonCmd"})", sock(SOCKET_CONNECT_TYPE_UDS), ctx));
    ASSERT_EQ(1u, g_calls.size());
    EXPECT_EQ("a1b2c3d4e5f6", g_calls[0].mac);
    // The plain request must not move the record's socket.
    EXPECT_EQ(SOCKET_CONNECT_TYPE_NONE, orvi_subdev_snapshot(dev).dev_socket.type);
}

// The MAC in the context is looked up when the task processes the request, not when it is built. A
// replacement registered in between is the one used.
TEST_F(RequestTest, PlainPacketNamingItsDeviceByMacRunsAgainstTheRecordRegisteredNow) {
    add_dev("a1b2c3d4e5f6", DEV_TYPE_CAN, "oldkey0123456789");
    request_ctx_t ctx;
    ctx.has_text = true;
    ctx.text = "a1b2c3d4e5f6";
    request_type_t r = received(R"({"t":"jsonCmd"})", sock(SOCKET_CONNECT_TYPE_NONE), ctx);
    // While the request waits, a later event replaces the device.
    ASSERT_EQ(0, product_delete_subdev_form_host("a1b2c3d4e5f6"));
    add_dev("a1b2c3d4e5f6", DEV_TYPE_CAN, "newkey0123456789");
    process(r);
    ASSERT_EQ(1u, g_calls.size());
    EXPECT_EQ("newkey0123456789", g_calls[0].key);
    // A device gone by then leaves the request without a record of its own.
    g_calls.clear();
    ASSERT_EQ(0, product_delete_subdev_form_host("a1b2c3d4e5f6"));
    // With no record under the MAC, the handler still runs, on a record with an empty MAC.
    process(received(R"({"t":"jsonCmd"})", sock(SOCKET_CONNECT_TYPE_NONE), ctx));
    ASSERT_EQ(1u, g_calls.size());
    EXPECT_EQ("", g_calls[0].mac);
}

// ---- Socket and message id of a record -----------------------------------

TEST_F(RequestTest, OnlyTheRecordsOwnKeyMovesItsSocketAndMessageId) {
    // Only a packet opened with the record's own key may update its socket and message id;
    // anything else leaves both as they were.
    const std::string mac = "a1b2c3d4e5f6";
    auto dev = add_dev(mac, DEV_TYPE_UDP, kDevKey);
    // Changes the record under its lock, as any writer of a shared record must.
    orvi_subdev_locked(dev, [](orvi_subdev_list_t &d) {
        d.dev_socket = sock(SOCKET_CONNECT_TYPE_UDP, 3, 1111);
        d.msgId = 1;
    });
    // The port is compared in network byte order, the way the socket address stores it.
    auto stays = [&](const char *what) {
        orvi_subdev_fields_t f = orvi_subdev_snapshot(dev);
        EXPECT_EQ(3, f.dev_socket.fd) << what;
        EXPECT_EQ(htons(1111), f.dev_socket.ip_addr.sin_port) << what;
        EXPECT_EQ(1u, f.msgId) << what;
    };
    // Anybody knows the default key: a packet that names the device is
    // handled, but the device's traffic stays where it was.
    process(received(seal("{\"t\":\"hb\"}", ORVI_DEFAULT_KEY, AES_KEY_TYPE_DEFAULT, mac, kHomeMac, 66),
                     sock(SOCKET_CONNECT_TYPE_TCP, 44, 6666)));
    // The default-key packet is dispatched, which shows that its effect on the record is the only
    // thing held back.
    EXPECT_EQ(1u, g_calls.size());
    stays("default key");
    // A private-key envelope that does not open with the device's key.
    process(received(seal("{\"t\":\"ret\"}", kHomeKey, AES_KEY_TYPE_RANDOM, mac, kHomeMac, 67),
                     sock(SOCKET_CONNECT_TYPE_TCP, 45, 6667)));
    // The home key does not open this device's envelope, so the request is refused and the record
    // is not touched.
    stays("wrong key");
    // A broken envelope.
    process(received(
        "{\"t\":\"pack\",\"i\":0,\"cid\":\"" + mac + "\",\"tcid\":\"\",\"msgId\":68,\"pack\":\"!!!!\"}",
        sock(SOCKET_CONNECT_TYPE_TCP, 46, 6668)));
    // The pack member is not valid ciphertext, so the envelope does not open and the record stays
    // as it was.
    stays("undecryptable");

    // The device itself, with its own key, may move.
    process(received(seal("{\"t\":\"ret\"}", kDevKey, AES_KEY_TYPE_RANDOM, mac, kHomeMac, 69),
                     sock(SOCKET_CONNECT_TYPE_TCP, 47, 6669)));
    // After the own-key packet, the record follows the new channel, descriptor and message id.
    orvi_subdev_fields_t f = orvi_subdev_snapshot(dev);
    EXPECT_EQ(47, f.dev_socket.fd);
    EXPECT_EQ(SOCKET_CONNECT_TYPE_TCP, f.dev_socket.type);
    EXPECT_EQ(69u, f.msgId);
}

// A record without any socket (taken back from the stored device
// information after a restart) takes the socket of the first LAN packet
// from its device, whatever key opened it; a socket it has already is
// moved only by its own key.
TEST_F(RequestTest, ARecordWithoutSocketTakesTheFirstPacketsSocket) {
    // A record with no socket takes the first LAN socket opened by the default key or its own key,
    // together with that packet's message id. A record that already has a socket moves only on its
    // own key. An envelope that does not open, or that opens to text that is not JSON, changes
    // nothing.
    const std::string mac = "a1b2c3d4e5f6";
    const dev_socket_t none = sock(SOCKET_CONNECT_TYPE_NONE);
    const dev_socket_t old_udp = sock(SOCKET_CONNECT_TYPE_UDP, 3, 1111);
    const dev_socket_t new_udp = sock(SOCKET_CONNECT_TYPE_UDP, 5, 5555);
    const dev_socket_t new_tcp = sock(SOCKET_CONNECT_TYPE_TCP, 47, 4747);
    const std::string hb = "{\"t\":\"hb\"}";
    struct Case {
        const char *what;
        dev_socket_t before;
        std::string packet;
        dev_socket_t from;
        dev_socket_t after;
        uint32_t msgId;  // the record's message id afterwards
    };
    // msgId 1 afterwards means the message id set before the packet was kept.
    const Case cases[] = {
        {"no socket, default key: adopted", none,
         seal(hb, ORVI_DEFAULT_KEY, AES_KEY_TYPE_DEFAULT, mac, kHomeMac, 21), new_udp, new_udp, 21},
        {"no socket, default key over tcp: adopted", none,
         seal(hb, ORVI_DEFAULT_KEY, AES_KEY_TYPE_DEFAULT, mac, kHomeMac, 22), new_tcp, new_tcp, 22},
        {"no socket, own key: adopted", none, seal(hb, kDevKey, AES_KEY_TYPE_RANDOM, mac, kHomeMac, 23),
         new_udp, new_udp, 23},
        {"socket, default key: kept", old_udp,
         seal(hb, ORVI_DEFAULT_KEY, AES_KEY_TYPE_DEFAULT, mac, kHomeMac, 24), new_udp, old_udp, 1},
        {"socket, own key: moved", old_udp, seal(hb, kDevKey, AES_KEY_TYPE_RANDOM, mac, kHomeMac, 25),
         new_tcp, new_tcp, 25},
        {"no socket, a key that does not open it: none", none, seal(hb, kHomeKey, AES_KEY_TYPE_RANDOM, mac),
         new_udp, none, 1},
        {"no socket, default key opening no JSON: none", none,
         seal("not json", ORVI_DEFAULT_KEY, AES_KEY_TYPE_DEFAULT, mac), new_udp, none, 1},
    };
    for (const Case &c : cases) {
        // Each case starts from a freshly added record with the case's socket and a message id of
        // 1; the result of the delete is not checked.
        product_delete_subdev_form_host(mac.c_str());
        auto dev = add_dev(mac, DEV_TYPE_UDP, kDevKey);
        orvi_subdev_locked(dev, [&](orvi_subdev_list_t &d) {
            d.dev_socket = c.before;
            d.msgId = 1;
        });
        process(received(c.packet, c.from));
        const orvi_subdev_fields_t f = orvi_subdev_snapshot(dev);
        // Type, descriptor and port together tell the old socket, the new socket and no socket
        // apart.
        EXPECT_EQ(c.after.type, f.dev_socket.type) << c.what;
        EXPECT_EQ(c.after.fd, f.dev_socket.fd) << c.what;
        EXPECT_EQ(c.after.ip_addr.sin_port, f.dev_socket.ip_addr.sin_port) << c.what;
        EXPECT_EQ(c.msgId, f.msgId) << c.what;
    }
}

// The transport a packet came from hears how it opened, through the queue:
// a link that proved a key the host knows is a known peer's.
TEST_F(RequestTest, TheTransportHearsHowEachPacketOpened) {
    // The callback fires once for the own key: the device's key, or the home key from "miniApp".
    // It fires once for the default key, whoever sent it. It never fires for a plain packet, a key
    // that does not open the envelope, a key that opens to text that is not JSON, or ciphertext
    // that does not decrypt.
    const std::string mac = "a1b2c3d4e5f6";
    add_dev(mac, DEV_TYPE_WIFI, kDevKey);
    // 0 means "expect no call" here.
    const int kNever = 0;
    struct Case {
        const char *what;
        std::string packet;
        int heard;
    } cases[] = {
        {"the device's own key", seal("{\"t\":\"ret\"}", kDevKey, AES_KEY_TYPE_RANDOM, mac), ORVI_OPENED_OWN_KEY},
        {"the mini-app with the home key", seal("{\"t\":\"ret\"}", kHomeKey, AES_KEY_TYPE_RANDOM, "miniApp"),
         ORVI_OPENED_OWN_KEY},
        {"the default key from the device", seal("{\"t\":\"hb\"}", ORVI_DEFAULT_KEY, AES_KEY_TYPE_DEFAULT, mac),
         ORVI_OPENED_DEFAULT_KEY},
        {"the default key from a stranger", seal("{\"t\":\"hb\"}", ORVI_DEFAULT_KEY, AES_KEY_TYPE_DEFAULT, "0a0b0c0d0e0f"),
         ORVI_OPENED_DEFAULT_KEY},
        {"a plain packet", "{\"t\":\"dat\",\"mac\":\"" + mac + "\"}", kNever},
        {"another key than the device's", seal("{\"t\":\"ret\"}", kHomeKey, AES_KEY_TYPE_RANDOM, mac), kNever},
        {"the device's key around bytes that are not JSON", seal("not json at all", kDevKey, AES_KEY_TYPE_RANDOM, mac),
         kNever},
        {"an envelope nothing opens",
         "{\"t\":\"pack\",\"i\":1,\"cid\":\"" + mac + "\",\"tcid\":\"\",\"msgId\":1,\"pack\":\"!!!!\"}", kNever},
    };
    for (const Case &c : cases) {
        std::vector<int> heard;
        request_type_t r = received(c.packet, sock(SOCKET_CONNECT_TYPE_TCP, 9, 5000));
        // The callback is set before queueing, so the check also proves the queue carries it to
        // the task.
        r.opened = [&heard](orvi_opened_t how) { heard.push_back(how); };
        ASSERT_EQ(0, orvi_request_queue_send(&r));
        request_type_t got;
        ASSERT_EQ(0, orvi_request_queue_try_recv(&got));
        process(std::move(got));
        // At most one call per packet, and it comes from the task's processing.
        EXPECT_EQ(c.heard == kNever ? std::vector<int>{} : std::vector<int>{c.heard}, heard) << c.what;
    }
}

// Identifiers of one request never leak into the next one's answer, and a
// record a handler kept is not reused as the next request's scratch record.
TEST_F(RequestTest, EachRequestStartsClean) {
    // The first request comes from an unregistered MAC with message id 99 and is answered, so the
    // handler keeps its keyless record.
    answer("{\"t\":\"ok\"}", AES_KEY_TYPE_DEFAULT);
    process(
        received(seal("{\"t\":\"hb\"}", ORVI_DEFAULT_KEY, AES_KEY_TYPE_DEFAULT, "0f0e0d0c0b0a", kHomeMac, 99),
                 sock(SOCKET_CONNECT_TYPE_UDP)));
    orvi_subdev_ptr first = g_kept;
    ASSERT_TRUE(first);
    // A plain request with no sender follows. Its answer must not carry the first request's tcid
    // or message id, and it must get a new record.
    process(received(R"({"t":"connect"})", sock(SOCKET_CONNECT_TYPE_UDP)));
    ASSERT_EQ(2u, written.size());
    EXPECT_EQ("0f0e0d0c0b0a", member_str(written[0].data, "tcid"));
    EXPECT_EQ("99", member_str(written[0].data, "msgId"));
    EXPECT_EQ("", member_str(written[1].data, "tcid"));
    EXPECT_EQ("0", member_str(written[1].data, "msgId"));
    // The first record keeps its own MAC after the second request, so the task did not overwrite
    // it in place.
    EXPECT_NE(first, g_kept);
    EXPECT_STREQ("0f0e0d0c0b0a", first->mac);
}

// ---- The response ----------------------------------------------------------

TEST_F(RequestTest, ResponseEnvelopeMembersAndKeyByChannel) {
    // The member order, the "i" value, the key that opens "pack", tcid and topic all depend on the
    // channel and the target.
    const std::string mac = "a1b2c3d4e5f6";
    auto dev = add_dev(mac, DEV_TYPE_UDP, kDevKey);
    auto gw = add_dev("c0ffee000001", DEV_TYPE_PWRGATEWAY, kDevKey);
    const std::string inner = R"({"t":"ret","r":200})";
    struct Case {
        const char *what;
        request_type_t req;
        aes_key_t rsp_key;
        std::vector<std::string> order;
        std::string key;  // opens the answer
        std::string tcid;
        std::string topic;
    };
    // The member order of a LAN or cloud envelope; a UDP device's answer adds "enNet" at the end.
    const std::vector<std::string> lan = {"t", "i", "cid", "tcid", "msgId", "pack"};
    // A cloud answer has tcid "cloud" and goes to response/<home>, plus /<target> for a subdevice.
    // A power gateway's answer opens with the random key, not its record's key. A plain "connect"
    // over MQTT is answered with the default key on connect/<home> with tcid "0". BLE uses "pIn"
    // and "uid" in place of the LAN identifiers.
    std::vector<Case> cases = {
        {"udp to a udp device",
         received(seal("{\"t\":\"ret\"}", kDevKey, AES_KEY_TYPE_RANDOM, mac, kHomeMac, 5),
                  sock(SOCKET_CONNECT_TYPE_UDP)),
         AES_KEY_TYPE_RANDOM,
         {"t", "i", "cid", "tcid", "msgId", "pack", "enNet"},
         kDevKey,
         mac,
         ""},
        {"tcp, default key",
         received(seal("{\"t\":\"ret\"}", kDevKey, AES_KEY_TYPE_RANDOM, mac, kHomeMac, 5),
                  sock(SOCKET_CONNECT_TYPE_TCP, 8)),
         AES_KEY_TYPE_DEFAULT, lan, ORVI_DEFAULT_KEY, mac, ""},
        {"ble",
         received(
             seal("{\"t\":\"ret\"}", kRandomKey, AES_KEY_TYPE_RANDOM, "", "", 0, SOCKET_CONNECT_TYPE_BLE),
             sock(SOCKET_CONNECT_TYPE_BLE)),
         AES_KEY_TYPE_RANDOM,
         {"t", "i", "pIn", "uid", "pack"},
         kRandomKey,
         "",
         ""},
        {"cloud to the home host",
         received(seal("{\"t\":\"ret\"}", kHomeKey, AES_KEY_TYPE_RANDOM, "cloud", ""),
                  sock(SOCKET_CONNECT_TYPE_MQTT)),
         AES_KEY_TYPE_RANDOM, lan, kHomeKey, "cloud", std::string("response/") + kHomeMac},
        {"cloud to a subdevice",
         received(seal("{\"t\":\"ret\"}", kHomeKey, AES_KEY_TYPE_RANDOM, "cloud", ""),
                  sock(SOCKET_CONNECT_TYPE_MQTT), ctx_text(mac)),
         AES_KEY_TYPE_RANDOM, lan, kDevKey, "cloud", std::string("response/") + kHomeMac + "/" + mac},
        {"cloud to a power gateway",
         received(seal("{\"t\":\"ret\"}", kHomeKey, AES_KEY_TYPE_RANDOM, "cloud", ""),
                  sock(SOCKET_CONNECT_TYPE_MQTT), ctx_text("c0ffee000001")),
         AES_KEY_TYPE_RANDOM, lan, kRandomKey, "cloud",
         std::string("response/") + kHomeMac + "/c0ffee000001"},
        {"connect over mqtt",
         received(R"({"t":"connect","onlineSub":[],"offlineSub":[]})", sock(SOCKET_CONNECT_TYPE_MQTT)),
         AES_KEY_TYPE_DEFAULT, lan, ORVI_DEFAULT_KEY, "0", std::string("connect/") + kHomeMac},
    };
    (void)gw;
    for (Case &c : cases) {
        written.clear();
        answer(inner, c.rsp_key);
        // Requests are sealed with message id 5 except over BLE, but the id is checked only on LAN
        // channels.
        const uint32_t msgId = c.req.sockinfo.type == SOCKET_CONNECT_TYPE_BLE ? 0 : 5;
        const connect_type_t conn = c.req.sockinfo.type;
        // The type is read before the move because c.req is used up by process().
        ASSERT_EQ(0, process(std::move(c.req))) << c.what;
        ASSERT_EQ(1u, written.size()) << c.what;
        const std::string &env = written[0].data;
        EXPECT_EQ(c.order, members(env)) << c.what << ": " << env;
        // "i" carries the number of the key family the handler chose for its answer.
        EXPECT_EQ(std::to_string(c.rsp_key), member_str(env, "i")) << c.what;
        // The opened pack ends with a newline after the handler's text.
        EXPECT_EQ(inner + "\n", orvictl_open(env, c.key)) << c.what;
        EXPECT_EQ(c.topic, written[0].to.topic) << c.what;
        if (conn != SOCKET_CONNECT_TYPE_BLE) {
            EXPECT_EQ(kHomeMac, member_str(env, "cid")) << c.what;
            EXPECT_EQ(c.tcid, member_str(env, "tcid")) << c.what;
            if (conn != SOCKET_CONNECT_TYPE_MQTT) {
                EXPECT_EQ(std::to_string(msgId), member_str(env, "msgId"));
            }
        } else {
            EXPECT_EQ("1", member_str(env, "pIn"));
            EXPECT_EQ("0", member_str(env, "uid"));
        }
    }
}

// An answer with no key family is written as plain text to the request's socket, with the record
// it was handled against.
TEST_F(RequestTest, PlainAnswerNoAnswerAndFailedHandler) {
    const std::string mac = "a1b2c3d4e5f6";
    add_dev(mac, DEV_TYPE_UDP, kDevKey);
    auto req = [&] {
        return received(seal("{\"t\":\"ret\"}", kDevKey, AES_KEY_TYPE_RANDOM, mac),
                        sock(SOCKET_CONNECT_TYPE_UDP, 4));
    };
    answer(R"({"t":"ret","r":200})", AES_KEY_TYPE_NONE);
    EXPECT_EQ(0, process(req()));
    ASSERT_EQ(1u, written.size());
    EXPECT_EQ(R"({"t":"ret","r":200})", written[0].data);
    EXPECT_EQ(4, written[0].to.fd);
    EXPECT_EQ(mac, written[0].mac);

    // An empty answer with success is not written and gives -1, the same as a failed handler.
    answer("", AES_KEY_TYPE_RANDOM);  // success without an answer
    EXPECT_EQ(-1, process(req()));
    g_answer = false;  // handler fails
    EXPECT_EQ(-1, process(req()));
    // Neither of the last two requests wrote anything.
    EXPECT_EQ(1u, written.size());

    // A write that fails is only logged.
    request_wiring::writers_set(
        [](const std::string &, const dev_socket_t &, const orvi_subdev_ptr &) { return -1; });
    answer(R"({"t":"ret"})", AES_KEY_TYPE_DEFAULT);
    // With a failing writer the handler still answers, but the task returns -1.
    EXPECT_EQ(-1, process(req()));
}

// A tovra gang (14 characters) answers on its light's 12-character topic;
// jsonStatus_mqtt goes on the status topic with "tcid" "0".
TEST_F(RequestTest, CloudTopicsOfTovraGangsAndStatusUploads) {
    // A 14-character gang MAC: the response topic uses its first 12 characters, while the status
    // topic uses all 14.
    auto gang = add_dev("aabbccddeeff01", DEV_TYPE_TOVRA, kDevKey);
    answer(R"({"t":"ok"})", AES_KEY_TYPE_DEFAULT);
    request_ctx_t ctx;
    ctx.has_text = true;
    ctx.text = "aabbccddeeff01";
    process(received(seal("{\"t\":\"ret\"}", kHomeKey, AES_KEY_TYPE_RANDOM, "cloud", ""),
                     sock(SOCKET_CONNECT_TYPE_MQTT), ctx));
    ASSERT_EQ(1u, written.size());
    EXPECT_STREQ((std::string("response/") + kHomeMac + "/aabbccddeeff").c_str(), written[0].to.topic);

    // A send-only request over MQTT, naming the gang's record through the context.
    request_type_t send;
    send.data_type = DATA_TYPE_ONLY_SEND;
    send.data = "jsonStatus_mqtt";
    send.sockinfo = sock(SOCKET_CONNECT_TYPE_MQTT);
    send.ctx.dev = gang;
    process(std::move(send));
    ASSERT_EQ(2u, written.size());
    EXPECT_STREQ((std::string("jsonStatus/") + kHomeMac + "/aabbccddeeff01").c_str(), written[1].to.topic);
    EXPECT_EQ("0", member_str(written[1].data, "tcid"));
}

// A cloud answer that names SceneTag carries the extras the handlers build
// (the devices offline); a LAN answer carries none.
TEST_F(RequestTest, CloudAnswersCarryTheSceneTagExtras) {
    // The record is added without a socket and serves as the offline device the extras list.
    const std::string mac = "a1b2c3d4e5f6";
    add_dev(mac, DEV_TYPE_UDP, kDevKey);  // offline
    answer(R"({"t":"res","opt":["Pow","SceneTag"],"p":[1,3]})", AES_KEY_TYPE_RANDOM);
    // The cloud request is answered first, so it becomes written[0].
    ASSERT_EQ(0, process(received(seal("{\"t\":\"ret\"}", kHomeKey, AES_KEY_TYPE_RANDOM, "cloud", ""),
                                  sock(SOCKET_CONNECT_TYPE_MQTT))));
    ASSERT_EQ(0, process(received(seal("{\"t\":\"ret\"}", kDevKey, AES_KEY_TYPE_RANDOM, mac),
                                  sock(SOCKET_CONNECT_TYPE_UDP))));
    ASSERT_EQ(2u, written.size());
    // "extras" is a plain member of the cloud envelope, outside the encrypted pack, so it can be
    // read without a key.
    cJSON *cloud = cJSON_Parse(written[0].data.c_str());
    char *extras = cJSON_PrintUnformatted(cJSON_GetObjectItem(cloud, "extras"));
    EXPECT_STREQ(R"({"dev":1,"offline":["a1b2c3d4e5f6"]})", extras);
    // Text printed by cJSON is freed with cJSON_free and the parsed tree with cJSON_Delete.
    cJSON_free(extras);
    cJSON_Delete(cloud);
    // The LAN envelope has no "extras"; its member list ends with "enNet" as usual.
    EXPECT_EQ("", member_str(written[1].data, "extras"));
    EXPECT_EQ((std::vector<std::string>{"t", "i", "cid", "tcid", "msgId", "pack", "enNet"}),
              members(written[1].data));
}

// Host-initiated packets: to a record over the LAN they take the record's
// socket, identifier and running message id; broadcasts carry no target;
// over BLE the host's own record answers with the context handed through.
TEST_F(RequestTest, HostInitiatedPacketsFindTheirTarget) {
    // The record's socket is set to TCP on descriptor 21, so a UDP send request for it goes out on
    // the record's socket, not on the channel the request names.
    const std::string mac = "a1b2c3d4e5f6";
    auto dev = add_dev(mac, DEV_TYPE_UDP, kDevKey);
    orvi_subdev_locked(dev, [](orvi_subdev_list_t &d) {
        d.dev_socket = sock(SOCKET_CONNECT_TYPE_TCP, 21, 2000);
        d.msgId = 41;
    });
    answer(R"({"t":"syncDev"})", AES_KEY_TYPE_RANDOM);
    auto send = [](const char *name, connect_type_t conn, request_ctx_t ctx) {
        request_type_t r;
        r.data_type = DATA_TYPE_ONLY_SEND;
        r.data = name;
        r.sockinfo = sock(conn);
        r.ctx = std::move(ctx);
        return r;
    };
    request_ctx_t with_dev;
    with_dev.dev = dev;
    // The envelope carries the record's MAC as tcid and its running message id of 41, and opens
    // with the record's key.
    ASSERT_EQ(0, process(send("syncDev", SOCKET_CONNECT_TYPE_UDP, with_dev)));
    ASSERT_EQ(1u, written.size());
    EXPECT_EQ(21, written[0].to.fd);
    EXPECT_EQ(SOCKET_CONNECT_TYPE_TCP, written[0].to.type);
    EXPECT_EQ(mac, member_str(written[0].data, "tcid"));
    EXPECT_EQ("41", member_str(written[0].data, "msgId"));
    EXPECT_EQ(R"({"t":"syncDev"})"
              "\n",
              orvictl_open(written[0].data, kDevKey));

    // A multicast send names no target, even with a record in the context, and its pack opens with
    // the random key.
    ASSERT_EQ(0, process(send("jsonStatus", SOCKET_CONNECT_TYPE_MULTICAST, with_dev)));
    EXPECT_EQ(SOCKET_CONNECT_TYPE_MULTICAST, written[1].to.type);
    EXPECT_EQ("", member_str(written[1].data, "tcid"));
    EXPECT_EQ(R"({"t":"syncDev"})"
              "\n",
              orvictl_open(written[1].data, kRandomKey));

    answer(R"({"t":"scan"})", AES_KEY_TYPE_DEFAULT);
    // A broadcast with an empty context is written with no record.
    ASSERT_EQ(0, process(send("scan", SOCKET_CONNECT_TYPE_BROADCAST, {})));
    EXPECT_EQ("", written[2].mac);
    EXPECT_EQ("", member_str(written[2].data, "tcid"));

    // The context value is handed to the send handler unchanged; over BLE the host's own record is
    // the one written to.
    request_ctx_t ble;
    ble.value = 2;
    answer(R"({"t":"bleinfo"})", AES_KEY_TYPE_RANDOM);
    ASSERT_EQ(0, process(send("bleinfo", SOCKET_CONNECT_TYPE_BLE, ble)));
    EXPECT_EQ(kHostMac, written[3].mac);
    EXPECT_EQ(2, g_ctx_value);
    EXPECT_EQ(R"({"t":"bleinfo"})"
              "\n",
              orvictl_open(written[3].data, kRandomKey));
}

}  // namespace
