// The simulator's tracking service and the recorder's service client
// together on a Unix socket in a scratch folder: scene hands reach the
// listener's record, bad messages are dropped, the client reconnects.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "array_simulation.h"
#include "sample_listener.h"
#include "leap/service_client.h"
#include "test_support.h"
#include "tracking_service.h"
#include "tracking_test_support.h"

using namespace std::chrono_literals;

namespace {

// Compares the raw bytes of a slot, so floats must match bit for bit (0.0f and -0.0f differ) and
// no tolerance hides a value changed on the way. This also covers padding, so both slots must come
// from fully initialised records.
bool same_slot(const leap_hand_data_t& a, const leap_hand_data_t& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The record's hands as the scene put them (frame_id and hand_count aside).
bool same_hands(const leap_frame_data_t& a, const leap_frame_data_t& b)
{
    return same_slot(a.left, b.left) && same_slot(a.right, b.right);
}

// Builds the record for one scene frame and discards the reflectors that come with it. In these
// tests class 1 stands for the left hand, 2 for the right and 3 for both. The record starts
// zeroed, so bytes the scene leaves alone compare equal in same_slot.
leap_frame_data_t scene_hands(int frame, int hand_class)
{
    std::vector<reflector> scene;
    leap_frame_data_t r{};
    hand_scene_frame(frame, hand_class, scene, r);
    return r;
}

// A listener on a service client for `path`, and the client itself.
struct client {
    // Points into the object the controller owns, so it may be used only until the controller is
    // reset. It gives the tests access to dropped_messages().
    Leap::service_client* backend;
    std::unique_ptr<Leap::Controller> controller;
    SampleListener listener;
    explicit client(const std::string& path)
    {
        auto b = std::make_unique<Leap::service_client>(path);
        // The raw pointer has to be taken before the move below, which leaves b empty.
        backend = b.get();
        controller = std::make_unique<Leap::Controller>(std::move(b));
        controller->addListener(listener);
    }
    // Members are destroyed in reverse order, which would end the listener before the controller
    // that calls it. Resetting the controller first stops the callbacks while the listener still
    // exists. After an earlier reset by a test this does nothing.
    ~client() { controller.reset(); }
    leap_frame_data_t record()
    {
        // Frames arrive on another thread, so the record is copied whole under the listener's
        // mutex. A comparison then sees one frame and not parts of two.
        std::lock_guard lock(listener.mutex);
        return listener.record;
    }
    // Waits (at most 20 s) until the record satisfies the test.
    template <class Test>
    bool wait_for(Test test)
    {
        // The steady clock keeps the limit independent of changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            // The test gets a copy and runs with the mutex released, so it may query the
            // controller. Since this polls every 2 ms, a record replaced between two polls can go
            // unseen. Conditions should therefore keep holding once met, such as frame_id >= first
            // + 3 instead of equality while frames are flowing.
            if (test(record())) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
};

// Member order matters: path is built from dir, so dir comes first, and the service is destroyed
// before the folder that holds its socket is removed. A test can reset the service and call
// start() again to bring one up on the same path.
struct service_in_scratch_folder {
    test_support::temp_dir dir;
    std::string path = dir.file("tracking.sock");
    std::unique_ptr<tracking_service> service;
    // Returns void because ASSERT_TRUE can only be used in such functions.
    void start()
    {
        service = std::make_unique<tracking_service>(tracking_service::settings{path});
        std::string error;
        ASSERT_TRUE(service->start(error)) << error;
    }
};

}  // namespace

TEST(TrackingService, ListenerRecordHoldsTheSceneHandsInTheirSlots)
{
    // The service lists two hands in either order; the listener's slot rule
    // puts them back where the scene had them.
    for (int hand_class = 0; hand_class < 4; ++hand_class)
        for (uint64_t id : {1ull, 2ull, 0x100000003ull}) {
            // Runs without a socket or threads: scene record to tracking_frame and back through
            // the listener's conversion, for each hand class with three ids.
            const leap_frame_data_t hands = scene_hands(5 + hand_class, hand_class);
            const tracking_frame f = frame_from_record(hands, id);
            const leap_frame_data_t r = record_from_frame(Leap::Frame(std::make_shared<tracking_frame>(f)));
            EXPECT_TRUE(same_hands(r, hands)) << "class " << hand_class << " id " << id;
            EXPECT_EQ(r.hand_count, hands.hand_count);
            // The record keeps only the low 32 bits of the id: 0x100000003 arrives as 3.
            EXPECT_EQ(r.frame_id, uint32_t(id));
            EXPECT_EQ(frame_class(r), hand_class);
        }
}

TEST(TrackingService, SceneHandsReachTheListenerWithRisingFrameIds)
{
    service_in_scratch_folder s;
    s.start();
    const leap_frame_data_t both = scene_hands(3, 3);
    s.service->set_hands(both);
    // Capture starts before the client exists, so the listener's first lines are included. The
    // inner scope destroys the client before the text is read, which brings in the closing
    // "Exited" line.
    testing::internal::CaptureStdout();
    {
        client c(s.path);
        // A frame_id of 0 marks a record that no frame has filled yet.
        ASSERT_TRUE(c.wait_for([&](const leap_frame_data_t& r) { return r.frame_id != 0 && same_hands(r, both); }));
        // The hands are not set again here, so a rising id shows that the service repeats them by
        // itself. At least 3 is asked for because polling may skip ids.
        const uint32_t first = c.record().frame_id;
        ASSERT_TRUE(c.wait_for([&](const leap_frame_data_t& r) { return r.frame_id >= first + 3; }))
            << "frames keep coming while the hands stay";

        const leap_frame_data_t left = scene_hands(4, 1);
        s.service->set_hands(left);
        ASSERT_TRUE(c.wait_for([&](const leap_frame_data_t& r) { return same_hands(r, left); }));
        EXPECT_EQ(c.record().hand_count, 1u);
        EXPECT_EQ(c.backend->dropped_messages(), 0);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // One contiguous string pins the order of the callbacks as well as their presence.
    EXPECT_NE(out.find("Initialized\nService Connected\nConnected\nDevice Changed\nid: array_simulator tracker\n"
                       "  isStreaming: true\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Exited\n"), std::string::npos) << out;
}

// The recorder and a live viewer at once: both get every change of hands;
// one leaving does not disturb the other, and a newcomer is served too.
TEST(TrackingService, ServesSeveralClientsAtOnce)
{
    service_in_scratch_folder s;
    s.start();
    const leap_frame_data_t left = scene_hands(1, 1);
    s.service->set_hands(left);
    // Both listeners print to the same stdout, so their lines may interleave. The text is captured
    // only to keep it out of the test log and is discarded at the end.
    testing::internal::CaptureStdout();
    auto recorder = std::make_unique<client>(s.path);
    auto viewer = std::make_unique<client>(s.path);
    for (client* c : {recorder.get(), viewer.get()})
        ASSERT_TRUE(c->wait_for([&](const leap_frame_data_t& r) { return same_hands(r, left); }));
    // Both clients have received hands by now, so both connections have been accepted and the
    // count is settled.
    EXPECT_EQ(s.service->clients(), 2);

    const leap_frame_data_t both = scene_hands(2, 3);
    s.service->set_hands(both);
    for (client* c : {recorder.get(), viewer.get()})
        ASSERT_TRUE(c->wait_for([&](const leap_frame_data_t& r) { return same_hands(r, both); }));

    // Ends one connection while the service is sending. The change of hands and the five further
    // ids below require it to go on serving the recorder after that.
    viewer.reset();
    const leap_frame_data_t right = scene_hands(3, 2);
    s.service->set_hands(right);
    ASSERT_TRUE(recorder->wait_for([&](const leap_frame_data_t& r) { return same_hands(r, right); }));
    const uint32_t id = recorder->record().frame_id;
    ASSERT_TRUE(recorder->wait_for([&](const leap_frame_data_t& r) { return r.frame_id >= id + 5; }))
        << "frames keep coming after the viewer left";

    auto newcomer = std::make_unique<client>(s.path);
    ASSERT_TRUE(newcomer->wait_for([&](const leap_frame_data_t& r) { return same_hands(r, right); }));
    // Recorder and newcomer make two. A viewer still on the list would make it three.
    EXPECT_EQ(s.service->clients(), 2);
    EXPECT_EQ(recorder->backend->dropped_messages() + newcomer->backend->dropped_messages(), 0);
    newcomer.reset();
    recorder.reset();
    testing::internal::GetCapturedStdout();
}

TEST(TrackingService, MalformedMessagesAreDroppedAndTheLastGoodRecordStays)
{
    service_in_scratch_folder s;
    s.start();
    const leap_frame_data_t right = scene_hands(2, 2);
    s.service->set_hands(right);
    testing::internal::CaptureStdout();
    client c(s.path);
    ASSERT_TRUE(c.wait_for([&](const leap_frame_data_t& r) { return same_hands(r, right); }));
    // With regular frames stopped, the record can change only through a bad message that was
    // wrongly accepted, which is what the byte comparison further down relies on.
    s.service->set_paused(true);
    std::this_thread::sleep_for(50ms);  // frames already on their way arrive first
    const leap_frame_data_t good = c.record();

    // Each bad message keeps its framing, so the stream goes on after it.
    std::vector<uint8_t> six_fingers = encode_tracking_frame(
        tracking_test::frame_of(999, {tracking_test::numbered_hand(1, true, 0.0f)}));
    // The offset is 12 bytes of framing, 12 bytes of payload before the first hand, then 44 bytes
    // into that hand: byte 68 of the message.
    six_fingers[12 + 12 + 44] = 6;  // the finger count of the only hand
    std::vector<uint8_t> nan_palm = encode_tracking_frame(
        tracking_test::frame_of(998, {tracking_test::numbered_hand(1, true, 0.0f)}));
    const float nan = std::nanf("");
    // Overwrites the float 32 bytes into the hand. memcpy is used because a position in a byte
    // vector need not be aligned for a float.
    std::memcpy(&nan_palm[12 + 12 + 8 + 24], &nan, 4);
    std::vector<uint8_t> wrong_count = encode_tracking_frame(
        tracking_test::frame_of(997, {tracking_test::numbered_hand(1, true, 0.0f)}));
    // The hand count sits 8 bytes into the payload, after the frame id. It now announces two hands
    // while the payload still holds one.
    wrong_count[12 + 8] = 2;
    // Well framed, but with a message type the client does not know, so it must be skipped by its
    // length and counted as dropped.
    std::vector<uint8_t> unknown = tracking_message_bytes(77, {1, 2, 3});
    for (const auto* m : {&six_fingers, &nan_palm, &wrong_count, &unknown}) s.service->send_raw(*m);

    auto deadline = std::chrono::steady_clock::now() + 20s;
    // The counter is the only sign that all four messages have been read. Comparing the records
    // earlier could pass simply because they had not arrived.
    while (c.backend->dropped_messages() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(c.backend->dropped_messages(), 4);
    const leap_frame_data_t after = c.record();
    // The whole record is compared, frame_id included, so even a message that changed only the id
    // (999, 998 or 997) would show.
    EXPECT_EQ(std::memcmp(&after, &good, sizeof good), 0) << "the last good record stays";

    // A payload beyond the limit (here 2^32 - 1 bytes announced) and bytes
    // without the framing: each time the client drops the connection and comes back.
    std::vector<uint8_t> huge = tracking_message_bytes(2, {});
    // Bytes 8 to 11 of the framing hold the payload length. All four at 0xff announce 4294967295
    // bytes, none of which follow.
    for (int k = 8; k < 12; ++k) huge[std::size_t(k)] = 0xff;
    // 64 bytes are more than the 12 of a message header, so the client has a full header to reject
    // and does not wait for more.
    const std::vector<uint8_t> no_magic(64, 'x');
    // Each round uses hands that differ from those before it, so a match can only come from a
    // frame sent after the reconnect.
    const leap_frame_data_t next_hands[] = {scene_hands(5, 1), scene_hands(7, 3)};
    const std::vector<uint8_t>* breaking[] = {&huge, &no_magic};
    for (int k = 0; k < 2; ++k) {
        s.service->send_raw(*breaking[k]);
        deadline = std::chrono::steady_clock::now() + 20s;
        // Waits for the disconnect without asserting it. The counts at the end of the test are
        // what prove that it happened.
        while (c.controller->isServiceConnected() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        s.service->set_paused(false);
        s.service->set_hands(next_hands[k]);
        ASSERT_TRUE(c.wait_for([&](const leap_frame_data_t& r) { return same_hands(r, next_hands[k]); })) << k;
        // Quiet again before the next broken bytes, with time for frames already sent to arrive.
        s.service->set_paused(true);
        std::this_thread::sleep_for(50ms);
    }
    // Ends the client before the text is read, so its own final disconnect is part of the output.
    c.controller.reset();
    const std::string out = testing::internal::GetCapturedStdout();
    // Three connects: the first one and one after each of the two broken streams. Three
    // disconnects: one for each broken stream and the one at the reset above. "Service Connected"
    // is not contained in "Service Disconnected", so the counts stay apart.
    EXPECT_EQ(test_support::count_of(out, "Service Connected"), 3) << out;
    EXPECT_EQ(test_support::count_of(out, "Service Disconnected"), 3) << out;
}

TEST(TrackingService, ClientReconnectsWhenTheServiceReturns)
{
    service_in_scratch_folder s;
    s.start();
    const leap_frame_data_t left = scene_hands(1, 1);
    s.service->set_hands(left);
    testing::internal::CaptureStdout();
    client c(s.path);
    ASSERT_TRUE(c.wait_for([&](const leap_frame_data_t& r) { return same_hands(r, left); }));
    s.service.reset();
    // Ignores the record and uses wait_for only as a timed poll of the connection state.
    ASSERT_TRUE(c.wait_for([&](const leap_frame_data_t&) { return !c.controller->isServiceConnected(); }));
    const leap_frame_data_t kept = c.record();
    EXPECT_TRUE(same_hands(kept, left)) << "the record stays as it was while the service is away";
    EXPECT_NE(kept.frame_id, 0u);

    // The new service listens on the same path, and the client must find it with no call from the
    // test.
    s.start();
    const leap_frame_data_t both = scene_hands(2, 3);
    s.service->set_hands(both);
    ASSERT_TRUE(c.wait_for([&](const leap_frame_data_t& r) { return same_hands(r, both); }));
    c.controller.reset();
    const std::string out = testing::internal::GetCapturedStdout();
    // The two lines must be adjacent, so nothing else may be printed between losing the service
    // and finding it again.
    EXPECT_NE(out.find("Service Disconnected\nService Connected\n"), std::string::npos)
        << "a device disconnect comes first: " << out;
    EXPECT_NE(out.find("Disconnected\nService Disconnected\n"), std::string::npos) << out;
}

TEST(TrackingService, WithoutAServiceNoFrameArrivesAndStopIsPrompt)
{
    test_support::temp_dir dir;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto c = std::make_unique<client>(dir.file("nobody.sock"));
    // Time for the client to try the missing socket and settle into its retry wait, so that the
    // reset below has to interrupt that wait.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(c->record().frame_id, 0u);
    EXPECT_FALSE(c->controller->isServiceConnected());
    const auto before = std::chrono::steady_clock::now();
    c.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "stop ends the retry wait";
    // An exact match: without a service there must be no connect or disconnect lines at all.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Initialized\nExited\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(test_support::count_of(err, "Hand tracking: no service at"), 1) << "reported once: " << err;
}

TEST(TrackingService, ASocketPathTooLongIsReportedAndNoFrameArrives)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        // "/tmp/" and 120 letters make 125 bytes, the number in the expected message. The limit of
        // 107 comes from the 108 bytes of sun_path on Linux, less the terminating zero.
        client c("/tmp/" + std::string(120, 'a'));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(c.record().frame_id, 0u);
    }
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Hand tracking: the socket path must hold 1 to 107 bytes, not 125 (HAND_TRACKING_SOCKET)"),
              std::string::npos)
        << err;
}

TEST(TrackingService, RefusesAPathWhereAServiceAnswersAndReplacesAStaleSocket)
{
    service_in_scratch_folder s;
    s.start();
    // Same path as the running service. The refusal must come from start(), since the constructor
    // has no way to report it.
    tracking_service second(tracking_service::settings{s.path});
    std::string error;
    EXPECT_FALSE(second.start(error));
    EXPECT_NE(error.find("already listens"), std::string::npos) << error;
    // The bind below fails if a file still exists at the path, so its success also shows that a
    // service removes its socket when destroyed.
    s.service.reset();

    // A socket file left by a service that died: bound, never removed.
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, s.path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Closing a bound Unix socket leaves its file in place. Nothing listens there any more,
        // which is how the next service can tell it from a live one.
        close(fd);
    }
    tracking_service third(tracking_service::settings{s.path});
    EXPECT_TRUE(third.start(error)) << error;

    // An ordinary file at the path must be refused, unlike the stale socket above, which may be
    // replaced.
    test_support::write_text(s.dir.file("plain"), "x");
    tracking_service fourth(tracking_service::settings{s.dir.file("plain")});
    EXPECT_FALSE(fourth.start(error));
    EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
}

TEST(TrackingService, CaptureGuideBridgeSnippetFeedsTheListener)
{
    // Checks the interpreter by the same absolute path the bridge is started with, along with the
    // two modules named here.
    if (test_support::run_command("/usr/bin/python3 -c 'import socket, struct'").status != 0)
        GTEST_SKIP() << "Python 3 is not installed";
    const std::string readme = test_support::read_text(test_support::source_path("doc/capture.md"));
    // If the heading is missing, the inner find gives npos, and a search starting there gives npos
    // too. The one assertion below therefore covers both a missing heading and a missing code
    // block.
    std::size_t start = readme.find("```python\n", readme.find("## The hand-tracking service"));
    ASSERT_NE(start, std::string::npos);
    // Skips the opening fence, which is ten characters with its newline.
    start += 10;
    std::string snippet = readme.substr(start, readme.find("```", start) - start);
    test_support::temp_dir dir;
    const std::string path = dir.file("bridge.sock");
    test_support::write_text(dir.file("bridge.py"), snippet);
    // spawned_process uses execv, which does not search PATH, hence the absolute paths. env sets
    // the socket path for the child alone and leaves this process's environment as it was.
    test_support::spawned_process bridge({"/usr/bin/env", "HAND_TRACKING_SOCKET=" + path, "/usr/bin/python3",
                                          dir.file("bridge.py")},
                                         dir.path().string());

    testing::internal::CaptureStdout();
    // The client may try the path before the bridge has created its socket and report that on
    // stderr. That depends on timing, so the text is captured and not checked.
    testing::internal::CaptureStderr();
    {
        client c(path);
        ASSERT_TRUE(c.wait_for([](const leap_frame_data_t& r) { return r.frame_id == 1; }));
        const leap_frame_data_t r = c.record();
        EXPECT_EQ(r.hand_count, 1u);
        EXPECT_EQ(r.left.id, 7u);
        // The snippet sends a left hand only, so the right slot must stay empty, with id 0.
        EXPECT_EQ(r.right.id, 0u);
        EXPECT_EQ(r.left.palm[0], -30.0f);
        EXPECT_EQ(r.left.palm[1], 300.0f);
        EXPECT_EQ(r.left.tips[4][2], -20.0f);
        EXPECT_EQ(r.left.elbow[2], 290.0f);
        struct stat st {};
        // lstat looks at the entry at the path itself and does not follow a link.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);  // the snippet's socket is its user's only
    }
    // wait() reads without a time limit until the bridge closes its output. It comes after the
    // client's scope, so the connection has ended by then.
    EXPECT_EQ(bridge.wait(), 0) << bridge.output();
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Connected\nDevice Changed\nid: my tracker\n  isStreaming: true\n"), std::string::npos) << out;
}

// Whom the client takes records from, with the uids injected: itself, root,
// and the user HAND_TRACKING_SERVICE_USER names; anybody else is refused.
TEST(TrackingSocket, PeerCheckTrustsOnlyTheSameUserRootOrTheNamedUser)
{
    // A trusted value of -1 means that no extra user is named. The rows include a service user
    // checked by root (65534 against 0), which is refused: being root does not make the client
    // accept everybody.
    struct row {
        uid_t peer, self;
        long long trusted;
        bool taken;
    };
    const row rows[] = {
        {1000, 1000, -1, true},  {0, 1000, -1, true},     {1001, 1000, -1, false}, {65534, 0, -1, false},
        {1001, 1000, 1001, true}, {1002, 1000, 1001, false}, {0, 0, -1, true},
    };
    for (const row& r : rows)
        EXPECT_EQ(Leap::service_peer_trusted(r.peer, r.self, r.trusted), r.taken)
            << r.peer << " " << r.self << " " << r.trusted;

    struct named {
        const char* value;  // nullptr: unset
        long long uid;
        const char* why;
    };
    // A name is looked up (root gives 0) and digits are taken as the uid itself. An unknown name
    // gives -1 and a reason, so a misspelt name admits nobody extra.
    const named names[] = {
        {nullptr, -1, ""}, {"", -1, ""}, {"root", 0, ""}, {"1234", 1234, ""},
        {"no_such_user_here", -1, "HAND_TRACKING_SERVICE_USER names no user: no_such_user_here"},
    };
    for (const named& n : names) {
        if (n.value) setenv("HAND_TRACKING_SERVICE_USER", n.value, 1);
        else unsetenv("HAND_TRACKING_SERVICE_USER");
        std::string why;
        EXPECT_EQ(Leap::trusted_service_user(why), n.uid) << (n.value ? n.value : "unset");
        EXPECT_EQ(why, n.why);
    }
    unsetenv("HAND_TRACKING_SERVICE_USER");
}

// The default path is the user's own; something else than a socket at the
// path is named as such.
TEST(TrackingSocket, DefaultPathIsPerUserAndOtherFilesAreNotSockets)
{
    test_support::temp_dir dir;
    const char* saved_socket = std::getenv("HAND_TRACKING_SOCKET");
    const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
    // The values are copied before the first setenv or unsetenv, which may invalidate what getenv
    // returned. Afterwards the two pointers serve only to tell whether a variable was set.
    const std::string keep_socket = saved_socket ? saved_socket : "", keep_runtime = saved_runtime ? saved_runtime : "";
    unsetenv("HAND_TRACKING_SOCKET");
    setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    EXPECT_EQ(tracking_socket_path(), "/run/user/1000/hand_tracking.sock");
    const std::string fallback = "/tmp/hand_tracking-" + std::to_string(getuid()) + "/hand_tracking.sock";
    // A relative XDG_RUNTIME_DIR is ignored as if unset, so the socket's place does not depend on
    // the working directory.
    setenv("XDG_RUNTIME_DIR", "relative/folder", 1);
    EXPECT_EQ(tracking_socket_path(), fallback);
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(tracking_socket_path(), fallback);
    EXPECT_EQ(private_tracking_folder() + "/hand_tracking.sock", fallback);
    // This variable gives the complete path, and no folder or file name is added to it.
    setenv("HAND_TRACKING_SOCKET", "/somewhere/t.sock", 1);
    EXPECT_EQ(tracking_socket_path(), "/somewhere/t.sock");
    // The checks above are EXPECT and do not leave the test when they fail, so the environment is
    // restored in either case. A variable that was unset is removed again, not set to an empty
    // value.
    if (saved_socket) setenv("HAND_TRACKING_SOCKET", keep_socket.c_str(), 1);
    else unsetenv("HAND_TRACKING_SOCKET");
    if (saved_runtime) setenv("XDG_RUNTIME_DIR", keep_runtime.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");

    test_support::write_text(dir.file("plain"), "x");
    std::filesystem::create_directory(dir.file("folder"));
    EXPECT_EQ(Leap::not_a_socket_reason(dir.file("plain")), dir.file("plain") + " is not a socket");
    EXPECT_EQ(Leap::not_a_socket_reason(dir.file("folder")), dir.file("folder") + " is not a socket");
    // A missing path gives no reason: the service may simply not have started yet, which is
    // different from a wrong file.
    EXPECT_EQ(Leap::not_a_socket_reason(dir.file("missing")), "");
    tracking_service service(tracking_service::settings{dir.file("t.sock")});
    std::string error;
    ASSERT_TRUE(service.start(error)) << error;
    EXPECT_EQ(Leap::not_a_socket_reason(dir.file("t.sock")), "");
}

// The service's socket is its user's only unless told otherwise, and the
// private folder is made private or refused.
TEST(TrackingSocket, ServiceSocketModeAndPrivateFolder)
{
    test_support::temp_dir dir;
    // Returns the permission bits, including setuid, setgid and sticky. If lstat fails it returns
    // 07777, which matches none of the modes expected below, so a missing file fails the check.
    auto mode_of = [](const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 07777u;
    };
    std::string error;
    {
        tracking_service service(tracking_service::settings{dir.file("own.sock")});
        ASSERT_TRUE(service.start(error)) << error;
        EXPECT_EQ(mode_of(dir.file("own.sock")), 0600u);
    }
    {
        tracking_service::settings s{dir.file("group.sock")};
        s.socket_mode = 0660;
        tracking_service service(s);
        ASSERT_TRUE(service.start(error)) << error;
        EXPECT_EQ(mode_of(dir.file("group.sock")), 0660u);
    }
    EXPECT_TRUE(make_private_folder(dir.file("private"), error)) << error;
    EXPECT_EQ(mode_of(dir.file("private")), 0700u);
    EXPECT_TRUE(make_private_folder(dir.file("private"), error)) << error;  // again: it is there and private
    std::filesystem::create_directory(dir.file("open"));
    // Set explicitly because the mode from create_directory depends on the umask, and a strict one
    // could make this folder private.
    chmod(dir.file("open").c_str(), 0755);
    EXPECT_FALSE(make_private_folder(dir.file("open"), error));
    EXPECT_NE(error.find(dir.file("open") + " is not a private folder of this user"), std::string::npos) << error;
    // The link leads to a folder that was accepted above, so the refusal is for the link itself
    // and not for the mode of its target.
    std::filesystem::create_directory_symlink(dir.file("private"), dir.file("link"));
    EXPECT_FALSE(make_private_folder(dir.file("link"), error));
}
