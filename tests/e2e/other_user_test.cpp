// A few tests run the program as another user. The suite passes wherever
// the checkout is, root's home folder included, which that user cannot
// enter: nothing the program needs is read from there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/env.h"
#include "support/process.h"

namespace vostrelin {
namespace {

using namespace test;

constexpr int NOBODY = 65534;

TEST(OtherUser, ReadsSanitizerSuppressionsFromAFolderItCannotEnter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  TempDir checkout;  // only its owner may enter, as mkdtemp makes it
  ASSERT_EQ(::chmod(checkout.path().c_str(), 0700), 0);
  const std::string suppressions = checkout / "suppressions";
  write_file(suppressions, "# none\n");
  ScopedEnv asan("ASAN_OPTIONS"), ubsan("UBSAN_OPTIONS"), tsan("TSAN_OPTIONS");
  for (ScopedEnv* options : {&asan, &ubsan, &tsan}) {
    const char* value = std::getenv(options->name());
    options->set((value != nullptr && *value != '\0' ? std::string(value) + ":" : "") + "suppressions=" + suppressions);
  }

  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string bin = dir / "bin", home = dir / "home";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(home);
  for (const std::string& d : {bin, home}) ::chmod(d.c_str(), 0755);
  const std::string program = install_program(bin);

  // Without a key the program stops at once with its own message; a
  // sanitizer that cannot read its suppressions would stop it first.
  Process p({program, "HTTP", "8080"}, {{"HOME", home}, {"PATH", "/usr/bin:/bin"}}, {}, NOBODY);
  ASSERT_TRUE(p.wait(10s));
  EXPECT_EQ(p.status(), 1);
  EXPECT_EQ(p.err().rfind("Файл vostrelin.key не найден\n", 0), 0u) << p.err();
}

}  // namespace
}  // namespace vostrelin
