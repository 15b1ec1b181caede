// The install chain against stand-ins on its search path that record what they were given.
#include "update_rig.h"
#include "support/recording_logger.h"
#include "updater/install_chain.h"
#include "updater/install_step.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace korvanta::updater {
namespace {

// The leading space checks that the password reaches sudo as it was typed, not trimmed.
constexpr const char* kPassword = " pa55 word";  // the leading space belongs to it
// The recorded arguments of a run are joined into one string, each in brackets.
constexpr const char* kZenityArgs =
    "[--password][--title=Authentication Required][--text=Enter your password to install the update:]";
constexpr const char* kKdialogArgs = "[--password][Enter your password to install the update:]";
// Here the digest is only passed along as an argument; nothing in this test hashes a file against
// it.
constexpr const char* kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

struct Case {
  const char* why;
  std::map<std::string, std::string> programs;  // name: script body; "broken" for one that cannot start
  std::string outcome;                          // "ok" or the error text
  std::vector<std::string> runs;
  std::string sudo_stdin;
  std::vector<std::string> sudo_runs = {};  // "-S" for `sudo -S <step>`, "plain" for `sudo <step>`
};

// The cases trace the chain: pkexec first; if it is missing, or exits with 126 or 127, zenity and
// then kdialog ask for a password for sudo -S; plain sudo comes last. Exit 65 from any elevated
// step stops the chain with kNotVerifiedText.
TEST(InstallChain, ElevatesThenAsksThenFallsBackToSudo) {
  // The script prints the password and a newline and exits 0, which the chain takes as an answer.
  const std::string answer = std::string("printf '%s\\n' '") + kPassword + "'; exit 0";
  const std::vector<Case> cases = {
      {"pkexec succeeds", {{"pkexec", "exit 0"}, {"zenity", answer}, {"sudo", "exit 0"}}, "ok", {"pkexec"}, ""},
      {"no pkexec; zenity gives the password",
       {{"zenity", answer}, {"kdialog", answer}, {"sudo", "exit 0"}},
       "ok",
       {"zenity", "sudo"},
       std::string(kPassword) + "\n",
       {"-S"}},
      {"pkexec dismissed; zenity cancelled, kdialog answers",
       {{"pkexec", "exit 126"}, {"zenity", "exit 1"}, {"kdialog", "printf 'kd pass\\n\\n'"}, {"sudo", "exit 0"}},
       "ok",
       {"pkexec", "zenity", "kdialog", "sudo"},
       "kd pass\n\n",
       {"-S"}},
      {"a wrong password, then plain sudo works",
       {{"zenity", answer}, {"sudo", "[ \"$1\" = -S ] && exit 1; exit 0"}},
       "ok",
       {"zenity", "sudo", "sudo"},
       std::string(kPassword) + "\n",
       {"-S", "plain"}},
      {"both dialogs cancelled, plain sudo fails",
       {{"pkexec", "exit 127"}, {"zenity", "exit 1"}, {"kdialog", "exit 1"}, {"sudo", "exit 1"}},
       std::string(kInstallFailed),
       {"pkexec", "zenity", "kdialog", "sudo"},
       "",
       {"plain"}},
      {"pkexec's step finds the package changed",
       {{"pkexec", "exit 65"}, {"zenity", answer}, {"sudo", "exit 0"}},
       std::string(install_step::kNotVerifiedText),
       {"pkexec"},
       ""},
      {"sudo -S's step finds it changed",
       {{"zenity", answer}, {"sudo", "exit 65"}},
       std::string(install_step::kNotVerifiedText),
       {"zenity", "sudo"},
       std::string(kPassword) + "\n",
       {"-S"}},
      {"plain sudo's step finds it changed",
       {{"zenity", "exit 1"}, {"kdialog", "exit 1"}, {"sudo", "exit 65"}},
       std::string(install_step::kNotVerifiedText),
       {"zenity", "kdialog", "sudo"},
       "",
       {"plain"}},
      {"nothing to elevate with", {}, "No such file or directory (os error 2)", {}, ""},
      {"sudo cannot be started", {{"zenity", answer}, {"sudo", "broken"}}, "No such file or directory (os error 2)",
       {"zenity"}, ""},
  };
  // The logger is installed once and cleared for each case, so the password check at the end sees
  // only that case's records.
  auto& logs = testing::RecordingLogger::install();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    logs.clear();
    // A fresh directory for each case keeps scripts and records from carrying over between cases.
    testing::TempDir tmp;
    testing::StandIns tools(tmp / "bin");
    for (const auto& [name, body] : c.programs) {
      if (body == "broken")
        tools.add_broken(name);
      else
        tools.add(name, body);
    }
    const auto package = tmp / "folder" / "package.deb";
    // Only the case's scripts are on the search path, so an unlisted program cannot start and
    // gives os error 2, as in "nothing to elevate with".
    InstallTools settings{.search_path = tools.dir().string()};
    // The package file is never created; its path and the digest only travel as arguments.
    auto r = install_deb(package, kDigest, settings);
    EXPECT_EQ(r ? "ok" : r.error(), c.outcome);
    EXPECT_EQ(tools.runs(), c.runs);
    // The step by its absolute path, the one the package's polkit action names.
    const std::string step = "[/usr/lib/korvanta-desktop/korvanta-install-update][" + package.string() + "][" + kDigest + "]";
    for (const auto& name : c.runs) {
      auto args = tools.args(name);
      if (name == "pkexec") {
        EXPECT_EQ(args, std::vector<std::string>{step});
      }
      if (name == "zenity") {
        EXPECT_EQ(args, std::vector<std::string>{kZenityArgs});
      }
      if (name == "kdialog") {
        EXPECT_EQ(args, std::vector<std::string>{kKdialogArgs});
      }
    }
    std::vector<std::string> sudo_args;
    // A "-S" entry expects "[-S]" in front of the step's arguments, and a "plain" entry expects
    // the step alone; together they give sudo's expected arguments in the order sudo was run.
    for (const auto& kind : c.sudo_runs) sudo_args.push_back(kind == "-S" ? "[-S]" + step : step);
    if (!sudo_args.empty()) {
      EXPECT_EQ(tools.args("sudo"), sudo_args);
    }
    // There is no stdin to compare when sudo is absent or could not be started.
    if (c.programs.count("sudo") && c.programs.at("sudo") != "broken") {
      EXPECT_EQ(tools.stdin_of("sudo"), c.sudo_stdin);
    }
    // Every program ran as the leader of a session of its own, without a terminal.
    for (const auto& line : tools.sessions()) {
      std::istringstream fields(line);
      std::string pid, sid, tty;
      // The fields are split on whitespace: process id, session id, then terminal.
      fields >> pid >> sid >> tty;
      EXPECT_EQ(pid, sid) << line;
      EXPECT_EQ(tty, "0") << line;
    }
    // The password reached sudo's standard input only.
    EXPECT_EQ(tools.all_records().find("pa55"), std::string::npos);
    // Searching for "pa55" instead of the whole password would also catch a copy with the leading
    // space trimmed.
    EXPECT_FALSE(logs.contains("pa55"));
  }
}

}  // namespace
}  // namespace korvanta::updater
