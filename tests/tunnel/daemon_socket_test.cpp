// keln-tunneld over its socket, without a tunnel: access, refusals, saved configurations and
// the session requests that need no data plane. Each daemon runs in a network namespace of its
// own, so its clean-up at start touches nothing of this machine.

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/base/encoding.h"
#include "core/json/writer.h"
#include "tests/tunnel/daemon_process.h"
#include "tunnel/protocol/tunnel_client.h"

namespace keln::tunnel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The identifier that activate completes and that a saved configuration must name to be startable;
// the tests use com.example.other as one that is refused.
constexpr std::string_view provider = "com.dravik.Keln.macOS.NetworkExtension";
// Serves as a user id as well as a group id in connectAs and chown.
constexpr gid_t nobody = 65534;
// Passed by number throughout, to --allow-group as well as to setgid and setgroups, so the machine
// needs no group of that name.
constexpr gid_t testGroup = 4242;

// The identifier is left empty, which makes save add a new configuration and return it with the
// identifier it was given. Saving this same record twice therefore gives two entries.
TunnelManagerRecord ourManager(bool enabled = true) {
  return TunnelManagerRecord{
      "", "Keln Desktop", enabled, false,
      TunnelProtocolRecord{
          std::string(provider), "Keln WireGuard", {{"location", "nl-ams"}, {"format", 1}}, true, false, true}};
}

// Turns a record into params for a raw call, whose answer shows the error code and message as the
// daemon sent them.
json managerJson(const TunnelManagerRecord& manager) {
  JsonWriter out;
  writeManager(out, manager);
  return json::parse(out.text());
}

// Gives each test a fresh folder and a daemon already serving in it. A test that needs other
// options, or a restart, stops and resets daemon_ before it calls startDaemon again.
class DaemonSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies may use daemon_ without
    // asking whether it is there.
    if (!testing::runningAsRoot()) GTEST_SKIP() << "keln-tunneld needs root and a network namespace of its own";
    // Other users must reach the socket to be turned away by it.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    // A fatal failure in here counts as one of SetUp, and the body is then not run either.
    startDaemon({});
  }

  // The former daemon must be gone before this is called: emplace would destroy it only after the
  // new one had started, and the new one is refused while the old holds the socket.
  void startDaemon(const std::vector<std::string>& extra) {
    auto arguments = testing::daemonArguments(dir_.path(), "ktsock0");
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto started = testing::DaemonProcess::start(arguments);
    ASSERT_TRUE(started) << started.error().text;
    // emplace, because DaemonProcess can be moved into place but not assigned.
    daemon_.emplace(std::move(*started));
  }

  // A failed connect is recorded without ending the test and gives null, so callers that go on
  // with the client assert it first.
  std::unique_ptr<TunnelClient> connect() {
    auto client = TunnelClient::connect(socketPath(), keln::testing::patience);
    EXPECT_TRUE(client) << client.error().text;
    return client ? std::move(*client) : nullptr;
  }

  std::filesystem::path socketPath() const { return dir_.path() / "socket"; }

  // Declared before daemon_ and so destroyed after it: the daemon is stopped while its folder
  // still exists.
  testing::TempDir dir_;
  std::optional<testing::DaemonProcess> daemon_;
};

// In a child process with the given identity: connects, asks for the saved list and tells
// 0 when answered, 1 when refused and hung up on, 2 otherwise.
int connectAs(const std::filesystem::path& socket, uid_t uid, gid_t gid, std::vector<gid_t> groups) {
  // The identity is changed in a child because the test itself must stay root. The child answers
  // by exit status alone, as a failure recorded in its copy of the test would not reach the
  // parent.
  const pid_t pid = fork();
  if (pid == 0) {
    // The user id goes last: once it is no longer root, the process may not set its groups. Status
    // 3 tells a failed change of identity, 4 a failed connect.
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
    auto client = TunnelClient::connect(socket, keln::testing::patience);
    if (!client) _exit(4);
    auto answer = (*client)->call("loadAll", json::object());
    if (answer && answer->result) _exit(0);
    // The refusal at the door carries no id, since it answers the connection and not the request
    // just sent. A refusal with an id falls through to 2.
    if (answer && answer->error && answer->error->code == ErrorCode::Refused && !answer->id) {
      // Refused at the door: the connection is closed after that one line.
      auto next = (*client)->call("loadAll", json::object());
      // An answer to the second call means that the connection was left open, which is not the
      // refusal expected.
      _exit(next ? 2 : 1);
    }
    _exit(2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which no caller expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Without options the socket is for root alone, by its mode and by the credentials of whoever
// connects. The two are tested apart.
TEST_F(DaemonSocketTest, OnlyTheAllowedUserGetsIn) {
  struct stat info {};
  ASSERT_EQ(stat(socketPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(connectAs(socketPath(), 0, 0, {}), 0);
  // Even with the socket opened to everyone, the credentials decide.
  ASSERT_EQ(chmod(socketPath().c_str(), 0666), 0);
  // The 1 tells that the connection was made and then refused by the daemon; a connect stopped by
  // the file's mode would give 4.
  EXPECT_EQ(connectAs(socketPath(), nobody, nobody, {}), 1);
}

// With --allow-group membership decides, be it by the primary group or a supplementary one, and
// the socket is given to that group with mode 0660.
TEST_F(DaemonSocketTest, OnlyMembersOfTheAllowedGroupGetIn) {
  // The first daemon holds the socket in this folder, so it has to end before the next one starts
  // there.
  ASSERT_TRUE(daemon_->stop());
  daemon_.reset();
  startDaemon({"--allow-group", std::to_string(testGroup)});
  struct stat info {};
  ASSERT_EQ(stat(socketPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  EXPECT_EQ(info.st_gid, testGroup);
  EXPECT_EQ(connectAs(socketPath(), nobody, testGroup, {}), 0);        // primary group
  EXPECT_EQ(connectAs(socketPath(), nobody, nobody, {testGroup}), 0);  // supplementary group
  std::vector<gid_t> many;
  // 50000 to 50299 makes 300 groups, none of them testGroup.
  for (gid_t group = 50000; group < 50300; ++group) many.push_back(group);
  many.push_back(testGroup);
  EXPECT_EQ(connectAs(socketPath(), nobody, nobody, many), 0);  // the 301st supplementary group
  // Opened to everyone, so that the refusals below come from the daemon and not from the file's
  // mode.
  ASSERT_EQ(chmod(socketPath().c_str(), 0666), 0);
  EXPECT_EQ(connectAs(socketPath(), nobody, nobody, {}), 1);
  // Leaves the 300 other groups: a long list gets in only when testGroup is in it.
  many.pop_back();
  EXPECT_EQ(connectAs(socketPath(), nobody, nobody, many), 1);
  EXPECT_EQ(connectAs(socketPath(), 0, 0, {}), 1);  // root is not a member either
}

// The client connects before the second start, so that both a connection already open and a new
// one are shown to be served afterwards.
TEST_F(DaemonSocketTest, ASecondHelperOnTheSameSocketRefusesAndLeavesTheFirstServing) {
  auto client = connect();
  ASSERT_TRUE(client);
  // Each daemon has a network namespace of its own, so the interface name cannot clash. What the
  // two share is the folder, and with it the socket path.
  auto refused = testing::DaemonProcess::runRefused(testing::daemonArguments(dir_.path(), "ktsock0"));
  ASSERT_TRUE(refused) << refused.error().text;
  EXPECT_EQ(refused->exitStatus, 1);
  EXPECT_NE(refused->errors.find("another keln-tunneld is running on " + socketPath().string()), std::string::npos)
      << refused->errors;
  EXPECT_TRUE(client->loadAll());
  EXPECT_TRUE(connect()->loadAll()) << "the socket is still the first helper's";
  // The lock names its holder, whom the refused second helper left in place.
  std::ifstream lock(socketPath().string() + ".lock");
  std::string holder;
  std::getline(lock, holder);
  // The daemon gets no pid namespace, so the number it writes for itself is the one that fork gave
  // the test.
  EXPECT_EQ(holder, std::to_string(daemon_->pid()));
}

// Only a folder no other user can write to keeps the socket from being swapped for a link
// while it is made and given its owner.
TEST_F(DaemonSocketTest, ASocketFolderOthersMayWriteToOrOwnIsRefused) {
  struct Case {
    const char* name;
    std::filesystem::perms mode;
    uid_t owner;
    std::string error;
  };
  const auto folder = dir_.path() / "run";
  // Each case differs from the accepted folder, 0755 and owned by root, in one point only. 0775 is
  // refused although the group is root's own.
  for (const auto& c : {Case{"world-writable", std::filesystem::perms(0777), 0, "may be written by others: refused"},
                        Case{"group-writable", std::filesystem::perms(0775), 0, "may be written by others: refused"},
                        Case{"another user's", std::filesystem::perms(0755), nobody, "belongs to another user"}}) {
    std::filesystem::create_directory(folder);
    // Set in a step of its own, because the mode that create_directory gives is cut by the umask.
    std::filesystem::permissions(folder, c.mode);
    ASSERT_EQ(chown(folder.c_str(), c.owner, 0), 0);
    auto arguments = testing::daemonArguments(dir_.path() / "elsewhere", "ktsock0");
    // Replaces the value after --socket; the state file stays under another path, so the folder
    // under test holds nothing but the socket.
    arguments[1] = (folder / "socket").string();
    auto refused = testing::DaemonProcess::runRefused(arguments);
    ASSERT_TRUE(refused) << c.name << ": " << refused.error().text;
    EXPECT_EQ(refused->exitStatus, 1) << c.name;
    EXPECT_NE(refused->errors.find("the socket folder " + folder.string() + " " + c.error), std::string::npos)
        << c.name << ": " << refused->errors;
    // The refusal must come before the socket is made, not after.
    EXPECT_FALSE(std::filesystem::exists(folder / "socket")) << c.name;
    // The next case needs the folder made anew, and the start after the loop needs it missing.
    std::filesystem::remove_all(folder);
  }
  // A missing folder is made, and only root may write to it.
  auto arguments = testing::daemonArguments(dir_.path(), "ktsock1");
  arguments[1] = (folder / "socket").string();
  // Runs beside the fixture's daemon, which has another socket, and is stopped at the end of the
  // test before dir_ is removed.
  auto started = testing::DaemonProcess::start(arguments);
  ASSERT_TRUE(started) << started.error().text;
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(info.st_uid, 0u);
}

// Sends raw lines that the client's own methods would not produce, and checks the id, code and
// full message of each answer.
TEST_F(DaemonSocketTest, MalformedRequestsGetClearErrorsAndChangeNothing) {
  auto client = connect();
  ASSERT_TRUE(client);
  // Gives the lines below an identifier that exists, so that they get past the lookup to the fault
  // they are about, and a record to compare at the end.
  auto saved = client->save(ourManager());
  ASSERT_TRUE(saved) << saved.error().text;
  const std::string id = saved->identifier;
  struct Case {
    std::string line;
    // Empty where the line yields no single id to answer with: it is not JSON, or it has two.
    std::optional<std::uint64_t> id;
    ErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases{
      {"not json", std::nullopt, ErrorCode::InvalidRequest, "not valid JSON at byte 2"},
      {R"({"id":5,"id":6,"method":"loadAll"})", std::nullopt, ErrorCode::InvalidRequest,
       "the member \"id\" appears twice"},
      {R"({"id":5,"method":"reboot"})", 5, ErrorCode::UnknownMethod, "unknown method \"reboot\""},
      {R"({"id":5,"method":"loadAll","params":{"all":true}})", 5, ErrorCode::InvalidRequest,
       "params has an unknown member \"all\""},
      {R"({"id":5,"method":"save","params":{"manager":{"identifier":")" + id + R"(","enabled":false}}})", 5,
       ErrorCode::InvalidRequest, "manager lacks the member localizedDescription"},
      {R"({"id":5,"method":"status","params":{"manager":7}})", 5, ErrorCode::InvalidRequest,
       "manager must be a string"},
      {R"({"id":5,"method":"status","params":{"manager":"nope"}})", 5, ErrorCode::NotFound,
       "no saved tunnel configuration has this identifier"},
      {R"({"id":5,"method":"start","params":{"manager":")" + id + R"(","options":{}}})", 5, ErrorCode::InvalidRequest,
       "options lacks the member wgConfig"},
      {R"({"id":5,"method":"start","params":{"manager":")" + id +
           R"(","options":{"wgConfig":"[Interface]\nPostUp = sh"}}})",
       5, ErrorCode::Refused,
       "the WireGuard configuration is refused: line 2: PostUp is refused: a configuration may not run commands"},
      {R"({"id":5,"method":"message","params":{"manager":")" + id + R"(","data":"not base64!"}})", 5,
       ErrorCode::InvalidRequest, "data must be standard base64"},
      {R"({"id":5,"method":"activate","params":{"identifier":"com.example.other"}})", 5, ErrorCode::Refused,
       "keln-tunneld provides no extension with this identifier"},
  };
  for (const auto& c : cases) {
    auto answer = client->exchangeLine(c.line, c.id);
    ASSERT_TRUE(answer) << c.line << ": " << answer.error().text;
    ASSERT_TRUE(answer->error) << c.line;
    EXPECT_EQ(answer->id, c.id) << c.line;
    EXPECT_EQ(answer->error->code, c.code) << c.line;
    EXPECT_EQ(answer->error->message, c.message) << c.line;
  }
  // The connection still serves, and nothing changed.
  auto managers = client->loadAll();
  ASSERT_TRUE(managers);
  ASSERT_EQ(managers->size(), 1u);
  // The save line with enabled false lacked a member, so not even the member it did have was
  // applied.
  EXPECT_EQ(managers->front(), *saved);
  // Neither of the refused start lines left a session behind.
  EXPECT_EQ(client->status(id)->status, ConnectionStatus::Disconnected);
}

TEST_F(DaemonSocketTest, AnOverlongLineIsRefusedAndEndsTheConnection) {
  auto client = connect();
  ASSERT_TRUE(client);
  // Well-formed JSON whose padding alone has maxLineBytes characters, so the whole line is over
  // the limit by the rest of its text.
  const std::string huge = R"({"id":1,"method":"loadAll","params":{"x":")" + std::string(maxLineBytes, 'x') + "\"}}";
  auto answer = client->exchangeLine(huge, 1);
  ASSERT_TRUE(answer) << answer.error().text;
  ASSERT_TRUE(answer->error);
  // The text matters: a short line with this params member would be refused too, but for an
  // unknown member. The number is written out here and not taken from maxLineBytes.
  EXPECT_EQ(answer->error->message, "the line is longer than 524288 bytes");
  EXPECT_FALSE(client->loadAll());
  EXPECT_TRUE(connect()->loadAll());  // others are not affected
}

// Two limits, each tried at its last allowed value and just past it: 4096 bytes of message data
// and 64 saved configurations.
TEST_F(DaemonSocketTest, BoundsHoldToTheByteAndAFullListIsARefusal) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto first = client->save(ourManager());
  ASSERT_TRUE(first) << first.error().text;
  auto atLimit = client->sendMessage(first->identifier, std::string(4096, 'm'));
  ASSERT_TRUE(atLimit) << atLimit.error().text;
  // Accepted, but without a reply, as no tunnel is running.
  EXPECT_FALSE(*atLimit);
  // In base64, 4096, 4097 and 4098 bytes all take 1366 groups of four, 5464 characters, and 4099
  // bytes take 5468. A check on the encoded length could not tell the first three apart, so the
  // decoded bytes have to be counted.
  for (const std::size_t size : {4097u, 4098u, 4099u}) {
    auto answer =
        client->call("message", {{"manager", first->identifier}, {"data", base64Encode(std::string(size, 'm'))}});
    ASSERT_TRUE(answer && answer->error) << size;
    EXPECT_EQ(answer->error->code, ErrorCode::InvalidRequest) << size;
    EXPECT_EQ(answer->error->message, "data is longer than 4096 bytes") << size;
  }

  // The first save above counts as one and the loop adds 63, which makes 64; the save after it
  // would be the 65th.
  for (int saved = 1; saved < 64; ++saved) ASSERT_TRUE(client->save(ourManager())) << saved;
  auto answer = client->call("save", {{"manager", managerJson(ourManager())}});
  ASSERT_TRUE(answer && answer->error);
  EXPECT_EQ(answer->error->code, ErrorCode::Refused);
  EXPECT_EQ(answer->error->message, "at most 64 tunnel configurations can be saved");
  EXPECT_EQ(client->loadAll()->size(), 64u);
  // A saved one can still be changed.
  auto changed = *first;
  // The copy keeps the identifier of the first, so saving it replaces that entry and the list
  // stays at 64.
  changed.localizedDescription = "Changed";
  EXPECT_TRUE(client->save(changed));
}

// Compares whole records, one with a protocol and one without, so that a field lost in the state
// file shows up.
TEST_F(DaemonSocketTest, SavedConfigurationsSurviveARestart) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto first = client->save(ourManager());
  auto second = client->save(TunnelManagerRecord{"", "Other", true, false, std::nullopt});
  ASSERT_TRUE(first && second);
  // Saved under the same identifier after the second was added; the list read after the restart
  // must still have it first.
  auto changed = *first;
  changed.protocol->includeAllNetworks = false;
  changed.onDemandEnabled = true;
  ASSERT_TRUE(client->save(changed));
  auto reloaded = client->load(first->identifier);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(*reloaded, changed);

  client.reset();
  // Status 0 means that the daemon handled SIGTERM and exited by itself; ended by the signal it
  // would give 128 + 15, 143.
  ASSERT_EQ(daemon_->stop(), 0);
  daemon_.reset();
  startDaemon({});
  auto managers = connect()->loadAll();
  ASSERT_TRUE(managers) << managers.error().text;
  ASSERT_EQ(managers->size(), 2u);
  EXPECT_EQ((*managers)[0], changed);
  EXPECT_EQ((*managers)[1], *second);
  struct stat info {};
  // The file given with --state, readable by root alone.
  ASSERT_EQ(stat((dir_.path() / "managers.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Three configurations, of which only the first could be started: one is enabled with a protocol,
// one is not enabled, one has no protocol.
TEST_F(DaemonSocketTest, SessionRequestsWithoutATunnel) {
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->activate(provider), "completed");
  auto enabled = client->save(ourManager());
  auto disabled = client->save(ourManager(false));
  auto bare = client->save(TunnelManagerRecord{"", "No protocol", true, false, std::nullopt});
  ASSERT_TRUE(enabled && disabled && bare);

  EXPECT_EQ(client->status(enabled->identifier)->status, ConnectionStatus::Disconnected);
  // Invalid, not Disconnected, tells that the configuration as saved cannot be started.
  EXPECT_EQ(client->status(disabled->identifier)->status, ConnectionStatus::Invalid);
  EXPECT_EQ(client->status(bare->identifier)->status, ConnectionStatus::Invalid);
  EXPECT_FALSE(client->status(enabled->identifier)->connectedDate);

  // All three starts pass an empty configuration text, yet only the last is refused for it:
  // whether the tunnel is enabled and has a provider is reported ahead of the text.
  EXPECT_EQ(client->start(disabled->identifier, "").error().text, "the tunnel configuration is not enabled");
  EXPECT_EQ(client->start(bare->identifier, "").error().text,
            "the tunnel configuration names no provider of keln-tunneld");
  EXPECT_EQ(client->start(enabled->identifier, "").error().text,
            "the WireGuard configuration is refused: the configuration has no [Interface] section");
  // A refused start leaves the status as it was.
  EXPECT_EQ(client->status(enabled->identifier)->status, ConnectionStatus::Disconnected);

  // No tunnel: no statistics, and a stop has nothing to do.
  for (const auto* bytes : {"stats", "hello"}) {
    auto reply = client->sendMessage(enabled->identifier, bytes);
    ASSERT_TRUE(reply) << reply.error().text;
    // The request itself succeeds and the reply in it is empty, for "stats" just as for any other
    // bytes.
    EXPECT_FALSE(*reply) << bytes;
  }
  EXPECT_TRUE(client->stop(enabled->identifier));
  EXPECT_EQ(client->status(enabled->identifier)->status, ConnectionStatus::Disconnected);
}

}  // namespace
}  // namespace keln::tunnel
