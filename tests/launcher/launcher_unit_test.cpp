// The Launcher's parts in-process: configuration and package files, macros,
// path helpers, the error type and guard, and the flat launch block.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "CfgFile.h"
#include "ErrorHandling.h"
#include "FileUtils.h"
#include "JvmLauncher.h"
#include "PackageFile.h"
#include "SysInfo.h"
#include "app.h"
#include "support/test_util.h"

using namespace quavora;

namespace {

// Opens in binary mode so CR LF pairs and byte-order marks reach the parser exactly as written;
// each call overwrites the file, and the stream closes when the function returns.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Every stored value as "Section/name=value", sections and names in a fixed order.
std::string dump(const CfgFile& cfg) {
    std::string out;
    // Sections are visited in this fixed list order, which is why expected texts list Application
    // before JavaOptions even when the file has them the other way round.
    for (const auto* section : {&SectionName::Application, &SectionName::JavaOptions, &SectionName::AppCDSJavaOptions,
                                &SectionName::AppCDSGenerateCacheJavaOptions, &SectionName::ArgOptions}) {
        // Within a section, names come in getProperties' order; the expected texts show it sorted
        // by name, for example app.mainmodule before app.memory before app.modulepath.
        for (const auto& [name, values] : cfg.getProperties(*section)) {
            // One line per stored value, so a repeated name gives several lines in stored order,
            // and an empty value still gives a "name=" line.
            for (const auto& value : values) out += std::string(section->name()) + "/" + name.name() + "=" + value + "\n";
        }
    }
    return out;
}

// One parse case: `file` is the exact file text and `stored` the expected dump, empty when nothing
// is kept.
struct SyntaxCase {
    const char* name;
    std::string file;
    std::string stored;
};

// All cases reuse one path in one folder, overwriting the file each time, so no case sees
// another's content.
TEST(LauncherCfgFile, SyntaxCases) {
    // Trace of "= inside a value stays": the line splits at its first unescaped '=', giving name
    // java-options and value "-Dkey=value". In the first case, "app.mainjar " with its blank is
    // not a known name, so it is dropped.
    const std::vector<SyntaxCase> cases = {
        {"blanks around = define nothing", "[Application]\napp.mainjar = x.jar\n app.mainclass=C\n", ""},
        {"= inside a value stays", "[JavaOptions]\njava-options=-Dkey=value\n", "JavaOptions/java-options=-Dkey=value\n"},
        {"repeated keys keep file order", "[JavaOptions]\njava-options=-Da\njava-options=-Db\n",
         "JavaOptions/java-options=-Da\nJavaOptions/java-options=-Db\n"},
        {"text after the last ] is ignored", "[Application] and more\napp.mainjar=a.jar\n",
         "Application/app.mainjar=a.jar\n"},
        {"the name runs to the last ]", "[Application]x]\napp.mainjar=a.jar\n", ""},
        {"CR LF line ends leave no carriage return", "[Application]\r\napp.mainjar=a.jar\r\n[ArgOptions]\r\narguments=b\r\n",
         "Application/app.mainjar=a.jar\nArgOptions/arguments=b\n"},
        {"a carriage return inside a value stays", "[ArgOptions]\narguments=a\rb\r\n", "ArgOptions/arguments=a\rb\n"},
        {"a byte-order mark before the first header is skipped", "\xEF\xBB\xBF[Application]\r\napp.mainjar=a.jar\r\n",
         "Application/app.mainjar=a.jar\n"},
        {"a byte-order mark on a later line is part of it", "[ArgOptions]\n\xEF\xBB\xBF" "arguments=x\n", ""},
        {"a repeated section replaces the earlier block",
         "[JavaOptions]\njava-options=-Dold1\njava-options=-Dold2\n[Application]\napp.mainjar=a.jar\n"
         "[JavaOptions]\njava-options=-Dnew\n",
         "Application/app.mainjar=a.jar\nJavaOptions/java-options=-Dnew\n"},
        {"a repeated block without kept names replaces nothing",
         "[JavaOptions]\njava-options=-Dold\n[JavaOptions]\nunknown=1\n", "JavaOptions/java-options=-Dold\n"},
        {"unknown sections and names are dropped",
         "[Other]\napp.mainjar=other.jar\n[Application]\napp.unknown=1\nApp.mainjar=2\napp.mainjar=a.jar\n",
         "Application/app.mainjar=a.jar\n"},
        {"lines before the first header are dropped", "app.mainjar=early.jar\n[Application]\napp.mainclass=C\n",
         "Application/app.mainclass=C\n"},
        {"comments and empty lines", "; comment\n\n[ArgOptions]\n;arguments=no\n\narguments=yes\n",
         "ArgOptions/arguments=yes\n"},
        {"a name without = has the empty value", "[ArgOptions]\narguments\narguments=x\n",
         "ArgOptions/arguments=\nArgOptions/arguments=x\n"},
        {"a line starting with = has the empty name", "[ArgOptions]\n=arguments\n", ""},
        {"=  after a backslash does not split", "[ArgOptions]\narguments\\=x\narguments=a\\=b=c\n",
         "ArgOptions/arguments=a\\=b=c\n"},
        {"blanks are part of values", "[ArgOptions]\narguments= a b \n", "ArgOptions/arguments= a b \n"},
        {"the last line needs no line feed", "[Application]\napp.mainjar=a.jar", "Application/app.mainjar=a.jar\n"},
        {"a known name is kept in any known section", "[AppCDSJavaOptions]\njava-options=-Xshare\n",
         "AppCDSJavaOptions/java-options=-Xshare\n"},
        {"all application names", "[Application]\napp.version=1\napp.memory=2\napp.runtime=r\napp.splash=s\n"
                                   "app.modulepath=m\napp.mainmodule=mm\n",
         "Application/app.mainmodule=mm\nApplication/app.memory=2\nApplication/app.modulepath=m\n"
         "Application/app.runtime=r\nApplication/app.splash=s\nApplication/app.version=1\n"},
    };
    qxtest::TempDir dir("cfg");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("Launcher.cfg");
        writeFile(path, c.file);
        // load parses afresh each iteration; dump then flattens the stored result for a single
        // string comparison.
        const CfgFile cfg = CfgFile::load(path);
        EXPECT_EQ(dump(cfg), c.stored);
    }
}

TEST(LauncherCfgFile, AccessorsAndSetPropertyValue) {
    qxtest::TempDir dir("cfg");
    writeFile(dir.file("a.cfg"), "[Application]\napp.mainjar=first.jar\napp.mainjar=second.jar\n"
                                 "app.classpath=a.jar\napp.classpath=b.jar\n");
    // Both app.mainjar lines and both app.classpath lines are stored; the accessors below choose
    // how to read them.
    CfgFile cfg = CfgFile::load(dir.file("a.cfg"));
    const auto& app = cfg.getProperties(SectionName::Application);
    // asString takes the last of the stored values, so "second.jar" wins over "first.jar".
    EXPECT_EQ(CfgFile::asString(*app.find(PropertyName::mainjar)), "second.jar");
    // asPathList joins every value in file order with ':'.
    EXPECT_EQ(CfgFile::asPathList(*app.find(PropertyName::classpath)), "a.jar:b.jar");
    // A section the file never mentions gives an empty map rather than an error.
    EXPECT_TRUE(cfg.getProperties(SectionName::ArgOptions).empty());

    // setPropertyValue replaces every value of that name with the given list, and can add a
    // section that was empty; app.classpath stays as loaded.
    cfg.setPropertyValue(SectionName::ArgOptions, PropertyName::arguments, {"x", "y"});
    cfg.setPropertyValue(SectionName::Application, PropertyName::mainjar, {"only.jar"});
    EXPECT_EQ(dump(cfg), "Application/app.classpath=a.jar\nApplication/app.classpath=b.jar\n"
                         "Application/app.mainjar=only.jar\nArgOptions/arguments=x\nArgOptions/arguments=y\n");
}

// Each failing load must throw a JpErrorBase whose raw message names the path and either the line
// or the system error text.
TEST(LauncherCfgFile, LoadFailuresCarryPathLineAndSystemError) {
    qxtest::TempDir dir("cfg");
    const std::string path = dir.file("Launcher.cfg");
    struct Failure {
        const char* name;
        std::string path;
        std::string message;
    };
    writeFile(path, "[Application]\napp.mainjar=a.jar\n[JavaOptions\njava-options=-Dx\n");
    // A folder under a .cfg name opens without error, so the failure shows up only while reading,
    // with "Is a directory".
    mkdir(dir.file("folder.cfg").c_str(), 0755);
    const std::vector<Failure> failures = {
        {"header without ]", path, "Error parsing [" + path + "] file at 3: Missing ']' character"},
        {"missing file", dir.file("none.cfg"), "Error opening \"" + dir.file("none.cfg") + "\" file: No such file or directory"},
        {"a folder", dir.file("folder.cfg"),
         "Failed to read \"" + dir.file("folder.cfg") + "\" file up to the end: Is a directory"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        try {
            CfgFile::load(f.path);
            ADD_FAILURE() << "load succeeded";
        } catch (const JpErrorBase& e) {
            EXPECT_EQ(std::string(e.rawMessage()), f.message);
            // The reference dynamic_cast throws std::bad_cast if the error is not also a
            // runtime_error, which fails the test as an uncaught exception.
            const auto& error = dynamic_cast<const std::runtime_error&>(e);
            // what() adds the throwing source position in front of the raw message, so it must
            // name CfgFile.cpp.
            EXPECT_NE(std::string(error.what()).find("CfgFile.cpp("), std::string::npos) << error.what();
        }
    }
}

TEST(LauncherCfgFile, MacroExpansion) {
    qxtest::TempDir dir("cfg");
    // $APPDIRX expands its $APPDIR prefix and keeps the X; $HOME is not in the map and ${APPDIR}
    // is not a listed key, so both stay as written.
    writeFile(dir.file("m.cfg"), "[Application]\napp.classpath=$APPDIR/a.jar\napp.classpath=$ROOTDIR:$BINDIR\n"
                                 "app.mainjar=$APPDIRX/$HOME/${APPDIR}\n[ArgOptions]\narguments=$APPDIR$APPDIR\n");
    // Macro keys include the '$'; matching is on that exact text.
    const CfgFile cfg = CfgFile::load(dir.file("m.cfg")).expandMacros(
        {{"$APPDIR", "/b/Contents/app"}, {"$BINDIR", "/b/Contents/MacOS"}, {"$ROOTDIR", "/b"}});
    EXPECT_EQ(dump(cfg), "Application/app.classpath=/b/Contents/app/a.jar\n"
                         "Application/app.classpath=/b:/b/Contents/MacOS\n"
                         "Application/app.mainjar=/b/Contents/appX/$HOME/${APPDIR}\n"
                         "ArgOptions/arguments=/b/Contents/app/b/Contents/app\n");
}

// 200,000 copies each of "$ROOTDIR/x:" (11 chars) and "$APPDIR:" (8 chars) give a value of
// 3,800,000 characters.
TEST(LauncherCfgFile, AValueWithManyMacrosExpandsWhole) {
    // 400,000 macros in one value, with text between them.
    std::string value, expected;
    for (int i = 0; i < 400000; ++i) {
        value += i % 2 ? "$APPDIR:" : "$ROOTDIR/x:";
        expected += i % 2 ? "/b/Contents/app:" : "/b/x:";
    }
    // A default CfgFile holds nothing until setPropertyValue fills it; no file is needed.
    CfgFile cfg;
    cfg.setPropertyValue(SectionName::Application, PropertyName::classpath, {value});
    const CfgFile out = cfg.expandMacros({{"$APPDIR", "/b/Contents/app"}, {"$BINDIR", "/b/Contents/MacOS"}, {"$ROOTDIR", "/b"}});
    // EXPECT_TRUE with == keeps a failure from printing both multi-megabyte strings, which
    // EXPECT_EQ would do.
    EXPECT_TRUE(out.getProperties(SectionName::Application).begin()->second.front() == expected);
}

TEST(LauncherCfgFile, MacroChainsSettleAndSelfReferenceIsBounded) {
    CfgFile cfg;
    // Each call overwrites the single arguments value, so calls do not affect one another; the
    // result is the first value of the first ArgOptions name.
    const auto expand = [&](const std::string& value, const CfgFile::Macros& macros) {
        cfg.setPropertyValue(SectionName::ArgOptions, PropertyName::arguments, {value});
        const CfgFile out = cfg.expandMacros(macros);
        return out.getProperties(SectionName::ArgOptions).begin()->second.front();
    };
    // Each macro refers to one earlier in order: one pass per link of the chain.
    EXPECT_EQ(expand("<$C>", {{"$A", "end"}, {"$B", "$A"}, {"$C", "$B"}}), "<end>");
    // A bundle under a folder named like a macro: the replacement holds its own
    // name. Expansion stops and keeps the outer text intact.
    const std::string rooted = expand("$ROOTDIR/x.jar", {{"$APPDIR", "/t/$ROOTDIR/Contents/app"},
                                                          {"$BINDIR", "/t/$ROOTDIR/Contents/MacOS"},
                                                          {"$ROOTDIR", "/t/$ROOTDIR"}});
    // rfind with position 0 is a starts-with test: the result must begin with "/t/".
    EXPECT_EQ(rooted.rfind("/t/", 0), 0u);
    // The last six characters must still be the outer "/x.jar", so the text around the macro
    // survives.
    EXPECT_EQ(rooted.substr(rooted.size() - 6), "/x.jar");
    // A small size bound shows the self-referencing replacement stopped after a few passes instead
    // of growing each pass.
    EXPECT_LT(rooted.size(), 64u);
    // A doubling replacement stays bounded too.
    EXPECT_LE(expand("$A", {{"$A", "$A$A"}}).size(), 2u * 2u * 2u * 2u);
    // A replacement equal to its macro changes nothing.
    EXPECT_EQ(expand("a$Ab", {{"$A", "$A"}}), "a$Ab");
}

// The package name is the first line of .package with only its '\n' removed; a missing or empty
// file gives the empty name.
TEST(LauncherPackageFile, NameIsTheFirstLineUnchanged) {
    struct Case {
        const char* name;
        const char* content;  // null: no file
        std::string packageName;
    };
    const std::vector<Case> cases = {
        {"no file", nullptr, ""},
        {"empty file", "", ""},
        {"first line only", "com.quavora.app\nsecond\n", "com.quavora.app"},
        {"no line feed", "com.quavora.app", "com.quavora.app"},
        {"carriage return kept", "com.quavora.app\r\n", "com.quavora.app\r"},
        {"blanks kept", " pkg \n", " pkg "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per case, so a .package from one case cannot be read by the next.
        qxtest::TempDir dir("pkg");
        // The "no file" case writes nothing, so loadFromAppDir finds no .package at all.
        if (c.content != nullptr) writeFile(dir.file(".package"), c.content);
        EXPECT_EQ(PackageFile::loadFromAppDir(dir.path()).getPackageName(), c.packageName);
    }
}

// dirname and basename split at the last '/' or '\\'; without a separator, dirname is empty, and
// "/top" gives an empty dirname rather than "/".
TEST(LauncherFileUtils, PathTextHelpers) {
    struct Dir {
        const char* path;
        const char* dirname;
        const char* basename;
    };
    // "a/b//c" shows that the separators before the last part are all dropped, and "/a/b/" that a
    // trailing separator leaves an empty basename.
    for (const auto& c : std::vector<Dir>{{"/a/b/c", "/a/b", "c"},
                                          {"a/b//c", "a/b", "c"},
                                          {"/a/b/.", "/a", "."},
                                          {"a\\b\\c", "a\\b", "c"},
                                          {"plain", "", "plain"},
                                          {"/top", "", "top"},
                                          {"/a/b/", "/a/b", ""}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FileUtils::dirname(c.path), c.dirname);
        EXPECT_EQ(FileUtils::basename(c.path), c.basename);
    }
    struct Combine {
        const char* a;
        const char* b;
        const char* joined;
    };
    // combinePath joins with exactly one '/', dropping a's trailing and b's leading separators; an
    // empty side gives the other unchanged, and b's trailing '/' is kept.
    for (const auto& c : std::vector<Combine>{{"/a", "b", "/a/b"},
                                              {"/a//", "/b", "/a/b"},
                                              {"", "b", "b"},
                                              {"a", "", "a"},
                                              {"/a/", "b/c/", "/a/b/c/"}}) {
        EXPECT_EQ(FileUtils::combinePath(c.a, c.b), c.joined) << c.a << " + " << c.b;
    }
    // mkpath chains parts with <<, joining them like combinePath, and converts to std::string.
    EXPECT_EQ(std::string(FileUtils::mkpath() << "/root" << "Contents/app" << "x.cfg"), "/root/Contents/app/x.cfg");
}

TEST(LauncherSysInfo, PathsAndEnvironment) {
    qxtest::TempDir dir("sys");
    // getcwd returns null if the path does not fit in 4096 bytes; the ASSERT then ends the test.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(FileUtils::toAbsolutePath("/abs/x"), "/abs/x");
    // A relative path gets the current folder and one '/' in front; the empty path gives the
    // current folder alone.
    EXPECT_EQ(FileUtils::toAbsolutePath("rel/x"), std::string(cwd) + "/rel/x");
    EXPECT_EQ(FileUtils::toAbsolutePath(""), cwd);

    // A relative link target is taken against the link's folder.
    mkdir(dir.file("bin").c_str(), 0755);
    writeFile(dir.file("bin/real"), "x");
    // The link holds a relative target, so the expected path is resolved from the link's own
    // folder, not from the current one.
    ASSERT_EQ(symlink("bin/real", dir.file("link").c_str()), 0);
    EXPECT_EQ(SysInfo::getRealPath(dir.file("link")), dir.path() + "/bin/real");
    // A path with no links in it comes back unchanged.
    EXPECT_EQ(SysInfo::getRealPath(dir.file("bin/real")), dir.file("bin/real"));
    EXPECT_TRUE(FileUtils::isFileExists(dir.file("bin")));
    EXPECT_FALSE(FileUtils::isFileExists(dir.file("none")));

    char self[4096];
    // readlink writes no terminating null, so the length n bounds the string built below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(SysInfo::getProcessModulePath(), std::string(self, static_cast<std::size_t>(n)));

    // A null value unsets the variable until the end of the scope.
    const qxtest::ScopedEnv unset("QX_LAUNCHER_TEST_VAR", nullptr);
    // With a default the unset variable yields it; without one, the call below must throw.
    EXPECT_EQ(SysInfo::getEnvVariable("QX_LAUNCHER_TEST_VAR", "fallback"), "fallback");
    try {
        SysInfo::getEnvVariable("QX_LAUNCHER_TEST_VAR");
        ADD_FAILURE() << "no error for an unset variable";
    } catch (const JpErrorBase& e) {
        EXPECT_STREQ(e.rawMessage(), "getenv(QX_LAUNCHER_TEST_VAR) failed. Variable not set");
    }

    // Mutable char arrays because argv holds char*; only arguments starting with "-psn_" are
    // dropped, so "-psn" and "x-psn_" are kept, and argv[0] is not returned.
    char a0[] = "Launcher", a1[] = "-psn_0_42", a2[] = "a", a3[] = "-psn", a4[] = "b", a5[] = "x-psn_";
    char* argv[] = {a0, a1, a2, a3, a4, a5, nullptr};
    SysInfo::setCommandArgs(6, argv);
    EXPECT_EQ(SysInfo::getCommandArgs(), (std::vector<std::string>{"a", "-psn", "b", "x-psn_"}));
    // Clears the stored arguments so later tests start with none.
    SysInfo::setCommandArgs(0, nullptr);
}

TEST(LauncherErrors, PositionedMessage) {
    // The macro records the line it is written on, which is two lines below this one.
    const int line = __LINE__ + 2;
    try {
        // The macro streams its arguments with <<, so numbers and texts mix freely.
        QUAVORA_THROW("Failed " << 3 << " times at \"" << "/p" << "\"");
        ADD_FAILURE() << "nothing was thrown";
    } catch (const JpError<std::runtime_error>& e) {
        EXPECT_STREQ(e.rawMessage(), "Failed 3 times at \"/p\"");
        // what() has the form "file(line) at function(): message"; TestBody is the method Google
        // Test generates for a TEST body.
        EXPECT_EQ(std::string(e.what()),
                  "launcher_unit_test.cpp(" + std::to_string(line) + ") at TestBody(): Failed 3 times at \"/p\"");
    }
}

// Records what the last-error sink would print.
class RecordingAppender : public LogAppender {
public:
    // Reads the last-error message at the moment of the report, while the guard has this sink
    // installed.
    void append(const LogEvent& event) override {
        lines.push_back(app::lastErrorMsg());
        levels.push_back(event.logLevel);
    }
    std::vector<std::string> lines;
    std::vector<std::string> levels;
};

// launch with std::nothrow returns 0 when the action returns normally and 1 when it throws
// anything, reporting one ERROR line to the sink.
TEST(LauncherGuard, StatusAndLastErrorMessage) {
    // Unset for the test, so the result does not depend on the caller's environment.
    const qxtest::ScopedEnv quiet("QUAVORA_LAUNCHER_DEBUG", nullptr);
    struct Case {
        const char* name;
        std::function<void()> action;
        int status;
        std::vector<std::string> reported;
    };
    const std::vector<Case> cases = {
        {"success", [] {}, 0, {}},
        {"launcher error", [] { QUAVORA_THROW("plain message"); }, 1, {"plain message"}},
        {"other runtime error", [] { errno = ENOENT; throw std::runtime_error("x"); }, 1,
         {std::strerror(ENOENT)}},
        {"anything else", [] { throw 42; }, 1, {"Unknown error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingAppender sink;
        // The sink is given for this call only; launch must detach it before returning.
        EXPECT_EQ(app::launch(std::nothrow, c.action, &sink), c.status);
        EXPECT_EQ(sink.lines, c.reported);
        for (const auto& level : sink.levels) EXPECT_EQ(level, "ERROR");
        // The message must be empty once launch returns, so a stale error cannot be reported
        // twice.
        EXPECT_EQ(app::lastErrorMsg(), "") << "the message is cleared after the report";
        // The normal sink is back: a later error log does not reach the last-error sink.
        LOG_ERROR("after");
        // An unchanged count shows that the LOG_ERROR above went to the normal sink.
        EXPECT_EQ(sink.lines.size(), c.reported.size());
    }
}

// The launch block as the exported functions build it.
struct BlockCase {
    const char* name;
    std::string libPath;
    std::vector<std::string> args;
    // Environment pairs in the order they are added.
    std::vector<std::pair<std::string, std::string>> env;
};

TEST(LauncherBlock, OneFlatBlockWhoseSizeAndFillAgree) {
    const std::vector<BlockCase> cases = {
        {"arguments and variables", "/r/Contents/Home/lib/libjli.so", {"/b/Launcher", "-jar", "a b.jar", "ünï"},
         {{"LD_LIBRARY_PATH", ":/b/Contents/app"}, {"X", ""}}},
        {"no variables", "/lib.so", {"prog"}, {}},
        {"empty texts", "", {"", ""}, {{"", ""}}},
        {"odd lengths for alignment", "abc", {"a", "bc", "def"}, {{"N1", "v"}, {"N22", "vv"}, {"N333", "vvv"}}},
    };
    // The function table through which the block is measured and filled.
    JvmlLauncherAPI* api = jvmLauncherGetAPI();
    ASSERT_NE(api, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Jvm jvm;
        jvm.setPath(c.libPath);
        for (const auto& a : c.args) jvm.addArgument(a);
        for (const auto& [n, v] : c.env) jvm.addEnvVariable(n, v);

        // This handle is only measured and tried with a short buffer, then closed; a fresh export
        // feeds the real build below.
        JvmlLauncherHandle measured = jvm.exportLauncher();
        const int32_t needed = api->getJvmlLauncherDataSize(measured);
        // Too small a buffer is refused without writing.
        std::vector<char> small(static_cast<std::size_t>(needed) - 1, 'Z');
        EXPECT_EQ(api->initJvmlLauncherData(measured, small.data(), needed - 1), nullptr);
        EXPECT_EQ(std::count(small.begin(), small.end(), 'Z'), needed - 1);
        api->closeHandle(measured);

        // Starts at -5 so the test can see that the call stored the size.
        int32_t size = -5;
        JvmlLauncherData* d = jvmLauncherCreateJvmlLauncherData(api, jvm.exportLauncher(), &size);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(size, needed);
        const char* begin = reinterpret_cast<const char*>(d);
        const char* end = begin + size;
        // Every text pointer must fall inside [begin, end): the block holds its own texts instead
        // of pointing elsewhere.
        const auto inside = [&](const void* p) { return p >= begin && p < end; };

        // Pieces in order: path, argv array, argument texts, names array, names, values array, values.
        const char* cursor = begin + sizeof(JvmlLauncherData);
        // A text must start exactly at cursor and end with its null; for libPath "abc", cursor
        // moves on 4 bytes.
        const auto expectText = [&](const char* p, const std::string& value) {
            EXPECT_EQ(p, cursor);
            EXPECT_EQ(std::string(p), value);
            cursor = p + value.size() + 1;
        };
        // A pointer array starts at the next pointer-aligned place; an empty one takes no room.
        const auto expectArray = [&](const void* p, std::size_t count) {
            const char* at = static_cast<const char*>(p);
            if (count == 0) {
                EXPECT_EQ(at, cursor);
            } else {
                EXPECT_GE(at, cursor);
                EXPECT_LT(at, cursor + alignof(char*));
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % alignof(char*), 0u);
            }
            cursor = at + count * sizeof(char*);
        };
        expectText(d->libPath, c.libPath);
        ASSERT_EQ(d->argc, static_cast<int32_t>(c.args.size()));
        ASSERT_EQ(d->envCount, static_cast<int32_t>(c.env.size()));
        // argv has argc + 1 slots, the last being the null checked below.
        expectArray(d->argv, c.args.size() + 1);
        for (std::size_t i = 0; i < c.args.size(); ++i) {
            ASSERT_TRUE(inside(d->argv[i]));
            expectText(d->argv[i], c.args[i]);
        }
        EXPECT_EQ(d->argv[c.args.size()], nullptr);
        // The name and value arrays have no terminator; envCount gives their length.
        expectArray(d->envNames, c.env.size());
        for (std::size_t i = 0; i < c.env.size(); ++i) {
            ASSERT_TRUE(inside(d->envNames[i]));
            expectText(d->envNames[i], c.env[i].first);
        }
        expectArray(d->envValues, c.env.size());
        for (std::size_t i = 0; i < c.env.size(); ++i) {
            ASSERT_TRUE(inside(d->envValues[i]));
            expectText(d->envValues[i], c.env[i].second);
        }
        // No padding after the last text: the measured size ends exactly there.
        EXPECT_EQ(cursor, end) << "the block ends at the end of its last text";
        // The block is one allocation released with std::free.
        std::free(d);
    }
}

TEST(LauncherBlock, NullHandleGivesNull) {
    int32_t size = 7;
    // A null handle yields null, and size keeps its 7, so nothing was written through it.
    EXPECT_EQ(jvmLauncherCreateJvmlLauncherData(jvmLauncherGetAPI(), nullptr, &size), nullptr);
    EXPECT_EQ(size, 7);
}

// Stands in for JLI_Launch: records the call.
struct LaunchCall {
    std::vector<std::string> args;
    std::vector<std::string> envSeen;
    int jargc = -1, appclassc = -1;
    bool nullLists = false;
    std::string versions, names;
    int flags = -1;
};
// Global because fakeLaunch is passed as a plain function pointer and cannot capture state.
LaunchCall lastCall;

int fakeLaunch(int argc, char** argv, int jargc, const char** jargv, int appclassc, const char** appclassv,
               const char* fullversion, const char* dotversion, const char* pname, const char* lname,
               unsigned char javaargs, unsigned char cpwildcard, unsigned char javaw, int ergo) {
    // Reset on every call so fields from an earlier call cannot pass for this one.
    lastCall = LaunchCall{};
    for (int i = 0; i < argc; ++i) lastCall.args.emplace_back(argv[i]);
    // argv[argc] must be null; otherwise a marker is added so the argument comparison fails.
    if (argv[argc] != nullptr) lastCall.args.emplace_back("<no terminator>");
    // Read at call time, so the values show the environment as set before the launch call.
    for (const char* name : {"QX_LAUNCH_A", "QX_LAUNCH_B"}) {
        const char* v = std::getenv(name);
        lastCall.envSeen.emplace_back(v == nullptr ? "<unset>" : v);
    }
    lastCall.jargc = jargc;
    lastCall.appclassc = appclassc;
    // True only when both the Java argument list and the app class list are null.
    lastCall.nullLists = jargv == nullptr && appclassv == nullptr;
    lastCall.versions = std::string("[") + fullversion + "][" + dotversion + "]";
    lastCall.names = std::string(pname) + "/" + lname;
    // Four values summed into one; the test expects 0.
    lastCall.flags = javaargs + cpwildcard + javaw + ergo;
    // A distinctive return value, so the test can check that the result is passed through
    // unchanged.
    return 7;
}

TEST(LauncherBlock, StartJvmSetsEnvironmentThenCallsLaunch) {
    // A starts as "old" and must be replaced; B starts unset and must be created.
    const qxtest::ScopedEnv a("QX_LAUNCH_A", "old");
    const qxtest::ScopedEnv b("QX_LAUNCH_B", nullptr);
    Jvm jvm;
    // The value "b=c" checks that a value with '=' reaches the environment whole.
    jvm.setPath("/lib.so").addArgument("prog").addArgument("-Dx=1").addEnvVariable("QX_LAUNCH_A", "new")
        .addEnvVariable("QX_LAUNCH_B", "b=c");
    // A null size pointer is accepted when the caller does not need the size.
    JvmlLauncherData* d = jvmLauncherCreateJvmlLauncherData(jvmLauncherGetAPI(), jvm.exportLauncher(), nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(jvmLauncherStartJvm(d, &fakeLaunch), 7);
    std::free(d);
    EXPECT_EQ(lastCall.args, (std::vector<std::string>{"prog", "-Dx=1"}));
    EXPECT_EQ(lastCall.envSeen, (std::vector<std::string>{"new", "b=c"}));
    EXPECT_EQ(lastCall.jargc, 0);
    EXPECT_EQ(lastCall.appclassc, 0);
    EXPECT_TRUE(lastCall.nullLists);
    EXPECT_EQ(lastCall.versions, "[][]");
    // Both name arguments come through as "java", and both version texts are empty.
    EXPECT_EQ(lastCall.names, "java/java");
    EXPECT_EQ(lastCall.flags, 0);
}

}  // namespace
