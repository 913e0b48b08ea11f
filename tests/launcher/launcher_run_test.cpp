// The Launcher started in assembled application bundles: it really starts the
// machine's Java runtime through libjli on the probe application, and the
// tests compare what Java received, what went to standard error and the
// exit status.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

// Declared here because the headers included need not declare it; runProcess walks it to rebuild
// the child's environment from this process's variables.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Throws std::runtime_error naming the variable when it is unset. A variable that is set but empty
// is returned as an empty string.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) throw std::runtime_error(std::string(name) + " is not set");
    return v;
}

// Binary mode keeps every byte, including any CR, so stdout and stderr can be compared exactly. A
// file that cannot be opened yields no characters, so the result is an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the parent folders first, so a per-user file under HOME/.config/<package>/ can be
// written before any of those folders exist. Binary mode writes CR LF and byte-order-mark test
// inputs unchanged.
void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Splits on '\n' with getline. A final newline adds no empty entry: "a\nb\n" gives {"a","b"},
// while "a\n\nb" gives {"a","","b"}. Empty text gives an empty vector, which the one-line failure
// checks depend on. A CR stays at the end of its line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// status stays -1 only when the spawn failed. Otherwise it holds the exit code, or 128 plus the
// signal number.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs `exe` with `args`. The environment is this process's without the
// variables the Launcher reads, then `changes` (nullopt unsets).
Result runProcess(const std::string& exe, const std::vector<std::string>& args, const EnvChanges& changes,
                  const std::string& scratch) {
    // Copies the inherited environment into a sorted map. Entries without '=' are dropped, and a
    // repeated name keeps its last value.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Removed so that a setting in the outer shell cannot add trace lines or change the library
    // path the tests compare. Cases that need these variables set them through `changes`.
    vars.erase("QUAVORA_LAUNCHER_DEBUG");
    vars.erase("LD_LIBRARY_PATH");
    // The JVM handles SIGSEGV itself; the sanitizer must leave it alone.
    vars["ASAN_OPTIONS"] = "handle_segv=0:allow_user_segv_handler=1:detect_leaks=0:use_sigaltstack=0";
    // Applied last, so a case can override the removals above and the sanitizer options. A nullopt
    // value erases the variable; for example {"HOME", nullopt} runs the Launcher with HOME unset.
    for (const auto& [name, value] : changes) {
        if (value) vars[name] = *value;
        else vars.erase(name);
    }
    // envp and argv hold pointers into these strings' buffers. The string vectors must outlive the
    // spawn and must not grow after the pointers are taken.
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : vars) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // argv[0] is the full path given as exe. The tests expect that same path back as
    // quavora.app-path and as the runtime's first traced argument.
    std::vector<std::string> argStrings{exe};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    // Output goes to files in the scratch folder, truncated on every run, so successive runs of
    // one bundle never mix their output. stdin is /dev/null, so nothing waits on the terminal.
    const std::string outPath = scratch + "/stdout", errPath = scratch + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Result r;
    // posix_spawn reports failure through its return value rather than errno, which is why rc is
    // passed to strerror.
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // On a failed spawn, status stays -1 and err carries the reason. Any status or stderr
    // expectation then fails and shows it.
    if (rc != 0) {
        r.err = std::string("spawn failed: ") + std::strerror(rc);
        return r;
    }
    int status = 0;
    // Blocks until the Launcher and the runtime it starts have ended. There is no timeout.
    waitpid(pid, &status, 0);
    // A signal death is mapped the way shells report it: SIGSEGV (11) becomes 139. It therefore
    // can never look like the exit statuses 0 or 1 the tests expect.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    return r;
}

// Read during static initialization, before any test runs. Every bundle's runtime Home links to
// this folder, and the second-library-name runtimes link into it.
const std::string kJdk = env("QX_JDK_HOME");

// <root>/Contents/{MacOS/Launcher, app/probe.jar, runtime/Contents/Home -> JDK}
class Bundle {
public:
    // dir_ is declared before root_, so it is constructed first and root_ can use dir_.path(). The
    // space in "Probe App" puts a space in every path the Launcher handles.
    Bundle() : dir_("bundle"), root_(dir_.path() + "/Probe App") {
        fs::create_directories(root_ + "/Contents/MacOS");
        fs::create_directories(root_ + "/Contents/runtime/Contents");
        fs::create_directories(appDir());
        // Copied into Contents/MacOS, so the Launcher's own path lies under root_. The tests
        // expect $ROOTDIR and $BINDIR values, and quavora.app-path, relative to that path.
        fs::copy_file(env("QX_LAUNCHER"), launcher());
        fs::copy_file(env("QX_PROBE_JAR"), appDir() + "/probe.jar");
        // Home is a directory link to the JDK. fs::remove on it deletes only the link, which is
        // how the tests take the runtime away without touching the JDK.
        fs::create_directory_symlink(kJdk, root_ + "/Contents/runtime/Contents/Home");
        // Created up front because runProcess opens stdout and stderr files here without creating
        // the folder.
        fs::create_directories(scratch());
    }
    const std::string& root() const { return root_; }
    std::string appDir() const { return root_ + "/Contents/app"; }
    std::string launcher() const { return root_ + "/Contents/MacOS/Launcher"; }
    std::string cfgPath() const { return appDir() + "/Launcher.cfg"; }
    std::string scratch() const { return dir_.path() + "/scratch"; }
    // Not created by the constructor. Tests pass it as HOME, and writeFile creates the .config
    // folders beneath it when a per-user file is written.
    std::string home() const { return dir_.path() + "/home"; }
    // An empty path means the bundle's own Contents/app/Launcher.cfg.
    void writeCfg(const std::string& text, const std::string& path = "") const {
        writeFile(path.empty() ? cfgPath() : path, text);
    }
    // Each call overwrites the previous run's captured output in scratch().
    Result run(const std::vector<std::string>& args = {}, const EnvChanges& changes = {}) const {
        return runProcess(launcher(), args, changes, scratch());
    }

private:
    qxtest::TempDir dir_;
    std::string root_;
};

// A runtime folder that holds the JDK's files by link, with libjli.so only
// under lib/jli/.
void makeRuntimeWithSecondLibName(const std::string& home) {
    // Every top-level JDK entry except lib is linked whole. Then every entry of lib except
    // libjli.so is linked, subfolders such as server included, since directory_iterator does not
    // recurse. As a result, lib/libjli.so is absent from the new runtime.
    fs::create_directories(home + "/lib/jli");
    for (const auto& e : fs::directory_iterator(kJdk)) {
        if (e.path().filename() != "lib") fs::create_symlink(e.path(), home + "/" + e.path().filename().string());
    }
    for (const auto& e : fs::directory_iterator(kJdk + "/lib")) {
        if (e.path().filename() != "libjli.so")
            fs::create_symlink(e.path(), home + "/lib/" + e.path().filename().string());
    }
    // The runtime's only libjli.so, so the Launcher can start it only by finding the lib/jli/
    // name.
    fs::create_symlink(kJdk + "/lib/libjli.so", home + "/lib/jli/libjli.so");
}

// The "jli arg[i]: [...]" trace lines: the runtime's whole argument vector.
std::vector<std::string> tracedArguments(const std::string& err) {
    // The greedy (.*) runs to the line's last ']', so a value that itself contains ']' is kept
    // whole. For example, "jli arg[1]: [-Dqx.two=a=b]" appends "-Dqx.two=a=b". Lines that do not
    // match are skipped.
    std::vector<std::string> args;
    const std::regex re(R"(^jli arg\[(\d+)\]: \[(.*)\]$)");
    for (const auto& line : lines(err)) {
        std::smatch m;
        if (std::regex_match(line, m, re)) {
            // The index must equal the count collected so far, so a gap or reordering in the trace
            // is reported. EXPECT rather than ASSERT lets collection go on.
            EXPECT_EQ(std::stoul(m[1]), args.size());
            args.push_back(m[2]);
        }
    }
    return args;
}

// Builds the probe's whole expected stdout: one arg= line per argument, then prop: lines in the
// map's key order, then LD_LIBRARY_PATH, then the main module. "null" is the module line when the
// start is not by module.
std::string probeOutput(const std::vector<std::string>& args, const std::map<std::string, std::string>& props,
                        const std::string& ldLibraryPath, const std::string& module = "null") {
    std::string out;
    for (const auto& a : args) out += "arg=" + a + "\n";
    for (const auto& [k, v] : props) out += "prop:" + k + "=" + v + "\n";
    out += "env:LD_LIBRARY_PATH=" + ldLibraryPath + "\n";
    out += "module=" + module + "\n";
    return out;
}

// "file 1" checks that an argument with a space reaches Java as one argument.
const char* kJarCfg = "[Application]\napp.mainjar=$APPDIR/probe.jar\n[ArgOptions]\narguments=file 1\narguments=file2\n";

TEST(LauncherRun, CommandLineAndFileArguments) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> received;
        EnvChanges env;
    };
    // Only the lower-case -psn_ prefix is dropped, wherever it stands. "-PSN_1" and an empty
    // argument pass through. Command-line arguments replace the file's arguments only when at
    // least one survives. The debug values "TRUE" and "1" must leave stderr empty, unlike "true"
    // in the other tests.
    const std::vector<Case> cases = {
        {"no arguments: the file's", {}, {"file 1", "file2"}, {}},
        {"-psn_ dropped, the rest replace the file's", {"-psn_0_123", "a", "b"}, {"a", "b"}, {}},
        {"only -psn_ arguments: the file's", {"-psn_0_1"}, {"file 1", "file2"}, {}},
        {"-psn_ anywhere, case kept", {"x", "-psn_9", "-PSN_1", ""}, {"x", "-PSN_1", ""}, {}},
        {"debugging in capitals stays silent", {"q"}, {"q"}, {{"QUAVORA_LAUNCHER_DEBUG", "TRUE"}}},
        {"debugging as 1 stays silent", {"q"}, {"q"}, {{"QUAVORA_LAUNCHER_DEBUG", "1"}}},
    };
    // One bundle serves all cases, because the configuration is the same for each.
    const Bundle b;
    b.writeCfg(kJarCfg);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = b.run(c.args, c.env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "") << "a successful start prints nothing";
        // The expected library path is the app dir alone, because runProcess removed any inherited
        // LD_LIBRARY_PATH.
        EXPECT_EQ(r.out, probeOutput(c.received,
                                     {{"java.class.path", b.appDir() + "/probe.jar"}, {"quavora.app-path", b.launcher()}},
                                     b.appDir()));
    }
}

TEST(LauncherRun, ArgumentVectorFromTheConfiguration) {
    const Bundle b;
    const std::string exe = b.launcher(), app = b.appDir(), appPath = "-Dquavora.app-path=" + exe;
    // Only the file's existence matters here: its content is not an image, yet the existing-splash
    // case expects a -splash: argument.
    writeFile(app + "/splash.png", "not really a picture");
    struct Case {
        const char* name;
        std::string cfg;
        std::vector<std::string> argv;  // after the executable
        std::map<std::string, std::string> props;
        std::string module = "null";
        std::string warning;  // a trace line that must be there
    };
    // Both class path entries are kept and joined with ':' even though missing.jar does not exist.
    // Each module path entry becomes its own --module-path pair, and the probe sees the last one.
    // A later [JavaOptions] block replaces the earlier block, and [Other] is ignored.
    const std::vector<Case> cases = {
        {"class path joined, options in order, app path before the main class",
         "[Application]\napp.classpath=$APPDIR/missing.jar\napp.classpath=$APPDIR/probe.jar\n"
         "app.mainclass=qx.probe.Probe\n[JavaOptions]\njava-options=-Dqx.one=1\njava-options=-Dqx.two=a=b\n",
         {"-classpath", app + "/missing.jar:" + app + "/probe.jar", "-Dqx.one=1", "-Dqx.two=a=b", appPath,
          "qx.probe.Probe"},
         {{"java.class.path", app + "/missing.jar:" + app + "/probe.jar"}, {"qx.one", "1"}, {"qx.two", "a=b"},
          {"quavora.app-path", exe}},
         "null",
         ""},
        {"module path and main module",
         "[Application]\napp.modulepath=$APPDIR/none\napp.modulepath=$APPDIR\n"
         "app.mainmodule=qx.probe/qx.probe.Probe\n[JavaOptions]\njava-options=-Dqx.m=1\n",
         {"--module-path", app + "/none", "--module-path", app, "-Dqx.m=1", appPath, "-m", "qx.probe/qx.probe.Probe"},
         {{"java.class.path", ""}, {"jdk.module.path", app}, {"qx.m", "1"}, {"quavora.app-path", exe}},
         "qx.probe",
         ""},
        {"the last main jar counts; a later options block replaces the first; macros",
         "[JavaOptions]\njava-options=-Dqx.old=1\n[Application]\napp.mainjar=$APPDIR/missing.jar\n"
         "app.mainjar=$APPDIR/probe.jar\n[JavaOptions]\njava-options=-Dqx.root=$ROOTDIR\n"
         "java-options=-Dqx.bin=$BINDIR\n[Other]\njava-options=-Dqx.other=1\n",
         {"-Dqx.root=" + b.root(), "-Dqx.bin=" + b.root() + "/Contents/MacOS", appPath, "-jar", app + "/probe.jar"},
         {{"java.class.path", app + "/probe.jar"}, {"qx.bin", b.root() + "/Contents/MacOS"}, {"qx.root", b.root()},
          {"quavora.app-path", exe}},
         "null",
         ""},
        {"a missing splash file drops the argument",
         "[Application]\napp.splash=$APPDIR/none.png\napp.mainjar=$APPDIR/probe.jar\n",
         {appPath, "-jar", app + "/probe.jar"},
         {{"java.class.path", app + "/probe.jar"}, {"quavora.app-path", exe}},
         "null",
         "Splash property ignored. File \"" + app + "/none.png\" not found"},
        {"an existing splash file comes first as one argument",
         "[Application]\napp.splash=$APPDIR/splash.png\napp.mainjar=$APPDIR/probe.jar\n",
         {"-splash:" + app + "/splash.png", appPath, "-jar", app + "/probe.jar"},
         {{"java.class.path", app + "/probe.jar"}, {"quavora.app-path", exe}},
         "null",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        b.writeCfg(c.cfg);
        // "true" turns on the trace that prints the "jli arg" lines that tracedArguments reads.
        const Result r = b.run({}, {{"QUAVORA_LAUNCHER_DEBUG", "true"}});
        EXPECT_EQ(r.status, 0) << r.err;
        // The runtime's argument vector starts with the Launcher's path, and the configuration's
        // arguments follow it.
        std::vector<std::string> expected{exe};
        expected.insert(expected.end(), c.argv.begin(), c.argv.end());
        EXPECT_EQ(tracedArguments(r.err), expected);
        EXPECT_EQ(r.out, probeOutput({}, c.props, app, c.module));
        // Only checked when a case names a trace line. The match is by substring, after confirming
        // that the line comes from a JvmLauncher.cpp warning.
        if (!c.warning.empty()) {
            EXPECT_NE(r.err.find("[WARNING] JvmLauncher.cpp:"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        }
    }
}

TEST(LauncherRun, PerUserConfigurationWinsWhenThePackageNamesIt) {
    struct Case {
        const char* name;
        const char* packageFile;  // null: none
        bool userCfg;
        // "<home>" is a placeholder, because the cases are built before any bundle, and so before
        // its home path, exists.
        std::optional<std::string> home;  // nullopt: HOME unset; "<home>": the bundle's home folder
        std::string received;
        bool homeErrorInTrace;
    };
    // The per-user file is used only when .package names a package, HOME is usable and the file
    // exists. With HOME unset, the trace must report the caught getenv error. With HOME empty, the
    // bundle file is still used but no error is reported.
    const std::vector<Case> cases = {
        {"package and a per-user file", "com.quavora.probe\n", true, "<home>", "user", false},
        {"package, no per-user file", "com.quavora.probe\n", false, "<home>", "bundle", false},
        {"no package file", nullptr, true, "<home>", "bundle", false},
        {"empty package file", "", true, "<home>", "bundle", false},
        {"HOME unset", "com.quavora.probe\n", true, std::nullopt, "bundle", true},
        {"HOME empty", "com.quavora.probe\n", true, "", "bundle", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh bundle per case, since the cases differ in which .package and per-user files
        // exist.
        const Bundle b;
        b.writeCfg("[Application]\napp.mainjar=$APPDIR/probe.jar\n[ArgOptions]\narguments=bundle\n");
        if (c.packageFile != nullptr) writeFile(b.appDir() + "/.package", c.packageFile);
        // The per-user path is HOME/.config/<package name from .package>/Launcher.cfg.
        const std::string userCfg = b.home() + "/.config/com.quavora.probe/Launcher.cfg";
        if (c.userCfg) b.writeCfg("[Application]\napp.mainjar=$APPDIR/probe.jar\n[ArgOptions]\narguments=user\n", userCfg);
        const std::optional<std::string> home = c.home && *c.home == "<home>" ? std::optional(b.home()) : c.home;

        // The quiet run checks which file's arguments arrived. The traced run below checks which
        // path the Launcher names.
        const Result quiet = b.run({}, {{"HOME", home}});
        EXPECT_EQ(quiet.status, 0);
        EXPECT_EQ(quiet.err, "");
        EXPECT_EQ(lines(quiet.out).at(0), "arg=" + c.received);

        const Result traced = b.run({}, {{"HOME", home}, {"QUAVORA_LAUNCHER_DEBUG", "true"}});
        EXPECT_EQ(traced.status, 0);
        const std::string chosen = c.received == "user" ? userCfg : b.cfgPath();
        EXPECT_NE(traced.err.find("Launcher config file path: \"" + chosen + "\""), std::string::npos) << traced.err;
        const bool reported = traced.err.find("getenv(HOME) failed. Variable not set' caught") != std::string::npos;
        EXPECT_EQ(reported, c.homeErrorInTrace) << traced.err;
        // The package-name trace is only expected when .package has content.
        if (c.packageFile != nullptr && *c.packageFile != '\0') {
            EXPECT_NE(traced.err.find("Package name is [com.quavora.probe]"), std::string::npos);
        }
    }
}

TEST(LauncherRun, LibraryPathGainsTheAppDirOnce) {
    const Bundle b;
    b.writeCfg(kJarCfg);
    const std::string app = b.appDir();
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::string received;
    };
    // Entries are compared whole. app + "/" is not the app dir, so the app dir is appended after
    // it, and an existing exact entry anywhere leaves the value unchanged.
    const std::vector<Case> cases = {
        {"unset: the app dir alone, no empty entry", std::nullopt, app},
        {"empty: the app dir alone", "", app},
        {"other entries: appended", "/opt/x:/opt/y", "/opt/x:/opt/y:" + app},
        {"already an entry: left alone", "/opt/x:" + app + ":/opt/y", "/opt/x:" + app + ":/opt/y"},
        {"only as the whole value: left alone", app, app},
        {"a near match is not the entry", app + "/", app + "/:" + app},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With the single argument "p", the output lines are arg=p, two prop: lines and then the
        // LD_LIBRARY_PATH line, which is therefore at index 3.
        const Result r = b.run({"p"}, {{"LD_LIBRARY_PATH", c.value}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines(r.out).at(3), "env:LD_LIBRARY_PATH=" + c.received) << r.out;
    }
}

TEST(LauncherRun, RuntimeFoundByTheSecondLibraryName) {
    struct Case {
        const char* name;
        std::string cfgRuntime;  // "": the bundle's own runtime folder
    };
    for (const Case& c : {Case{"bundle runtime", ""}, Case{"app.runtime", "$ROOTDIR/Other Runtime"}}) {
        SCOPED_TRACE(c.name);
        const Bundle b;
        std::string runtime = b.root() + "/Contents/runtime";
        // The Home link must be removed first. Otherwise the folders and links would be made
        // inside the JDK it points to.
        if (c.cfgRuntime.empty()) {
            fs::remove(runtime + "/Contents/Home");
        } else {
            runtime = b.root() + "/Other Runtime";
        }
        makeRuntimeWithSecondLibName(runtime + "/Contents/Home");
        // The appended [Application] block repeats app.mainjar alongside app.runtime, so that
        // block on its own still names the jar to start.
        b.writeCfg(std::string(kJarCfg) + (c.cfgRuntime.empty() ? "" : "[Application]\napp.mainjar=$APPDIR/probe.jar\napp.runtime=" + c.cfgRuntime + "\n"));
        const Result r = b.run({"second"}, {{"QUAVORA_LAUNCHER_DEBUG", "true"}});
        EXPECT_EQ(r.status, 0) << r.err;
        // The trace must name the runtime's lib/jli/libjli.so, which proves the second name was
        // used.
        EXPECT_NE(r.err.find("JVM library: \"" + runtime + "/Contents/Home/lib/jli/libjli.so\""), std::string::npos)
            << r.err;
        EXPECT_EQ(lines(r.out).at(0), "arg=second");
    }
}

TEST(LauncherRun, ApplicationExitStatusPassesThrough) {
    const Bundle b;
    b.writeCfg(kJarCfg);
    // Given the argument "exit=3", the probe is expected to end with status 3. The Launcher must
    // return it unchanged and print nothing.
    const Result r = b.run({"exit=3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines(r.out).at(0), "arg=exit=3");
}

TEST(LauncherRun, FailuresPrintOneLineAndExitWithOne) {
    // A real shared library that loads but has no JLI_Launch symbol, at the x86-64 Linux multiarch
    // location.
    const std::string libm = "/lib/x86_64-linux-gnu/libm.so.6";
    struct Case {
        const char* name;
        std::function<void(const Bundle&)> setup;
        std::function<std::string(const Bundle&)> message;
        bool prefixOnly = false;  // loader errors end with the loader's own text
    };
    const auto jli = [](const Bundle& b) { return b.root() + "/Contents/runtime/Contents/Home/lib/libjli.so"; };
    // Replaces the JDK link with an empty real lib folder, so the files written under it stay
    // inside the bundle.
    const auto fakeRuntime = [](const Bundle& b) {
        fs::remove(b.root() + "/Contents/runtime/Contents/Home");
        fs::create_directories(b.root() + "/Contents/runtime/Contents/Home/lib");
    };
    const std::vector<Case> cases = {
        {"no runtime", [](const Bundle& b) { fs::remove(b.root() + "/Contents/runtime/Contents/Home"); },
         [](const Bundle& b) { return "Failed to find JVM in \"" + b.root() + "/Contents/runtime\" directory."; }},
        {"app.runtime naming an empty folder",
         [](const Bundle& b) {
             // The folder exists but holds no runtime, so the error names it rather than the
             // bundle runtime.
             fs::create_directories(b.root() + "/rt");
             b.writeCfg(std::string(kJarCfg) + "[Application]\napp.runtime=$ROOTDIR/rt\n");
         },
         [](const Bundle& b) { return "Failed to find JVM in \"" + b.root() + "/rt\" directory."; }},
        {"no configuration file", [](const Bundle& b) { fs::remove(b.cfgPath()); },
         [](const Bundle& b) { return "Error opening \"" + b.cfgPath() + "\" file: No such file or directory"; }},
        {"header without ]",
         [](const Bundle& b) { b.writeCfg("; start\n[Application]\n[ArgOptions\narguments=x\n"); },
         [](const Bundle& b) { return "Error parsing [" + b.cfgPath() + "] file at 3: Missing ']' character"; }},
        {"empty configuration file", [](const Bundle& b) { b.writeCfg(""); },
         [](const Bundle& b) { return "No main jar, module or class in \"" + b.cfgPath() + "\" file"; }},
        {"configuration with options but nothing to start",
         [](const Bundle& b) { b.writeCfg("; only options\n[JavaOptions]\njava-options=-Dqx.a=1\n[Other]\napp.mainjar=x.jar\n"); },
         [](const Bundle& b) { return "No main jar, module or class in \"" + b.cfgPath() + "\" file"; }},
        {"launch library that is no library",
         [&](const Bundle& b) {
             fakeRuntime(b);
             // A text file loads as no library, so dlopen fails and the line ends with the
             // loader's own reason.
             writeFile(jli(b), "text");
         },
         [&](const Bundle& b) { return "dlopen(" + jli(b) + ") failed. Error: "; }, true},
        {"launch library without JLI_Launch",
         [&](const Bundle& b) {
             fakeRuntime(b);
             fs::create_symlink(libm, jli(b));
         },
         [&](const Bundle& b) { return "dlsym(" + jli(b) + ", JLI_Launch) failed. Error: "; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bundle b;
        // Written before setup, so a case can overwrite the default configuration or delete it.
        b.writeCfg(kJarCfg);
        c.setup(b);
        const std::string message = c.message(b);
        // An empty string stands for an unset variable. "TRUE", "1" and "yes" must all behave like
        // no debugging: exactly one stderr line and exit status 1.
        for (const char* debug : {"", "TRUE", "1", "yes"}) {
            const Result r = b.run({}, {{"QUAVORA_LAUNCHER_DEBUG", *debug ? std::optional<std::string>(debug) : std::nullopt}});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            const auto errLines = lines(r.err);
            // ASSERT ends this case's checks when the count differs, so errLines[0] below always
            // exists.
            ASSERT_EQ(errLines.size(), 1u) << "[" << debug << "] " << r.err;
            if (c.prefixOnly) {
                // rfind with position 0 tests for a prefix. The next check requires a non-empty
                // loader text after it.
                EXPECT_EQ(errLines[0].rfind(message, 0), 0u) << errLines[0];
                EXPECT_GT(errLines[0].size(), message.size());
            } else {
                EXPECT_EQ(errLines[0], message);
            }
        }

        // With debugging: the traces, the guard's ERROR line with the
        // positioned message, then the plain message.
        const Result r = b.run({}, {{"QUAVORA_LAUNCHER_DEBUG", "true"}});
        EXPECT_EQ(r.status, 1);
        const auto errLines = lines(r.err);
        // At least four lines: the entering trace, the ERROR line, the plain message and the
        // exiting trace.
        ASSERT_GE(errLines.size(), 4u) << r.err;
        EXPECT_TRUE(std::regex_match(errLines.front(), std::regex(R"(\[TRACE\] app\.cpp:\d+: Entering launch)")))
            << errLines.front();
        EXPECT_TRUE(std::regex_match(errLines.back(),
                                     std::regex(R"(\[TRACE\] app\.cpp:0: Exiting launch \(entered at app\.cpp:\d+\))")))
            << errLines.back();
        // The error line and the plain line are always the two just before the final exiting
        // trace.
        const std::string& errorLine = errLines[errLines.size() - 3];
        const std::string& plainLine = errLines[errLines.size() - 2];
        // Captures the message that follows the "file(line) at function(): " position. That
        // capture must equal the plain line, so the plain line is the positioned message without
        // its position.
        const std::regex positioned(R"(\[ERROR\] app\.cpp:\d+: Exception with message '[A-Za-z_]+\.cpp\(\d+\) at [A-Za-z_]+\(\): (.*)' caught)");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(errorLine, m, positioned)) << errorLine;
        EXPECT_EQ(m[1].str(), plainLine);
        EXPECT_EQ(plainLine.rfind(message, 0), 0u) << plainLine;
        // The guard's line must be the only one starting with [ERROR].
        EXPECT_EQ(std::count_if(errLines.begin(), errLines.end(),
                                [](const std::string& l) { return l.rfind("[ERROR]", 0) == 0; }),
                  1);
    }
}

// The application ran and failed: the runtime prints the exception (or the
// class it could not load) first; the Launcher's one line says how the
// runtime ended, not that it failed to launch.
TEST(LauncherRun, ApplicationFailureEndsWithTheRuntimesStatus) {
    struct Case {
        const char* name;
        const char* cfg;
        std::vector<std::string> args;
        const char* runtimeSays;
    };
    // In the class-started case, "throw" is the second argument, so the probe must react to it
    // there and not only as the first argument.
    const std::vector<Case> cases = {
        {"main throws", kJarCfg, {"throw"}, "java.lang.IllegalStateException: probe failure"},
        {"main throws, started by class", "[Application]\napp.classpath=$APPDIR/probe.jar\napp.mainclass=qx.probe.Probe\n",
         {"x", "throw"}, "java.lang.IllegalStateException: probe failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bundle b;
        b.writeCfg(c.cfg);
        const Result r = b.run(c.args);
        EXPECT_EQ(r.status, 1);
        const auto errLines = lines(r.err);
        ASSERT_FALSE(errLines.empty());
        // The runtime's exit status 1 is reported as the last line. "Failed to launch JVM" must
        // not appear, because the launch itself succeeded.
        EXPECT_EQ(errLines.back(), "Java runtime ended with exit status 1");
        EXPECT_NE(r.err.find(c.runtimeSays), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Failed to launch JVM"), std::string::npos) << r.err;
    }
}

// Configuration files as editors write them: a byte-order mark, CR LF line
// ends; and a main jar and a main class together, which start the class with
// the jar on the class path.
TEST(LauncherRun, ConfigurationsAsPeopleWriteThem) {
    struct Case {
        const char* name;
        std::string cfg;
        std::string classPath;
    };
    // The first main-jar case expects the class path to be just the jar. When app.classpath is
    // also given, the jar comes after its entries, even though app.mainjar is written last.
    const std::vector<Case> cases = {
        {"byte-order mark", "\xEF\xBB\xBF[Application]\napp.mainjar=$APPDIR/probe.jar\n", "$APPDIR/probe.jar"},
        {"CR LF line ends", "[Application]\r\napp.mainjar=$APPDIR/probe.jar\r\n[JavaOptions]\r\njava-options=-Dqx.a=1\r\n",
         "$APPDIR/probe.jar"},
        {"main jar and main class", "[Application]\napp.mainjar=$APPDIR/probe.jar\napp.mainclass=qx.probe.Probe\n",
         "$APPDIR/probe.jar"},
        {"main jar, main class and class path",
         "[Application]\napp.classpath=$APPDIR/a.jar\napp.mainclass=qx.probe.Probe\napp.mainjar=$APPDIR/probe.jar\n",
         "$APPDIR/a.jar:$APPDIR/probe.jar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bundle b;
        b.writeCfg(c.cfg);
        // "u 2" checks that a command-line argument with a space arrives as one argument.
        const Result r = b.run({"u1", "u 2"});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto out = lines(r.out);
        ASSERT_GE(out.size(), 3u) << r.out << r.err;
        EXPECT_EQ(out[0], "arg=u1");
        EXPECT_EQ(out[1], "arg=u 2");
        std::string classPath = c.classPath;
        // Replaces each "$APPDIR" (7 characters) in the expected class path with the real app dir.
        // For example, "$APPDIR/a.jar:$APPDIR/probe.jar" becomes "<app>/a.jar:<app>/probe.jar".
        // The loop ends because the app dir itself contains no "$APPDIR".
        for (size_t at; (at = classPath.find("$APPDIR")) != std::string::npos;) classPath.replace(at, 7, b.appDir());
        EXPECT_NE(r.out.find("prop:java.class.path=" + classPath + "\n"), std::string::npos) << r.out;
        // Only the CR LF case sets qx.a. Expecting "1\n" exactly shows the CR was not kept in the
        // option's value.
        if (c.cfg.find("qx.a") != std::string::npos) EXPECT_NE(r.out.find("prop:qx.a=1\n"), std::string::npos) << r.out;
    }
}

// A library path naming a folder of another runtime's libjvm.so (a ".../lib/
// server" folder) makes the runtime's launch library start the Launcher again
// with the runtime's own argument vector; the application still receives
// exactly its own arguments, and the runtime its options, once.
TEST(LauncherRun, StartedAgainByTheRuntimeLaunchesTheSameApplication) {
    const Bundle b;
    b.writeCfg("[Application]\napp.mainjar=$APPDIR/probe.jar\n[JavaOptions]\njava-options=-Dqx.once=1\n");
    // A folder named lib/server outside the bundle's runtime, holding only a link to the JDK's
    // libjvm.so.
    const std::string other = b.scratch() + "/other/lib/server";
    fs::create_directories(other);
    fs::create_symlink(kJdk + "/lib/server/libjvm.so", other + "/libjvm.so");
    // Three argument lists: one argument, none, and arguments that look like the runtime's own
    // options ("-jar x").
    for (const std::vector<std::string>& args : {std::vector<std::string>{"u1"}, std::vector<std::string>{},
                                                 std::vector<std::string>{"-jar", "x", "u 3"}}) {
        // The argument count (1, 0 or 3) tells the three runs apart.
        SCOPED_TRACE(args.size());
        const Result r = b.run(args, {{"LD_LIBRARY_PATH", other}});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string expected;
        for (const auto& a : args) expected += "arg=" + a + "\n";
        // Everything before the first prop: line must be exactly the application's arguments. With
        // no arguments, it must be empty.
        EXPECT_EQ(r.out.substr(0, r.out.find("prop:")), expected) << r.out;
        EXPECT_NE(r.out.find("prop:qx.once=1\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("prop:java.class.path=" + b.appDir() + "/probe.jar\n"), std::string::npos) << r.out;
    }
}

}  // namespace
