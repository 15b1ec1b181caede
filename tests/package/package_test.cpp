// The Debian package that cpack built from the program of this build: what dpkg-deb shows of it,
// lintian's verdict, and the program extracted from it starting under a private X server with its
// own home, data folders and session bus. The package is never installed.
#include "support/child_program.h"
#include "support/dbus_session.h"
#include "support/temp_dir.h"
#include "support/xvfb_session.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProgram;
using testing::read_text_file;
using testing::wait_until;
using ::testing::HasSubstr;

struct Outcome {
  int status = -1;
  std::string out;  // standard output, then standard error
};

// Runs a tool to its end. Its temporary files go into a folder of the test's (lintian leaves one
// behind each run).
Outcome run(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
  testing::TempDir tmp;
  fs::create_directory(tmp / "tmp");
  env.try_emplace("TMPDIR", (tmp / "tmp").string());
  ChildProgram tool({std::move(argv), env, tmp / "out", tmp / "err"});
  wait_until([&] { return !tool.running(); }, 300s);
  int status = tool.stop(SIGKILL);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text_file(tmp / "out") + read_text_file(tmp / "err")};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// "Key: value" lines (after `indent` spaces) as a map; continuation lines are left out.
std::map<std::string, std::string> fields(const std::string& text, std::size_t indent) {
  std::map<std::string, std::string> out;
  std::regex field("^ {" + std::to_string(indent) + "}([A-Za-z-]+): (.*)$");
  for (const auto& line : lines(text)) {
    std::smatch m;
    if (std::regex_match(line, m, field)) out[m[1]] = m[2];
  }
  return out;
}

std::string architecture() {
  std::string arch = run({"/usr/bin/dpkg", "--print-architecture"}).out;
  return arch.substr(0, arch.find('\n'));
}

TEST(Package, InfoNamesTheClient) {
  Outcome info = run({"/usr/bin/dpkg-deb", "--info", PACKAGE_FILE});
  ASSERT_EQ(info.status, 0) << info.out;
  auto control = fields(info.out, 1);
  const std::map<std::string, std::string> expected{{"Package", "korvanta-desktop"},
                                                    {"Version", "0.1.1"},
                                                    {"Architecture", architecture()},
                                                    {"Section", "net"},
                                                    {"Priority", "optional"},
                                                    {"Description", "Korvanta VPN Desktop Client"}};
  for (const auto& [key, value] : expected) EXPECT_EQ(control[key], value) << key << " in\n" << info.out;
  EXPECT_TRUE(std::regex_match(control["Maintainer"], std::regex(R"(.+ <[^ @]+@[^ @]+>)"))) << control["Maintainer"];
  // The long description names the folder the external programs go into.
  EXPECT_THAT(info.out, HasSubstr(" " PROGRAMS_DIR "/binaries/ "));
}

// Depends holds the libraries the program links (as dpkg-shlibdeps finds them) and the tools it
// runs, each a Debian package: the ones this machine's setup installed.
TEST(Package, DependsOnDebianPackagesOnly) {
  Outcome depends = run({"/usr/bin/dpkg-deb", "--field", PACKAGE_FILE, "Depends"});
  ASSERT_EQ(depends.status, 0) << depends.out;
  std::set<std::string> names;
  std::regex name(R"((?:^|[,|]) *([a-z0-9][a-z0-9+.-]+))");
  for (std::sregex_iterator i(depends.out.begin(), depends.out.end(), name), end; i != end; ++i)
    names.insert((*i)[1]);
  for (const char* needed :
       {"libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsecret-1-0", "libcurl4", "libglib2.0-bin", "iproute2"})
    EXPECT_TRUE(names.contains(needed)) << needed << " in " << depends.out;
  for (const auto& n : names) {
    Outcome known = run({"/usr/bin/dpkg-query", "-W", "-f=${Status}", n});
    EXPECT_THAT(known.out, HasSubstr("install ok installed")) << n << ": " << known.out;
  }
}

TEST(Package, ContentsAreTheProgramItsEntryIconsTheProgramsFolderAndTheInstallStep) {
  Outcome contents = run({"/usr/bin/dpkg-deb", "--contents", PACKAGE_FILE});
  ASSERT_EQ(contents.status, 0) << contents.out;
  // Path -> mode, for every entry but the folders on the way to these.
  const std::map<std::string, std::string> expected{
      {"./usr/bin/korvanta-desktop", "-rwxr-xr-x"},
      {"./usr/lib/korvanta-desktop/binaries/", "drwxr-xr-x"},
      {"." INSTALL_STEP, "-rwxr-xr-x"},
      {"./usr/share/polkit-1/actions/" INSTALL_ACTION ".policy", "-rw-r--r--"},
      {"./usr/share/applications/korvanta-desktop.desktop", "-rw-r--r--"},
      {"./usr/share/icons/hicolor/32x32/apps/korvanta-desktop.png", "-rw-r--r--"},
      {"./usr/share/icons/hicolor/128x128/apps/korvanta-desktop.png", "-rw-r--r--"},
      {"./usr/share/icons/hicolor/256x256/apps/korvanta-desktop.png", "-rw-r--r--"},
      {"./usr/share/icons/hicolor/scalable/apps/korvanta-desktop.svg", "-rw-r--r--"},
      {"./usr/share/doc/korvanta-desktop/copyright", "-rw-r--r--"},
      {"./usr/share/doc/korvanta-desktop/changelog.gz", "-rw-r--r--"},
      {"./usr/share/man/man1/korvanta-desktop.1.gz", "-rw-r--r--"}};
  std::map<std::string, std::string> found;
  for (const auto& line : lines(contents.out)) {
    std::istringstream in(line);
    std::string mode, owner, size, date, time, path;
    in >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    if (!mode.starts_with('d') || expected.contains(path)) found[path] = mode;
  }
  EXPECT_EQ(found, expected) << contents.out;
}

TEST(Package, LintianReportsNoError) {
  Outcome lintian = run({"/usr/bin/lintian", "--allow-root", PACKAGE_FILE});
  for (const auto& line : lines(lintian.out)) EXPECT_FALSE(line.starts_with("E:")) << lintian.out;
  EXPECT_EQ(lintian.status, 0) << lintian.out;
}

// The package's files taken out with dpkg-deb -x, shared by the tests below.
class Extracted : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testing::TempDir();
    extract_ = run({"/usr/bin/dpkg-deb", "-x", PACKAGE_FILE, root_->path().string()});
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(extract_.status, 0) << extract_.out; }

  static fs::path path(const std::string& in_package) { return root_->path() / fs::path(in_package).relative_path(); }

  // The desktop entry's keys.
  static std::map<std::string, std::string> entry() {
    std::map<std::string, std::string> keys;
    for (const auto& line : lines(read_text_file(path("/usr/share/applications/korvanta-desktop.desktop")))) {
      auto eq = line.find('=');
      if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
  }

  static inline testing::TempDir* root_ = nullptr;
  static inline Outcome extract_;
};

TEST_F(Extracted, EntryStartsTheProgramUnderItsNameWithItsIcon) {
  auto keys = entry();
  EXPECT_EQ(keys["Type"], "Application");
  EXPECT_EQ(keys["Name"], "Korvanta VPN");
  EXPECT_EQ(keys["Categories"], "Network;");
  fs::path program = path("/usr/bin/" + keys["Exec"]);
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::others_exec, fs::perms::others_exec) << program;
  for (const char* size : {"32x32", "128x128", "256x256"})
    EXPECT_TRUE(fs::exists(path(std::string("/usr/share/icons/hicolor/") + size + "/apps/" + keys["Icon"] + ".png")))
        << size << " " << keys["Icon"];
}

TEST_F(Extracted, IconsAreTheRepositorys) {
  const std::map<std::string, std::string> icons{{"32x32/apps/korvanta-desktop.png", "icons/32x32.png"},
                                                 {"128x128/apps/korvanta-desktop.png", "icons/128x128.png"},
                                                 {"256x256/apps/korvanta-desktop.png", "icons/128x128@2x.png"},
                                                 {"scalable/apps/korvanta-desktop.svg", "icons/korvanta.svg"}};
  for (const auto& [installed, source] : icons) {
    std::string bytes = read_text_file(path("/usr/share/icons/hicolor/" + installed));
    EXPECT_FALSE(bytes.empty()) << installed;
    EXPECT_EQ(bytes, read_text_file(fs::path(REPOSITORY_DIR) / source)) << installed;
  }
}

// pkexec picks the install step's action by the step's path, and its prompt names the update.
TEST_F(Extracted, PolkitActionNamesTheInstallStep) {
  const fs::path file = path("/usr/share/polkit-1/actions/" INSTALL_ACTION ".policy");
  const std::string policy = read_text_file(file);
  EXPECT_THAT(policy, HasSubstr("<action id=\"" INSTALL_ACTION "\">"));
  EXPECT_THAT(policy, HasSubstr("<annotate key=\"org.freedesktop.policykit.exec.path\">" INSTALL_STEP "</annotate>"));
  EXPECT_THAT(policy, HasSubstr("<message>Authentication is required to install the Korvanta VPN update</message>"));
  EXPECT_THAT(policy, HasSubstr("<message xml:lang=\"ru\">Для установки обновления Korvanta VPN требуется"));
  for (const char* who : {"any", "inactive", "active"})
    EXPECT_THAT(policy, HasSubstr(fmt::format("<allow_{0}>auth_admin</allow_{0}>", who)));
  const fs::path dtd = "/usr/share/polkit-1/policyconfig-1.dtd";
  if (fs::exists("/usr/bin/xmllint") && fs::exists(dtd)) {
    Outcome valid = run({"/usr/bin/xmllint", "--noout", "--dtdvalid", dtd.string(), file.string()});
    EXPECT_EQ(valid.status, 0) << valid.out;
  }
}

// The packaged step takes the package and its digest only: no caller chooses the dpkg that root
// runs or the folder its copy goes into. Only refusals are tried: an accepted call would write
// where root keeps its copy.
TEST_F(Extracted, InstallStepTakesNoToolFromItsCaller) {
  testing::TempDir tmp;
  const fs::path dpkg = tmp / "dpkg";
  const fs::path ran = tmp / "ran";
  {
    std::ofstream script(dpkg);
    script << "#!/bin/sh\ntouch '" << ran.string() << "'\n";
  }
  fs::permissions(dpkg, fs::perms::owner_all);
  const fs::path package = tmp / "package.deb";
  std::ofstream(package) << "!<arch>\n";
  const std::string digest(64, 'a');
  const std::string step = path(INSTALL_STEP).string();
  const std::vector<std::vector<std::string>> refused = {
      {step, dpkg.string(), (tmp / "root").string(), package.string(), digest},
      {step, package.string()},
      {step, package.string(), "not a digest"},
      {step, package.string(), std::string(64, 'A')},
  };
  for (const auto& argv : refused) {
    Outcome tried = run(argv);
    EXPECT_EQ(tried.status, 64) << fmt::format("{}", fmt::join(argv, " ")) << ": " << tried.out;
  }
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_FALSE(fs::exists(tmp / "root"));
}

// The extracted program shows its window, which a desktop matches to the entry by its class,
// puts its item in the tray, and loads its page; closing the window ends it with status 0.
TEST_F(Extracted, ProgramShowsItsWindowAndEndsWhenItCloses) {
  testing::XvfbSession x(1280, 800);
  testing::DbusSession bus;
  testing::TempDir tmp;
  fs::path err = tmp / "stderr.txt";
  auto env = testing::private_desktop_env(tmp.path(), x.display());
  env.insert({"G_MESSAGES_DEBUG", "Korvanta"});
  env.merge(bus.environment());
  ChildProgram program({{path("/usr/bin/korvanta-desktop").string()}, env, tmp / "stdout.txt", err, tmp.path()});
  auto log = [&] { return read_text_file(err); };
  auto x_tool = [&](std::vector<std::string> argv) { return run(std::move(argv), {{"DISPLAY", x.display()}}).out; };

  std::string window;
  bool shown = wait_until(
      [&] {
        window = x_tool({"/usr/bin/xwininfo", "-name", "Korvanta VPN"});
        return window.find("Map State: IsViewable") != std::string::npos || !program.running();
      },
      120s);
  ASSERT_TRUE(shown && program.running()) << window << log();
  std::smatch id;
  ASSERT_TRUE(std::regex_search(window, id, std::regex("Window id: (0x[0-9a-f]+)"))) << window;

  std::string wm_class = x_tool({"/usr/bin/xprop", "-id", id[1], "WM_CLASS"});
  EXPECT_THAT(wm_class, HasSubstr("= \"" + entry()["StartupWMClass"] + "\", ")) << wm_class;

  testing::SniClient tray(bus);
  EXPECT_TRUE(tray.find_item()) << log();

  std::regex answered(R"(page command [a-z_:|]+ answered \((resolved|rejected)\))");
  EXPECT_TRUE(wait_until([&] { return std::regex_search(log(), answered) || !program.running(); }, 120s) &&
              program.running())
      << log();

  x_tool({X_INPUT, "close", id[1]});
  ASSERT_TRUE(wait_until([&] { return !program.running(); }, 60s)) << log();
  int status = program.stop(SIGKILL);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << log();
}

}  // namespace
}  // namespace korvanta
