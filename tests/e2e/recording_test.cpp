// Recording as a user meets it: the folders and files the program makes
// for the recordings are the user's alone; and when the sessions folder
// cannot be written, the session says so once and goes on forwarding
// without a recorder (the program runs as an unprivileged user there, since
// root writes anywhere).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/fake_service.h"
#include "support/loopback.h"
#include "support/process.h"

namespace vostrelin {
namespace {

using namespace test;

constexpr int NOBODY = 65534;

TEST(Recording, SessionFilesAreTheUsersAlone) {
  TempDir dir;
  const std::string bin = dir / "bin", home = dir / "home";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(home);
  const std::string program = install_program(bin);
  write_file(bin + "/vostrelin.key", "token\n");

  FakeService service([](FakeConnection& conn) {
    if (play_handshake(conn, HandshakeScript{}).completed) conn.wait_closed(30s);
  });
  // The mask is set only around the start, so the child inherits 022 and later tests keep the old
  // mask; under 022 a folder made 0777 would read 0755, so the 0700 and 0600 checked below come
  // from the program narrowing the modes itself.
  const mode_t old_mask = ::umask(022);
  Process p({program, "HTTP", "8080"},
            {{"HOME", home},
             {"VOSTRELIN_INSPECTOR_PORT", std::to_string(free_port())},
             {"VOSTRELIN_TEST_SERVICE_PORT", service.port_text()}});
  ::umask(old_mask);
  // The session file is made right after the handshake.
  const std::string sessions = home + "/.vostrelin/sessions";
  std::string file;
  // Polls up to 1000 times at 10 ms, about ten seconds in all; the error_code keeps the iterator
  // from throwing while the sessions folder does not exist yet.
  for (int i = 0; i < 1000 && file.empty(); ++i) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(sessions, ec)) file = entry.path();
    if (file.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(file.empty()) << p.out() << p.err();
  // Both the folder above the sessions and the sessions folder itself are checked, since the
  // program creates each of them.
  EXPECT_EQ(file_mode(home + "/.vostrelin"), "0700");
  EXPECT_EQ(file_mode(sessions), "0700");
  EXPECT_EQ(file_mode(file), "0600");
  p.signal(SIGINT);
  ASSERT_TRUE(p.wait(10s));
  EXPECT_EQ(p.status(), 0) << p.err();
}

TEST(Recording, UnwritableSessionsFolderLeavesTheSessionRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string bin = dir / "bin", home = dir / "home", sessions = home + "/.vostrelin/sessions";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(sessions);
  // The folders above stay 0755 and the key 0644 so that NOBODY, not their owner, can still enter
  // them and read the key.
  for (const std::string& d : {bin, home, home + "/.vostrelin"}) ::chmod(d.c_str(), 0755);
  ::chmod(sessions.c_str(), 0555);
  const std::string program = install_program(bin);
  write_file(home + "/vostrelin.key", "token\n");
  ::chmod((home + "/vostrelin.key").c_str(), 0644);

  FakeService service([](FakeConnection& conn) {
    if (play_handshake(conn, HandshakeScript{}).completed) conn.wait_closed(30s);
  });
  const uint16_t inspector_port = free_port();
  Process p({program, "HTTP", "8080"},
            {{"HOME", home},
             {"PATH", "/usr/bin:/bin"},
             {"VOSTRELIN_INSPECTOR_PORT", std::to_string(inspector_port)},
             {"VOSTRELIN_TEST_SERVICE_PORT", service.port_text()}},
            {}, NOBODY);
  const std::string lines = "Для подключения используйте: demo.tunnel.example\n"
                            "HTTP режим: проброс HTTP трафика на локальный порт 8080 (правил: 0)\n"
                            "Веб-инспектор: http://127.0.0.1:" +
                            std::to_string(inspector_port) + "\n";
  // All three start-up lines still appear in full, which shows the session went on after the
  // recorder failed.
  ASSERT_TRUE(p.wait_for_stdout(lines, 10s)) << p.out() << p.err();
  // The whole of stderr is this one line, so the failure is reported once and nothing else goes
  // wrong.
  EXPECT_EQ(p.err(), "Инспектор: не удалось создать файл сессии: создание файла сессии\n");
  EXPECT_TRUE(std::filesystem::is_empty(sessions));
  p.signal(SIGINT);
  ASSERT_TRUE(p.wait(10s));
  // Status 0 after SIGINT shows the session without a recorder still shut down normally.
  EXPECT_EQ(p.status(), 0);
}

}  // namespace
}  // namespace vostrelin
