// The trust check for the accounts file and the password and token files: the rule itself on
// stat(2) facts, then real files, directories, links and FIFOs; the private directories, the
// durable replacement of a file and the trusted log file of the same unit.
#include "files/durable.h"
#include "files/file_trust.h"
#include "files/private_dir.h"

#include "seccomp_fault.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

using namespace qelmail;

namespace {

constexpr uid_t kCaller = 1000;
constexpr uid_t kStranger = 1001;

struct TrustRow {
    const char* name;
    FileRole role;
    mode_t mode;
    uid_t owner;
    mode_t dirMode;
    uid_t dirOwner;
    const char* problem; // "" when trusted, else a fragment of the reason
};

class TrustRule : public ::testing::TestWithParam<TrustRow> {};

TEST_P(TrustRule, RefusesWhatSomeoneElseCouldHaveWritten)
{
    const TrustRow& r = GetParam();
    FileFacts facts;
    facts.mode = r.mode;
    facts.owner = r.owner;
    facts.dir = "/home/me/.config/qelmail";
    facts.dirMode = r.dirMode;
    facts.dirOwner = r.dirOwner;
    const std::string problem = trust_problem(facts, kCaller, r.role);
    if (*r.problem == '\0') {
        EXPECT_EQ(problem, "");
    } else {
        EXPECT_NE(problem.find(r.problem), std::string::npos) << problem;
        EXPECT_EQ(problem.find('\n'), std::string::npos);
    }
}

constexpr FileRole kSettings = FileRole::Settings;
constexpr FileRole kSecret = FileRole::Secret;
constexpr mode_t kReg = S_IFREG;
constexpr mode_t kDir = S_IFDIR | 0700;

INSTANTIATE_TEST_SUITE_P(
    Table, TrustRule,
    ::testing::Values(
        TrustRow{"settings_0600", kSettings, kReg | 0600, kCaller, kDir, kCaller, ""},
        TrustRow{"settings_0644", kSettings, kReg | 0644, kCaller, S_IFDIR | 0755, kCaller, ""},
        TrustRow{"settings_0400_root", kSettings, kReg | 0400, 0, S_IFDIR | 0755, 0, ""},
        TrustRow{"settings_0664", kSettings, kReg | 0664, kCaller, kDir, kCaller,
                 "can be written by its group (mode 0664); chmod 600 it"},
        TrustRow{"settings_0666", kSettings, kReg | 0666, kCaller, kDir, kCaller,
                 "can be written by others (mode 0666); chmod 600 it"},
        TrustRow{"settings_0602", kSettings, kReg | 0602, kCaller, kDir, kCaller, "can be written by others"},
        TrustRow{"settings_0620", kSettings, kReg | 0620, kCaller, kDir, kCaller, "can be written by its group"},
        TrustRow{"settings_stranger", kSettings, kReg | 0600, kStranger, kDir, kCaller,
                 "is owned by user 1001, not by you or root"},
        TrustRow{"dir_0777", kSettings, kReg | 0600, kCaller, S_IFDIR | 0777, kCaller,
                 "is in directory /home/me/.config/qelmail, which others can write (mode 0777)"},
        TrustRow{"dir_0775", kSettings, kReg | 0600, kCaller, S_IFDIR | 0775, kCaller,
                 "which its group can write (mode 0775)"},
        TrustRow{"dir_0703", kSecret, kReg | 0600, kCaller, S_IFDIR | 0703, kCaller, "which others can write"},
        TrustRow{"dir_sticky_tmp", kSecret, kReg | 0600, kCaller, S_IFDIR | 01777, 0, ""},
        TrustRow{"dir_stranger", kSettings, kReg | 0600, kCaller, S_IFDIR | 0755, kStranger,
                 "which is owned by user 1001, not by you or root"},
        TrustRow{"dir_stranger_sticky", kSecret, kReg | 0600, kCaller, S_IFDIR | 01777, kStranger,
                 "owned by user 1001"},
        TrustRow{"directory", kSettings, S_IFDIR | 0700, kCaller, kDir, kCaller, "is a directory, not a regular file"},
        TrustRow{"fifo", kSecret, S_IFIFO | 0600, kCaller, kDir, kCaller, "is a FIFO, not a regular file"},
        TrustRow{"char_device", kSecret, S_IFCHR | 0600, kCaller, kDir, kCaller, "is a device, not a regular file"},
        TrustRow{"block_device", kSettings, S_IFBLK | 0600, kCaller, kDir, kCaller, "is a device"},
        TrustRow{"socket", kSecret, S_IFSOCK | 0600, kCaller, kDir, kCaller, "is a socket"},
        TrustRow{"secret_0600", kSecret, kReg | 0600, kCaller, kDir, kCaller, ""},
        TrustRow{"secret_0400", kSecret, kReg | 0400, kCaller, kDir, kCaller, ""},
        TrustRow{"secret_0700", kSecret, kReg | 0700, kCaller, kDir, kCaller, ""},
        TrustRow{"secret_root", kSecret, kReg | 0600, 0, kDir, 0, ""},
        TrustRow{"secret_0640", kSecret, kReg | 0640, kCaller, kDir, kCaller,
                 "can be read by its group (mode 0640); chmod 600 it"},
        TrustRow{"secret_0604", kSecret, kReg | 0604, kCaller, kDir, kCaller,
                 "can be read by others (mode 0604); chmod 600 it"},
        TrustRow{"secret_0644", kSecret, kReg | 0644, kCaller, kDir, kCaller, "can be read by others (mode 0644)"},
        TrustRow{"secret_0660", kSecret, kReg | 0660, kCaller, kDir, kCaller, "can be written by its group (mode 0660)"},
        TrustRow{"secret_0620", kSecret, kReg | 0620, kCaller, kDir, kCaller, "can be written by its group (mode 0620)"},
        TrustRow{"secret_0610", kSecret, kReg | 0610, kCaller, kDir, kCaller,
                 "gives its group or others access (mode 0610)"},
        TrustRow{"secret_0601", kSecret, kReg | 0601, kCaller, kDir, kCaller, "gives its group or others access"},
        TrustRow{"secret_stranger", kSecret, kReg | 0600, kStranger, kDir, kCaller, "is owned by user 1001"},
        // Named by the system-wide accounts file: its group may read it only when root owns it.
        TrustRow{"shared_root_0640", FileRole::SharedSecret, kReg | 0640, 0, kDir, 0, ""},
        TrustRow{"shared_root_0600", FileRole::SharedSecret, kReg | 0600, 0, kDir, 0, ""},
        TrustRow{"shared_caller_0640", FileRole::SharedSecret, kReg | 0640, kCaller, kDir, kCaller,
                 "can be read by its group (mode 0640); chmod 600 it"},
        TrustRow{"shared_root_0644", FileRole::SharedSecret, kReg | 0644, 0, kDir, 0, "can be read by others"},
        TrustRow{"shared_root_0660", FileRole::SharedSecret, kReg | 0660, 0, kDir, 0, "can be written by its group"},
        TrustRow{"shared_root_0650", FileRole::SharedSecret, kReg | 0650, 0, kDir, 0, "gives its group or others access"}),
    [](const ::testing::TestParamInfo<TrustRow>& info) { return std::string(info.param.name); });

// Real files in a private directory of their own.
class TrustedFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qelmail-trust-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    std::string Make(const std::string& name, mode_t mode, const std::string& content = "pw\n")
    {
        const std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    // The refusal (or "" when the file opens), the descriptor closed again.
    std::string Open(const std::string& path, FileRole role)
    {
        std::string error;
        const int fd = open_trusted_file(path, "password", role, error);
        if (fd >= 0) {
            ::close(fd);
            EXPECT_EQ(error, "");
        }
        return fd >= 0 ? "" : error;
    }
    std::string m_dir;
};

TEST_F(TrustedFiles, ModesOfSecretAndSettingsFiles)
{
    const struct {
        mode_t mode;
        const char* secret;   // fragment of the refusal as a password file, "" when trusted
        const char* settings; // the same as an accounts file
    } rows[] = {
        {0600, "", ""},
        {0400, "", ""},
        {0644, "can be read by others (mode 0644)", ""},
        {0640, "can be read by its group (mode 0640)", ""},
        {0604, "can be read by others (mode 0604)", ""},
        {0660, "can be written by its group (mode 0660)", "can be written by its group (mode 0660)"},
        {0620, "can be written by its group (mode 0620)", "can be written by its group (mode 0620)"},
        {0666, "can be written by others (mode 0666)", "can be written by others (mode 0666)"},
    };
    for (const auto& row : rows) {
        const std::string path = Make("file", row.mode);
        SCOPED_TRACE(path + " mode " + std::to_string(row.mode));
        const std::string secret = Open(path, FileRole::Secret);
        const std::string settings = Open(path, FileRole::Settings);
        for (const auto& [got, want] : {std::pair{secret, row.secret}, std::pair{settings, row.settings}}) {
            if (*want == '\0') {
                EXPECT_EQ(got, "");
            } else {
                EXPECT_EQ(got.rfind("password file " + path + " ", 0), 0u) << got;
                EXPECT_NE(got.find(want), std::string::npos) << got;
            }
        }
    }
}

TEST_F(TrustedFiles, DirectoryOthersCanWriteUnlessSticky)
{
    const std::string path = Make("pw", 0600);
    ASSERT_EQ(::chmod(m_dir.c_str(), 0777), 0);
    EXPECT_NE(Open(path, FileRole::Secret).find("is in directory " + m_dir + ", which others can write (mode 0777)"),
              std::string::npos);
    ASSERT_EQ(::chmod(m_dir.c_str(), 0770), 0);
    EXPECT_NE(Open(path, FileRole::Settings).find("which its group can write"), std::string::npos);
    ASSERT_EQ(::chmod(m_dir.c_str(), 01777), 0);
    EXPECT_EQ(Open(path, FileRole::Secret), "");
    // A relative name is checked in the directory it resolves to.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    ASSERT_EQ(::chmod(m_dir.c_str(), 0777), 0);
    EXPECT_NE(Open("pw", FileRole::Secret).find("which others can write"), std::string::npos);
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(TrustedFiles, LinkIntoADirectoryOthersCanWrite)
{
    ASSERT_EQ(::mkdir((m_dir + "/open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((m_dir + "/open").c_str(), 0777), 0);
    const std::string target = Make("open/pw", 0600);
    const std::string link = m_dir + "/link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_NE(Open(link, FileRole::Secret).find("is in directory " + m_dir + "/open, which others can write"),
              std::string::npos);
    // And the other way round: a safe file reached through a link in an open directory.
    const std::string safe = Make("safe", 0600);
    const std::string openLink = m_dir + "/open/link";
    ASSERT_EQ(::symlink(safe.c_str(), openLink.c_str()), 0);
    EXPECT_NE(Open(openLink, FileRole::Settings).find("which others can write"), std::string::npos);
}

TEST_F(TrustedFiles, OnlyRegularFilesAndAFifoNeverBlocks)
{
    const std::string fifo = m_dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(Open(fifo, FileRole::Secret).find("is a FIFO, not a regular file"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_NE(Open(m_dir, FileRole::Settings).find("is a directory, not a regular file"), std::string::npos);
    EXPECT_NE(Open("/dev/null", FileRole::Secret).find("is a device, not a regular file"), std::string::npos);
    EXPECT_EQ(Open(m_dir + "/missing", FileRole::Secret),
              "cannot read password file " + m_dir + "/missing: No such file or directory");
}

TEST_F(TrustedFiles, OwnerMustBeTheCallerOrRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    const std::string path = Make("pw", 0600);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_NE(Open(path, FileRole::Secret).find("is owned by user 65534, not by you or root"), std::string::npos);
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(m_dir.c_str(), 65534, 65534), 0);
    EXPECT_NE(Open(path, FileRole::Settings).find("which is owned by user 65534"), std::string::npos);
}

TEST_F(TrustedFiles, ReadsUpToTheLimit)
{
    const struct {
        std::size_t size;
        std::size_t limit;
        bool ok;
    } rows[] = {{0, 16, true}, {16, 16, true}, {17, 16, false}, {200000, 65536, false}};
    for (const auto& row : rows) {
        const std::string content(row.size, 'x');
        const std::string path = Make("f", 0600, content);
        std::string error;
        const int fd = open_trusted_file(path, "token", FileRole::Secret, error);
        ASSERT_GE(fd, 0) << error;
        std::string got;
        EXPECT_EQ(read_trusted_file(fd, row.limit, got, error), row.ok) << row.size;
        if (row.ok)
            EXPECT_EQ(got, content);
        else
            EXPECT_EQ(error, "it is longer than " + std::to_string(row.limit) + " bytes");
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor left open";
    }
}

// ---- private directories and durable writes (files/private_dir.h, files/durable.h) ----

TEST_F(TrustedFiles, PrivateDirectoriesByRole)
{
    const struct {
        mode_t mode;
        DirRole role;
        const char* problem; // fragment, "" when private enough
    } rows[] = {
        {0700, DirRole::Secret, ""},
        {0755, DirRole::Private, ""},
        {0750, DirRole::Secret, "can be used by group or others (mode 0750); chmod 700 it"},
        {0770, DirRole::Private, "can be written by group or others (mode 0770); chmod 700 it"},
        {01777, DirRole::Private, "can be written by group or others (mode 1777)"},
    };
    for (const auto& row : rows) {
        const std::string dir = m_dir + "/d" + std::to_string(row.mode);
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(dir.c_str(), row.mode), 0);
        Fd fd;
        std::string error;
        const bool ok = open_private_dir(dir, "state", row.role, false, fd, error);
        EXPECT_EQ(ok, *row.problem == '\0') << dir << ": " << error;
        if (!ok) {
            EXPECT_EQ(error.rfind("state directory \"" + dir + "\" ", 0), 0u) << error;
            EXPECT_NE(error.find(row.problem), std::string::npos) << error;
        }
    }
}

TEST_F(TrustedFiles, APrivateDirectoryIsMadeFromTrustedParentsOnly)
{
    // Made with its parents, 0700 whatever the umask; refused, and nothing made, under a parent
    // others can write, and through a link.
    const mode_t old = ::umask(0);
    Fd fd;
    std::string error;
    EXPECT_TRUE(open_private_dir(m_dir + "/a/b/state", "state", DirRole::Secret, true, fd, error)) << error;
    ::umask(old);
    struct stat st;
    for (const char* made : {"/a", "/a/b", "/a/b/state"}) {
        ASSERT_EQ(::stat((m_dir + made).c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
    ASSERT_EQ(::mkdir((m_dir + "/open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((m_dir + "/open").c_str(), 0777), 0);
    EXPECT_FALSE(open_private_dir(m_dir + "/open/x/state", "state", DirRole::Secret, true, fd, error));
    EXPECT_NE(error.find("which others can write (mode 0777); nothing was created"), std::string::npos) << error;
    EXPECT_NE(::access((m_dir + "/open/x").c_str(), F_OK), 0);
    ASSERT_EQ(::symlink((m_dir + "/a/b/state").c_str(), (m_dir + "/link").c_str()), 0);
    EXPECT_FALSE(open_private_dir(m_dir + "/link", "state", DirRole::Secret, true, fd, error));
    EXPECT_NE(error.find("is a symbolic link"), std::string::npos) << error;
}

TEST_F(TrustedFiles, AReplacedFileHoldsTheNewContentAndLeavesNoScratch)
{
    const std::string path = Make("token", 0644, "old\n");
    std::string error, warning;
    ASSERT_TRUE(replace_file(path, "new\n", error, warning)) << error;
    EXPECT_EQ(warning, "");
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "new\n");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(std::system(("test $(ls -A '" + m_dir + "' | wc -l) -eq 1").c_str()), 0) << "a scratch file is left";
}

// In this process from now on, fsync(2) of descriptor `fd` fails with EIO.
bool fail_fsync_of(int fd)
{
    return install_syscall_filter({
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsync, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(fd), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    });
}

TEST_F(TrustedFiles, AFailedSyncOfTheDirectoryIsSaidWithTheNewContentInPlace)
{
    // replace_file opens the directory first, on the lowest free descriptor: its fsync fails.
    const std::string path = Make("token", 0600, "old\n");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int next = ::dup(0);
        ::close(next);
        if (!fail_fsync_of(next))
            _exit(3);
        std::string error, warning;
        const bool ok = replace_file(path, "new\n", error, warning);
        _exit(ok && warning == "it was written, but its directory could not be synced: Input/output error" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "no seccomp filter on this machine";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "new\n");
}

// ---- files appended to as a log ----

TEST_F(TrustedFiles, ALogIsAppendedToOnlyWhenItCanBeTrusted)
{
    const std::string other = Make("other", 0600, "untouched\n");
    ASSERT_EQ(::symlink(other.c_str(), (m_dir + "/link.log").c_str()), 0);
    ASSERT_EQ(::mkdir((m_dir + "/open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((m_dir + "/open").c_str(), 0777), 0);
    ASSERT_EQ(::symlink((m_dir + "/open").c_str(), (m_dir + "/to-open").c_str()), 0);
    Make("shared.log", 0660, "");
    const struct {
        const char* name;
        const char* problem; // fragment, "" when it opens
    } rows[] = {
        {"new.log", ""},
        {"link.log", "is a symbolic link; name the file itself"},
        {"open/x.log", "which others can write (mode 0777)"},
        {"to-open/x.log", "which others can write (mode 0777)"},
        {"shared.log", "can be written by its group (mode 0660)"},
    };
    for (const auto& row : rows) {
        std::string error;
        const int fd = open_trusted_append(m_dir + "/" + row.name, "delivery log", error);
        if (fd >= 0)
            ::close(fd);
        EXPECT_EQ(fd >= 0, *row.problem == '\0') << row.name << ": " << error;
        if (fd < 0) {
            EXPECT_NE(error.find(row.problem), std::string::npos) << row.name << ": " << error;
        }
    }
    struct stat st;
    ASSERT_EQ(::stat((m_dir + "/new.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(::access((m_dir + "/open/x.log").c_str(), F_OK), 0);
    std::ifstream in(other);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "untouched\n");
}

} // namespace
